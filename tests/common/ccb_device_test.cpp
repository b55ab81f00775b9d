// The device table on one table: adding, finding, enabling, disabling and
// deleting devices, and the records the table start makes; then devices
// end to end over loopback against the stand-in cluster.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "common/ccb_engine.h"
#include "infr/trace.h"
#include "kernel/ktest.h"
#include "kernel/sched.h"
#include "linux/kal_byteorder.h"
#include "common/ccb_trans.h"
#include "linux/kal_lock.h"
#include "linux/kal_sock.h"
#include "linux/kal_thread.h"
#include "linux/kal_timer.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_time.h"
#include "tests/common/ccb_fixture.h"
#include "tests/common/trans_peer.h"
#include "tests/support/death_style.h"
#include "tests/support/net_peer.h"
#include "tests/support/test_support.h"

namespace {

// Slot -1 leaves the choice to the table: an add then takes the lowest free slot, and a lookup or
// delete goes by group and volume name. Any other value names the slot itself.
DeviceConfig config(const char* group, const char* volume, int16_t slot = -1) {
    return device_config(group, volume, slot, peer_loopback());
}

// Polls pred on the calling thread about once a millisecond and returns false on timeout, so the
// caller decides whether that is a failure. The deadline uses the steady clock, not the kernel
// clock, so it still expires while a test holds the manual clock still. pred is tried before the
// deadline is looked at, so a condition that already holds succeeds even with ms at 0.
template <typename P>
bool wait_for(P pred, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class DeviceTable : public ::testing::Test {
  protected:
    pnp_log log;
    // The last argument is the number of pages, and 64 is the fewest the start accepts: the test
    // below has 63 refused.
    void SetUp() override { ASSERT_EQ(table_start(record_pnp, &log, 256, 0, 64), 0); }
    void TearDown() override {
        // The busy handler is global, so it is cleared here in case a test stopped early with its
        // own handler still set.
        ovix_ccbSetBusyHandler(nullptr);
        EXPECT_EQ(table_stop(), 0);
    }
    ccb* dev(int slot) { return ccb_state.devices[slot]; }
};

TEST(DeviceTableStart, RefusesWhatItCannotServeAndMakesTheSharedRecords) {
    pnp_log log;
    // Without the locks module start would make first, nothing starts.
    EXPECT_EQ(ovix_ccbInitializeEx(record_pnp, &log, 16, 0, 100), -1);
    EXPECT_EQ(ccb_state.initialized, 0);
    ASSERT_EQ(ovix_ccbCreateLocks(), 0);
    // The pointers are kept to show later that cleanup leaves these very mutexes in place, not
    // merely some mutexes.
    kal_mutex* global = ccb_state.global_lock_mutex;
    kal_mutex* command = ccb_state.ioctl_lock_mutex;
    ASSERT_NE(global, nullptr);
    ASSERT_NE(command, nullptr);
    // The locks exist by now, so these four refusals come from the arguments: no event handler,
    // one page too few, and a pool size of zero and below zero.
    EXPECT_EQ(ovix_ccbInitializeEx(nullptr, &log, 256, 0, 64), -1);
    EXPECT_EQ(ovix_ccbInitializeEx(record_pnp, &log, 256, 0, 63), -1);
    EXPECT_EQ(ovix_ccbInitializeEx(record_pnp, &log, 0, 0, 64), -1);
    EXPECT_EQ(ovix_ccbInitializeEx(record_pnp, &log, -5, 0, 64), -1);
    EXPECT_EQ(ccb_state.initialized, 0);

    ASSERT_EQ(ovix_ccbInitializeEx(record_pnp, &log, 16, 0, 100), 0);
    // A second start is refused while the first stands, and the counts that follow show that it
    // did not disturb the records already made.
    EXPECT_EQ(ovix_ccbInitializeEx(record_pnp, &log, 16, 0, 100), -1);
    EXPECT_EQ(queuep1_length(&ccb_state.free.sync), (uint32_t)DBD_NUM_SYNC);
    EXPECT_EQ(queuep1_length(&ccb_state.free.op), (uint32_t)DBD_NUM_OP);
    // The free pages are counted twice, by the list itself and by the separate len field. Code
    // that takes or returns a page has to keep the two equal.
    EXPECT_EQ(queuep_length(&ccb_state.free.page.q), 100u);
    EXPECT_EQ(ccb_state.free.page.len, 100u);
    EXPECT_EQ(pool_free_count(ccb_state.pool), 16u);
    EXPECT_EQ(ovix_ccbCleanup(), 0);
    EXPECT_EQ(ovix_ccbCleanup(), -1);
    // The table's start and cleanup leave the locks alone: a command during
    // module stop still finds them.
    EXPECT_EQ(ccb_state.global_lock_mutex, global);
    EXPECT_EQ(ccb_state.ioctl_lock_mutex, command);
    // A start after a cleanup must work with the same locks, so cleanup has to put back whatever
    // makes a second start refuse.
    ASSERT_EQ(ovix_ccbInitializeEx(record_pnp, &log, 16, 0, 100), 0);
    EXPECT_EQ(ovix_ccbCleanup(), 0);
    ovix_ccbDestroyLocks();
    EXPECT_EQ(ccb_state.global_lock_mutex, nullptr);
    EXPECT_EQ(ccb_state.ioctl_lock_mutex, nullptr);
}

TEST_F(DeviceTable, AddFindsSlotsAndRefusesDuplicatesAndBadSlots) {
    DeviceConfig a = config("grp", "a"), b = config("grp", "b"), c = config("grp", "c");
    EXPECT_EQ(ovix_ccbAddConfig(&a), 0);
    EXPECT_EQ(ovix_ccbAddConfig(&b), 0);
    EXPECT_EQ(ovix_ccbAddConfig(&c), 0);
    EXPECT_EQ(ovix_device_getId(dev(0)), 0);
    EXPECT_STREQ(ovix_device_getVolumeName(dev(2)), "c");
    EXPECT_EQ(ovix_ccbAddConfig(&a), -10); // same names, by name
    // Three ways a slot number can be wrong: slot 1 is taken, which gives -10 although the names
    // are new; 64 is one past the last slot and gives -19, the same answer as a full table; and -2
    // is neither a slot nor the -1 that asks for a free one.
    DeviceConfig at1 = config("x", "y", 1), at64 = config("x", "y", 64), neg = config("x", "y", -2);
    EXPECT_EQ(ovix_ccbAddConfig(&at1), -10);
    EXPECT_EQ(ovix_ccbAddConfig(&at64), -19);
    EXPECT_EQ(ovix_ccbAddConfig(&neg), -10);
    // An explicit free slot does not look at the names; names find the lower.
    DeviceConfig again = config("grp", "a", 9);
    EXPECT_EQ(ovix_ccbAddConfig(&again), 0);
    EXPECT_EQ(ovix_ccbFindConfig(&a, 0), 0);
    // A lookup that carries a slot number goes by the slot, so the names given here need not match
    // those of the device in slot 9.
    DeviceConfig by_slot = config("", "", 9);
    EXPECT_EQ(ovix_ccbFindConfig(&by_slot, 0), 9);
    EXPECT_EQ(ovix_ccbFindConfig(&by_slot, 1), -6);
    // Three adds by name and one at slot 9 succeeded; the refused adds raised no event.
    EXPECT_EQ(log.count(OVIX_PNP_ADDED), 4);

    // Fills what is left: slots 3 to 63 without 9 are 60 devices, which with the 4 already there
    // make 64. All of them share the group "fill", so the volume name has to differ or the add
    // would be refused as a duplicate.
    for (int i = 3; i < 64; i++) {
        if (i == 9) continue;
        DeviceConfig f = config("fill", std::to_string(i).c_str());
        ASSERT_EQ(ovix_ccbAddConfig(&f), 0);
    }
    DeviceConfig full = config("fill", "more");
    EXPECT_EQ(ovix_ccbAddConfig(&full), -19);
    // With no slot free the search returns 64, one past the last index, so a caller has to compare
    // the result before using it as an index.
    EXPECT_EQ(ovix_ccbFindFreeSlot(), 64);
    // Deleting names that were never added gives -11 and raises no event, which is why one
    // DELETING event is counted at the end.
    EXPECT_EQ(ovix_ccbDeleteConfig(&full), -11);
    EXPECT_EQ(ovix_ccbDeleteConfig(&b), 0);
    EXPECT_EQ(dev(1), nullptr);
    EXPECT_EQ(log.count(OVIX_PNP_DELETING), 1);
}

TEST_F(DeviceTable, ConfigurationsThatBreakTheRulesAreRefused) {
    // Each case spoils one thing in a configuration that is otherwise accepted, so the refusal can
    // be put down to that rule. The lambdas capture nothing and therefore convert to the plain
    // function pointer; what names the case when a check fails.
    struct bad_case {
        const char* what;
        void (*spoil)(DeviceConfig&);
    };
    const bad_case cases[] = {
        {"unicast count above 16", [](DeviceConfig& c) { c.use_unicast = 1, c.unicast_count = 17; }},
        {"negative unicast count", [](DeviceConfig& c) { c.use_unicast = 1, c.unicast_count = -1; }},
        {"unterminated group", [](DeviceConfig& c) { memset(c.management_group, 'g', sizeof c.management_group); }},
        {"unterminated volume", [](DeviceConfig& c) { memset(c.volume_name, 'v', sizeof c.volume_name); }},
        {"volume of 128", [](DeviceConfig& c) { memset(c.volume_name, 'v', 128); }},
        {"auth group of 200", [](DeviceConfig& c) { memset(c.auth_group, 'a', 200); }},
    };
    for (const bad_case& k : cases) {
        DeviceConfig c = config("grp", "vol");
        k.spoil(c);
        EXPECT_EQ(ovix_ccbAddConfig(&c), -15) << k.what;
        // Slot 0 must still be free after every refusal: a bad configuration may not leave a
        // half-made device behind, and the next case relies on that too.
        EXPECT_EQ(ovix_ccbFindFreeSlot(), 0) << k.what;
    }
    // Counts outside 0..16 are fine when the list is not used.
    DeviceConfig c = config("grp", "vol");
    c.unicast_count = 99;
    EXPECT_EQ(ovix_ccbAddConfig(&c), 0);
    // The count of 99 is accepted but not stored. The device records 0, so its count does not
    // claim list entries that were not given.
    EXPECT_EQ(dev(0)->unicast_count, 0);
    // and the replacement list is checked the same way
    c.use_unicast = 1;
    c.unicast_count = 17;
    EXPECT_EQ(ovix_ccbModifyGossipList(&c), -15);
    // A refused replacement leaves the device's old list count as it was.
    EXPECT_EQ(dev(0)->unicast_count, 0);
    c.unicast_count = 16;
    // Sixteen is the largest count accepted. The low byte runs from 0x7F to 0x8E without a carry,
    // so the sixteen entries all differ.
    for (int i = 0; i < 16; i++) c.unicast_list[i] = 0x0100007Fu + (uint32_t)i;
    EXPECT_EQ(ovix_ccbModifyGossipList(&c), 0);
    EXPECT_EQ(dev(0)->unicast_count, 16);
    // An unterminated name in a lookup by name matches nothing.
    DeviceConfig look = config("grp", "vol");
    memset(look.volume_name, 'v', sizeof look.volume_name);
    EXPECT_EQ(ovix_ccbFindConfig(&look, 0), -6);
}

TEST_F(DeviceTable, NewDeviceRecordLockModeAndMaskedAuthGroup) {
    std::vector<std::string> lines;
    // Collects the text of the trace lines written while the device is added. The callback is a
    // plain function, so the vector reaches it through env.
    trace_client_t* tc = trace_client(
        [](void* env, trace_line*, const char*, uint64_t, const char* m) {
            static_cast<std::vector<std::string>*>(env)->push_back(m);
        },
        &lines);
    trace_client_add(tc, "CCB_DM_TRACE");
    klog_clear_all();
    DeviceConfig c = config("grp", "vol");
    // Lock mode 7 is not a valid mode. The add still succeeds, falls back to the shared mode and
    // says so in the kernel log.
    c.lock_mode = 7;
    ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
    // The client is taken off before the lines are read, so nothing appends to the vector during
    // the loop and no callback keeps a pointer to it once the test ends.
    trace_client_remove(tc, "CCB_DM_TRACE");
    trace_client_free(tc);

    ccb* d = dev(0);
    EXPECT_EQ(d->lock_mode, DBD_VOLUME_LOCK_MODE_SHARED);
    EXPECT_EQ(ovix_device_getMode(d), 0);
    std::string klog = klog_text();
    size_t first = klog.find("Lock Mode Invalid");
    EXPECT_NE(first, std::string::npos);
    // The second search starts one character past the first hit, so finding nothing means the
    // message was logged exactly once.
    EXPECT_EQ(klog.find("Lock Mode Invalid", first + 1), std::string::npos);

    // That the secret does not appear would also hold for an empty trace. Requiring a line with
    // the label shows that the configuration really was traced.
    bool masked = false;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("secret-auth"), std::string::npos) << l;
        masked |= l.find("AuthGroup:") != std::string::npos;
    }
    EXPECT_TRUE(masked);

