#pragma once
// The block and raw front ends over a device end to end: the device table
// started with a plug-and-play handler of the test's own that creates,
// resizes and removes the front ends, one device online over loopback
// against the in-process cluster, and the block layer's events for a host.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/net_cluster.h"
#include "cluster/net_config.h"
#include "common/ccb_device.h"
#include "kernel/blkdev.h"
#include "kernel/khost.h"
#include "kernel/ktest.h"
#include "kernel/module.h"
#include "linux/ovix_os.h"
#include "linux/sys_time.h"
#include "tests/driver/os_fixture.h"
#include "tests/support/cluster_start.h"
#include "tests/support/net_peer.h"
#include "tests/support/test_support.h"

namespace drv {

constexpr int kMajorBlk = 177;
constexpr int kMajorRaw = 178;
constexpr uint32_t kPages = 4096; // 1 GiB

inline int32_t slot_busy(int32_t slot) { return ovix_block_open_count(slot) + ovix_raw_busy_count(slot); }

struct pnp_log {
    std::mutex mu;
    std::vector<std::pair<int32_t, int32_t>> events; // slot, event
    bool raw = false;
    // Called once an event is handled and logged, when set.
    std::function<void(ccb*, int32_t)> after;
    int count(int32_t ev) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto& e : events) n += e.second == ev;
        return n;
    }
};

// The front ends' part of the module's handler: plug-in makes the
// extension and both front ends, plug-out removes them, resize resizes.
// Events are logged once handled.
inline int32_t front_end_pnp(ccb* d, int32_t event, void* context) {
    auto* log = static_cast<pnp_log*>(context);
    auto* ext = static_cast<ovix_os_extension*>(ovix_device_getExtension(d));
    switch (event) {
    case OVIX_PNP_PLUGIN:
        ext = new ovix_os_extension{d};
        ovix_device_setExtension(d, ext);
        ovix_block_create(ext);
        if (log->raw) ovix_raw_create(ext);
        break;
    case OVIX_PNP_UNPLUG:
    case OVIX_PNP_DISABLING:
    case OVIX_PNP_REMOVED:
        if (ext) {
            ovix_block_destroy(ext);
            if (log->raw) ovix_raw_destroy(ext);
            ovix_device_setExtension(d, nullptr);
            delete ext;
        }
        break;
    case OVIX_PNP_RESIZE:
        ovix_block_resize(ext);
        if (log->raw) ovix_raw_resize(ext);
        break;
    default:
        break;
    }
    {
        std::lock_guard<std::mutex> g(log->mu);
        log->events.push_back({ovix_device_getId(d), event});
    }
    if (log->after) log->after(d, event);
    return 0;
}

// The table start and cleanup as module start and stop do them.
inline int32_t start_table(pnp_log* log) {
    ovix_ccbSetBusyHandler(slot_busy);
    return table_start(front_end_pnp, log, 32768, 0, 256);
}
inline int32_t stop_table() {
    int32_t r = table_stop();
    ovix_ccbSetBusyHandler(nullptr);
    return r;
}

// What a host program hears of the disks.
struct disk_events {
    std::mutex mu;
    std::vector<kblk_event> events;
    static void hook(void* ctx, const kblk_event* ev) {
        auto* self = static_cast<disk_events*>(ctx);
        std::lock_guard<std::mutex> g(self->mu);
        self->events.push_back(*ev);
    }
    int count(kblk_event_kind k) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto& e : events) n += e.kind == k;
        return n;
    }
    kblk_event last() {
        std::lock_guard<std::mutex> g(mu);
        return events.empty() ? kblk_event{} : events.back();
    }
};

inline DeviceConfig config(const char* group, const char* volume, int16_t slot = -1) {
    DeviceConfig c = os_config(group, volume, slot);
    c.ip_bind = peer_loopback();
    return c;
}

inline kdev_t blk_dev_of(int minor) { return MKDEV(kMajorBlk, minor); }

// The in-process cluster over loopback on a manager address of this process
// alone, with the manual clock on: volumes "vol" (kPages pages), "two" and
// "three" (64 pages each). Null, with the reason, when it cannot start.
inline std::unique_ptr<cluster::net_cluster> start_loop_cluster(std::string& group, uint32_t& manager,
                                                                const char* prefix, std::string& why) {
    uint8_t b = (uint8_t)(1 + getpid() % 200), c = (uint8_t)(1 + (getpid() / 200) % 100);
    std::ostringstream conf;
    group = std::string(prefix) + "-" + std::to_string(getpid());
    conf << "group " << group << "\nmanager 127." << (int)b << "." << (int)c
         << ".1 8454\nmulticast off\nstores 3\nvolume vol 42\nlayer vol 42 " << kPages
         << " 2 1,2,3\nvolume two 43\nlayer two 43 64 2 1,2,3\nvolume three 44\nlayer three 44 64 2 1,2,3\n";
    std::unique_ptr<cluster::net_cluster> net = start_manual_cluster(conf.str(), why);
    if (!net) return nullptr;
    manager = peer_inet_net(127, b, c, 1);
    return net;
}

