// Real programs on a volume of the host: the stand-in modprobe starts the
// host, a plain C program adds a disk through the control device, losetup
// makes a block device of its file, ext4 and fio run on that. The module
// under test is a parameter: the tests' fake module, and the module itself
// on a tavo-cluster of the test's own. Needs root, /dev/fuse and loop
// devices; skips with the reason otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/e2e_fixtures.h"
#include "tests/host/ioctl_answers.h"
#include "tests/host/probe_user.h"
#include "tests/support/process.h"


namespace {

using namespace proc_test;
using namespace e2e;

// The module under test: how its host starts and how a disk is added.
struct module_kind {
    const char* name;
    const char* modprobe;
    std::vector<std::string> params;
    std::string ctl_file;   // below ROOT
    std::string blk_prefix; // below ROOT, before the minor
    const char* checks;     // ctl_prog's checks mode for its record
    const char* refused;    // ctl_prog's mode for a caller without the rights
    // Adds and enables a disk of that many sectors on the minor; the failure, or empty.
    std::string (*add_disk)(const std::string& root, const module_kind& m, int minor, unsigned sectors);
    // Disables and deletes it again and stops what add_disk started; null: nothing to do.
    void (*remove_disk)(const std::string& root, const module_kind& m, int minor);
    // Runs between the pieces of a file written on the disk: step 0 kills a
    // cluster's store, step 1 restarts it; the failure, or empty. Null:
    // nothing happens meanwhile.
    std::string (*disturb)(int step);
};

// Readable in test listings: the name only.
[[maybe_unused]] void PrintTo(const module_kind& m, std::ostream* os) { *os << m.name; }

std::string fake_add_disk(const std::string& root, const module_kind& m, int minor, unsigned sectors) {
    result r = run({TAVO_CTL_PROG, root + m.ctl_file, "plug", std::to_string(minor), std::to_string(sectors)});
    return r.code == 0 ? "" : r.out;
}

const module_kind kFake = {"fake",   TAVO_MODPROBE_FAKE, {"fake_tag=5"}, "/sys/dev/char/240:0", "/sys/dev/block/241:",
                           "checks", "refused",          fake_add_disk, nullptr,          nullptr};


std::unique_ptr<Cluster> g_cluster; // the running test's

std::string real_add_disk(const std::string& root, const module_kind& m, int minor, unsigned) {
    g_cluster = std::make_unique<Cluster>();
    if (!g_cluster->error.empty()) return g_cluster->error;
    std::string ctl = root + m.ctl_file, slot = std::to_string(minor);
    result r = run({TAVO_CTL_PROG, ctl, "add", slot, Cluster::kGroup, Cluster::kVolume});
    if (r.code != 0) return "add: " + r.out;
    r = run({TAVO_CTL_PROG, ctl, "enable", slot});
    if (r.code != 0) return "enable: " + r.out;
    std::string blk = root + m.blk_prefix + slot;
    if (!eventually([&] { return access(blk.c_str(), F_OK) == 0; }, 30000))
        return blk + " never appeared:\n" + g_cluster->log();
    return "";
}

void real_remove_disk(const std::string& root, const module_kind& m, int minor) {
    if (g_cluster && g_cluster->error.empty()) {
        std::string ctl = root + m.ctl_file, slot = std::to_string(minor);
        run({TAVO_CTL_PROG, ctl, "disable", slot});
        run({TAVO_CTL_PROG, ctl, "delete", slot});
    }
}

// Step 0 kills store 2 and restarts it a little later, while the next piece
// of the file waits for it; step 1 collects the restart's answer.
std::thread g_restarter;
std::string g_restart_error;

std::string real_disturb(int step) {
    if (!g_cluster) return "no cluster";
    if (step == 0) {
        std::string err = g_cluster->command("kill 2", "killed store2");
        if (!err.empty()) return err;
        g_restarter = std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            g_restart_error = g_cluster->command("restart 2", "restarted store2 incarnation");
        });
        return "";
    }
    if (g_restarter.joinable()) g_restarter.join();
    return g_restart_error;
}