    ovix_device_stats s;
    ASSERT_EQ(ovix_device_getStats(d, &s), 0);
    // Read as eleven 64-bit words, the statistics of a new device are zero except for word 9,
    // which starts with all bits set. A new field in the structure has to keep this layout or
    // change the loop.
    for (int i = 0; i < 11; i++) {
        uint64_t v = ((uint64_t*)&s)[i];
        EXPECT_EQ(v, i == 9 ? ~0ull : 0ull) << i;
    }
    EXPECT_EQ(ovix_device_getState(d), 0);
    EXPECT_EQ(ovix_device_getMaxLba(d), 0u);
    EXPECT_EQ(ovix_device_getState(nullptr), -1);
    EXPECT_EQ(ovix_device_getId(nullptr), -5);
    md5_t id;
    // The system id is the MD5 of the group name alone, 3 bytes for "grp", without the terminating
    // zero.
    md5("grp", 3, &id);
    EXPECT_TRUE(md5_eq(&id, &d->system_id));
}

// A device whose management channel cannot open (no bind address): enable
// and disable work without any cluster.
TEST_F(DeviceTable, EnableDisableAndDeleteOnOneTable) {
    DeviceConfig c = config("grp", "vol");
    c.ip_bind = 0;
    ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
    ccb* d = dev(0);
    // The codes tell the two states apart: -18 answers a disable of a device that is not enabled,
    // and -17 answers both a second enable and a delete while it is enabled.
    EXPECT_EQ(ovix_ccbDisable(&c), -18);
    EXPECT_EQ(ovix_ccbEnable(&c), 0);
    EXPECT_NE(d->thread.load(), nullptr);
    EXPECT_EQ(ovix_ccbEnable(&c), -17);
    EXPECT_EQ(ovix_ccbDeleteConfig(&c), -17);
    // the channel is retried every 500 ms with one line
    ASSERT_TRUE(wait_for([] { return klog_contains("Could not create management channel. ( Volume: vol )"); }));
    // A front end in use, as reported by this handler for slot 0, holds up an ordinary disable
    // with -23. Setting force below overrides it.
    ovix_ccbSetBusyHandler([](int32_t slot) { return slot == 0 ? 1 : 0; });
    EXPECT_EQ(ovix_ccbDisable(&c), -23);
    c.force = 1;
    EXPECT_EQ(ovix_ccbDisable(&c), 0);
    EXPECT_EQ(d->thread.load(), nullptr);
    EXPECT_EQ(d->client, nullptr);
    EXPECT_EQ(ovix_ccbDisable(&c), -18);
    // the front ends were removed at each disable, and by event 2 once
    EXPECT_EQ(log.count(OVIX_PNP_DISABLING), 3);
    EXPECT_EQ(log.count(OVIX_PNP_UNPLUG), 1);
    EXPECT_EQ(log.count(OVIX_PNP_ENABLING), 1);
    EXPECT_EQ(ovix_ccbEnable(&c), 0);
    // With the unplug event answered by -1 even a forced disable fails. The next disable returns 0
    // rather than -18, which shows that the failed one left the device enabled.
    log.unplug_result = -1;
    EXPECT_EQ(ovix_ccbDisable(&c), -18);
    log.unplug_result = 0;
    EXPECT_EQ(ovix_ccbDisable(&c), 0);
    // force does not help a delete: c.force is still 1 here, yet the busy handler has it refused,
    // and no DELETING event goes out.
    EXPECT_EQ(ovix_ccbDeleteConfig(&c), -23);
    EXPECT_EQ(log.count(OVIX_PNP_DELETING), 0);
    ovix_ccbSetBusyHandler(nullptr);
    EXPECT_EQ(ovix_ccbDeleteConfig(&c), 0);
    EXPECT_EQ(dev(0), nullptr);
}

