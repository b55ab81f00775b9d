// Real programs on a volume of the host: the stand-in modprobe starts the
// host, a plain C program adds a disk through the control device, losetup
// makes a block device of its file, ext4 and fio run on that. The module
// under test is a parameter: the fake module here. Needs root, /dev/fuse and
// loop devices; skips with the reason otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/host_fixture.h"

namespace {

using namespace host_test;

constexpr int kChildMs = 180000;

struct result {
    int code = -1;
    std::string out; // stdout and stderr
};

// Runs argv (looked up in PATH, no shell) with extra environment entries.
result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int p[2];
    result r;
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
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
    r.code = wait_or_kill(pid, kChildMs);
    return r;
}

bool have(const char* prog) {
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

std::string e2e_skip_reason() {
    std::string why = skip_reason();
    if (!why.empty()) return why;
    if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices";
    for (const char* p : {"losetup", "mkfs.ext4", "e2fsck", "mount", "umount"})
        if (!have(p)) return std::string("no ") + p;
    return "";
}

// The module under test: how its host starts and how a disk is added.
struct module_kind {
    const char* name;
    const char* modprobe;
    std::vector<std::string> params;
    std::string ctl_file;   // below ROOT
    std::string blk_prefix; // below ROOT, before the minor
    // Adds and enables a disk of that many sectors on the minor; the failure, or empty.
    std::string (*add_disk)(const std::string& root, const module_kind& m, int minor, unsigned sectors);
    // Runs while a file is written on the disk (a cluster's store killed and
    // restarted); the failure, or empty. Null: nothing happens meanwhile.
    std::string (*disturb)(const std::string& root);
};

std::string fake_add_disk(const std::string& root, const module_kind& m, int minor, unsigned sectors) {
    result r = run({TAVO_CTL_PROG, root + m.ctl_file, "plug", std::to_string(minor), std::to_string(sectors)});
    return r.code == 0 ? "" : r.out;
}

const module_kind kFake = {"fake", TAVO_MODPROBE_FAKE, {"fake_tag=5"}, "/sys/dev/char/240:0", "/sys/dev/block/241:",
                           fake_add_disk, nullptr};

// A host started by modprobe in a root of its own; stopped through the pid
// in its lock file, and the root removed, whatever happened.
class Root {
public:
    Root() {
        char tmpl[] = "/tmp/tavo-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    // Through ROOT/sbin/modprobe, a link to the module's modprobe, as the control program runs it.
    result modprobe(const module_kind& m, const std::vector<std::string>& params) {
        std::string link = dir + "/sbin/modprobe";
        mkdir((dir + "/sbin").c_str(), 0755);
        if (symlink(m.modprobe, link.c_str()) != 0 && errno != EEXIST) return {};
        std::vector<std::string> argv = {link, "tavo"};
        argv.insert(argv.end(), params.begin(), params.end());
        return run(argv, {"TAVO_ROOT=" + dir});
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

std::vector<char> pattern(size_t n, uint32_t seed) {
    std::vector<char> b(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (char)(x >> 16);
    }
    return b;
}

class HostE2E : public ::testing::TestWithParam<module_kind> {
protected:
    static constexpr unsigned kSectors = 128 << 10; // 64 MiB

    void SetUp() override {
        std::string why = e2e_skip_reason();
        if (!why.empty()) GTEST_SKIP() << "end-to-end host tests skipped: " << why;
        const module_kind& m = GetParam();
        root = std::make_unique<Root>();
        result r = root->modprobe(m, m.params);
        ASSERT_EQ(r.code, 0) << r.out << slurp(root->dir + "/.host.log");
        std::string err = m.add_disk(root->dir, m, 0, kSectors);
        ASSERT_EQ(err, "");
        blk = root->dir + m.blk_prefix + "0";
    }
    std::unique_ptr<Root> root;
    std::string blk;
};

TEST_P(HostE2E, Ext4FileSurvivesRemount) {
    std::string mnt = root->dir + "/mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    std::vector<char> data = pattern((5 << 20) + 1234, 77);
    {
        Loop loop(blk);
        ASSERT_FALSE(loop.dev.empty()) << loop.error;
        result r = run({"mkfs.ext4", "-q", "-F", loop.dev});
        ASSERT_EQ(r.code, 0) << r.out;
        Mount fs(loop.dev, mnt);
        ASSERT_TRUE(fs.ok) << fs.error;
        int fd = open((mnt + "/file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        size_t half = data.size() / 2;
        ASSERT_EQ(write(fd, data.data(), half), (ssize_t)half);
        ASSERT_EQ(fsync(fd), 0);
        if (GetParam().disturb) {
            ASSERT_EQ(GetParam().disturb(root->dir), "");
        }
        ASSERT_EQ(write(fd, data.data() + half, data.size() - half), (ssize_t)(data.size() - half));
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
        ASSERT_TRUE(fs.unmount());
        r = run({"e2fsck", "-f", "-n", loop.dev});
        EXPECT_EQ(r.code, 0) << r.out;
    }
    // A new loop device: nothing of the first one's cache.
    Loop loop(blk);
    ASSERT_FALSE(loop.dev.empty()) << loop.error;
    Mount fs(loop.dev, mnt);
    ASSERT_TRUE(fs.ok) << fs.error;
    std::string back = slurp(mnt + "/file");
    ASSERT_EQ(back.size(), data.size());
    EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
}

TEST_P(HostE2E, FioVerifyJobsOnTheLoopDevice) {
    if (!have("fio")) GTEST_SKIP() << "no fio";
    Loop loop(blk);
    ASSERT_FALSE(loop.dev.empty()) << loop.error;
    struct job {
        const char* rw;
        const char* bs;
        const char* depth;
    } jobs[] = {{"randwrite", "4k", "16"}, {"write", "128k", "4"}};
    for (const job& j : jobs) {
        result r = run({"fio", "--name=verify", "--filename=" + loop.dev, std::string("--rw=") + j.rw,
                        std::string("--bs=") + j.bs, std::string("--iodepth=") + j.depth, "--ioengine=libaio",
                        "--direct=1", "--size=32M", "--verify=crc32c", "--verify_fatal=1", "--do_verify=1",
                        "--randseed=1234", "--verify_state_save=0", "--output-format=terse"});
        EXPECT_EQ(r.code, 0) << j.rw << " " << j.bs << ":\n" << r.out;
    }
}

TEST_P(HostE2E, ControlDeviceFromPlainC) {
    const module_kind& m = GetParam();
    result r = run({TAVO_CTL_PROG, root->dir + m.ctl_file, "checks"});
    EXPECT_EQ(r.code, 0) << r.out;
}

TEST_P(HostE2E, ModprobeAgainFindsItLoaded) {
    const module_kind& m = GetParam();
    result r = root->modprobe(m, m.params);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("loaded already"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Modules, HostE2E, ::testing::Values(kFake),
                         [](const ::testing::TestParamInfo<module_kind>& i) { return std::string(i.param.name); });

// The stand-in modprobe's refusals and a failing module start.
TEST(Modprobe, FailuresExitNonZero) {
    std::string why = skip_reason();
    if (!why.empty()) GTEST_SKIP() << "modprobe tests skipped: " << why;
    struct cas {
        std::vector<std::string> argv;
        bool with_root;
        const char* says;
    } cases[] = {
        {{"tavo", "fake_fail_start=1"}, true, "loading tavo failed"},
        {{"tavo", "no_such_param=1"}, true, "loading tavo failed"},
        {{"other"}, true, "module other not found"},
        {{"tavo"}, false, "TAVO_ROOT"},
        {{}, true, "usage"},
    };
    for (const cas& c : cases) {
        Root root;
        std::vector<std::string> argv = {TAVO_MODPROBE_FAKE};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        result r = run(argv, {c.with_root ? "TAVO_ROOT=" + root.dir : "TAVO_ROOT="});
        EXPECT_NE(r.code, 0) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_FALSE(mounted(root.dir + "/.host"));
    }
}

} // namespace