const module_kind kReal = {"module",  TAVO_MODPROBE_REAL, {"raw_enabled=1"},  "/sys/dev/char/176:0", "/sys/dev/block/177:",
                           "rchecks", "rrefused",         real_add_disk,      real_remove_disk,     real_disturb};
constexpr const char* kRealRaw = "/sys/dev/char/178:0"; // slot 0's raw device


constexpr unsigned HostE2E_sectors = 128 << 10; // 64 MiB

class HostE2E : public ::testing::TestWithParam<module_kind> {
protected:
    static constexpr unsigned kSectors = HostE2E_sectors;

    void SetUp() override {
        std::string why = e2e_skip_reason();
        if (!why.empty()) GTEST_SKIP() << "end-to-end host tests skipped: " << why;
        const module_kind& m = GetParam();
        root = std::make_unique<Root>();
        result r = root->modprobe(m.modprobe, m.params);
        ASSERT_EQ(r.code, 0) << r.out << slurp(root->dir + "/.host.log");
        added = true;
        std::string err = m.add_disk(root->dir, m, 0, kSectors);
        ASSERT_EQ(err, "");
        blk = root->dir + m.blk_prefix + "0";
    }
    // The disk removed while the host runs, then the host stopped, then
    // whatever the disk needed (the cluster).
    void TearDown() override {
        const module_kind& m = GetParam();
        if (added && m.remove_disk) m.remove_disk(root->dir, m, 0);
        root.reset();
        if (g_restarter.joinable()) g_restarter.join();
        g_cluster.reset();
    }
    bool added = false;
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
        // In three pieces: before a store is killed, while it is down and
        // restarted (the piece's fsync waits for the restart), after.
        size_t cut[] = {0, data.size() / 3, 2 * data.size() / 3, data.size()};
        for (int piece = 0; piece < 3; piece++) {
            if (piece > 0 && GetParam().disturb) {
                std::string err = GetParam().disturb(piece - 1);
                if (!err.empty()) close(fd);
                ASSERT_EQ(err, "");
            }
            size_t n = cut[piece + 1] - cut[piece];
            ASSERT_EQ(write(fd, data.data() + cut[piece], n), (ssize_t)n) << "piece " << piece;
            ASSERT_EQ(fsync(fd), 0) << "piece " << piece;
        }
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

// A write that waits for a cluster that is gone must not keep SIGTERM from
// stopping the host: the module's stop fails what still waits.
TEST_P(HostE2E, StopsWhileAWriteWaitsForAGoneCluster) {
    if (!GetParam().disturb) GTEST_SKIP() << "the fake module has no cluster";
    g_cluster->stop();
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        int fd = open(blk.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::vector<char> data = pattern(1 << 20, 5);
            (void)!pwrite(fd, data.data(), data.size(), 0);
            (void)!fsync(fd);
            close(fd);
        }
        returned = true;
    });
    // The write waits: nothing can complete it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(returned.load());
    int pid = std::atoi(slurp(root->dir + "/.host.lock").c_str());
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    bool stopped = eventually([&] { return root->free(); }, 15000);
    bool answered = eventually([&] { return returned.load(); }, 5000);
    if (!stopped) root->stop_host(); // SIGKILL: the writer must not hang the test
    writer.join();
    EXPECT_TRUE(stopped) << slurp(root->dir + "/.host.log");
    EXPECT_TRUE(answered);
    EXPECT_FALSE(mounted(root->dir + "/.host")) << slurp(root->dir + "/.host.log");
}

// The whole disk through the host, which opens it for direct I/O: what
// is written reaches the module, and what is read comes from it.
bool write_disk(const std::string& blk, const std::vector<char>& data, size_t len) {
    int fd = open(blk.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < len; at += 1 << 20)
        ok = pwrite(fd, data.data() + at, std::min<size_t>(1 << 20, len - at), (off_t)at) ==
             (ssize_t)std::min<size_t>(1 << 20, len - at);
    ok = fsync(fd) == 0 && ok;
    close(fd);
    return ok;
}

