// The block front end over a device end to end: buffers through
// generic_make_request, the sizes and ioctls of the disk, its opens across
// disable, deletion from the cluster, delete and re-add, and resizes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/ccb_device.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/khost.h"
#include "kernel/module.h"
#include "linux/ovix_os.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace drv;

// Calls the disk's operations directly, as the kernel would. Each call gets a fresh inode and
// file, so a release is matched to an open by its minor alone.
class BlockFrontEnd : public FrontEnds {
  protected:
    inode node(int minor) { return inode{blk_dev_of(minor)}; }
    const block_device_operations* ops() { return kblk_fops(kMajorBlk); }
    int open(int minor) {
        inode n = node(minor);
        file f{};
        return ops()->open(&n, &f);
    }
    int release(int minor) {
        inode n = node(minor);
        file f{};
        return ops()->release(&n, &f);
    }
    int ioctl(unsigned request, unsigned long arg, int minor = 0) {
        inode n = node(minor);
        file f{};
        return ops()->ioctl(&n, &f, request, arg);
    }

    // The bytes go out as buffers of 64 KiB, and a tail shorter than that is not transferred, so
    // lengths should be a multiple of 65536.
    bool io(int rw, std::string& bytes, unsigned long first = 0, int minor = 0) {
        return block_io(rw, bytes, first, blk_dev_of(minor));
    }
};

TEST_F(BlockFrontEnd, BuffersWriteAndReadBackThroughTheRequestEngine) {
    klog_clear_all();
    // 1 MiB makes 16 buffers in flight at once, covering sectors 4096 to 6143.
    std::string w = pattern(1 << 20, 3);
    ASSERT_TRUE(io(WRITE, w, 4096));
    std::string r(w.size(), '?');
    ASSERT_TRUE(io(READ, r, 4096));
    EXPECT_TRUE(r == w);
    // a read-ahead is served as a read
    std::string ra(w.size(), '?');
    ASSERT_TRUE(io(READA, ra, 4096));
    EXPECT_TRUE(ra == w);
    // Sectors are counted while queued, and the count must be back at 0 once every buffer has
    // ended.
    EXPECT_EQ(atomic_read(&queued_sectors), 0);
    // Must come before the unlocked buffer below, which logs this very warning.
    EXPECT_FALSE(klog_contains("unlocked buffer"));

    // An unlocked buffer is served all the same, with its warning.
    std::string one(4096, '?');
    buffer_io b;
    b.prepare(blk_dev_of(0), 4096, one.data(), 4096, false);
    generic_make_request(READ, &b.bh);
    // end_io stores uptodate before it raises ends, so once ends is above 0 the result can be
    // read.
    ASSERT_TRUE(wait_until([&] { return b.ends > 0; }, 30000));
    EXPECT_EQ(b.uptodate.load(), 1);
    EXPECT_TRUE(one == w.substr(0, 4096));
    EXPECT_TRUE(klog_contains("tavo: WARNING: Operating on an unlocked buffer\n"));
}

TEST_F(BlockFrontEnd, BuffersTheFrontEndCannotServeFailAtOnce) {
    // As long as the largest case, 66048 bytes, so each size in the table is backed by real
    // memory.
    std::string data(128 * 512 + 512, 'x');
    struct bad_case {
        const char* what;
        int minor;
        unsigned size;
    };
    // A buffer has to be a whole number of 512 byte sectors, at least 1 and at most 128. 1000
    // bytes is 24 short of two sectors.
    const bad_case cases[] = {
        {"a minor without a device", 5, 4096},
        {"the first minor beyond the table", 64, 4096},
        {"the last minor", 255, 4096},
        {"a buffer below one sector", 0, 256},
        {"a buffer of a sector and a part", 0, 513},
        {"a buffer of two sectors but for 24 bytes", 0, 1000},
        {"an empty buffer", 0, 0},
        {"a buffer above the largest request", 0, 128 * 512 + 512},
    };
    for (const bad_case& k : cases) {
        for (int rw : {READ, WRITE}) {
            buffer_io b;
            b.prepare(blk_dev_of(k.minor), 0, data.data(), k.size);
            generic_make_request(rw, &b.bh);
            // There is no wait here: the buffer must have ended, exactly once, by the time
            // generic_make_request returns.
            EXPECT_EQ(b.ends.load(), 1) << k.what << " rw " << rw;
            EXPECT_EQ(b.uptodate.load(), 0) << k.what << " rw " << rw;
        }
    }
    EXPECT_EQ(atomic_read(&queued_sectors), 0);
    // A write to a read-only device ends failed through the engine.
    d->read_only = 1;
    buffer_io b;
    b.prepare(blk_dev_of(0), 0, data.data(), 4096);
    generic_make_request(WRITE, &b.bh);
    EXPECT_EQ(b.ends.load(), 1);
    EXPECT_EQ(b.uptodate.load(), 0);
    d->read_only = 0;
    EXPECT_EQ(atomic_read(&queued_sectors), 0);
}

