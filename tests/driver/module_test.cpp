// Module start and stop: parameters and their refusals, a start that fails
// at each step undone completely, and the plug-and-play glue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ccb_device.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/proc_fs.h"
#include "kernel/slab.h"
#include "tests/driver/os_fixture.h"
#include "tests/support/test_support.h"

namespace {

// The expected defaults are compared with the live values behind the parameter pointers, so a
// value left set by an earlier test would fail here just as a changed default would.
TEST_F(ModuleTest, ParametersAndDescriptionAsDeclared) {
    struct {
        const char* name;
        int def;
        const char* desc;
    } params[] = {
        {"major_ctrl", 176, "Major Number of the TAVO Controller device."},
        {"major_blk", 177, "Major Number of the TAVO block device."},
        {"major_raw", 178, "Major Number of the TAVO raw device."},
        {"pool_size", 64000, "Size of block pool."},
        {"num_pages", 4096, "Internal use only."},
        {"scc_enabled", 0, "Should we report to the Quorvia Console."},
        {"raw_enabled", 0, "Should the raw device be active."},
    };
    // The lookup is asserted before its pointer is used, so a parameter missing under its declared
    // name ends the test with that name instead of dereferencing null.
    for (auto& p : params) {
        const kernel_param* k = kernel_param_find(p.name);
        ASSERT_NE(k, nullptr) << p.name;
        EXPECT_EQ(*k->value, p.def) << p.name;
        EXPECT_STREQ(k->desc, p.desc) << p.name;
    }
    EXPECT_STREQ(kmodule_description(), "TAVO Client Kernel Driver");
}

// Runs one full load and unload with default parameters: each registration is looked up by name
// after load(), then expect_nothing_left() checks that unload() took it all back.
TEST_F(ModuleTest, LoadRegistersEverythingAndUnloadReleasesIt) {
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(kchr_find("tavoctrl"), 176);
    EXPECT_EQ(kchr_fops(176), &ovix_ctrl_fops);
    EXPECT_EQ(kblk_find("tavodisk"), 177);
    EXPECT_EQ(kchr_find("tavoraw"), -1) << "raw device off by default";
    EXPECT_TRUE(kproc_exists("tavo/client"));
    EXPECT_GT(mem_pool_size(), 0);
    EXPECT_EQ(ccb_state.initialized, 1);
    EXPECT_EQ(ccb_state.pool_size, 64000);
    EXPECT_EQ(driver_getRootHandle(), nullptr);
    std::string log = klog_text();
    const char* lines[] = {"Quorvia TAVO Driver Loaded\n", " + Version:    08/27/04,6.0.25.0015\n",
                           " + Pool Size:  64000\n", " NOTICE: Could not register DevFS entries. \n"};
    // Each search starts where the previous line was found, so the banner's order is checked as
    // well as its content. Other log lines may stand in between.
    size_t at = 0;
    for (const char* l : lines) {
        size_t p = log.find(l, at);
        ASSERT_NE(p, std::string::npos) << l << "\nin:\n" << log;
        at = p;
    }
    unload();
    expect_nothing_left();
    EXPECT_TRUE(klog_contains("Quorvia TAVO Driver Released\n"));
}

TEST_F(ModuleTest, RawDeviceOnlyWhenEnabled) {
    // The parameter has to be set before load(), since the raw major is claimed, or left alone,
    // during the start itself.
    ASSERT_EQ(kernel_param_parse("raw_enabled=1"), 0);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(kchr_find("tavoraw"), 178);
    unload();
    expect_nothing_left();
}

// Each case loads with the one parameter changed.
TEST_F(ModuleTest, ParameterEdges) {
    // The args are applied in order before one load(), and result is what that load must return.
    // The rows sit on both sides of each limit: majors run from 1 to 254, so 0 and 255 give -22
    // while 1 and 254 load. pool_size runs from 129 to 262144. num_pages has its upper limit,
    // 65536, checked with the parameters (-22), but its lower limit, 64, is enforced by the table
    // (-1).
    struct Case {
        std::vector<const char*> args;
        int result;
    } cases[] = {
        {{"major_ctrl=0"}, -22},
        {{"major_ctrl=255"}, -22},
        {{"major_ctrl=-1"}, -22},
        {{"major_ctrl=1"}, 0},
        {{"major_ctrl=254"}, 0},
        {{"major_blk=0"}, -22},
        {{"major_blk=255"}, -22},
        {{"major_blk=254"}, 0},
        {{"major_raw=0"}, 0}, // not used while the raw device is off
        {{"major_raw=0", "raw_enabled=1"}, -22},
        {{"major_raw=300", "raw_enabled=1"}, -22},
        {{"major_raw=1", "raw_enabled=1"}, 0},
        {{"pool_size=8"}, -22},
        {{"pool_size=0"}, -22},
        {{"pool_size=-5"}, -22},
        {{"pool_size=128"}, -22}, // a 128-sector request needs 128 records and a master
        {{"pool_size=129"}, 0},
        {{"pool_size=262144"}, 0},
        {{"pool_size=262145"}, -22},
        {{"pool_size=2147483647"}, -22},
        {{"num_pages=65536"}, 0},
        {{"num_pages=65537"}, -22},
        {{"num_pages=2147483647"}, -22},
        {{"num_pages=64"}, 0},
        {{"num_pages=63"}, -1}, // the table's own refusal, undone by start
        {{"num_pages=10"}, -1},
        {{"num_pages=-1"}, -1},
    };
    for (const Case& c : cases) {
        std::string what;
        // Resetting keeps one case's values from reaching the next, and clearing the log keeps the
        // message checks below from matching text of an earlier case.
        kernel_param_reset_all();
        klog_clear_all();
        for (const char* a : c.args) {
            ASSERT_EQ(kernel_param_parse(a), 0) << a;
            what += std::string(a) + " ";
        }
        int r = load();
        EXPECT_EQ(r, c.result) << what;
        if (r == 0) {
            // The comparison is with the module's own major_ctrl variable, not with 176, because
            // two rows load successfully on majors 1 and 254.
            EXPECT_EQ(kchr_find("tavoctrl"), major_ctrl) << what;
            unload();
        } else if (r == -22) {
            // The result -22 means refused before any work was done, hence the second check that
            // the table's start message is absent. The -1 rows skip both checks, since there the
            // table itself refuses.
            EXPECT_TRUE(klog_contains("tavo: Invalid module parameter")) << what;
            EXPECT_FALSE(klog_contains("Tavo core version")) << what << ": refused after the table started";
        }
        // Runs after both outcomes: a successful load was just unloaded, while a failed one must
        // have cleaned up by itself, with no unload() to help.
        expect_nothing_left();
    }
}

TEST_F(ModuleTest, PoolFailureUndone) {
    // The number is how many allocations succeed before the failure: 0 fails the pool's table, 1
    // fails its first block, and 7 fails after the table and six blocks, which then have to be
    // freed.
    for (unsigned after : {0u, 1u, 7u}) {
        klog_clear_all();
        kmalloc_fail_after(after); // the pool's table, then its blocks
        int r = load();
        // Injection is switched off before anything is checked, so that no later allocation, in
        // the checks or in the next round, fails because of it.
        kmalloc_fail_set(KMALLOC_FAIL_NONE, 0);
        EXPECT_EQ(r, -1) << after;
        EXPECT_TRUE(klog_contains("Global Memory Pool allocation failed\n")) << after;
        expect_nothing_left();
    }
}

// Both tables stay zeroed, as static objects start out. They only serve as something to register,
// and no handler is called through them.
static struct file_operations other_fops;
static struct block_device_operations other_bops;

// A major held by another driver fails its step; the module's own steps
// before it are undone and the other driver keeps its major.
TEST_F(ModuleTest, HeldMajorsUndone) {
    // The block flag picks which registry the major is taken from, as character and block majors
    // are separate. The raw case must also turn the raw device on, or the start would never ask
    // for 178.
    struct Case {
        bool block;
        unsigned major;
        bool raw;
        const char* line;
    } cases[] = {
        {false, 176, false, "tavoctrl: Invalid major number or Major number in use\n"},
        {true, 177, false, "tavoblk: Invalid major number or Major number in use\n"},
        {false, 178, true, "tavoraw: Invalid major number or Major number in use\n"},
    };
    for (const Case& c : cases) {
        kernel_param_reset_all();
        klog_clear_all();
        if (c.raw) {
            ASSERT_EQ(kernel_param_parse("raw_enabled=1"), 0);
        }
        ASSERT_EQ(c.block ? register_blkdev(c.major, "other", &other_bops) : register_chrdev(c.major, "other", &other_fops),
                  0);
        // The start passes on the registration's own -EBUSY, unlike the -1 it returns when the
        // pool or the table fails.
        EXPECT_EQ(load(), -EBUSY) << c.line;
        EXPECT_TRUE(klog_contains(c.line)) << c.line;
        expect_nothing_left();
        // Looked up after the failed start has been undone: an undo that also released the major
        // it never got would make this return -1 instead of, say, 177.
        EXPECT_EQ(c.block ? kblk_find("other") : kchr_find("other"), (int)c.major) << c.line;
        if (c.block)
            unregister_blkdev(c.major, "other");
        else
            unregister_chrdev(c.major, "other");
    }
}

// The status file is the one step that does not stop the start; its
// cleanup then removes nothing it did not make.
TEST_F(ModuleTest, StatusFileFailureLetsStartGoOn) {
    // With the directory already taken, the module's own attempt to create it fails, which is how
    // the test provokes the logged error.
    proc_dir_entry* held = proc_mkdir("tavo", nullptr);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(load(), 0);
    EXPECT_TRUE(klog_contains("Failed to make proc entry for tavo\n"));
    DeviceConfig c = os_config("group", "vol");
    EXPECT_EQ(ovix_ccbAddConfig(&c), 0) << "listing a device without the file is harmless";
    unload();
    EXPECT_TRUE(kproc_exists("tavo"));
    // The directory belongs to the test, so the test removes it once unload() has been shown to
    // leave it alone.
    remove_proc_entry("tavo", nullptr);
    expect_nothing_left();
}

TEST_F(ModuleTest, TableFailureUndoneWithRawDevice) {
    ASSERT_EQ(kernel_param_parse("raw_enabled=1"), 0);
    ASSERT_EQ(kernel_param_parse("num_pages=10"), 0);
    EXPECT_EQ(load(), -1);
    expect_nothing_left();
    // And a load after it works.
    kernel_param_reset_all();
    // By now num_pages is back at 4096. Left at 10, this load would return -1 again.
    ASSERT_EQ(load(), 0);
}

TEST_F(ModuleTest, AddedDeviceListedUntilDeleted) {
    ASSERT_EQ(load(), 0);
    // The explicit slot 3 is what appears as "Device: 3" below. The device is never enabled, so it
    // stays at "Starting" with zero counters and capacity.
    DeviceConfig c = os_config("group", "vol", 3);
    ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
    std::string text = kproc_read_all("tavo/client");
    EXPECT_NE(text.find("Device: 3 ( group:vol )\n"
                        "   Status:   Starting\n"
                        "   Read:     0 B ( Requests: 0 )\n"
                        "   Write:    0 B ( Requests: 0 )\n"
                        "   ops:      0 ( sync = 0 )\n"
                        "   Cycles:   0\n"
                        "   BSize:    512\n"
                        "   Capacity: 0 kb\n"),
              std::string::npos)
        << text;
    ASSERT_EQ(ovix_ccbDeleteConfig(&c), 0);
    // The whole text is compared, not searched, so only the two header lines may remain after the
    // delete.
    EXPECT_EQ(kproc_read_all("tavo/client"), "Version:08/27/04,6.0.25.0015\nMajors:176:177:178:\n");
}

TEST_F(ModuleTest, UnloadDeletesEveryDevice) {
    ASSERT_EQ(kernel_param_parse("raw_enabled=1"), 0);
    ASSERT_EQ(load(), 0);
    for (int i = 0; i < 3; i++) {
        // The names differ because a second device for the same group and volume would be refused.
        std::string vol = "vol" + std::to_string(i);
        DeviceConfig c = os_config("group", vol.c_str());
        ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
    }
    unload();
    expect_nothing_left();
}

// Events are handed straight to linux_pnp_handler, without enabling the device, so each one's
// effect on the extension and on the status file can be seen alone. The steps build on each other:
// the extension appears at plug-in and is gone after disabling, and the later checks rely on that
// state.
TEST_F(ModuleTest, PlugAndPlayEvents) {
    ASSERT_EQ(load(), 0);
    DeviceConfig c = os_config("group", "vol", 0);
    ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
    ccb* d = ccb_state.devices[0];
    ASSERT_NE(d, nullptr);

    // Resize before plug-in, and after a disable took the extension: nothing.
    EXPECT_EQ(linux_pnp_handler(d, OVIX_PNP_RESIZE, nullptr), 0);
    EXPECT_EQ(ovix_device_getExtension(d), nullptr);

    ASSERT_EQ(linux_pnp_handler(d, OVIX_PNP_PLUGIN, nullptr), 0);
    auto* ext = (ovix_os_extension*)ovix_device_getExtension(d);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->device, d);
    EXPECT_EQ(linux_pnp_handler(d, OVIX_PNP_RESIZE, nullptr), 0);
    // A resize must keep the same extension, not replace it, so the pointer itself is compared.
    EXPECT_EQ(ovix_device_getExtension(d), ext);