// The first offset where the disk differs from data, or -1.
long long first_difference(const std::string& blk, const std::vector<char>& data) {
    int fd = open(blk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<char> buf(1 << 20);
    long long diff = -1;
    for (size_t at = 0; diff < 0 && at < data.size(); at += buf.size()) {
        if (pread(fd, buf.data(), buf.size(), (off_t)at) != (ssize_t)buf.size()) {
            diff = (long long)at;
            break;
        }
        for (size_t i = 0; i < buf.size(); i++)
            if (buf[i] != data[at + i]) {
                diff = (long long)(at + i);
                break;
            }
    }
    close(fd);
    return diff;
}

// The check command's hash of a volume image.
std::string fnv_hex(const std::vector<char>& data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : data) h = (h ^ (uint8_t)c) * 0x100000001b3ull;
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
    return buf;
}

// A number after key in text, or -1.
long long number_after(const std::string& text, const std::string& key) {
    size_t at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

// The volume's chain statuses as the cluster reports them: "up,down,up".
std::string chains() {
    if (!g_cluster->command("chains e2evol", "chains e2evol: ").empty()) return "";
    std::string log = g_cluster->log();
    size_t at = log.rfind("chains e2evol: ") + 15;
    return log.substr(at, log.find('\n', at) - at);
}

// A replica misses the writes of the whole disk while it is out (take_out),
// then comes back (bring_back, which leaves it SYNCING or UP): reads never
// see the bytes from before, the module syncs the pages written while it is
// SYNCING, the cluster mends the rest before the entry goes UP (up), and
// both replicas end holding the same bytes.
void replica_back(const std::string& blk, const std::string& root, const std::function<void()>& take_out,
                  const std::function<void()>& bring_back, const std::function<void()>& up) {
    const size_t len = (size_t)HostE2E_sectors * 512;
    std::vector<char> a = pattern(len, 11), b = pattern(len, 12);
    ASSERT_TRUE(write_disk(blk, a, len));
    take_out();
    ASSERT_TRUE(write_disk(blk, b, len));
    EXPECT_EQ(g_cluster->command("check e2evol", "check e2evol:"), "");
    EXPECT_GT(number_after(g_cluster->log(), " stale "), 0) << "no copy missed a write";
    EXPECT_EQ(first_difference(blk, b), -1);
    bring_back();
    EXPECT_EQ(first_difference(blk, b), -1);
    // A quarter written again while SYNCING: those pages are synced first.
    ASSERT_TRUE(write_disk(blk, b, len / 4));
    up();
    EXPECT_EQ(first_difference(blk, b), -1);
    std::string hash = fnv_hex(b);
    ASSERT_EQ(g_cluster->command("check e2evol",
                                 "check e2evol: pages 256 differ 0 stale 0 position0 " + hash + " position1 " + hash),
              "");
    EXPECT_GT(number_after(slurp(root + "/proc/tavo/client"), "sync = "), 0);
}

TEST_P(HostE2E, ReplicaBackThroughSyncingHoldsTheNewData) {
    if (!GetParam().disturb) GTEST_SKIP() << "the fake module has no cluster";
    replica_back(
        blk, root->dir, [] { ASSERT_EQ(g_cluster->command("chain e2evol 0 0 down", "chain set"), ""); },
        [] { ASSERT_EQ(g_cluster->command("chain e2evol 0 0 syncing", "chain set"), ""); },
        [] { ASSERT_EQ(g_cluster->command("chain e2evol 0 0 up", "chain set"), ""); });
}

// The same with a store killed: the manager marks it DOWN after its
// detection delay (the writes wait that long), brings its entries back
// SYNCING at the restart and UP in line after the delay again.
TEST_P(HostE2E, KilledStoreMarkedDownAndBroughtBackInLine) {
    if (!GetParam().disturb) GTEST_SKIP() << "the fake module has no cluster";
    replica_back(
        blk, root->dir, [] { ASSERT_EQ(g_cluster->command("kill 2", "killed store2"), ""); },
        [] {
            EXPECT_EQ(chains(), "up,down,up");
            ASSERT_EQ(g_cluster->command("restart 2", "restarted store2 incarnation"), "");
            EXPECT_EQ(chains(), "up,syncing,up");
        },
        [] { EXPECT_TRUE(eventually([] { return chains() == "up,up,up"; }, 15000)) << chains(); });
}

TEST_P(HostE2E, ControlDeviceFromPlainC) {
    const module_kind& m = GetParam();
    result r = run({TAVO_CTL_PROG, root->dir + m.ctl_file, m.checks});
    EXPECT_EQ(r.code, 0) << r.out;
}

TEST_P(HostE2E, ModprobeAgainFindsItLoaded) {
    const module_kind& m = GetParam();
    result r = root->modprobe(m.modprobe, m.params);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("loaded already"), std::string::npos) << r.out;
}