// A device of the cluster's group that finds its manager by unicast.
inline DeviceConfig loop_volume(const std::string& group, uint32_t manager, const char* name, int16_t slot = -1) {
    DeviceConfig c = config(group.c_str(), name, slot);
    c.use_unicast = 1;
    c.unicast_count = 1;
    c.unicast_list[0] = manager;
    return c;
}

struct buffer_io {
    buffer_head bh{};
    std::atomic<int> ends{0};
    std::atomic<int> uptodate{-1};
    static void end_io(buffer_head* bh, int ok) {
        auto* b = static_cast<buffer_io*>(bh->b_private);
        b->uptodate = ok;
        b->ends++;
    }
    void prepare(kdev_t dev, unsigned long sector, char* data, unsigned size, bool locked = true) {
        bh = buffer_head{};
        bh.b_size = size;
        bh.b_dev = bh.b_rdev = dev;
        bh.b_rsector = sector;
        bh.b_data = data;
        bh.b_state = locked ? 1ul << BH_Lock : 0;
        bh.b_end_io = end_io;
        bh.b_private = this;
        ends = 0;
        uptodate = -1;
    }
};

// Buffers of 64 KiB from sector first, all in flight at once; true when
// every one ended up to date, once.
inline bool block_io(int rw, std::string& bytes, unsigned long first, kdev_t dev) {
    const unsigned size = 128 * 512;
    std::vector<buffer_io> bufs(bytes.size() / size);
    for (size_t i = 0; i < bufs.size(); i++) {
        bufs[i].prepare(dev, first + i * 128, bytes.data() + i * size, size);
        generic_make_request(rw, &bufs[i].bh);
    }
    bool all = wait_until([&] {
        for (auto& b : bufs)
            if (b.ends == 0) return false;
        return true;
    }, 30000);
    for (auto& b : bufs) {
        EXPECT_EQ(b.ends.load(), 1);
        all = all && b.uptodate == 1;
    }
    return all;
}

// Page-aligned memory of its own.
struct pages {
    char* p;
    size_t n;
    explicit pages(size_t bytes) : n(bytes) {
        p = static_cast<char*>(aligned_alloc(4096, bytes));
        memset(p, 0, bytes);
    }
    ~pages() { free(p); }
};

class FrontEnds : public ::testing::Test {
  protected:
    pnp_log log;
    disk_events disks;
    std::unique_ptr<cluster::net_cluster> net;
    std::unique_ptr<clock_driver> clock;
    DeviceConfig cfg;
    std::string group;
    uint32_t manager = 0;
    ccb* d = nullptr;
    bool table = false;

    virtual bool raw_enabled() const { return false; }

    void SetUp() override {
        std::string why;
        net = start_loop_cluster(group, manager, "fe", why);
        if (!net) GTEST_SKIP() << why;
        kblk_set_hook(disk_events::hook, &disks);
        ASSERT_EQ(ovix_block_init(kMajorBlk), 0);
        log.raw = raw_enabled();
        if (log.raw) {
            ASSERT_EQ(ovix_raw_init(kMajorRaw), 0);
        }
        ASSERT_EQ(start_table(&log), 0);
        table = true;
        clock = std::make_unique<clock_driver>();
        cfg = volume("vol");
        ASSERT_EQ(ovix_ccbAddConfig(&cfg), 0);
        d = ccb_state.devices[0];
        ASSERT_TRUE(plug_in(cfg, d));
    }

    void TearDown() override {
        if (!net) return;
        if (table) {
            for (int i = 0; i < CCB_MAX_DEVICES; i++) {
                ccb* x = ccb_state.devices[i];
                if (x && x->client) {
                    DeviceConfig c = config("", "", (int16_t)i);
                    c.force = 1;
                    EXPECT_EQ(ovix_ccbDisable(&c), 0);
                }
            }
            EXPECT_EQ(stop_table(), 0);
        }
        clock.reset();
        if (log.raw) {
            EXPECT_EQ(ovix_raw_cleanup(kMajorRaw), 0);
        }
        EXPECT_EQ(ovix_block_cleanup(kMajorBlk), 0);
        kblk_set_hook(nullptr, nullptr);
        EXPECT_EQ(kmodule_use_count(), 0);
        net.reset();
        kclock_manual(false);
    }

    DeviceConfig volume(const char* name, int16_t slot = -1) { return loop_volume(group, manager, name, slot); }

    // Enabled, and its plug-in handled.
    bool plug_in(DeviceConfig& c, ccb* x) {
        int before = log.count(OVIX_PNP_PLUGIN);
        if (ovix_ccbEnable(&c) != 0) return false;
        return wait_until([&] { return log.count(OVIX_PNP_PLUGIN) > before; }, 30000) && x->plugged == 1;
    }
};

} // namespace drv
