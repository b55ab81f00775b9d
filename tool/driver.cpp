#include "tool/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tool/output.h"
#include "tool/paths.h"

namespace tavotool {

namespace {

constexpr int kMaxMajor = 255;  // majors of the driver's kernel are 8 bits

// A file that cannot be opened gives no lines, just like an empty one, so the questions built on
// this answer "no".
std::vector<std::string> readLines(const char* path) {
    std::vector<std::string> lines;
    std::ifstream in(rooted(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A whole decimal number without sign, then the separator.
bool takeNumber(const char*& s, char sep, int& out) {
    if (*s < '0' || *s > '9') return false;
    long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s++ - '0');
        // Testing after each digit refuses a long number before v can overflow. out is written
        // only on success, when s stands past the separator.
        if (v > kMaxMajor) return false;
    }
    if (*s != sep) return false;
    s++;
    out = int(v);
    return true;
}

const char* const kModprobes[] = {"/sbin/modprobe", "/bin/modprobe", "/usr/sbin/modprobe", "/usr/bin/modprobe"};

constexpr const char* kNodeDir = "/dev/tavo";

// The node directory must be a real directory that only root (or this
// user) can change: a link, a shared directory or another user's would let
// others place the nodes.
bool isPrivateDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

bool nodeDirectoryReady(const std::string& dir) {
    struct stat st;
    // A directory that cannot be made is passed over in silence: no node can
    // be made in it either.
    if (lstat(dir.c_str(), &st) != 0 &&
        (errno != ENOENT || mkdir(dir.c_str(), 0755) != 0 || lstat(dir.c_str(), &st) != 0))
        return false;
    if (!isPrivateDirectory(st)) {
        say("  ERROR: The device node directory %s is not a directory that only root or this user can change.\n",
            dir.c_str());
        return false;
    }
    return true;
}

bool isRootNode(const struct stat& st, mode_t type, dev_t dev) {
    return (st.st_mode & S_IFMT) == type && st.st_rdev == dev && st.st_uid == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           a.st_rdev == b.st_rdev;
}

}  // namespace

int isDevfsPresent() {
    for (const std::string& line : readLines("/proc/filesystems")) {
        std::vector<std::string> f = fields(line);
        // A line may start with "nodev", so the file system's name is the last field.
        if (!f.empty() && f.back() == "devfs") return 1;
    }
    return 0;
}

int isDriverLoaded(const char* name) {
    for (const std::string& line : readLines("/proc/modules")) {
        std::vector<std::string> f = fields(line);
        // The first field is the module's name and is compared whole, so a longer name that begins
        // the same does not match.
        if (!f.empty() && f.front() == name) return 1;
    }
    return 0;
}

// Returns 0 on success, unlike the yes-or-no questions above. "Majors:253:254:252:" gives 253, 254
// and 252: each number needs its colon, and nothing may follow the last. The outputs are set
// together, and stay -1 after a missing line, a malformed one or a zero.
int readDriverMajors(int& control, int& block, int& raw) {
    control = block = raw = -1;
    for (const std::string& line : readLines("/proc/tavo/client")) {
        if (!startsWith(line, "Majors:")) continue;
        const char* s = line.c_str() + 7;
        int c, b, r;
        if (!takeNumber(s, ':', c) || !takeNumber(s, ':', b) || !takeNumber(s, ':', r) || *s != '\0') return 1;
        if (c == 0 || b == 0 || r == 0) return 1;
        control = c;
        block = b;
        raw = r;
        return 0;
    }
    return 1;
}

// Returns 1 when the line is found; otherwise text is untouched, so callers preset it.
int readDriverVersion(char* text, size_t size) {
    for (const std::string& line : readLines("/proc/tavo/client")) {
        if (!startsWith(line, "Version:")) continue;
        std::string v = line.substr(8);
        if (size > 0) {
            size_t n = v.size() < size - 1 ? v.size() : size - 1;
            std::memcpy(text, v.data(), n);
            text[n] = '\0';
        }
        return 1;
    }
    return 0;
}

int findModprobe(std::string& path) {
    for (const char* p : kModprobes) {
        std::string full = rooted(p);
        if (access(full.c_str(), F_OK) == 0) {
            path = full;
            return 0;
        }
    }
    return -1;
}

int loadDriverModule() {
    std::string path;
    if (findModprobe(path) != 0) return -1;
    std::fflush(output());
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // This hides modprobe's output. If /dev/null cannot be opened, the child goes on with the
        // streams it inherited.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(kModuleName), nullptr};
        execv(path.c_str(), argv);
        // Reached only when execv failed. _exit does not flush the stdio buffers copied from the
        // parent, which sees 127 as a failed load.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, which is then taken up again.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child ended by a signal has no exit status to pass on.
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int makeDeviceNode(const std::string& path, int maj, int min, NodeKind kind) {
    mode_t type = kind == NodeKind::character ? S_IFCHR : S_IFBLK;
    dev_t dev = makedev(unsigned(maj), unsigned(min));
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (isRootNode(st, type, dev) && (st.st_mode & 07777) == 0600) return 0;
        // Whatever stands there goes, links included (never followed).
        if (unlink(path.c_str()) != 0) {
            say("  ERROR: Unable to replace device node %s. ( %s )\n", path.c_str(), std::strerror(errno));
            return -1;
        }
    }
    return mknod(path.c_str(), type | 0600, dev) == 0 ? 0 : -1;
}

int prepareDeviceNodes(int n) {
    int control, block, raw;
    std::string dir = rooted(kNodeDir);  // no trailing slash: lstat must not follow a link
    if (!isDriverLoaded(kModuleName)) {
        // The order matters: the majors are read only after a successful load, and
        // nodeDirectoryReady comes last because it may create the directory.
        if (loadDriverModule() == 0 && readDriverMajors(control, block, raw) == 0 && !isDevfsPresent() &&
            nodeDirectoryReady(dir))
            makeDeviceNode(dir + "/tavoctrl", control, 0, NodeKind::character);
    }
    // Asked again because the load may have failed. A control node made just above matches and is
    // left alone. Device 5 gets disk5, with the block major and minor 5. Node failures are
    // printed, but the return value stays 0.
    if (isDriverLoaded(kModuleName) && !isDevfsPresent() && readDriverMajors(control, block, raw) == 0 &&
        nodeDirectoryReady(dir)) {
        makeDeviceNode(dir + "/tavoctrl", control, 0, NodeKind::character);
        makeDeviceNode(dir + "/disk" + std::to_string(n), block, n, NodeKind::block);
    }
    return 0;
}

int openControlDevice() {
    int control, block, raw;
    if (readDriverMajors(control, block, raw) != 0) return -1;
    std::string dir = rooted(kNodeDir);
    std::string node = dir + "/tavoctrl";
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !isPrivateDirectory(st)) return -1;
    if (lstat(node.c_str(), &st) != 0 || !isRootNode(st, S_IFCHR, makedev(unsigned(control), 0))) return -1;
    std::string file;
    if (!deviceFileOf(node, st, file)) return -1;
    if (file != node && lstat(file.c_str(), &st) != 0) return -1;
    // Whatever took the checked file's place in between is not used.
    int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !sameFile(opened, st)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void printDiagnostics() {
    say(" tavotool (Linux)\n");
    say(" Diagnostics:\n");
    say("  + DevFS:          %i\n", isDevfsPresent());
    std::string modprobe;
    if (findModprobe(modprobe) == 0)
        say("  + ModProbe:       %s\n", modprobe.c_str());
    else
        say("  + ModProbe:       Not Found\n");
    if (isDriverLoaded(kModuleName)) {
        char version[256] = "Unknown";
        int control, block, raw;
        // When the driver's file lacks these lines, the version stays "Unknown" and the majors
        // print as -1.
        readDriverVersion(version, sizeof version);
        readDriverMajors(control, block, raw);
        say("  + Loaded:         Yes\n");
        say("    + Version:      %s\n", version);
        say("    + Ctrl(major):  %i\n", control);
        say("    + Block(major): %i\n", block);
    } else {
        say("  + Loaded:         No\n");
    }
}

}  // namespace tavotool