// The devices and their states, from the status file (its counters left out).
std::string devices(const std::string& root) {
    std::istringstream in(slurp(root + "/proc/tavo/client"));
    std::string out, line;
    while (std::getline(in, line))
        if (line.rfind("Device:", 0) == 0 || line.rfind("   Status:", 0) == 0 || line.rfind("disk ", 0) == 0)
            out += line + "\n";
    return out;
}

// A process of a user namespace of its own holds every capability there and
// none in the host's: with descriptors of the control and the block file
// handed to it, every request is refused as for any caller without them.
TEST_P(HostE2E, ACallerInAChildUserNamespaceHoldsNoCapability) {
    const module_kind& m = GetParam();
    probe_user u = make_probe_user();
    if (!u.error.empty()) GTEST_SKIP() << u.error;
    result ns = run_as(u, {"unshare", "-U", "-r", "true"});
    if (ns.code != 0) GTEST_SKIP() << "no user namespace for an unprivileged user here: " << ns.out;
    std::string before = devices(root->dir);
    ASSERT_NE(before, "");
    int ctl = open((root->dir + m.ctl_file).c_str(), O_RDWR);
    int fd = open(blk.c_str(), O_RDONLY);
    ASSERT_GE(ctl, 0);
    ASSERT_GE(fd, 0);
    result r = run_as(u, {"unshare", "-U", "-r", TAVO_CTL_PROG, "fd:" + std::to_string(ctl), m.refused,
                          std::to_string(fd)});
    close(ctl);
    close(fd);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(devices(root->dir), before);
    EXPECT_EQ(access(blk.c_str(), F_OK), 0);
}