TEST_F(BlockFrontEnd, TheDiskShowsTheVolumeAndAnswersTheRequestTable) {
    EXPECT_EQ(kblk_find("tavodisk"), kMajorBlk);
    EXPECT_EQ(read_ahead[kMajorBlk], 32);
    EXPECT_EQ(blk_size[kMajorBlk][0], 1048576);
    EXPECT_EQ(blksize_size[kMajorBlk][0], 1024);
    EXPECT_EQ(hardsect_size[kMajorBlk][0], 512);
    EXPECT_EQ(max_sectors[kMajorBlk][0], 128);
    EXPECT_EQ(blk_size[kMajorBlk][1], 0);
    kblk_disk disk;
    ASSERT_EQ(kblk_disk_info(blk_dev_of(0), &disk), 0);
    EXPECT_EQ(disk.sectors, 2097152u);
    EXPECT_EQ(disk.read_only, 0);
    EXPECT_EQ(disk.hardsect, 512);
    EXPECT_EQ(disk.max_sectors, 128);
    EXPECT_EQ(disks.count(KBLK_ADDED), 1);
    EXPECT_EQ(kblk_disk_info(blk_dev_of(1), &disk), -ENODEV);

    unsigned long sectors = 0;
    EXPECT_EQ(ioctl(BLKGETSIZE, (unsigned long)&sectors), 0);
    EXPECT_EQ(sectors, 2097152u);
    int bsz = 0;
    EXPECT_EQ(ioctl(BLKBSZGET, (unsigned long)&bsz), 0);
    EXPECT_EQ(bsz, 1024);
    hd_geometry geo;
    memset(&geo, 0xff, sizeof geo);
    EXPECT_EQ(ioctl(HDIO_GETGEO, (unsigned long)&geo), 0);
    EXPECT_EQ(geo.heads, 0);
    EXPECT_EQ(geo.sectors, 0);
    EXPECT_EQ(geo.cylinders, 0);
    EXPECT_EQ(geo.start, 0u);
    const hd_geometry zero{}; // padding too: no byte of the module's stack reaches the caller
    EXPECT_EQ(memcmp(&geo, &zero, sizeof geo), 0);
    EXPECT_EQ(ioctl(BLKRRPART, 0), -EINVAL);
    for (unsigned request : {(unsigned)BLKGETSIZE, (unsigned)BLKBSZGET, (unsigned)HDIO_GETGEO})
        EXPECT_EQ(ioctl(request, 0), -EINVAL) << std::hex << request;
    // the generic requests
    int ro = -1, ssz = 0;
    EXPECT_EQ(ioctl(BLKROGET, (unsigned long)&ro), 0);
    EXPECT_EQ(ro, 0);
    EXPECT_EQ(ioctl(BLKSSZGET, (unsigned long)&ssz), 0);
    EXPECT_EQ(ssz, 512);
    EXPECT_EQ(ioctl(0x1234, 0), -EINVAL);

    // Read-ahead applies to the whole major.
    EXPECT_EQ(ioctl(BLKRASET, 256), -EINVAL);
    EXPECT_EQ(read_ahead[kMajorBlk], 32);
    EXPECT_EQ(ioctl(BLKRASET, 255, 7), 0);
    EXPECT_EQ(read_ahead[kMajorBlk], 255);
    long ra = 0;
    EXPECT_EQ(ioctl(BLKRAGET, (unsigned long)&ra), 0);
    EXPECT_EQ(ra, 255);

    int before = disks.count(KBLK_INVALIDATED);
    EXPECT_EQ(ioctl(BLKFLSBUF, 0), 0);
    EXPECT_EQ(disks.count(KBLK_INVALIDATED), before + 1);

    // A fault in the caller's memory.
    char area[64];
    kuser_fault_range(area, sizeof area);
    EXPECT_EQ(ioctl(BLKGETSIZE, (unsigned long)area), -EFAULT);
    EXPECT_EQ(ioctl(BLKBSZGET, (unsigned long)area), -EFAULT);
    EXPECT_EQ(ioctl(HDIO_GETGEO, (unsigned long)area), -EFAULT);
    kuser_fault_range(nullptr, 0);

    // Without the capability every request answers -13, the generic ones too.
    kcaller user{4242, 0, nullptr};
    kcaller_scope scope(user);
    for (unsigned request : {(unsigned)BLKGETSIZE, (unsigned)BLKBSZGET, (unsigned)HDIO_GETGEO, (unsigned)BLKRASET,
                             (unsigned)BLKFLSBUF, (unsigned)BLKRRPART, (unsigned)BLKROGET, 0x1234u})
        EXPECT_EQ(ioctl(request, (unsigned long)&sectors), -EACCES) << std::hex << request;
    EXPECT_EQ(read_ahead[kMajorBlk], 255);
    EXPECT_EQ(disks.count(KBLK_INVALIDATED), before + 1);
}