// ---- end to end

struct request_box {
    std::atomic<int> calls{0};
    std::atomic<int32_t> status{99};
    static int done(int32_t, uint64_t, uint32_t, void*, int32_t st, void* ctx) {
        auto* b = static_cast<request_box*>(ctx);
        b->status = st;
        b->calls++;
        return 0;
    }
};

class DeviceOverLoopback : public ::testing::Test {
  protected:
    pnp_log log;
    std::unique_ptr<cluster::net_cluster> net;
    std::unique_ptr<clock_driver> clock;
    DeviceConfig cfg;
    ccb* d = nullptr;

    void SetUp() override {
        uint8_t b = (uint8_t)(1 + getpid() % 200), c = (uint8_t)(1 + (getpid() / 200) % 100);
        std::ostringstream conf;
        std::string group = "dev-e2e-" + std::to_string(getpid());
        conf << "group " << group << "\nmanager 127." << (int)b << "." << (int)c
             << ".1 8454\nmulticast off\nstores 3\nvolume vol 42\nlayer vol 42 64 2 1,2,3\n";
        std::istringstream in(conf.str());
        cluster::cluster_spec spec = cluster::parse_cluster_spec(in);
        kclock_manual(true);
        spec.net.clock = [] { return (uint64_t)sys_gettime(); };
        try {
            net = cluster::start_cluster(spec);
        } catch (const std::exception& e) {
            kclock_manual(false);
            GTEST_SKIP() << e.what();
        }
        ASSERT_EQ(table_start(record_pnp, &log, 32768, 0, 256), 0);
        cfg = config(group.c_str(), "vol");
        cfg.use_unicast = 1;
        cfg.unicast_count = 1;
        cfg.unicast_list[0] = peer_inet_net(127, b, c, 1);
        ASSERT_EQ(ovix_ccbAddConfig(&cfg), 0);
        d = ccb_state.devices[0];
        clock = std::make_unique<clock_driver>();
        ASSERT_EQ(ovix_ccbEnable(&cfg), 0);
        ASSERT_TRUE(wait_for([&] { return device_plugged(d); })) << "state " << d->state;
        EXPECT_EQ(d->state, 1);
        EXPECT_EQ(log.count(OVIX_PNP_PLUGIN), 1);
    }
    void TearDown() override {
        if (!net) return;
        if (d && d->client) {
            EXPECT_EQ(ovix_ccbDisable(&cfg), 0);
        }
        clock.reset();
        EXPECT_EQ(table_stop(), 0);
        net.reset();
        kclock_manual(false);
    }

    // Runs of 256 sectors (128 KiB) from sector 0, n in flight at once.
    bool io(int32_t rw, std::string& bytes, uint64_t first = 0) {
        const uint32_t run = 256;
        uint32_t nruns = (uint32_t)(bytes.size() / (run * 512));
        // The vector gets its full size at once because the engine keeps pointers to its elements;
        // growing it later would move them.
        std::vector<request_box> boxes(nruns);
        for (uint32_t i = 0; i < nruns; i++) {
            EXPECT_EQ(ovix_ccbMakeRequest(d, rw, first + (uint64_t)i * run, run, bytes.data() + (size_t)i * run * 512,
                                          request_box::done, &boxes[i]),
                      0);
        }
        bool all = wait_for([&] {
            for (auto& b : boxes)
                if (b.calls == 0) return false;
            return true;
        });
        for (auto& b : boxes) {
            EXPECT_EQ(b.calls.load(), 1);
            EXPECT_EQ(b.status.load(), 0);
            if (b.status != 0) all = false;
        }
        return all;
    }

