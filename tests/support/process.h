// Helpers of the tests that run the built programs as processes: files,
// bounded waits, child processes, a tavo-cluster of the test's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/capability.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace proc_test {

using clk = std::chrono::steady_clock;

// Why the host cannot run here, or empty.
inline std::string skip_reason() {
    if (geteuid() != 0) return "needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    return "";
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline bool mounted(const std::string& dir) {
    return slurp("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos;
}

// Waits (bounded) until cond holds.
inline bool eventually(const std::function<bool()>& cond, int ms = 5000) {
    auto end = clk::now() + std::chrono::milliseconds(ms);
    while (clk::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Waits for the child up to ms; -1 when it is still running.
inline int wait_exit(pid_t pid, int ms) {
    int st = 0;
    auto end = clk::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (clk::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends a child that overran its time; its exit code, or -1.
inline int wait_or_kill(pid_t pid, int ms) {
    int rc = wait_exit(pid, ms);
    if (rc < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return rc;
}

struct result {
    int code = -1;
    std::string out; // stdout and stderr
};

// Runs argv (looked up in PATH, no shell) with extra environment entries,
// without CAP_SYS_ADMIN when drop_admin; a child that overruns ms is killed.
// in_child, when given, runs in the child before the program: false ends the
// child with code 125.
inline result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  bool drop_admin = false, int ms = 180000, const std::function<bool()>& in_child = nullptr) {
    int p[2];
    result r;
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        if (drop_admin && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) _exit(126);
        if (in_child && !in_child()) _exit(125);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, (size_t)n);
    close(p[0]);
    r.code = wait_or_kill(pid, ms);
    return r;
}

// A tavo-cluster program on a configuration file, its output in a log
// file, fault commands on its standard input.
class cluster_process {
public:
    cluster_process() { signal(SIGPIPE, SIG_IGN); } // a cluster that died answers writes with EPIPE
    ~cluster_process() { stop(); }
    // True once it says "ready"; false when it exits first or takes over ms.
    bool start(const char* program, const std::string& conf, const std::string& log_file, int ms = 20000) {
        stop();
        log_ = log_file;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(p[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            execl(program, program, conf.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(p[0]);
        int exited = -1;
        eventually([&] { return is_ready() || (exited = wait_exit(pid, 0)) >= 0; }, ms);
        if (exited < 0 && is_ready()) {
            pid_ = pid;
            in_ = p[1];
            return true;
        }
        close(p[1]);
        if (exited < 0) wait_or_kill(pid, 1000);
        return false;
    }
    bool up() const { return pid_ > 0; }
    std::string log() const { return slurp(log_); }
    // Sends one command; waits for its answer to begin with expect. The failure, or empty.
    std::string command(const std::string& line, const std::string& expect) {
        size_t before = log().size();
        std::string l = line + "\n";
        if (in_ < 0 || write(in_, l.data(), l.size()) != (ssize_t)l.size()) return "cluster: " + line + ": write failed";
        bool ok = eventually([&] { return log().find(expect, before) != std::string::npos; }, 10000);
        return ok ? "" : "cluster: no answer to " + line + ":\n" + log();
    }
    // Told to quit; killed when it does not within 10 s.
    void stop() {
        if (in_ >= 0) {
            (void)!write(in_, "quit\n", 5);
            close(in_);
            in_ = -1;
        }
        if (pid_ > 0) wait_or_kill(pid_, 10000);
        pid_ = -1;
    }

private:
    bool is_ready() const {
        std::string l = log();
        return l.rfind("ready\n", 0) == 0 || l.find("\nready\n") != std::string::npos;
    }
    std::string log_;
    pid_t pid_ = -1;
    int in_ = -1;
};

} // namespace proc_test
