// A fault soak through the host: the module on a tavo-cluster of its own,
// a loop device on its disk, a write-and-verify workload whose every pass
// writes a pattern of its own (so a block that still holds an earlier
// pass's data is caught), and a seeded schedule of faults meanwhile: store
// kills and restarts, two stores killed at once, chain cycles (DOWN,
// SYNCING, UP), manager silence and layout re-sends. After every chain
// cycle and kill, everything written so far is read again.
//
// The short form runs in the test suite; TAVO_SOAK_MINUTES, TAVO_SOAK_REPLICAS
// (2 or 3) and TAVO_SOAK_SEED set a longer one (scripts/soak.sh). Needs
// root, /dev/fuse and loop devices; skips with the reason otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/e2e_fixtures.h"

namespace {

using namespace e2e;
using clk = std::chrono::steady_clock;

constexpr uint32_t kBlock = 64 << 10;  // inside one 256 KiB page
constexpr uint32_t kSector = 512;
constexpr uint32_t kMagic = 0x4B4F5354;  // "TSOK"
constexpr unsigned kSectors = 128 << 10;  // 64 MiB
constexpr size_t kBlocks = (size_t)kSectors * 512 / kBlock;
constexpr int kWorkers = 4;
constexpr int kBlocksPerPass = 16;

double env_number(const char* name, double dflt) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : dflt;
}

long long number_after(const std::string& text, const std::string& key) {
    size_t at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

// Sector s of block b as pass p writes it: a header naming all three, then
// bytes of that pass's own.
void fill(uint8_t* sec, uint32_t pass, uint32_t block, uint32_t s, uint64_t seed) {
    uint32_t head[4] = {kMagic, pass, block, s};
    std::memcpy(sec, head, sizeof head);
    uint64_t x = seed ^ ((uint64_t)pass << 32 | (uint64_t)block << 12 | s) ^ 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 16; i < kSector; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(sec + i, &x, 8);
    }
}

struct fault {
    enum kind { kill_restart, kill_two, chain_cycle, silence, resend, nkinds } k;
    int a = 0, b = 0;      // stores (from 1) or the entry
    int hold_ms = 0;       // how long it lasts
    int gap_ms = 0;        // before it
};
const char* kind_name[] = {"kill+restart", "two-store kill", "chain cycle", "manager silence", "layout re-send"};

std::string describe(const fault& f) {
    std::ostringstream o;
    o << "+" << f.gap_ms << "ms " << kind_name[f.k];
    if (f.k == fault::kill_restart) o << " store" << f.a << " for " << f.hold_ms << "ms";
    if (f.k == fault::kill_two) o << " store" << f.a << "+store" << f.b << " for " << f.hold_ms << "ms";
    if (f.k == fault::chain_cycle) o << " entry " << f.a << " down/syncing " << f.hold_ms << "ms each";
    if (f.k == fault::silence) o << " for " << f.hold_ms << "ms";
    return o.str();
}

// What a fault takes, about: its gap and holds, and the entries' way back.
double planned_seconds(const fault& f) {
    return (f.gap_ms + f.hold_ms * (f.k == fault::chain_cycle ? 2 : 1)) / 1000.0 + 2;
}

// Every kind comes once in each run of five, in an order of the seed's; the
// first run starts with a chain cycle and a store kill, so that even a
// short soak has both.
std::vector<fault> schedule(uint64_t seed, double seconds, int nstores) {
    std::mt19937_64 rng(seed);
    std::vector<fault> v;
    std::vector<fault::kind> kinds;
    double t = 0;
    while (t < seconds) {
        if (kinds.empty()) {
            kinds = {fault::kill_restart, fault::kill_two, fault::chain_cycle, fault::silence, fault::resend};
            std::shuffle(kinds.begin(), kinds.end(), rng);
            if (v.empty()) {
                std::iter_swap(kinds.begin(), std::find(kinds.begin(), kinds.end(), fault::chain_cycle));
                std::iter_swap(kinds.begin() + 1, std::find(kinds.begin(), kinds.end(), fault::kill_restart));
            }
        }
        fault f;
        f.k = kinds.front();
        kinds.erase(kinds.begin());
        f.gap_ms = 500 + (int)(rng() % 2000);
        f.a = 1 + (int)(rng() % nstores);
        f.b = 1 + (int)((f.a + rng() % (nstores - 1)) % nstores);
        f.hold_ms = 1000 + (int)(rng() % 3000);
        if (f.k == fault::chain_cycle) f.a -= 1;
        if (f.k == fault::resend) f.hold_ms = 0;
        t += planned_seconds(f);
        v.push_back(f);
    }
    return v;
}

