// Sequential 128 KiB reads and writes through enabled devices over loopback
// to stores in another process (tavo-cluster), at 1 and 64 requests in
// flight, against a plain TCP transfer of the same bytes measured in the
// same run. Ends by reading back and checking what it wrote.
//
//   net_bench [--manager A.B.C.D] [--group G] [--auth A] [--volume V]...
//
// Without --manager it starts its own tavo-cluster (found next to this
// program) with a volume of 1 and one of 3 replicas.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ccb_device.h"

// Host side (net_bench_host.cpp): POSIX sockets and processes.
double tcp_baseline(unsigned long long bytes, unsigned chunk);
int start_cluster(const std::string& self, const std::string& conf_path, uint32_t manager);
void stop_cluster(int pid);
uint32_t parse_inet(const char* text); // host order
uint32_t to_net(uint32_t host);
int my_pid(void);

namespace {

using clk = std::chrono::steady_clock;
constexpr uint32_t kRun = 256;                 // sectors of one request: 128 KiB
constexpr uint64_t kBytes = 16ull << 20;       // per pass
constexpr uint32_t kRuns = (uint32_t)(kBytes / (kRun * 512));

std::atomic<int> completed{0};
std::atomic<int> failed{0};

int done(int32_t, uint64_t, uint32_t, void*, int32_t status, void*) {
    if (status != 0) failed++;
    completed++;
    return 0;
}

int32_t pnp(ccb*, int32_t, void*) { return 0; }

// MB/s of one sequential pass with depth requests in flight.
double pass(ccb* d, int32_t rw, std::vector<char>& buf, int depth) {
    completed = 0;
    failed = 0;
    auto t0 = clk::now();
    for (uint32_t i = 0; i < kRuns; i++) {
        while ((int)i - completed.load() >= depth) std::this_thread::yield();
        ovix_ccbMakeRequest(d, rw, (uint64_t)i * kRun, kRun, buf.data() + (size_t)i * kRun * 512, done, nullptr);
    }
    while (completed.load() < (int)kRuns) std::this_thread::yield();
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    if (failed) std::printf("  (%d requests failed)\n", failed.load());
    return (double)kBytes / s / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    std::string group = "net-bench", auth = "bench";
    std::vector<std::string> volumes;
    uint32_t manager = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--manager") manager = parse_inet(argv[i + 1]);
        else if (k == "--group") group = argv[i + 1];
        else if (k == "--auth") auth = argv[i + 1];
        else if (k == "--volume") volumes.push_back(argv[i + 1]);
    }
    int child = -1;
    if (!manager) {
        manager = 0x7F000001u | ((uint32_t)(1 + my_pid() % 200) << 16) | (1u << 8);
        child = start_cluster(argv[0], "/tmp/net_bench_" + std::to_string(my_pid()) + ".conf", manager);
        group = "net-bench";
        volumes = {"r1", "r3"};
    }
    if (volumes.empty()) volumes = {"vol"};

    if (ovix_ccbCreateLocks() != 0 || ovix_ccbInitializeEx(pnp, nullptr, 65536, 0, 256) != 0) return 1;
    double tcp = tcp_baseline(kBytes, kRun * 512);
    std::printf("plain TCP over loopback: %.0f MB/s\n", tcp);
    int rc = 0;
    for (const std::string& v : volumes) {
        DeviceConfig c;
        memset(&c, 0, sizeof c);
        snprintf(c.management_group, sizeof c.management_group, "%s", group.c_str());
        snprintf(c.volume_name, sizeof c.volume_name, "%s", v.c_str());
        snprintf(c.auth_group, sizeof c.auth_group, "%s", auth.c_str());
        c.ip_bind = to_net(0x7F000001);
        c.use_unicast = 1;
        c.unicast_count = 1;
        c.unicast_list[0] = to_net(manager);
        c.slot = -1;
        if (ovix_ccbAddConfig(&c) != 0 || ovix_ccbEnable(&c) != 0) return 1;
        ccb* d = ccb_state.devices[ovix_ccbFindConfig(&c, 0)];
        auto t0 = clk::now();
        while (!d->plugged && clk::now() - t0 < std::chrono::seconds(12)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!d->plugged) {
            std::printf("volume %s: not online (state %d, channel %s, running %d)\n", v.c_str(), (int)d->state, d->sock ? "open" : "closed", (int)d->running);
            return 1;
        }
        std::vector<char> w(kBytes), r(kBytes);
        for (size_t i = 0; i < w.size(); i++) w[i] = (char)(i * 2654435761u >> 13);
        for (int depth : {1, 64, 1}) {
            double wr = pass(d, 1, w, depth);
            double rd = pass(d, 0, r, depth);
            std::printf("volume %s depth %2d: write %.0f MB/s (%.2f of TCP), read %.0f MB/s (%.2f of TCP)\n", v.c_str(),
                        depth, wr, wr / tcp, rd, rd / tcp);
        }
        bool same = memcmp(w.data(), r.data(), kBytes) == 0;
        std::printf("volume %s: read back %s\n", v.c_str(), same ? "matches" : "DIFFERS");
        if (!same) rc = 1;
        c.force = 1;
        ovix_ccbDisable(&c);
        ovix_ccbDeleteConfig(&c);
    }
    ovix_ccbCleanup();
    ovix_ccbDestroyLocks();
    if (child > 0) {
        stop_cluster(child);
    }
    return rc;
}