    // The write/read-back workload while step runs again and again: data
    // written before is read back meanwhile, new data is written over part
    // of it and beyond, and afterwards everything reads back as written.
    void workload_while(const std::function<void()>& step) {
        // w covers sectors 0 to 4095, and w2, written from sector 2048, covers the range from 1
        // MiB to 3 MiB. The read of the first 2 MiB must therefore give the first half of w
        // followed by the first half of w2, and the last read adds the second half of w2.
        std::string w = pattern(2 << 20, 21);
        ASSERT_TRUE(io(1, w));
        std::atomic<bool> done{false};
        std::atomic<int> steps{0};
        std::thread fault([&] {
            // The test on steps makes the fault happen at least once even if the requests finish
            // before this thread gets going.
            while (!done || steps == 0) {
                step();
                steps++;
            }
        });
        std::string w2 = pattern(2 << 20, 22);
        std::string r(w.size(), '?');
        // The result is kept and asserted after the join. A failed ASSERT returns from the
        // function, and destroying a thread that has not been joined ends the process.
        bool ok = io(1, w2, 2048) && io(0, r);
        done = true;
        fault.join();
        ASSERT_TRUE(ok);
        EXPECT_TRUE(r.compare(0, 1 << 20, w, 0, 1 << 20) == 0);
        EXPECT_TRUE(r.compare(1 << 20, 1 << 20, w2, 0, 1 << 20) == 0);
        std::string all((3 << 20), '?');
        ASSERT_TRUE(io(0, all));
        EXPECT_TRUE(all.compare(0, 1 << 20, w, 0, 1 << 20) == 0);
        EXPECT_TRUE(all.compare(1 << 20, 2 << 20, w2) == 0);
    }
};

TEST_F(DeviceOverLoopback, WritesAndReadsBackThroughTheRequestEngine) {
    std::string w = pattern(4 << 20, 7); // 16 pages, over all regions
    ASSERT_TRUE(io(1, w));
    std::string r(w.size(), '?');
    ASSERT_TRUE(io(0, r));
    EXPECT_TRUE(r == w);
    ovix_device_stats st;
    ovix_device_getStats(d, &st);
    EXPECT_GT(st.ops, 0u);
    EXPECT_EQ(under_global([&] { return page_hashtbl_size(&d->page.hash); }), 0u);
}

// With the manual clock standing no timer fires: each write, one at a time,
// goes out and completes on the socket events alone, though its message is
// larger than one send call offers.
TEST_F(DeviceOverLoopback, WritesCompleteOneByOneWithoutATimerTick) {
    clock.reset();
    std::string w = pattern(1 << 20, 5);
    const uint32_t run = 256;
    for (uint32_t i = 0; i < w.size() / (run * 512); i++) {
        request_box box;
        ASSERT_EQ(ovix_ccbMakeRequest(d, 1, (uint64_t)i * run, run, w.data() + (size_t)i * run * 512,
                                      request_box::done, &box),
                  0);
        // 1 MiB makes 8 writes, each waited for before the next is sent, so a stalled write cannot
        // be carried along by the traffic of a later one.
        ASSERT_TRUE(wait_for([&] { return box.calls > 0; }, 5000)) << "write " << i << " waits for a timer";
        EXPECT_EQ(box.status.load(), 0);
    }
    std::string r(w.size(), '?');
    ASSERT_TRUE(io(0, r));
    EXPECT_TRUE(r == w);
    // The clock has to move again before TearDown disables the device.
    clock = std::make_unique<clock_driver>();
}

TEST_F(DeviceOverLoopback, AStoreKilledAndRestartedLosesNoAcknowledgedWrite) {
    std::string w = pattern(2 << 20, 11);
    ASSERT_TRUE(io(1, w));
    net->kill(1);
    std::string w2 = pattern(2 << 20, 12);
    // The writes begin with one of the three stores down and it returns after 300 ms. They go to
    // sector 4096, directly behind the first 2 MiB, so both patterns can be read back whole.
    std::thread restarter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        net->restart(1);
    });
    bool ok = io(1, w2, 4096);
    restarter.join();
    ASSERT_TRUE(ok);
    std::string r(w.size(), '?'), r2(w2.size(), '?');
    ASSERT_TRUE(io(0, r));
    ASSERT_TRUE(io(0, r2, 4096));
    EXPECT_TRUE(r == w);
    EXPECT_TRUE(r2 == w2);
}