    EXPECT_EQ(linux_pnp_handler(d, OVIX_PNP_DISABLING, nullptr), 0);
    EXPECT_EQ(ovix_device_getExtension(d), nullptr);
    EXPECT_EQ(kproc_read_all("tavo/client").find("Device:"), std::string::npos) << "plugged out: not listed";
    EXPECT_EQ(linux_pnp_handler(d, OVIX_PNP_RESIZE, nullptr), 0);
    EXPECT_EQ(ovix_device_getExtension(d), nullptr);
    EXPECT_EQ(linux_pnp_handler(d, OVIX_PNP_UNPLUG, nullptr), 0) << "a second plug-out is harmless";

    // The rows run in order on a device already plugged out. Events 4 and 5 give -3, while 0 and
    // 11 give -1. A null device is refused for unplug and disabling but accepted for removed. The
    // enabling row also prepares the check after the loop that the device is still unlisted.
    struct {
        ccb* device;
        int32_t event;
        int32_t result;
    } table[] = {
        {d, 4, -3},           {d, 5, -3},           {d, OVIX_PNP_ENABLING, 0}, {d, 0, -1},
        {d, 11, -1},          {nullptr, OVIX_PNP_UNPLUG, -1}, {nullptr, OVIX_PNP_DISABLING, -1},
        {nullptr, OVIX_PNP_REMOVED, 0}, {d, OVIX_PNP_REMOVED, 0},
    };
    for (auto& t : table) EXPECT_EQ(linux_pnp_handler(t.device, t.event, nullptr), t.result) << t.event;