class Soak : public ::testing::Test {
protected:
    struct tally {
        std::atomic<uint64_t> written{0}, verified{0}, lost{0}, stale{0}, io_errors{0}, passes{0};
        std::atomic<int64_t> longest_us{0};
        std::mutex mu;
        std::vector<std::string> notes;  // the first few bad blocks
    };

    void SetUp() override {
        std::string why = e2e_skip_reason();
        if (!why.empty()) GTEST_SKIP() << "soak skipped: " << why;
        minutes = env_number("TAVO_SOAK_MINUTES", 0.3);
        replicas = (int)env_number("TAVO_SOAK_REPLICAS", 2);
        seed = (uint64_t)env_number("TAVO_SOAK_SEED", 1);
        ASSERT_TRUE(replicas >= 1 && replicas <= 4);
    }

    // One I/O call, timed into the longest stall.
    template <typename F>
    long timed(F f) {
        auto t0 = clk::now();
        long r = f();
        int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0).count();
        int64_t cur = t.longest_us.load();
        while (us > cur && !t.longest_us.compare_exchange_weak(cur, us)) {
        }
        return r;
    }

    // Reads block b and compares it with what the model says it holds;
    // false when the block is wrong.
    bool verify(int fd, uint8_t* buf, uint32_t b) {
        uint32_t want = expect[b], also = uncertain[b];
        if (!want && !also) return true;
        if (timed([&] { return (long)pread(fd, buf, kBlock, (off_t)b * kBlock); }) != (long)kBlock) {
            t.io_errors++;
            return false;
        }
        t.verified += kBlock;
        alignas(8) uint8_t good[kSector];
        for (uint32_t s = 0; s < kBlock / kSector; s++) {
            uint8_t* sec = buf + s * kSector;
            fill(good, want, b, s, seed);
            if (want && std::memcmp(sec, good, kSector) == 0) continue;
            if (also) {
                fill(good, also, b, s, seed);
                if (std::memcmp(sec, good, kSector) == 0) continue;
            }
            uint32_t head[4];
            std::memcpy(head, sec, sizeof head);
            bool older = head[0] == kMagic && head[2] == b && head[3] == s && head[1] < want;
            (older ? t.stale : t.lost)++;
            std::lock_guard<std::mutex> g(t.mu);
            if (t.notes.size() < 10)
                t.notes.push_back("block " + std::to_string(b) + " sector " + std::to_string(s) + ": wanted pass " +
                                  std::to_string(want) + ", got " +
                                  (head[0] == kMagic ? "pass " + std::to_string(head[1]) : std::string("other bytes")));
            return false;
        }
        return true;
    }

    void worker(int w, int fd) {
        uint8_t* buf = nullptr;
        if (posix_memalign((void**)&buf, 4096, kBlock) != 0) return;
        std::mt19937_64 rng(seed * 131 + (uint64_t)w);
        uint64_t seen_recheck = recheck.load();
        while (!stop) {
            if (recheck.load() != seen_recheck) {
                seen_recheck = recheck.load();
                for (uint32_t b = (uint32_t)w; b < kBlocks; b += kWorkers) verify(fd, buf, b);
            }
            uint32_t pass = next_pass++;
            std::vector<uint32_t> blocks;
            for (int i = 0; i < kBlocksPerPass; i++)
                blocks.push_back((uint32_t)(w + kWorkers * (rng() % (kBlocks / kWorkers))));
            std::sort(blocks.begin(), blocks.end());
            blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
            for (uint32_t b : blocks) {
                for (uint32_t s = 0; s < kBlock / kSector; s++) fill(buf + s * kSector, pass, b, s, seed);
                long n = timed([&] { return (long)pwrite(fd, buf, kBlock, (off_t)b * kBlock); });
                if (n == (long)kBlock) {
                    expect[b] = pass;
                    uncertain[b] = 0;
                    t.written += kBlock;
                } else {
                    // It may or may not have reached the disk.
                    t.io_errors++;
                    uncertain[b] = pass;
                }
            }
            if (timed([&] { return (long)fdatasync(fd); }) != 0) t.io_errors++;
            for (uint32_t b : blocks) verify(fd, buf, b);
            t.passes++;
        }
        free(buf);
    }

    static long host_rss_kb(const std::string& root) {
        int pid = std::atoi(slurp(root + "/.host.lock").c_str());
        return pid > 0 ? number_after(slurp("/proc/" + std::to_string(pid) + "/status"), "VmRSS:") : -1;
    }

    double minutes = 0;
    int replicas = 2;
    uint64_t seed = 1;
    tally t;
    std::vector<uint32_t> expect = std::vector<uint32_t>(kBlocks, 0), uncertain = std::vector<uint32_t>(kBlocks, 0);
    std::atomic<uint32_t> next_pass{1};
    std::atomic<uint64_t> recheck{0};
    std::atomic<bool> stop{false};
};

} // namespace

