// The host on the fake module, end to end through its FUSE mount: the
// control file's ioctl from other processes, the block files, the disk
// events, the /proc files and the stop on SIGTERM. Needs root and /dev/fuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/fake_record.h"
#include "tests/host/ioctl_answers.h"
#include "tests/host/probe_user.h"
#include "tests/support/process.h"

namespace {

using namespace proc_test;

// Runs fn in a child process; its return value is the exit code.
int in_child(const std::function<int()>& fn) {
    // The child leaves through _exit, so the copied Host object is not destroyed there and the
    // mount stays up for the parent. A failed EXPECT in the child would be lost to the parent, so
    // the lambdas report by number: 0 is success and each other value names the check that failed.
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return wait_or_kill(pid, 10000);
}

// Takes CAP_SYS_ADMIN out of this process's effective set.
bool drop_cap_sys_admin() {
    // Version 3 of the capability interface carries 64 bits in two 32-bit halves, hence two data
    // elements. Pid 0 means the caller. CAP_SYS_ADMIN is bit 21 and so sits in data[0].
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    // Starting from the set just read keeps the other capabilities. Tests call this in a forked
    // child, because the parent still needs the right for its later steps.
    data[0].effective &= ~(1u << CAP_SYS_ADMIN);
    return syscall(SYS_capset, &hdr, data) == 0;
}

// One host process with its own temporary root directory and log. The constructor starts it
// without waiting, so ready() has to succeed before a test uses the control or block files. A pid
// of 0 means there is no child left to signal or wait for; a test that reaps the host itself has
// to set that.
class Host {
public:
    explicit Host(std::vector<std::string> params = {}, const std::string& prefix = "/tmp/tavo-host-") {
        std::string tmpl = prefix + "XXXXXX";
        // mkdtemp replaces the six X characters in place, which is why it gets a writable copy.
        // The log is put beside the root, not in it, so the root can be removed as an empty
        // directory.
        root = mkdtemp(tmpl.data());
        log = root + ".log";
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Standard error goes to the log, which the tests print on failure and search for the
            // host's messages.
            dup2(fd, 2);
            // The host's arguments are the root and then the module parameters. execv wants a null
            // pointer at the end of the array.
            std::vector<char*> argv = {(char*)TAVO_HOST_FAKE, (char*)root.c_str()};
            for (auto& p : params) argv.push_back((char*)p.c_str());
            argv.push_back(nullptr);
            execv(TAVO_HOST_FAKE, argv.data());
            // Reached only when execv fails; 127 is the shell's code for a command that could not
            // be run.
            _exit(127);
        }
    }
    bool ready() {
        // Polling ends as soon as the status file appears or the host has exited, so a host that
        // dies at start does not cost the whole timeout. The exists() check after it tells the two
        // outcomes apart.
        return eventually([&] {
            struct stat st;
            return stat((root + "/proc/tavo/client").c_str(), &st) == 0 || waitpid(pid, nullptr, WNOHANG) == pid;
        }) && exists("/proc/tavo/client");
    }
    bool exists(const std::string& rel) {
        struct stat st;
        return stat((root + rel).c_str(), &st) == 0;
    }
    // SIGTERM; the exit code, or -1 when it had to be killed.
    int stop() {
        // Lets the destructor call stop() again after a test has done so: the saved code comes
        // back and no signal is sent. The guard matters, since kill() with pid 0 would signal the
        // test's whole process group.
        if (pid <= 0) return exit_code;
        kill(pid, SIGTERM);
        exit_code = wait_exit(pid, 10000);
        if (exit_code < 0) {
            // A host that ignored SIGTERM is killed and then reaped, so it is gone before the
            // destructor touches the mount and the files.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = 0;
        return exit_code;
    }
    // The order matters: the host ends first, then a leftover mount is detached, and only then can
    // the mount point and the root be removed. Results are ignored because a host that stopped
    // normally has already removed some of these names, such as /proc. rmdir takes only empty
    // directories, so an unexpected file stays behind.
    ~Host() {
        stop();
        std::string mnt = root + "/.host";
        // MNT_DETACH takes the mount out of the tree even while files on it are open. If that
        // fails, fusermount3 tries the same lazy unmount.
        if (mounted(mnt) && umount2(mnt.c_str(), MNT_DETACH) != 0) {
            std::string cmd = "fusermount3 -u -z " + mnt + " 2>/dev/null";
            // The empty if uses up the result, which the C library may mark as one that must not
            // be ignored.
            if (std::system(cmd.c_str())) {}
        }
        unlink((root + "/proc").c_str());
        unlink((root + "/sys").c_str());
        unlink((root + "/.host.lock").c_str());
        rmdir(mnt.c_str());
        rmdir(root.c_str());
        unlink(log.c_str());
    }
    // Device files are named major:minor as in sysfs: the control device is 240:0 and each disk is
    // 241 with its minor.
    std::string ctl() { return root + "/sys/dev/char/240:0"; }
    std::string blk(int minor) { return root + "/sys/dev/block/241:" + std::to_string(minor); }

    std::string root, log;
    pid_t pid = 0;
    int exit_code = -1;
};

// Zeroes the whole record first, so result and answered cannot hold a stale value that passes a
// check. The payload is a pattern a test can work out again: byte i is i * 7 cut to a char, so
// byte 37 is 259 - 256 = 3.
fake_record record(uint32_t op, uint32_t minor = 0, uint32_t sectors = 0, int ro = 0) {
    fake_record r{};
    r.op = op;
    r.minor = minor;
    r.sectors = sectors;
    r.read_only = ro;
    for (unsigned i = 0; i < sizeof r.payload; i++) r.payload[i] = (char)(i * 7);
    return r;
}

// The ioctl's result (0 or -errno).
int control(Host& h, fake_record& r) {
    int fd = open(h.ctl().c_str(), O_RDWR);
    if (fd < 0) return -errno;
    int rc = ioctl(fd, fake_ctl_cmd, &r);
    // errno is saved before close(), which may change it. A failed open is reported in the same
    // -errno form, so callers cannot tell it from a failed ioctl.
    int err = rc < 0 ? -errno : rc;
    close(fd);
    return err;
}

// Two results are folded into one: a failure to deliver the record comes first, then the module's
// own answer in r.result. Sizes are in 512-byte sectors. Plugging a minor that is already present
// resizes that disk.
int plug(Host& h, int minor, uint32_t sectors, int ro = 0) {
    fake_record r = record(fake_op_plug, minor, sectors, ro);
    int rc = control(h, r);
    return rc ? rc : r.result;
}

int unplug(Host& h, int minor) {
    fake_record r = record(fake_op_unplug, minor);
    int rc = control(h, r);
    return rc ? rc : r.result;
}

// Gives each test a fresh host, so disks plugged in one test are not seen in the next. When the
// tests can't run, SetUp returns before the host is made and TearDown resets a null pointer, which
// does nothing. The tag 42 is looked for in the status text by ProcFilesAndListings.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = skip_reason();
        if (!why.empty()) GTEST_SKIP() << "host tests skipped: " << why;
        host = std::make_unique<Host>(std::vector<std::string>{"fake_tag=42"});
        ASSERT_TRUE(host->ready()) << slurp(host->log);
    }
    void TearDown() override { host.reset(); }
    std::unique_ptr<Host> host;
};