    // Enabling again does not list the device again; added anew does.
    EXPECT_EQ(kproc_read_all("tavo/client").find("Device:"), std::string::npos);
    EXPECT_EQ(linux_pnp_handler(d, OVIX_PNP_ADDED, nullptr), 0);
    EXPECT_NE(kproc_read_all("tavo/client").find("Device: 0 ( group:vol )"), std::string::npos);
    EXPECT_EQ(linux_pnp_handler(d, OVIX_PNP_DELETING, nullptr), 0);
    EXPECT_EQ(kproc_read_all("tavo/client").find("Device:"), std::string::npos);
}

TEST_F(ModuleTest, PlugInWithRawDeviceAndUnloadWhilePlugged) {
    ASSERT_EQ(kernel_param_parse("raw_enabled=1"), 0);
    ASSERT_EQ(load(), 0);
    DeviceConfig c = os_config("group", "vol", 0);
    ASSERT_EQ(ovix_ccbAddConfig(&c), 0);
    ccb* d = ccb_state.devices[0];
    ASSERT_EQ(linux_pnp_handler(d, OVIX_PNP_PLUGIN, nullptr), 0);
    EXPECT_NE(ovix_device_getExtension(d), nullptr);
    // Here the unplug meets a live extension and must release it, with no disabling event before
    // it. The device itself stays added, so unload() still has one to delete.
    EXPECT_EQ(linux_pnp_handler(d, OVIX_PNP_UNPLUG, nullptr), 0);
    EXPECT_EQ(ovix_device_getExtension(d), nullptr);
    unload();
    expect_nothing_left();
}

} // namespace