TEST_F(Soak, NoWriteIsLostOrStaleUnderFaults) {
    const int nstores = 4;
    // More than the time takes: the run ends when the time is up.
    std::vector<fault> plan = schedule(seed, 2 * minutes * 60, nstores);
    std::cout << "soak: seed " << seed << ", " << minutes << " min, " << replicas << " replicas over " << nstores
              << " stores; schedule (until the time is up):\n";
    for (const fault& f : plan) std::cout << "soak:   " << describe(f) << "\n";
    std::cout << std::flush;

    // A manager address of its own, so that a long soak holds up no other
    // test's cluster: 127.x.y.3 (tests pick .1 addresses).
    std::string manager = "127." + std::to_string(1 + getpid() % 200) + "." + std::to_string(1 + getpid() / 200 % 250) + ".3";
    Cluster cluster("stores 4 0", "1 256 " + std::to_string(replicas) + " 1,2,3,4", "detect_delay 2\n", manager);
    ASSERT_EQ(cluster.error, "");
    Root root;
    result r = root.modprobe(TAVO_MODPROBE_REAL, {});
    ASSERT_EQ(r.code, 0) << r.out << slurp(root.dir + "/.host.log");
    std::string ctl = root.dir + "/sys/dev/char/176:0", blk = root.dir + "/sys/dev/block/177:0";
    struct disk {
        std::string ctl;
        ~disk() {
            run({TAVO_CTL_PROG, ctl, "disable", "0"});
            run({TAVO_CTL_PROG, ctl, "delete", "0"});
        }
    } added{ctl};
    ASSERT_EQ(run({TAVO_CTL_PROG, ctl, "add", "0", Cluster::kGroup, Cluster::kVolume, manager}).code, 0);
    ASSERT_EQ(run({TAVO_CTL_PROG, ctl, "enable", "0"}).code, 0);
    ASSERT_TRUE(eventually([&] { return access(blk.c_str(), F_OK) == 0; }, 30000)) << cluster.log();
    Loop loop(blk);
    ASSERT_FALSE(loop.dev.empty()) << loop.error;
    int fd = open(loop.dev.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    long mem_avail_start = number_after(slurp("/proc/meminfo"), "MemAvailable:");

    std::string all_up;
    for (int i = 0; i < nstores; i++) all_up += i ? ",up" : "up";
    auto chains = [&] {
        if (!cluster.command("chains e2evol", "chains e2evol: ").empty()) return std::string("?");
        std::string log = cluster.log();
        size_t at = log.rfind("chains e2evol: ") + 15;
        return log.substr(at, log.find('\n', at) - at);
    };
    auto sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    std::vector<std::string> problems;
    long rss_max = 0;
    int done[fault::nkinds] = {};

    auto start = clk::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) workers.emplace_back([&, w] { worker(w, fd); });
    auto cmd = [&](const std::string& line, const std::string& expect) {
        std::string err = cluster.command(line, expect);
        if (!err.empty()) problems.push_back(err);
    };
    for (const fault& f : plan) {
        if (clk::now() - start + std::chrono::duration<double>(planned_seconds(f)) >
            std::chrono::duration<double>(minutes * 60))
            break;
        sleep_ms(f.gap_ms);
        std::string s = std::to_string(f.a), s2 = std::to_string(f.b), e = std::to_string(f.a);
        switch (f.k) {
        case fault::kill_restart:
            cmd("kill " + s, "killed store" + s);
            sleep_ms(f.hold_ms);
            cmd("restart " + s, "restarted store" + s);
            break;
        case fault::kill_two:
            cmd("kill " + s, "killed store" + s);
            cmd("kill " + s2, "killed store" + s2);
            sleep_ms(f.hold_ms);
            cmd("restart " + s, "restarted store" + s);
            cmd("restart " + s2, "restarted store" + s2);
            break;
        case fault::chain_cycle: {
            cmd("chain e2evol 0 " + e + " down", "chain set");
            sleep_ms(f.hold_ms);
            cmd("chain e2evol 0 " + e + " syncing", "chain set");
            sleep_ms(f.hold_ms);
            bool up = eventually([&] { return cluster.command("chain e2evol 0 " + e + " up", "chain set").empty(); },
                                 20000);
            if (!up) problems.push_back("entry " + e + " never went UP:\n" + cluster.log());
            break;
        }
        case fault::silence:
            cmd("silence on", "manager silent");
            sleep_ms(f.hold_ms);
            cmd("silence off", "manager speaking");
            break;
        case fault::resend:
            cmd("resend e2evol", "layout sent again");
            break;
        default:
            break;
        }
        done[f.k]++;
        if (f.k != fault::silence && f.k != fault::resend) {
            if (!eventually([&] { return chains() == all_up; }, 30000))
                problems.push_back("entries not all UP after " + describe(f) + ": " + chains());
            recheck++;
        }
        rss_max = std::max(rss_max, host_rss_kb(root.dir));
    }
    // Everything written is read once more after the last fault.
    recheck++;
    sleep_ms(3000);
    stop = true;
    for (std::thread& w : workers) w.join();
    {
        uint8_t* buf = nullptr;
        ASSERT_EQ(posix_memalign((void**)&buf, 4096, kBlock), 0);
        for (uint32_t b = 0; b < kBlocks; b++) verify(fd, buf, b);
        free(buf);
    }
    close(fd);
    double secs = std::chrono::duration<double>(clk::now() - start).count();
    rss_max = std::max(rss_max, host_rss_kb(root.dir));
    cmd("check e2evol", "check e2evol:");
    std::string log = cluster.log(), status = slurp(root.dir + "/proc/tavo/client");
    long long differ = number_after(log, " differ "), stale_copies = number_after(log, " stale ");

    std::ostringstream o;
    o << "soak: seed " << seed << ", " << replicas << " replicas, ran " << (long)secs << " s, faults:";
    for (int k = 0; k < fault::nkinds; k++) o << " " << kind_name[k] << " " << done[k] << ";";
    o << "\nsoak: written " << t.written / (1 << 20) << " MiB in " << t.passes << " passes, verified "
      << t.verified / (1 << 20) << " MiB; lost " << t.lost << ", stale " << t.stale << ", I/O errors "
      << t.io_errors << "; longest stall " << t.longest_us / 1000 << " ms\n";
    o << "soak: host RSS max " << rss_max << " kB; MemAvailable " << mem_avail_start << " -> "
      << number_after(slurp("/proc/meminfo"), "MemAvailable:") << " kB; module syncs "
      << number_after(status, "sync = ") << "; replicas differ on " << differ << " pages, stale copies "
      << stale_copies << "\n";
    for (const std::string& n : t.notes) o << "soak: bad " << n << "\n";
    std::cout << o.str() << std::flush;
    for (const std::string& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(t.lost, 0u) << "seed " << seed;
    EXPECT_EQ(t.stale, 0u) << "seed " << seed;
    EXPECT_EQ(differ, 0) << "seed " << seed;
    EXPECT_EQ(stale_copies, 0) << "seed " << seed;
}