TEST_F(HostTest, ControlIoctlCopiesTheCallersRecord) {
    Host& h = *host;
    // A good record, answered in the caller's memory.
    EXPECT_EQ(in_child([&] {
                  fake_record r = record(fake_op_echo);
                  if (control(h, r) != 0 || r.answered != fake_answered) return 1;
                  // The echo answers with each payload byte inverted, so an untouched buffer
                  // cannot pass: byte 1 goes out as 0x07 and has to come back as 0xF8.
                  for (unsigned i = 0; i < sizeof r.payload; i++)
                      if (r.payload[i] != (char)~(char)(i * 7)) return 2;
                  return 0;
              }),
              0);
    // A bad pointer.
    EXPECT_EQ(in_child([&] {
                  int fd = open(h.ctl().c_str(), O_RDWR);
                  if (fd < 0) return 1;
                  // Address 8 lies in the unmapped first page and ~0ul outside user space. Both
                  // have to come back as EFAULT to the caller.
                  if (ioctl(fd, fake_ctl_cmd, (void*)8) == 0 || errno != EFAULT) return 2;
                  return ioctl(fd, fake_ctl_cmd, (void*)~0ul) < 0 && errno == EFAULT ? 0 : 3;
              }),
              0);
    // Only 1000 bytes of the record mapped: a fault, and those bytes untouched.
    EXPECT_EQ(in_child([&] {
                  long pg = sysconf(_SC_PAGESIZE);
                  char* m = (char*)mmap(nullptr, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                  if (m == MAP_FAILED || mprotect(m + pg, pg, PROT_NONE) != 0) return 1;
                  // Places the record across the boundary: with 4096-byte pages it starts at
                  // offset 3096, so its first 1000 bytes end exactly where the inaccessible page
                  // begins.
                  char* at = m + pg - 1000;
                  fake_record r = record(fake_op_echo);
                  std::memcpy(at, &r, 1000);
                  int fd = open(h.ctl().c_str(), O_RDWR);
                  if (fd < 0) return 2;
                  if (ioctl(fd, fake_ctl_cmd, at) == 0 || errno != EFAULT) return 3;
                  // An answer written before the fault was noticed would show here as changed
                  // bytes.
                  return std::memcmp(at, &r, 1000) == 0 ? 0 : 4;
              }),
              0);
    // Without CAP_SYS_ADMIN: refused before the record is read or written.
    EXPECT_EQ(in_child([&] {
                  if (!drop_cap_sys_admin()) return 1;
                  fake_record r = record(fake_op_echo), before = r;
                  if (control(h, r) != -EPERM) return 3;
                  return std::memcmp(&r, &before, sizeof r) == 0 ? 0 : 4;
              }),
              0);
}

TEST_F(HostTest, BlockFileReadsAndWritesThroughBufferHeads) {
    Host& h = *host;
    ASSERT_EQ(plug(h, 0, 2048), 0); // 1 MiB
    struct stat st;
    ASSERT_EQ(stat(h.blk(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    int fd = open(h.blk(0).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The model holds what the disk should contain. It starts as zeros because a newly plugged
    // disk reads as zeros, so ranges no case writes are checked too.
    std::vector<char> model(1 << 20, 0);
    // Writes the same bytes to the disk and the model. A failed ASSERT returns from this lambda
    // only, before the model is changed.
    auto put = [&](off_t off, size_t n, char seed) {
        std::vector<char> b(n);
        for (size_t i = 0; i < n; i++) b[i] = (char)(seed + i * 13);
        ASSERT_EQ(pwrite(fd, b.data(), n, off), (ssize_t)n) << off << " " << n;
        std::memcpy(model.data() + off, b.data(), n);
    };
    struct cas {
        off_t off;
        size_t n;
    } cases[] = {
        {0, 4096},           // aligned
        {8192, 256 << 10},   // more than one piece
        {700, 10},           // inside one sector
        {1000, 3000},        // partial at both ends
        {(1 << 20) - 100, 100}, // the last bytes
    };
    char seed = 1;
    // Each case has its own seed, so overlapping writes differ. Bytes 700 to 709 and 1000 to 3999
    // replace parts of the first case's 0 to 4095, and the surrounding bytes of the shared sectors
    // have to survive.
    for (const cas& c : cases) put(c.off, c.n, seed++);
    // Pushes cached writes to the host before the file is closed, and a write-back error would
    // show here.
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    // Read back through a fresh open (no cached pages of the writer), in odd pieces.
    fd = open(h.blk(0).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> got(1 << 20);
    for (size_t at = 0; at < got.size();) {
        // 77777 is a multiple of neither the sector nor the page size, so reads start and end at
        // odd places. The 1 MiB takes 14 reads, the last of 37475 bytes.
        size_t n = std::min<size_t>(got.size() - at, 77777);
        ASSERT_EQ(pread(fd, got.data() + at, n, at), (ssize_t)n);
        at += n;
    }
    EXPECT_TRUE(got == model);
    // At and past the end.
    char b[512];
    // A read across the end is cut to the 100 bytes that exist, and one starting at the end gives
    // 0, not an error.
    EXPECT_EQ(pread(fd, b, sizeof b, (1 << 20) - 100), 100);
    EXPECT_EQ(pread(fd, b, sizeof b, 1 << 20), 0);
    close(fd);
    // O_DIRECT bypasses the page cache, so the error for writing past the end comes back from
    // pwrite itself.
    fd = open(h.blk(0).c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, b, sizeof b, 1 << 20), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    EXPECT_NE(slurp(h.root + "/proc/tavo/client").find("bad_pieces 0\n"), std::string::npos);

    // A read-only disk: no writable open, reads work.
    ASSERT_EQ(plug(h, 1, 64, 1), 0);
    // The test runs as root, which mode bits would not hold back, so the refusal has to come from
    // the disk's read-only state.
    EXPECT_LT(open(h.blk(1).c_str(), O_RDWR), 0);
    EXPECT_EQ(errno, EROFS);
    fd = open(h.blk(1).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, b, sizeof b, 0), (ssize_t)sizeof b);
    close(fd);
}

TEST_F(HostTest, BlockIoctlsServeTheCaller) {
    Host& h = *host;
    ASSERT_EQ(plug(h, 0, 2048), 0);
    int fd = open(h.blk(0).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned long sectors = 0;
    EXPECT_EQ(ioctl(fd, 0x1260 /* BLKGETSIZE */, &sectors), 0);
    EXPECT_EQ(sectors, 2048u);
    EXPECT_EQ(ioctl(fd, 0x1260, (void*)8), -1);
    EXPECT_EQ(errno, EFAULT);
    int bsz = 0; // a size in the command: FUSE copies it out
    EXPECT_EQ(ioctl(fd, 0x80041270u /* the module's BLKBSZGET */, &bsz), 0);
    EXPECT_EQ(bsz, 4096);
    EXPECT_EQ(ioctl(fd, 0x1261 /* BLKFLSBUF */, 0), 0);
    EXPECT_EQ(ioctl(fd, 0x1299, 0), -1); // the generic block ioctl's answer
    EXPECT_EQ(errno, EINVAL);
    // The rights are the calling process's, not the host's.
    EXPECT_EQ(in_child([&] {
                  if (!drop_cap_sys_admin()) return 1;
                  return ioctl(fd, 0x1261, 0) == -1 && errno == EACCES ? 0 : 3;
              }),
              0);
    close(fd);
}

// Each answer in the caller's memory, every byte of it: the ones the module
// writes, and the ones after them untouched, whatever size the request's
// number encodes (the old BLKGETSIZE64 says 4 bytes, the answer has 8).
TEST_F(HostTest, BlockIoctlAnswersFillTheCallersBytes) {
    Host& h = *host;
    ASSERT_EQ(plug(h, 0, 2048), 0);
    int fd = open(h.blk(0).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const ioctl_answer answers[] = {
        {0x1260, 2048, 8},          // BLKGETSIZE
        {0x80041270u, 4096, 4},     // BLKBSZGET
        {0x1268, 512, 4},           // BLKSSZGET
        {0x125E, 0, 4},             // BLKROGET
        {0x1263, 0, 8},             // BLKRAGET
        {0x80041272u, 1u << 20, 8}, // BLKGETSIZE64 as numbered on 2.4
    };
    EXPECT_EQ(check_answers(fd, answers, std::size(answers)), "");
    // A fault is the caller's, answered as one.
    EXPECT_EQ(ioctl(fd, 0x80041272u, (void*)8), -1);
    EXPECT_EQ(errno, EFAULT);
    close(fd);
}

// One line "ARG CALL RESULT" per call of the probe program, by argument.
std::map<std::string, std::map<std::string, long>> probe_results(const std::string& out) {
    std::map<std::string, std::map<std::string, long>> by_arg;
    std::istringstream in(out);
    std::string arg, call;
    long rc;
    while (in >> arg >> call >> rc) by_arg[arg][call] = rc;
    return by_arg;
}

// Every call an unprivileged user can make on the mount's directories, its
// status files and its device files (through descriptors handed to it, as
// it cannot open them): answered with errors, and the host keeps serving.
TEST_F(HostTest, AnUnprivilegedUsersCallsLeaveTheHostServing) {
    Host& h = *host;
    probe_user u = make_probe_user();
    if (!u.error.empty()) GTEST_SKIP() << u.error;
    ASSERT_EQ(chmod(h.root.c_str(), 0755), 0);
    ASSERT_EQ(plug(h, 0, 2048), 0);
    std::vector<char> data(8192, 'D');
    int blk_rw = open(h.blk(0).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(blk_rw, 0);
    ASSERT_EQ(pwrite(blk_rw, data.data(), data.size(), 0), (ssize_t)data.size());
    ASSERT_EQ(fsync(blk_rw), 0);
    close(blk_rw);

    const std::vector<std::string> dirs = {"/.host", "/proc", "/proc/tavo", "/sys", "/sys/dev", "/sys/dev/char",
                                           "/sys/dev/block"};
    const std::vector<std::string> files = {"/proc/tavo/client", "/proc/modules", "/proc/filesystems"};
    std::vector<std::string> argv = {TAVO_HOST_PROBE};
    for (const auto& d : dirs) argv.push_back(h.root + d);
    for (const auto& f : files) argv.push_back(h.root + f);
    argv.push_back(h.ctl());
    argv.push_back(h.blk(0));
    // Inherited by the probe: the files it cannot open itself.
    int ctl = open(h.ctl().c_str(), O_RDWR);
    int blk = open(h.blk(0).c_str(), O_RDONLY);
    ASSERT_GE(ctl, 0);
    ASSERT_GE(blk, 0);
    std::string ctl_arg = "fd:" + std::to_string(ctl), blk_arg = "fd:" + std::to_string(blk);
    argv.push_back(ctl_arg);
    argv.push_back(blk_arg);
    result r = run_as(u, argv);
    result lsattr = run_as(u, {"lsattr", "-d", h.root + "/sys", h.root + "/proc/tavo/client"});
    close(ctl);
    close(blk);
    ASSERT_EQ(r.code, 0) << r.out << slurp(h.log);
    EXPECT_EQ(waitpid(h.pid, nullptr, WNOHANG), 0) << "the host ended:\n" << slurp(h.log);
    EXPECT_NE(lsattr.code, 0) << lsattr.out; // no flags to show
    EXPECT_NE(lsattr.out.find("While reading flags"), std::string::npos) << lsattr.out;

    auto results = probe_results(r.out);
    // The kernel answers these itself: FIONREAD of a regular file, and
    // FS_IOC_SETFLAGS of a file the caller does not own.
    for (auto& [arg, calls] : results)
        for (const char* call : {"ioctl:0x541b", "ioctl:0x40086602"}) calls.erase(call);
    // ioctls on directories and status files: none served.
    std::vector<std::string> unserved = dirs;
    unserved.insert(unserved.end(), files.begin(), files.end());
    for (const auto& p : unserved) {
        const auto& calls = results[h.root + p];
        int ioctls = 0;
        for (const auto& [call, rc] : calls)
            if (call.rfind("ioctl", 0) == 0) {
                ioctls++;
                EXPECT_EQ(rc, -ENOTTY) << p << " " << call;
            }
        EXPECT_GT(ioctls, 10) << p << "\n" << r.out;
        EXPECT_LT(calls.at("open:0x2"), 0) << p; // nothing opens for writing
    }
    // The device files do not open; handed over, the module answers: the
    // control request needs the rights, the others are unknown to it; the
    // block device serves no one without the rights.
    for (const std::string& dev : {h.ctl(), h.blk(0)}) EXPECT_EQ(results[dev].at("open:0"), -EACCES);
    for (const auto& [call, rc] : results[ctl_arg])
        if (call.rfind("ioctl:", 0) == 0) {
            EXPECT_EQ(rc, call == "ioctl:0x2711" ? -EPERM : -ENOTTY) << call;
        }
    for (const auto& [call, rc] : results[blk_arg])
        if (call.rfind("ioctl", 0) == 0) {
            EXPECT_EQ(rc, -EACCES) << call;
        }
    EXPECT_EQ(results[blk_arg].at("write"), -EBADF);

    // Still serving: the status file, the volume's data, the control device.
    EXPECT_NE(slurp(h.root + "/proc/tavo/client").find("disk 241:0 sectors 2048\n"), std::string::npos);
    std::vector<char> back(data.size());
    int fd = open(h.blk(0).c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    void* aligned = nullptr;
    ASSERT_EQ(posix_memalign(&aligned, 4096, back.size()), 0);
    EXPECT_EQ(pread(fd, aligned, back.size(), 0), (ssize_t)back.size());
    EXPECT_EQ(std::memcmp(aligned, data.data(), data.size()), 0);
    free(aligned);
    close(fd);
    EXPECT_EQ(plug(h, 1, 16), 0);
}

TEST_F(HostTest, DiskEventsReachStatAndCachedData) {
    Host& h = *host;
    ASSERT_EQ(plug(h, 2, 16), 0);
    int held = open(h.blk(2).c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    // 16 sectors are 8192 bytes, so these buffers cover the whole disk.
    std::vector<char> a(8192, 'A'), b(8192);
    ASSERT_EQ(pwrite(held, a.data(), a.size(), 0), 8192);
    ASSERT_EQ(pread(held, b.data(), b.size(), 0), 8192); // now in the page cache
    ASSERT_EQ(b, a);

    ASSERT_EQ(unplug(h, 2), 0);
    struct stat st;
    EXPECT_NE(stat(h.blk(2).c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    // The old handle may go on serving cached pages for a moment after unplug returns, so the test
    // polls for the failure.
    EXPECT_TRUE(eventually([&] { return pread(held, b.data(), 512, 0) < 0; }));
    EXPECT_TRUE(errno == ENXIO || errno == ENOENT) << errno;

    // Plugged in again with the same size: a new, empty volume, seen through
    // the old handle too (the size alone would not drop its pages).
    ASSERT_EQ(plug(h, 2, 16), 0);
    std::vector<char> zero(8192, 0);
    // Both the length and the bytes are compared, since a failed read would leave the old contents
    // in b.
    EXPECT_TRUE(eventually([&] { return pread(held, b.data(), b.size(), 0) == 8192 && b == zero; }));
    // Fills the cache with 'A' again, so the next replacement has stale pages to get rid of.
    ASSERT_EQ(pwrite(held, a.data(), a.size(), 0), 8192);
    ASSERT_EQ(pread(held, b.data(), b.size(), 0), 8192);
    // Dropped without a size change: the module's invalidate_buffers alone.
    ASSERT_EQ(unplug(h, 2), 0);
    ASSERT_EQ(plug(h, 2, 32), 0);
    ASSERT_EQ(stat(h.blk(2).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32 * 512);
    EXPECT_TRUE(eventually([&] { return pread(held, b.data(), b.size(), 0) == 8192 && b == zero; }));
    int fresh = open(h.blk(2).c_str(), O_RDONLY);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(pread(fresh, b.data(), b.size(), 0), 8192);
    EXPECT_EQ(b, zero);
    // Resized in place.
    ASSERT_EQ(plug(h, 2, 64), 0);
    // The handle was opened at 32 sectors and is not reopened, so the new size has to reach an
    // open file.
    ASSERT_EQ(fstat(fresh, &st), 0);
    EXPECT_EQ(st.st_size, 64 * 512);
    // Sector 63 starts at byte 32256, past the former end of 16384. With the old size still in
    // force this read would return 0.
    EXPECT_EQ(pread(fresh, b.data(), 512, 63 * 512), 512);
    close(fresh);
    close(held);
}

TEST_F(HostTest, ProcFilesAndListings) {
    Host& h = *host;
    ASSERT_EQ(plug(h, 3, 8), 0);
    std::string mods = slurp(h.root + "/proc/modules");
    EXPECT_EQ(mods.substr(0, 5), "tavo ");
    EXPECT_EQ(slurp(h.root + "/proc/filesystems"), slurp("/proc/filesystems"));
    std::string status = slurp(h.root + "/proc/tavo/client");
    EXPECT_NE(status.find("tavo fake tag 42 "), std::string::npos);
    EXPECT_NE(status.find("disk 241:3 sectors 8\n"), std::string::npos);
    // Small reads of the direct file see the same text.
    int fd = open((h.root + "/proc/tavo/client").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string bytes;
    char c[5];
    // Reads of 5 bytes make the host serve the text from many offsets; a repeated or skipped part
    // would break the comparison.
    for (ssize_t n; (n = read(fd, c, sizeof c)) > 0;) bytes.append(c, n);
    close(fd);
    EXPECT_EQ(bytes, status);
    EXPECT_TRUE(h.exists("/sys/dev/char/240:0"));
    EXPECT_FALSE(h.exists("/sys/dev/char/239:0"));
    EXPECT_FALSE(h.exists("/sys/dev/block/241:1"));
    // Minor 3 exists, but the name has a leading zero and a trailing letter. Lookup has to match
    // the whole name, not just a number at its start.
    EXPECT_FALSE(h.exists("/sys/dev/block/241:03x"));
    std::string list;
    // The character directory is listed first, so the joined output has a fixed order. Comparing
    // all of it also shows that no other entries are listed.
    for (const char* d : {"/sys/dev/char", "/sys/dev/block"}) {
        std::string cmd = "ls " + h.root + d;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[256];
        while (fgets(buf, sizeof buf, p)) list += buf;
        pclose(p);
    }
    EXPECT_EQ(list, "240:0\n241:3\n");
    // The mount leaves the tool's own places alone.
    EXPECT_EQ(mkdir((h.root + "/etc").c_str(), 0755), 0);
    EXPECT_EQ(rmdir((h.root + "/etc").c_str()), 0);
}

TEST(HostStop, SigtermReleasesOpenFilesAndUnmounts) {
    std::string why = skip_reason();
    if (!why.empty()) GTEST_SKIP() << "host tests skipped: " << why;
    Host h;
    ASSERT_TRUE(h.ready()) << slurp(h.log);
    ASSERT_EQ(plug(h, 0, 16), 0);
    // These two stay open across stop(), since the host has to exit with 0 and unmount although
    // files are still in use. They are closed only after the log is checked; an earlier close
    // would change the count of files the host released.
    int c = open(h.ctl().c_str(), O_RDWR);
    int b = open(h.blk(0).c_str(), O_RDONLY);
    ASSERT_GE(c, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(h.stop(), 0) << slurp(h.log);
    EXPECT_FALSE(mounted(h.root + "/.host"));
    std::string log = slurp(h.log);
    // The plug's open and release, then the two files left open.
    EXPECT_NE(log.find("opens=3 releases=3"), std::string::npos) << log;
    EXPECT_NE(log.find("2 open files released"), std::string::npos) << log;
    close(c);
    close(b);
    // A normal stop also removes the /proc name from the root, before the destructor gets to it.
    EXPECT_FALSE(h.exists("/proc"));
}

// The mount table escapes blanks: the host must still find its connection.
TEST(HostStop, SigtermStopsAHostUnderARootWithBlanks) {
    std::string why = skip_reason();
    if (!why.empty()) GTEST_SKIP() << "host tests skipped: " << why;
    // The prefix puts blanks into the mount path, and the mount table writes each one as \040. A
    // host comparing the raw text would not recognize its own mount.
    Host h({}, "/tmp/tavo host ");
    ASSERT_TRUE(h.ready()) << slurp(h.log);
    EXPECT_EQ(h.stop(), 0) << slurp(h.log);
}

TEST(HostStop, PanicSaysSoAndLeavesNoMount) {
    std::string why = skip_reason();
    if (!why.empty()) GTEST_SKIP() << "host tests skipped: " << why;
    Host h;
    ASSERT_TRUE(h.ready()) << slurp(h.log);
    fake_record r = record(fake_op_panic);
    // The caller must not see success when the module panics during its request.
    EXPECT_NE(control(h, r), 0);
    // SIGABRT is 6, so the expected code is 134. This wait reaps the host, and pid is then cleared
    // to keep the destructor from signalling a number that may since belong to another process.
    EXPECT_EQ(wait_exit(h.pid, 10000), 128 + SIGABRT);
    h.pid = 0;
    EXPECT_FALSE(mounted(h.root + "/.host"));
    std::string log = slurp(h.log);
    EXPECT_NE(log.find("the module panicked; exiting without stopping it"), std::string::npos) << log;
    // The normal shutdown message must be missing: after a panic the module's stop routine is not
    // run.
    EXPECT_EQ(log.find("fake module stopped"), std::string::npos) << log;
}

TEST(HostStart, UnknownParameterRefused) {
    std::string why = skip_reason();
    if (!why.empty()) GTEST_SKIP() << "host tests skipped: " << why;
    Host h({"no_such_param=1"});
    // ready() is not called, because the host is expected to refuse the parameter and exit with 2
    // instead of mounting.
    EXPECT_EQ(wait_exit(h.pid, 10000), 2);
    h.pid = 0;
    EXPECT_FALSE(mounted(h.root + "/.host"));
}

} // namespace
