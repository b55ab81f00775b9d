// What the host's end-to-end tests and the soak share: the tools they need,
// a tavo-cluster of the test's own, a host's root, loop devices and mounts.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace e2e {

using namespace proc_test;

inline bool have(const char* prog) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/sbin:/usr/sbin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(at, end - at) + "/" + prog).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

inline std::string e2e_skip_reason() {
    std::string why = skip_reason();
    if (!why.empty()) return why;
    if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices";
    for (const char* p : {"losetup", "mkfs.ext4", "e2fsck", "mount", "umount"})
        if (!have(p)) return std::string("no ") + p;
    return "";
}

// A tavo-cluster of the test's own: three stores, one 64 MiB volume of two
// replicas (a killed store loses nothing). Fault commands go to its stdin.
// The module looks for its manager on port 8454 of 127.0.0.1, so one such
// cluster runs at a time on this machine: an flock serialises the tests of
// parallel test processes. Its stores take free ports below the ephemeral
// range, where no other test's socket lands.
class Cluster {
public:
    static constexpr const char* kGroup = "tavo-e2e";
    static constexpr const char* kVolume = "e2evol";

    // The stores and the volume's layer as the configuration states them;
    // extra: more statements. A manager on another loopback address than
    // 127.0.0.1 needs no turn (its stores should then take any free ports).
    explicit Cluster(const std::string& stores = "stores 3", const std::string& layer = "1 256 2 1,2,3",
                     const std::string& extra = "", const std::string& manager = "127.0.0.1") {
        if (manager == "127.0.0.1") {
            lock_ = open("/tmp/tavo-e2e-cluster.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
                error = "cluster lock: " + std::string(std::strerror(errno));
                return;
            }
        }
        char tmpl[] = "/tmp/tavo-e2e-cluster-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "mkdtemp";
            return;
        }
        dir_ = tmpl;
        std::string conf = dir_ + "/cluster.conf";
        spit(conf, "group " + std::string(kGroup) + "\nmanager " + manager + " 8454\nmulticast off\n" + stores + "\n" +
                       "volume " + kVolume + " 1\nlayer " + kVolume + " " + layer + "\n" + extra);
        // Another cluster's manager may just be going away: a few tries.
        for (int attempt = 0; attempt < 20; attempt++) {
            if (proc_.start(TAVO_CLUSTER, conf, dir_ + "/cluster.log")) return;
            if (log().find("ddress already in use") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        error = "tavo-cluster did not start:\n" + log();
    }
    std::string command(const std::string& line, const std::string& expect) { return proc_.command(line, expect); }
    std::string log() const { return proc_.log(); }
    // The cluster gone: its process ends.
    void stop() { proc_.stop(); }
    ~Cluster() {
        stop();
        for (const char* f : {"/cluster.conf", "/cluster.log"}) unlink((dir_ + f).c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
        if (lock_ >= 0) close(lock_); // the lock goes with it
    }
    std::string error;

private:
    cluster_process proc_;
    int lock_ = -1;
    std::string dir_;
};

// A host started by modprobe in a root of its own; stopped through the pid
// in its lock file, and the root removed, whatever happened.
class Root {
public:
    Root() {
        char tmpl[] = "/tmp/tavo-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    // Through ROOT/sbin/modprobe, a link to the module's modprobe, as the control program runs it.
    result modprobe(const char* program, const std::vector<std::string>& params) {
        std::string link = dir + "/sbin/modprobe";
        mkdir((dir + "/sbin").c_str(), 0755);
        if (symlink(program, link.c_str()) != 0 && errno != EEXIST) return {};
        std::vector<std::string> argv = {link, "tavo"};
        argv.insert(argv.end(), params.begin(), params.end());
        return run(argv, {"TAVO_ROOT=" + dir, "TAVO_KLOG=1"}); // the module's log in ROOT/.host.log
    }
    // True when no host holds the root.
    bool free() {
        int fd = open((dir + "/.host.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return true;
        bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return ok;
    }
    void stop_host() {
        int pid = std::atoi(slurp(dir + "/.host.lock").c_str());
        if (pid > 0 && !free()) {
            kill(pid, SIGTERM);
            if (!eventually([&] { return free(); }, 20000)) kill(pid, SIGKILL);
            eventually([&] { return free(); }, 5000);
        }
    }
    ~Root() {
        stop_host();
        std::string mnt = dir + "/.host";
        if (mounted(mnt)) umount2(mnt.c_str(), MNT_DETACH);
        for (const char* f : {"/proc", "/sys", "/.host.lock", "/.host.log", "/sbin/modprobe"}) unlink((dir + f).c_str());
        rmdir((dir + "/sbin").c_str());
        rmdir(mnt.c_str());
        rmdir((dir + "/mnt").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

// A loop device on a file, detached at the end.
class Loop {
public:
    explicit Loop(const std::string& file) {
        result r = run({"losetup", "-f", "--show", file});
        if (r.code == 0 && r.out.rfind("/dev/loop", 0) == 0) dev = r.out.substr(0, r.out.find('\n'));
        else error = r.out;
    }
    ~Loop() {
        if (!dev.empty()) run({"losetup", "-d", dev});
    }
    std::string dev, error;
};

// A file system mounted at dir while the object lives (or until unmount).
class Mount {
public:
    Mount(const std::string& dev, const std::string& dir) : dir_(dir) {
        result r = run({"mount", "-t", "ext4", dev, dir});
        ok = r.code == 0;
        error = r.out;
    }
    bool unmount() {
        if (!ok) return true;
        ok = false;
        return run({"umount", dir_}).code == 0;
    }
    ~Mount() {
        if (ok && run({"umount", dir_}).code != 0) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok = false;
    std::string error;

private:
    std::string dir_;
};

inline std::vector<char> pattern(size_t n, uint32_t seed) {
    std::vector<char> b(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (char)(x >> 16);
    }
    return b;
}

}  // namespace e2e