// Every block request the module's front end answers, through FUSE, each
// answer checked byte for byte in the caller's memory (the tests' fake
// module: HostTest).
TEST_P(HostE2E, BlockIoctlAnswersFillTheCallersBytes) {
    if (!GetParam().disturb) GTEST_SKIP() << "the module's own front end only";
    int fd = open(blk.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const ioctl_answer answers[] = {
        {0x1260, kSectors, 8},               // BLKGETSIZE
        {0x80041270u, 1024, 4},              // BLKBSZGET
        {0x0301, 0, 16},                     // HDIO_GETGEO
        {0x1268, 512, 4},                    // BLKSSZGET
        {0x125E, 0, 4},                      // BLKROGET
        {0x1263, 32, 8},                     // BLKRAGET
        {0x80041272u, kSectors * 512ull, 8}, // BLKGETSIZE64 as numbered on 2.4
    };
    EXPECT_EQ(check_answers(fd, answers, std::size(answers)), "");
    // Requests with a value or none.
    EXPECT_EQ(ioctl(fd, 0x1262 /* BLKRASET */, 255ul), 0);
    const ioctl_answer raised[] = {{0x1263, 255, 8}};
    EXPECT_EQ(check_answers(fd, raised, 1), "");
    EXPECT_EQ(ioctl(fd, 0x1262, 32ul), 0);
    EXPECT_EQ(ioctl(fd, 0x1261 /* BLKFLSBUF */, 0), 0);
    struct refused {
        unsigned long cmd;
        unsigned long arg;
    } refusals[] = {{0x1262, 256}, {0x125F /* BLKRRPART */, 0}, {0x80081272u /* BLKGETSIZE64 */, 0}};
    for (const refused& c : refusals) {
        unsigned char buf[16];
        std::memset(buf, 0xA5, sizeof buf);
        EXPECT_EQ(ioctl(fd, c.cmd, c.arg ? (void*)c.arg : buf), -1) << std::hex << c.cmd;
        EXPECT_EQ(errno, EINVAL) << std::hex << c.cmd;
    }
    // Missing and bad arguments.
    EXPECT_EQ(ioctl(fd, 0x1260, (void*)nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ioctl(fd, 0x80041272u, (void*)8), -1);
    EXPECT_EQ(errno, EFAULT);
    close(fd);
}

// The raw device through the host: reads and writes at FUSE's offsets, each
// through a page-aligned buffer of the host's, checked by the module as on
// a kernel. (Whether the caller's own buffer is aligned cannot be seen
// through FUSE: the module's tests check that case in-process.)
TEST_P(HostE2E, RawFileMovesTheVolumeAtItsOffsets) {
    if (!GetParam().disturb) GTEST_SKIP() << "the fake module has no raw device";
    std::string raw = root->dir + kRealRaw;
    int fd = open(raw.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << slurp(root->dir + "/.host.log");
    constexpr size_t kSpan = 256 << 10;
    void* mem = nullptr;
    ASSERT_EQ(posix_memalign(&mem, 4096, kSpan), 0);
    std::unique_ptr<void, decltype(&free)> own(mem, free);
    char* buf = static_cast<char*>(mem);
    std::vector<char> model(kSpan, 0);
    // Sizes of a sector, a page and a FUSE request at sector offsets, the
    // last two across page boundaries.
    struct cas {
        off_t off;
        size_t n;
    } cases[] = {{7 * 512, 512}, {3 * 4096 - 512, 4096}, {5 * 4096 + 1536, 131072}};
    uint32_t seed = 1;
    for (const cas& c : cases) {
        std::vector<char> data = pattern(c.n, seed++);
        std::memcpy(buf, data.data(), c.n);
        ASSERT_EQ(pwrite(fd, buf, c.n, c.off), (ssize_t)c.n) << c.off << "\n" << slurp(root->dir + "/.host.log");
        std::memcpy(model.data() + c.off, data.data(), c.n);
        std::memset(buf, 0, c.n);
        ASSERT_EQ(pread(fd, buf, c.n, c.off), (ssize_t)c.n) << c.off;
        EXPECT_EQ(std::memcmp(buf, data.data(), c.n), 0) << c.off;
    }
    // read(2) at the file's position, which it advances.
    ASSERT_EQ(lseek(fd, cases[1].off, SEEK_SET), cases[1].off);
    ASSERT_EQ(read(fd, buf, 4096), 4096);
    EXPECT_EQ(std::memcmp(buf, model.data() + cases[1].off, 4096), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), cases[1].off + 4096);
    // The same bytes through the block file.
    int b = open(blk.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(b, 0);
    ASSERT_EQ(pread(b, buf, kSpan, 0), (ssize_t)kSpan);
    EXPECT_EQ(std::memcmp(buf, model.data(), kSpan), 0);
    close(b);

    // Refused by the module: a size that is no multiple of a sector, a
    // position past what it can address (with its lines in its log).
    EXPECT_EQ(pread(fd, buf, 1000, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pwrite(fd, buf, 1000, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    const off_t beyond = 0x1FFFFFFFE00 + 512;
    EXPECT_EQ(pread(fd, buf, 512, beyond), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pwrite(fd, buf, 512, beyond), -1);
    EXPECT_EQ(errno, EINVAL);
    std::string log = slurp(root->dir + "/.host.log");
    EXPECT_NE(log.find("tavo: Buffer size is not a multiple of driver block size. [1000:512].\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("tavo: Requested a fileoffset that is outside TAVO capabilities\n"
                       "      offset  = [2199023255552]\n"),
              std::string::npos)
        << log;
    // From the volume's end on: nothing to read.
    const off_t end = (off_t)kSectors * 512;
    for (off_t at : {end, end + 4096, (off_t)0x1FFFFFFFE00}) EXPECT_EQ(pread(fd, buf, 4096, at), 0) << at;
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Modules, HostE2E,
                         ::testing::Values(kFake, kReal),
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