TEST_F(DeviceOverLoopback, TheLayoutChangingLosesNoAcknowledgedWriteNorReadsWrongData) {
    workload_while([&] {
        // The same stores under a new logical time: operations in flight
        // time out and are issued again.
        net->set_layout("vol", net->with([](cluster::stand_in& s) { return s.mgr().volume_layout("vol"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
}

TEST_F(DeviceOverLoopback, TheManagerSilentAndBackLosesNoAcknowledgedWriteNorReadsWrongData) {
    net->silence(true);
    ASSERT_TRUE(wait_for([&] { return d->state == 2; })) << "manager never reported lost";
    // The workload starts with the manager lost; it comes back meanwhile.
    workload_while([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        net->silence(false);
    });
    EXPECT_TRUE(wait_for([&] { return d->state == 1; })) << "manager never acquired again";
    EXPECT_TRUE(device_plugged(d));
}

std::vector<ccb_op*> held_ops;
dbd_trans_alarm_t other_alarm;
// Stands in for the second device's alarm: it returns the withheld records to the shared free list
// from inside that device's pass, then runs the real alarm. The records and the saved handler are
// globals because a plain function pointer can carry no state of the test.
void give_back_ops(void* env, etime now) {
    for (ccb_op* op : held_ops) queuep1_add<&ccb_op::link>(&ccb_state.free.op, op);
    held_ops.clear();
    other_alarm(env, now);
}

// Operation records given back in another device's pass wake the device that
// waits for one; with the manual clock standing no timer would.
TEST_F(DeviceOverLoopback, RecordsGivenBackByAnotherDeviceWakeTheDeviceWaitingForOne) {
    DeviceConfig c2 = config(cfg.management_group, "other");
    ASSERT_EQ(ovix_ccbAddConfig(&c2), 0);
    ccb* e = ccb_state.devices[1];
    ASSERT_TRUE(e);
    ccb_global_lock();
    // The second device gets a client but is not enabled, so no thread of its own serves it and
    // the test decides when its pass runs.
    ASSERT_EQ(ccb_createDBDClient(e), 0);
    other_alarm = e->alarm_handler;
    e->alarm_handler = give_back_ops;
    ccb_global_unlock();
    clock.reset();

    ccb_global_lock();
    // Empties the shared list under the global lock, so the first device finds no operation record
    // for the write that follows.
    held_ops.clear();
    while (!queuep1_empty(&ccb_state.free.op)) held_ops.push_back(queuep1_take<&ccb_op::link>(&ccb_state.free.op));
    ccb_global_unlock();
    std::string w = pattern(128 << 10, 31);
    request_box box;
    ASSERT_EQ(ovix_ccbMakeRequest(d, 1, 0, 256, w.data(), request_box::done, &box), 0);
    // Here the timeout is the expected result: 200 ms without a completion show that the write
    // really waits for a record.
    EXPECT_FALSE(wait_for([&] { return box.calls > 0; }, 200)) << "a write went out without an operation record";

    ccb_global_lock();
    // An alarm time of now makes the alarm due in the pass that the test runs next on its own
    // thread.
    e->alarm_time = time_intern((etime)sys_gettime());
    ccb_global_unlock();
    ovix_task_handler(e);
    EXPECT_TRUE(held_ops.empty());
    EXPECT_TRUE(wait_for([&] { return box.calls > 0; }, 5000)) << "the waiting device was not woken";
    EXPECT_EQ(box.status.load(), 0);

    clock = std::make_unique<clock_driver>();
    ccb_global_lock();
    // The real handler goes back and the client is destroyed before the delete, which refuses a
    // device that still has its client.
    e->alarm_handler = other_alarm;
    EXPECT_EQ(ccb_destroyDBDClient(e), 0);
    ccb_global_unlock();
    EXPECT_EQ(ovix_ccbDeleteConfig(&c2), 0);
}

// The one operation record left free, still referenced by a message; e's
// alarm lets it go, as a sent message drops its buffers.
ccb_op* referenced_op;
void release_referenced_op(void* env, etime now) {
    referenced_op->bufs[0].rbuf.count = 1;
    other_alarm(env, now);
}

// A record given back outside the waiting device's pass wakes that device,
// with the manual clock standing: page records that another device's teardown
// gives back, and an operation record that becomes reusable in another
// device's pass when the message that still held its buffers lets them go.
TEST_F(DeviceOverLoopback, RecordsGivenBackByATeardownOrByTheirMessageWakeTheDeviceWaitingForOne) {
    struct give_back_case {
        const char* what;
        void (*starve)(ccb* e);    // under the global mutex
        void (*give_back)(ccb* e); // without it; tears e down or runs its pass
    };
    const give_back_case cases[] = {
        {"page records given back by a teardown",
         [](ccb* e) {
             for (uint64_t i = 0; !queuepl_empty(&ccb_state.free.page); i++)
                 ASSERT_TRUE(ovix_page_take(e, ccb_page_key{i * DBD_PAGE_LEN}));
         },
         [](ccb* e) {
             ccb_global_lock();
             EXPECT_EQ(ccb_destroyDBDClient(e), 0);
             ccb_global_unlock();
         }},
        {"an operation record its message lets go of",
         [](ccb* e) {
             held_ops.clear();
             while (!queuep1_empty(&ccb_state.free.op))
                 held_ops.push_back(queuep1_take<&ccb_op::link>(&ccb_state.free.op));
             referenced_op = held_ops.back();
             held_ops.pop_back();
             referenced_op->referenced = TRUE;
             referenced_op->iovec.head.len = 1;
             static uint8_t sector[CCB_SECTOR_SIZE];
             refbuf_flat_init(&referenced_op->bufs[0], sector, CCB_SECTOR_SIZE);
             referenced_op->bufs[0].rbuf.count = 2;
             queuep1_add<&ccb_op::link>(&ccb_state.free.op, referenced_op);
             other_alarm = e->alarm_handler;
             e->alarm_handler = release_referenced_op;
         },
         [](ccb* e) {
             ccb_global_lock();
             e->alarm_time = time_intern((etime)sys_gettime());
             ccb_global_unlock();
             ovix_task_handler(e);
             ccb_global_lock();
             e->alarm_handler = other_alarm;
             for (ccb_op* op : held_ops) queuep1_add<&ccb_op::link>(&ccb_state.free.op, op);
             held_ops.clear();
             EXPECT_EQ(ccb_destroyDBDClient(e), 0);
             ccb_global_unlock();
         }},
    };
    std::string w = pattern(128 << 10, 33);
    uint64_t first = 0;
    for (const give_back_case& k : cases) {
        SCOPED_TRACE(k.what);
        DeviceConfig c2 = config(cfg.management_group, "other");
        ASSERT_EQ(ovix_ccbAddConfig(&c2), 0);
        ccb* e = ccb_state.devices[1];
        ASSERT_TRUE(e);
        clock.reset();
        ccb_global_lock();
        ASSERT_EQ(ccb_createDBDClient(e), 0);
        k.starve(e);
        ccb_global_unlock();

        request_box box;
        ASSERT_EQ(ovix_ccbMakeRequest(d, 1, first, 256, w.data(), request_box::done, &box), 0);
        EXPECT_FALSE(wait_for([&] { return box.calls > 0; }, 200)) << "the write went out without the record";
        k.give_back(e);
        EXPECT_TRUE(wait_for([&] { return box.calls > 0; }, 5000)) << "the waiting device was not woken";
        EXPECT_EQ(box.status.load(), 0);
        clock = std::make_unique<clock_driver>();
        EXPECT_EQ(ovix_ccbDeleteConfig(&c2), 0);
        first += 256;
    }
    std::string r(2 * w.size(), '?');
    ASSERT_TRUE(io(0, r));
    EXPECT_TRUE(r == w + w);
}

TEST_F(DeviceOverLoopback, AVolumeDeletedFailsEveryQueuedRequestAndEndsTheThread) {
    // Every store silent, its streams open: operations stay in flight.
    net->with([](cluster::stand_in& s) {
        for (size_t i = 0; i < s.nstores(); i++) s.kill(i);
        return 0;
    });
    // From the second half of page 0 on, so that the last operation record
    // goes to the first half of a page whose second half then waits on
    // page.ready with an operation in flight.
    std::string buf(256 * 512, 'x');
    std::vector<request_box> boxes(DBD_NUM_OP + 17);
    for (uint32_t i = 0; i < boxes.size(); i++) {
        ASSERT_EQ(ovix_ccbMakeRequest(d, 1, 256 + (uint64_t)i * 256, 256, buf.data(), request_box::done, &boxes[i]),
                  0);
    }
    ASSERT_TRUE(wait_for([&] { return under_global([] { return queuep1_empty(&ccb_state.free.op); }); }));
    net->delete_volume("vol");
    ASSERT_TRUE(wait_for([&] { return d->state == 3 && d->running == 0; }));
    ASSERT_TRUE(wait_for([&] {
        for (auto& b : boxes)
            if (b.calls == 0) return false;
        return true;
    }));
    for (auto& b : boxes) {
        EXPECT_EQ(b.calls.load(), 1);
        EXPECT_EQ(b.status.load(), CCB_STATUS_FAILED);
    }
    EXPECT_EQ(log.count(OVIX_PNP_REMOVED), 1);
    EXPECT_TRUE(klog_contains("Volume deleted from cluster. ( Volume: vol )"));
    EXPECT_EQ(d->client, nullptr);
    request_box late;
    EXPECT_EQ(ovix_ccbMakeRequest(d, 0, 0, 1, buf.data(), request_box::done, &late), CCB_STATUS_UNPLUGGED);
    // the thread that ended on its own is joined by the next command
    EXPECT_NE(d->thread.load(), nullptr);
    EXPECT_EQ(ovix_ccbDisable(&cfg), -18);
    EXPECT_EQ(d->thread.load(), nullptr);
    EXPECT_EQ(ovix_ccbDeleteConfig(&cfg), 0);
    d = nullptr;
    EXPECT_EQ(queuep1_length(&ccb_state.free.op), (uint32_t)DBD_NUM_OP);
    EXPECT_EQ(queuep_length(&ccb_state.free.page.q), 256u);
    EXPECT_EQ(ccb_state.free.page.len, 256u);
}

} // namespace

namespace {

void panicking_alarm(void*, etime) { sys_do_panic("test: panic in a pass"); }

// A pass that panics gives the global mutex up: the other devices' threads,
// the commands and the table's cleanup go on, and no pass serves a device.
// The failure, or null.
const char* panic_in_a_pass(ccb* d, DeviceConfig* cfg) {
    kpark_aborts(false);
    sys_panic_register(ovix_ccbPanic);
    // The timer reads the alarm without a lock: it stands while it changes.
    kal_timer_disable(d->timer);
    ccb_global_lock();
    d->alarm_handler = panicking_alarm;
    d->alarm_time = 0;
    ccb_global_unlock();
    kal_timer_enable(d->timer);
    ccb_schedule(d, "test");
    if (!wait_for([] { return std::atomic_ref<int32_t>(ccb_state.panic).load() == 1; })) return "no panic";
    std::atomic<bool> locked{false};
    std::thread other([&] {
        ccb_global_lock();
        locked = true;
        ccb_global_unlock();
    });
    if (!wait_for([&] { return locked.load(); }, 5000)) {
        // without the release the mutex stays held by the parked thread
        other.detach();
        return "the global mutex stayed held after the panic";
    }
    other.join();

    // Nothing serves the device any more: a request is refused at once
    // rather than queued for ever.
    std::string buf(512, 'r');
    request_box late;
    if (ovix_ccbMakeRequest(d, 0, 0, 1, buf.data(), request_box::done, &late) != CCB_STATUS_UNPLUGGED)
        return "a request after the panic was not refused as unplugged";
    if (late.calls.load() != 1 || late.status.load() != CCB_STATUS_UNPLUGGED)
        return "a request after the panic was not completed as unplugged";

    // Disable returns (the join leaves the parked thread behind); the
    // client stays, so delete refuses and the cleanup leaves the records.
    if (ovix_ccbDisable(cfg) != 0) return "disable failed";
    if (ovix_ccbDeleteConfig(cfg) != -17) return "delete did not refuse";
    return nullptr;
}

// The panicked module keeps its records and its parked thread for the rest
// of the process: the panic comes in a process of its own.
TEST_F(DeviceOverLoopback, APanicInAPassGivesUpTheGlobalMutex) {
    ScopedDeathTestStyle style("threadsafe");
    EXPECT_EXIT(
        {
            const char* fault = panic_in_a_pass(d, &cfg);
            if (fault) std::fprintf(stderr, "%s\n", fault);
            std::_Exit(fault ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A panic in a completion that the flush runs, with request_lock held, and
// submitters waiting for that lock. The first completion starts them, waits
// until each sleeps on the lock, and panics.
struct flush_panic {
    static constexpr int kSubmitters = 3;
    ccb* d = nullptr;
    std::atomic<int> completions{0};
    std::string buf = std::string(512 * kSubmitters, 's');
    request_box boxes[kSubmitters];
    std::atomic<int32_t> results[kSubmitters];
    std::atomic<int> returned{0};
    std::vector<std::thread> submitters;

    static int complete(int32_t, uint64_t, uint32_t, void*, int32_t, void* ctx) {
        auto* f = static_cast<flush_panic*>(ctx);
        if (f->completions++ > 0) return 0;
        std::atomic<task_struct*> tasks[kSubmitters] = {};
        for (int i = 0; i < kSubmitters; i++) {
            f->submitters.emplace_back([f, i, &tasks] {
                tasks[i] = current;
                f->results[i] = ovix_ccbMakeRequest(f->d, 0, 1000 + (uint64_t)i, 1, f->buf.data() + 512 * i,
                                                    request_box::done, &f->boxes[i]);
                f->returned++;
            });
        }
        for (int i = 0; i < kSubmitters; i++) {
            bool waiting = wait_for(
                [&] { return tasks[i].load() && tasks[i].load()->state.load() == TASK_UNINTERRUPTIBLE; }, 5000);
            EXPECT_TRUE(waiting) << "submitter " << i << " never waited for request_lock";
        }
        sys_do_panic("test: panic in a completion of the flush");
        return 0;
    }
};

// The flush of a volume deleted from the cluster (in a pass) and the flush of
// a disable (in the thread's teardown): after the panic in its completion the
// waiting submitters are refused, and disable and delete return.
class FlushPanic : public DeviceOverLoopback, public ::testing::WithParamInterface<bool> {
  protected:
    void panic_in_the_flush(bool by_delete);
};

// The panicked module keeps its records and its parked thread for the rest
// of the process: the panic comes in a process of its own, whose failures
// make its exit code.
TEST_P(FlushPanic, LeavesNoSubmitterNorDisableWaiting) {
    const bool by_delete = GetParam();
    ScopedDeathTestStyle style("threadsafe");
    EXPECT_EXIT(
        {
            panic_in_the_flush(by_delete);
            if (HasFailure()) std::fprintf(stderr, "the checks after the panic failed\n");
            std::_Exit(HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

void FlushPanic::panic_in_the_flush(bool by_delete) {
    kpark_aborts(false);
    sys_panic_register(ovix_ccbPanic);
    // No page record is free: the requests stay on request_queue until the
    // flush completes them.
    std::vector<ccb_page*> held_pages;
    ccb_global_lock();
    while (!queuepl_empty(&ccb_state.free.page))
        held_pages.push_back(queuepl_take<&ccb_page::link>(&ccb_state.free.page));
    ccb_global_unlock();
    auto f = std::make_unique<flush_panic>();
    f->d = d;
    std::string queued(512 * 4, 'q');
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(ovix_ccbMakeRequest(d, 1, (uint64_t)i * 512, 1, queued.data() + 512 * i, flush_panic::complete,
                                      f.get()),
                  0);

    std::atomic<int32_t> disabled{99};
    std::thread disabler;
    if (by_delete)
        net->delete_volume("vol");
    else
        disabler = std::thread([&] { disabled = ovix_ccbDisable(&cfg); });
    ASSERT_TRUE(wait_for([] { return ccb_panicked() != 0; }));
    EXPECT_EQ(f->completions.load(), 1);

    bool all_returned = wait_for([&] { return f->returned == flush_panic::kSubmitters; }, 5000);
    if (by_delete && all_returned) disabler = std::thread([&] { disabled = ovix_ccbDisable(&cfg); });
    bool disable_returned = all_returned && wait_for([&] { return disabled != 99; }, 5000);
    if (!all_returned || !disable_returned) {
        // Left blocked on a lock the parked thread holds.
        for (std::thread& t : f->submitters) t.detach();
        if (disabler.joinable()) disabler.detach();
        f.release();
        FAIL() << (all_returned ? "disable" : "a submitter") << " stayed blocked after the panic";
    }
    disabler.join();
    for (std::thread& t : f->submitters) t.join();
    EXPECT_EQ(disabled.load(), 0);
    for (int i = 0; i < flush_panic::kSubmitters; i++) {
        EXPECT_EQ(f->results[i].load(), CCB_STATUS_UNPLUGGED) << i;
        EXPECT_EQ(f->boxes[i].calls.load(), 1) << i;
        EXPECT_EQ(f->boxes[i].status.load(), CCB_STATUS_UNPLUGGED) << i;
    }
    // The thread never finished its teardown: its timer and sockets may
    // still fire, so delete leaves the device.
    EXPECT_EQ(ovix_ccbDeleteConfig(&cfg), -17);
    d = nullptr; // TearDown: nothing left to disable
    ccb_global_lock();
    for (ccb_page* p : held_pages) queuepl_add<&ccb_page::link>(&ccb_state.free.page, p);
    ccb_global_unlock();
    sys_panic_register(nullptr);
    kpark_aborts(true);
}

INSTANTIATE_TEST_SUITE_P(DeviceOverLoopback, FlushPanic, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "VolumeDeleted" : "Disabled");
                         });

} // namespace

namespace {

// Feeds a status report straight into the handler, so the plug and manager transitions can be
// stepped through without a client, a thread or a cluster.
int32_t report(ccb* d, dbd_client_status st, bool ready, bool mngr, uint64_t npages) {
    return status_handler(d, st, DBD_VOLUME_STATUS_OK, ready, mngr, nullptr, FALSE, npages, 0);
}

// The statistics command, the status file and the block front end read the
// state and the size without the global mutex, while the device's thread
// changes them in its status reports.
TEST_F(DeviceTable, StateAndSizeAreReadWhileStatusReportsChangeThem) {
    DeviceConfig c = config("grp", "vol");
    ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
    ccb* d = dev(0);
    // Relaxed, so that nothing but the fields' own access orders the reader.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            uint64_t last = ovix_device_getMaxLba(d);
            int32_t state = ovix_device_getState(d);
            EXPECT_TRUE(last == 0 || (last + 1) % 512 == 0) << last;
            EXPECT_TRUE(state == 0 || state == 1) << state;
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (reads.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    ccb_global_lock();
    for (uint64_t n = 64; n < 96; n++) report(d, DBD_CLIENT_STATUS_READY, true, true, n);
    ccb_global_unlock();
    stop.store(true, std::memory_order_relaxed);
    reader.join();
    EXPECT_EQ(ovix_device_getMaxLba(d), 95u * 512 - 1);
    EXPECT_EQ(log.count(OVIX_PNP_RESIZE), 31);
}

TEST_F(DeviceTable, StatusReportsPlugResizeAndFollowTheManager) {
    DeviceConfig c = config("grp", "vol");
    ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
    ccb* d = dev(0);
    klog_clear_all();

    // A device being disabled is not plugged in again by a late report.
    d->stop = 1;
    report(d, DBD_CLIENT_STATUS_READY, true, true, 64);
    EXPECT_EQ(d->plugged, 0);
    EXPECT_EQ(log.count(OVIX_PNP_PLUGIN), 0);
    d->stop = 0;
    // The report that came during the stop also said that the manager was there; clearing this
    // lets the reports below start from an unknown manager.
    d->manager_known = 0;

    report(d, DBD_CLIENT_STATUS_INIT, false, false, 0);
    EXPECT_EQ(d->state, 0);
    report(d, DBD_CLIENT_STATUS_READY, true, true, 64);
    EXPECT_EQ(d->plugged, 1);
    EXPECT_EQ(d->state, 1);
    EXPECT_EQ(log.count(OVIX_PNP_PLUGIN), 1);
    // The largest address is the last sector, not the number of sectors: 64 pages of 512 sectors
    // give 32767.
    EXPECT_EQ(ovix_device_getMaxLba(d), 64u * 512 - 1);
    EXPECT_EQ(ovix_device_getMode(d), 1);
    report(d, DBD_CLIENT_STATUS_READY, true, true, 80);
    EXPECT_EQ(log.count(OVIX_PNP_RESIZE), 1);
    EXPECT_EQ(log.count(OVIX_PNP_PLUGIN), 1);

    report(d, DBD_CLIENT_STATUS_READY, true, false, 80);
    // The same report again: the loss is logged on the change of state, so the repeat must add no
    // second line.
    report(d, DBD_CLIENT_STATUS_READY, true, false, 80);
    EXPECT_EQ(d->state, 2);
    std::string k = klog_text();
    size_t lost = k.find("Volume lost manager. ( Volume: vol )");
    EXPECT_NE(lost, std::string::npos);
    EXPECT_EQ(k.find("Volume lost manager", lost + 1), std::string::npos);
    report(d, DBD_CLIENT_STATUS_READY, true, true, 80);
    EXPECT_EQ(d->state, 1);
    EXPECT_TRUE(klog_contains("Volume acquired manager. ( Volume: vol )"));

    // Not plugged: a resize raises nothing.
    d->plugged = 0;
    d->client_ready = 0;
    // The size goes from 80 to 99 pages while ready is FALSE, so the report neither plugs the
    // device in nor raises a resize.
    status_handler(d, DBD_CLIENT_STATUS_READY, DBD_VOLUME_STATUS_OK, FALSE, TRUE, nullptr, FALSE, 99, 0);
    EXPECT_EQ(log.count(OVIX_PNP_RESIZE), 1);
    EXPECT_EQ(log.count(OVIX_PNP_PLUGIN), 1);
}

} // namespace

namespace {

// A started device without its thread: the test runs the passes.
class DevicePass : public DeviceTable {
  protected:
    ccb* d = nullptr;
    void SetUp() override {
        DeviceTable::SetUp();
        DeviceConfig c = config("grp", "vol");
        ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
        d = dev(0);
        // The client, the group address and the management channel are made under the global lock.
        // No thread is started, so a pass runs when a test calls ovix_task_handler.
        ccb_global_lock();
        ASSERT_EQ(ccb_createDBDClient(d), 0);
        d->mc_addr = ccb_mc_group_addr();
        ASSERT_EQ(create_management_channel(d), 0);
        ccb_global_unlock();
    }
    void TearDown() override {
        // These tests never enable the device, so no disable takes the client away; it has to go
        // before the table is stopped.
        ccb_global_lock();
        EXPECT_EQ(ccb_destroyDBDClient(d), 0);
        ccb_global_unlock();
        DeviceTable::TearDown();
    }
};

// A plain int is enough, since the passes of this test run on the test's own thread.
int alarms = 0;
dbd_trans_alarm_t client_alarm;
void counting_alarm(void* env, etime now) {
    alarms++;
    client_alarm(env, now);
}

TEST_F(DevicePass, TheAlarmComesAtOnceThenEveryPeriodAndDelayedPagesMoveEveryTenSeconds) {
    // Time stands still between the passes, so the deadlines can be compared exactly, to the
    // microsecond.
    kclock_manual(true);
    ccb_global_lock();
    client_alarm = d->alarm_handler;
    d->alarm_handler = counting_alarm;
    d->alarm_time = time_intern((etime)sys_gettime());
    ccb_global_unlock();
    alarms = 0;
    ovix_task_handler(d);
    EXPECT_EQ(alarms, 1);
    etime start = time_intern((etime)sys_gettime());
    EXPECT_EQ(d->page.delay_time, start + CCB_DELAY_USECS);
    ovix_task_handler(d);
    EXPECT_EQ(alarms, 1);
    // One millisecond short of the period the alarm must stay quiet; the next 1000 microseconds
    // reach the deadline exactly, and that already counts as due.
    kclock_advance_us(CCB_ALARM_USECS - 1000);
    ovix_task_handler(d);
    EXPECT_EQ(alarms, 1);
    kclock_advance_us(1000);
    ovix_task_handler(d);
    EXPECT_EQ(alarms, 2);
    // Together with the two earlier steps this makes exactly CCB_DELAY_USECS since start: the
    // alarm period and then the delay less that period. The delay deadline is thus just reached
    // and moves on by one more delay.
    kclock_advance_us(CCB_DELAY_USECS - CCB_ALARM_USECS);
    ovix_task_handler(d);
    EXPECT_EQ(d->page.delay_time, start + 2 * (etime)CCB_DELAY_USECS);
    ccb_global_lock();
    d->alarm_handler = client_alarm;
    ccb_global_unlock();
    kclock_manual(false);
}

std::atomic<kal_thread*> waker_self{nullptr};
std::atomic<int> wakes{0};
std::atomic<bool> waker_stop{false};
// Plays the device's thread and counts how often its sleep ends. It can start running before
// kal_thread_create has returned the handle, so it first waits for the test to publish that in
// waker_self.
void waker(void*) {
    kal_thread* t;
    while (!(t = waker_self.load())) std::this_thread::yield();
    while (!waker_stop) {
        kal_thread_sleep(t);
        wakes++;
    }
}

// A flood of datagrams never holds the global mutex for good: a pass takes
// a share per sweep, ends at its sweep limit and wakes its thread again.
TEST_F(DevicePass, AFloodOfDatagramsEndsThePassAtItsSweepLimitAndWakesAgain) {
    // All 1000 datagrams have to wait in the socket at once; with a smaller receive buffer the
    // kernel could drop some, and the count at the end would be wrong.
    ASSERT_TRUE(peer_grow_rcvbuf(d->endpt.addr.port, 2 << 20));
    uint16_t port = 0;
    int fd = peer_udp(&port);
    ASSERT_GE(fd, 0);
    const int n = 1000;
    std::string junk(50, 'j');
    for (int i = 0; i < n; i++)
        ASSERT_EQ(peer_sendto(fd, junk.data(), junk.size(), d->endpt.addr.inet, d->endpt.addr.port), 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    waker_self = nullptr;
    kal_thread* t = kal_thread_create(waker, nullptr, "waker");
    waker_self = t;
    // d->thread is what a wake-up of the device goes to, and it is set and cleared under
    // request_lock.
    kal_spinlock_lock(d->request_lock);
    d->thread = t;
    kal_spinlock_unlock(d->request_lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken after a short pause so that the waker is already asleep and its start is not mistaken
    // for the wake-up under test.
    int before = wakes.load();

    ovix_task_handler(d);
    ASSERT_TRUE(wait_for([&] { return wakes.load() > before; }, 2000)) << "no wake-up after the sweep limit";
    // Draining the socket by hand shows how much the pass left behind: it must have taken exactly
    // its share per sweep times the sweep limit, so n has to be larger than that product.
    int left = 0;
    ccb_global_lock();
    while (datagram_receive(d, d->sock)) left++;
    ccb_global_unlock();
    EXPECT_EQ(left, n - CCB_MAX_SWEEPS * CCB_DATAGRAMS_PER_SWEEP);

    // The thread is unhooked from the device before it is freed, so no later wake-up reaches it.
    // The stop flag is set before the wake, because the loop looks at the flag when its sleep
    // ends.
    kal_spinlock_lock(d->request_lock);
    d->thread = nullptr;
    kal_spinlock_unlock(d->request_lock);
    waker_stop = true;
    kal_thread_wake(t);
    kal_thread_join(t);
    kal_thread_free(t);
    peer_close(fd);
}

// The timer reads the client and its alarm without a lock: a teardown
// stops it, and waits for a run under way, before they go. Its tick here
// runs on the timer thread and nothing orders it before the teardown but
// the teardown's own stop of the timer, so the thread sanitizer reports
// a teardown that clears the client first.
TEST_F(DeviceTable, TheTeardownStopsTheTimerBeforeTheClientGoes) {
    DeviceConfig c = config("grp", "vol");
    ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
    ccb* d = dev(0);
    kclock_manual(true);
    ccb_global_lock();
    ASSERT_EQ(ccb_createDBDClient(d), 0);
    ccb_global_unlock();
    ASSERT_NE(d->alarm_handler, nullptr);
    kal_timer_enable(d->timer);
    std::thread tick([] { kclock_advance_ms(CCB_TIMER_MS); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ccb_global_lock();
    EXPECT_EQ(ccb_destroyDBDClient(d), 0);
    ccb_global_unlock();
    tick.join();
    kclock_manual(false);
}

} // namespace
