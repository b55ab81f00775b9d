// The stand-in modprobe: `modprobe tavo [param=value ...]` with the root in
// TAVO_ROOT starts the host program there, detached, and returns once the
// module's status file is served. The host program is the one next to this
// executable; nothing runs through a shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef TAVO_HOST_NAME
#define TAVO_HOST_NAME "tavo-host"
#endif

namespace {

constexpr const char* kModule = "tavo";
constexpr int kHostBusy = 3;        // the host's exit code: another host serves the root
constexpr int kStartSeconds = 60;   // module start, then the mount

bool served(const std::string& root) {
    struct stat st;
    return stat((root + "/proc/tavo/client").c_str(), &st) == 0;
}

std::string host_program() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = 0;
    std::string dir = self;
    return dir.substr(0, dir.rfind('/') + 1) + TAVO_HOST_NAME;
}

// The host in a session of its own: stdin from /dev/null, its output
// appended to ROOT/.host.log. The pid, or -1.
pid_t spawn_host(const std::string& prog, const std::string& root, int argc, char** params) {
    std::string log = root + "/.host.log";
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        std::fprintf(stderr, "modprobe: %s: %s\n", log.c_str(), std::strerror(errno));
        return -1;
    }
    std::vector<char*> argv = {const_cast<char*>(prog.c_str()), const_cast<char*>(root.c_str())};
    for (int i = 0; i < argc; i++) argv.push_back(params[i]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        // The host outlives its caller: it keeps none of the caller's files.
        close_range(3, ~0U, 0);
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(out);
    if (pid < 0) std::fprintf(stderr, "modprobe: fork: %s\n", std::strerror(errno));
    return pid;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: modprobe %s [param=value ...] (root in TAVO_ROOT)\n", kModule);
        return 1;
    }
    if (std::strcmp(argv[1], kModule) != 0) {
        std::fprintf(stderr, "modprobe: module %s not found\n", argv[1]);
        return 1;
    }
    const char* env = std::getenv("TAVO_ROOT");
    char* real = env && env[0] ? realpath(env, nullptr) : nullptr;
    if (!real) {
        std::fprintf(stderr, "modprobe: TAVO_ROOT must name an existing directory\n");
        return 1;
    }
    std::string root = real;
    free(real);
    if (served(root)) {
        std::fprintf(stderr, "modprobe: %s is loaded already\n", kModule);
        return 0;
    }
    std::string prog = host_program();
    if (prog.empty() || access(prog.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "modprobe: no host program %s\n", prog.c_str());
        return 1;
    }
    pid_t pid = spawn_host(prog, root, argc - 2, argv + 2);
    if (pid < 0) return 1;

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    bool busy = false; // another host is starting there: wait for it instead
    while (std::chrono::steady_clock::now() < end) {
        if (served(root)) return 0;
        int st = 0;
        if (!busy && waitpid(pid, &st, WNOHANG) == pid) {
            if (WIFEXITED(st) && WEXITSTATUS(st) == kHostBusy) {
                busy = true;
                continue;
            }
            std::fprintf(stderr, "modprobe: loading %s failed (see %s/.host.log)\n", kModule, root.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!busy) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::fprintf(stderr, "modprobe: %s did not come up within %d s\n", kModule, kStartSeconds);
    return 1;
}