TEST_F(BlockFrontEnd, OpensAreCountedPerMinorAcrossDisableAndPlugInAgain) {
    // The baseline for the checks below: a successful open adds one module use, and a failed one
    // must leave none behind.
    int use = kmodule_use_count();
    EXPECT_EQ(open(1), -ENODEV);
    EXPECT_EQ(open(64), -ENODEV);
    EXPECT_EQ(ovix_block_open_count(1), 0);
    EXPECT_EQ(kmodule_use_count(), use);

    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(open(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 2);
    EXPECT_EQ(kmodule_use_count(), use + 2);
    // Refused as busy: the fixture's busy handler adds up the opens of the slot, here 2.
    EXPECT_EQ(ovix_ccbDisable(&cfg), -23);

    // A forced disable unplugs the disk while it is open; its cached
    // buffers go with it.
    int invalidated = disks.count(KBLK_INVALIDATED);
    cfg.force = 1;
    ASSERT_EQ(ovix_ccbDisable(&cfg), 0);
    // Cleared at once, so that the later disables are refused or accepted by the open count again.
    cfg.force = 0;
    EXPECT_EQ(disks.count(KBLK_REMOVED), 1);
    EXPECT_EQ(disks.count(KBLK_INVALIDATED), invalidated + 1);
    EXPECT_EQ(ovix_block_open_count(0), 2);
    EXPECT_EQ(open(0), -ENODEV);
    // released while unplugged: counted all the same
    EXPECT_EQ(release(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 1);
    // The device is already disabled, but the one remaining open still holds its configuration.
    EXPECT_EQ(ovix_ccbDeleteConfig(&cfg), -23);

    // Plugged in again: an open from before and one from now. The release
    // of the old one takes back only its own open.
    ASSERT_TRUE(plug_in(cfg, d));
    // The first of the two was the plug-in done by SetUp.
    EXPECT_EQ(disks.count(KBLK_ADDED), 2);
    ASSERT_EQ(open(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 2);
    EXPECT_EQ(release(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 1);
    // One open is left, so the disable is still refused.
    EXPECT_EQ(ovix_ccbDisable(&cfg), -23);
    EXPECT_EQ(release(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 0);
    EXPECT_EQ(kmodule_use_count(), use);
    // a release beyond the opens leaves the count at 0
    EXPECT_EQ(release(0), 0);
    // Gives back the module use that the surplus release took, as TearDown expects the use count
    // to end at 0.
    kmodule_use_inc();
    EXPECT_EQ(ovix_block_open_count(0), 0);

    EXPECT_EQ(ovix_ccbDisable(&cfg), 0);
    EXPECT_EQ(ovix_ccbDeleteConfig(&cfg), 0);
    // The delete ends the life of the device, so the pointer must not be used again.
    d = nullptr;

    // Another volume in the same slot starts with no opens.
    DeviceConfig other = volume("two", 0);
    ASSERT_EQ(ovix_ccbAddConfig(&other), 0);
    ccb* e = ccb_state.devices[0];
    ASSERT_TRUE(plug_in(other, e));
    EXPECT_EQ(ovix_block_open_count(0), 0);
    // Volume "two" has 64 pages of 256 KiB, so the size of the earlier volume must not linger in
    // the slot.
    EXPECT_EQ(blk_size[kMajorBlk][0], 64 * 256);
    ASSERT_EQ(open(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 1);
    EXPECT_EQ(release(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 0);
}

TEST_F(BlockFrontEnd, AVolumeDeletedFromTheClusterKeepsItsOpenUntilReleased) {
    ASSERT_EQ(open(0), 0);
    net->delete_volume("vol");
    ASSERT_TRUE(wait_until([&] { return d->state == 3 && d->running == 0; }, 30000));
    // Waited for separately, because the front ends may be removed only after the device has
    // stopped running.
    ASSERT_TRUE(wait_until([&] { return disks.count(KBLK_REMOVED) == 1; }));
    EXPECT_GE(disks.count(KBLK_INVALIDATED), 1);
    EXPECT_EQ(ovix_block_open_count(0), 1);
    EXPECT_EQ(open(0), -ENODEV);
    std::string data(4096, 'x');
    buffer_io b;
    b.prepare(blk_dev_of(0), 0, data.data(), 4096);
    // The minor has no disk any more, so the write ends failed before the call returns, although
    // an open remains.
    generic_make_request(WRITE, &b.bh);
    EXPECT_EQ(b.ends.load(), 1);
    EXPECT_EQ(b.uptodate.load(), 0);

    EXPECT_EQ(ovix_ccbDeleteConfig(&cfg), -23);
    EXPECT_EQ(release(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 0);
    // With the open released the disable is no longer busy but answers -18, and the delete
    // succeeds without it.
    EXPECT_EQ(ovix_ccbDisable(&cfg), -18);
    EXPECT_EQ(ovix_ccbDeleteConfig(&cfg), 0);
    d = nullptr;
}

// A disable while the device is not yet plugged in: its pass must not plug
// it in between the unplug and the stop, or the disabled device keeps its
// front ends (and the disk its record after the delete).
TEST_F(BlockFrontEnd, NoPlugInBetweenTheUnplugAndTheStopOfADisable) {
    // With the cluster silent the device can be enabled but does not get as far as its plug-in.
    net->silence(true);
    DeviceConfig other = volume("two", 1);
    ASSERT_EQ(ovix_ccbAddConfig(&other), 0);
    ccb* e = ccb_state.devices[1];
    ASSERT_EQ(ovix_ccbEnable(&other), 0);
    // The plug-in of the fixture's own volume is already in the log, so only a higher count means
    // a new one.
    int plugins = log.count(OVIX_PNP_PLUGIN);
    bool plugged_during = false;
    // Runs inside the disable, right after the unplug is handled. Letting the cluster answer again
    // and waiting up to 500 ms gives a wrongly timed plug-in every chance to happen. The log's
    // mutex is free by then, so count can take it.
    log.after = [&](ccb* x, int32_t ev) {
        if (x != e || ev != OVIX_PNP_UNPLUG) return;
        net->silence(false);
        plugged_during = wait_until([&] { return log.count(OVIX_PNP_PLUGIN) > plugins; }, 500);
    };
    EXPECT_EQ(ovix_ccbDisable(&other), 0);
    // The hook refers to locals of this test, and TearDown raises further events, so it has to go
    // first.
    log.after = nullptr;
    EXPECT_FALSE(plugged_during);
    EXPECT_EQ(ovix_device_getExtension(e), nullptr);
    kblk_disk disk;
    EXPECT_EQ(kblk_disk_info(blk_dev_of(1), &disk), -ENODEV);
    EXPECT_EQ(ovix_ccbDeleteConfig(&other), 0);
}

TEST_F(BlockFrontEnd, ResizeFollowsTheDeviceClampsItsSizeAndNeedsAnExtension) {
    auto* ext = static_cast<ovix_os_extension*>(ovix_device_getExtension(d));
    ASSERT_TRUE(ext);
    struct size_case {
        uint64_t pages;
        int kb;
    };
    // 2^23 pages are 2^32 sectors: one more than 32 bits hold.
    const size_case cases[] = {{0, 0}, {64, 16384}, {1ull << 23, 0x7FFFFFFF}, {1ull << 40, 0x7FFFFFFF}, {kPages, 1048576}};
    // A page is 256 KiB, so 64 pages give 16384. 2^23 pages would be 2^31 KiB, one more than an
    // int holds, and the size stops at 0x7FFFFFFF.
    for (const size_case& k : cases) {
        // The new page count and the resize go under one hold of the global lock, so nothing else
        // that takes it sees one without the other.
        ccb_global_lock();
        d->npages = k.pages;
        ovix_block_resize(ext);
        ccb_global_unlock();
        EXPECT_EQ(blk_size[kMajorBlk][0], k.kb) << k.pages;
        kblk_disk disk;
        ASSERT_EQ(kblk_disk_info(blk_dev_of(0), &disk), 0);
        // The sectors come from the clamped size: 0x7FFFFFFF KiB are 4294967294 sectors, which
        // still fit in 32 bits.
        EXPECT_EQ(disk.sectors, (uint64_t)k.kb * 2) << k.pages;
    }
    // Five resizes but four events: 2^40 pages clamp to the same size as 2^23, and an unchanged
    // size is not reported.
    EXPECT_EQ(disks.count(KBLK_CHANGED), 4);

    // The read-only state goes to the disk with the resize.
    d->read_only = 1;
    ccb_global_lock();
    ovix_block_resize(ext);
    ccb_global_unlock();
    EXPECT_EQ(is_read_only(blk_dev_of(0)), 1);
    EXPECT_EQ(disks.last().kind, KBLK_CHANGED);
    EXPECT_EQ(disks.last().disk.read_only, 1);
    d->read_only = 0;
    ccb_global_lock();
    ovix_block_resize(ext);
    ccb_global_unlock();
    EXPECT_EQ(is_read_only(blk_dev_of(0)), 0);

    // After the unplug a late resize finds no extension and changes nothing.
    cfg.force = 1;
    ASSERT_EQ(ovix_ccbDisable(&cfg), 0);
    EXPECT_EQ(ovix_device_getExtension(d), nullptr);
    int changed = disks.count(KBLK_CHANGED);
    ccb_global_lock();
    d->npages = 99;
    // Calls the registered handler as the device table would. It finds no extension and hands null
    // to ovix_block_resize, which must accept it.
    EXPECT_EQ(ccb_state.pnp.callback(d, OVIX_PNP_RESIZE, ccb_state.pnp.context), 0);
    ccb_global_unlock();
    // An extension without a device is ignored just as a null extension is.
    ovix_os_extension empty{nullptr};
    EXPECT_EQ(ovix_block_resize(&empty), 0);
    EXPECT_EQ(ovix_block_resize(nullptr), 0);
    // Still 0 from the unplug, not the 25344 KiB that 99 pages would make.
    EXPECT_EQ(blk_size[kMajorBlk][0], 0);
    EXPECT_EQ(disks.count(KBLK_CHANGED), changed);
}

} // namespace
