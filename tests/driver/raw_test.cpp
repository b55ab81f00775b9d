// The raw front end over a device end to end: transfers of several pieces,
// the alignment and position checks, failing pieces, and the transfers
// counted while they run.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/ccb_device.h"
#include "kernel/fs.h"
#include "kernel/khost.h"
#include "kernel/module.h"
#include "linux/ovix_os.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace drv;

class RawFrontEnd : public FrontEnds {
  protected:
    bool raw_enabled() const override { return true; }
    const file_operations* fops() { return kchr_fops(kMajorRaw); }

    struct raw_file {
        file f{};
        inode n{};
    };
    raw_file open(int minor) {
        raw_file r;
        r.n.i_rdev = MKDEV(kMajorRaw, minor);
        EXPECT_EQ(fops()->open(&r.n, &r.f), 0);
        return r;
    }
    void close(raw_file& r) { EXPECT_EQ(fops()->release(&r.n, &r.f), 0); }
    ssize_t read(raw_file& r, char* buf, size_t n, loff_t* pos) { return fops()->read(&r.f, buf, n, pos); }
    ssize_t write(raw_file& r, const char* buf, size_t n, loff_t* pos) { return fops()->write(&r.f, buf, n, pos); }
    uint64_t reads() {
        ovix_device_stats s;
        EXPECT_EQ(ovix_device_getStats(d, &s), 0);
        return s.read_requests;
    }
};

TEST_F(RawFrontEnd, TransfersGoPageByPageAndAdvanceThePosition) {
    EXPECT_EQ(kchr_find("tavoraw"), kMajorRaw);
    EXPECT_TRUE(klog_contains("Kernel version does not support _sync calls."));
    raw_file f = open(0);
    std::string w = pattern(5 * 4096, 9);
    pages buf(6 * 4096);
    memcpy(buf.p, w.data(), w.size());
    loff_t pos = 8 * 512;
    EXPECT_EQ(write(f, buf.p, w.size(), &pos), (ssize_t)w.size());
    EXPECT_EQ(pos, (loff_t)(8 * 512 + w.size()));

    // 4096 bytes into a page-aligned buffer are one request; 512 bytes into
    // a page, two.
    struct piece_case {
        size_t offset;
        uint64_t requests;
    };
    for (piece_case k : {piece_case{0, 1}, piece_case{512, 2}}) {
        memset(buf.p, 0, buf.n);
        uint64_t before = reads();
        pos = 8 * 512;
        EXPECT_EQ(read(f, buf.p + k.offset, 4096, &pos), 4096) << k.offset;
        EXPECT_EQ(reads() - before, k.requests) << k.offset;
        EXPECT_EQ(pos, 8 * 512 + 4096);
        EXPECT_EQ(memcmp(buf.p + k.offset, w.data(), 4096), 0) << k.offset;
    }
    // The whole of it, from the middle of a page: every piece after the
    // first waits for its own completion.
    memset(buf.p, 0, buf.n);
    pos = 8 * 512;
    EXPECT_EQ(read(f, buf.p + 1024, w.size(), &pos), (ssize_t)w.size());
    EXPECT_EQ(memcmp(buf.p + 1024, w.data(), w.size()), 0);
    // nothing to move: 0, the position stays
    pos = 512;
    EXPECT_EQ(read(f, buf.p, 0, &pos), 0);
    EXPECT_EQ(pos, 512);
    EXPECT_EQ(ovix_raw_busy_count(0), 0);
    EXPECT_EQ(fops()->ioctl(&f.n, &f.f, BLKGETSIZE, 0), -1);
    close(f);
}

TEST_F(RawFrontEnd, MisalignedAndOutOfRangeTransfersAnswerMinus22WithTheirLine) {
    raw_file f = open(0);
    pages buf(8192);
    struct bad_case {
        const char* what;
        size_t offset;
        size_t size;
        loff_t pos;
        const char* line;
    };
    const bad_case cases[] = {
        {"size", 0, 1000, 0, "tavo: Buffer size is not a multiple of driver block size. [1000:512].\n"},
        {"position", 0, 512, 100, "tavo: Read/Write offset value not on a sector boundry ["},
        {"buffer", 100, 512, 0, "tavo: Buffer not on sector boundry ["},
        {"beyond the limit", 0, 512, 0x1FFFFFFFE00 + 512,
         "tavo: Requested a fileoffset that is outside TAVO capabilities\n      offset  = [2199023255552]\n"},
        {"negative", 0, 512, -512, "tavo: Requested a fileoffset that is outside TAVO capabilities\n"},
    };
    for (const bad_case& k : cases) {
        klog_clear_all();
        loff_t pos = k.pos;
        EXPECT_EQ(read(f, buf.p + k.offset, k.size, &pos), -EINVAL) << k.what;
        EXPECT_EQ(write(f, buf.p + k.offset, k.size, &pos), -EINVAL) << k.what;
        EXPECT_EQ(pos, k.pos) << k.what;
        EXPECT_EQ(klog_count(k.line), 2) << k.what << "\n" << klog_text();
        EXPECT_FALSE(klog_contains("tavoraw_transfer")) << k.what;
    }
    // The position's line names where the position is held.
    klog_clear_all();
    loff_t pos = 100;
    EXPECT_EQ(read(f, buf.p, 512, &pos), -EINVAL);
    char at[64];
    snprintf(at, sizeof at, "[%016lx]", (unsigned long)(uintptr_t)&pos);
    EXPECT_TRUE(klog_contains(at)) << klog_text();

    // The last sector the position may name is accepted: the volume ends
    // long before it, so a read finds the end and a write's piece fails.
    klog_clear_all();
    pos = 0x1FFFFFFFE00;
    EXPECT_EQ(read(f, buf.p, 512, &pos), 0);
    EXPECT_EQ(write(f, buf.p, 512, &pos), -EIO);
    EXPECT_EQ(pos, 0x1FFFFFFFE00);
    EXPECT_FALSE(klog_contains("outside TAVO capabilities"));
    close(f);
}

TEST_F(RawFrontEnd, AFailingFirstPieceIsAnErrorAndALaterOneAPartialCount) {
    raw_file f = open(0);
    pages buf(3 * 4096);
    // A read-only device refuses the first piece of a write.
    d->read_only = 1;
    klog_clear_all();
    loff_t pos = 4096;
    EXPECT_EQ(write(f, buf.p, 8192, &pos), -EROFS);
    EXPECT_EQ(pos, 4096);
    EXPECT_TRUE(klog_contains("tavoraw_transfer: Returning [-30]\n"));
    d->read_only = 0;

    // A read from the end of the volume on finds the end of the device.
    // Beyond the end pieces fail: the first, an error; a later one, the
    // bytes done before it.
    const loff_t end = (loff_t)kPages * 256 * 1024;
    klog_clear_all();
    uint64_t before = reads();
    for (loff_t at : {end, end + 4096}) {
        pos = at;
        EXPECT_EQ(read(f, buf.p, 8192, &pos), 0) << at;
        EXPECT_EQ(pos, at);
    }
    EXPECT_EQ(reads(), before);
    EXPECT_EQ(klog_count("tavoraw_transfer: Returning [0]\n"), 2);
    pos = end;
    EXPECT_EQ(write(f, buf.p, 8192, &pos), -EIO);
    EXPECT_EQ(pos, end);
    EXPECT_TRUE(klog_contains("tavoraw_transfer: Returning [-5]\n"));
    pos = end - 4096;
    EXPECT_EQ(write(f, buf.p, 8192, &pos), 4096);
    EXPECT_EQ(pos, end);
    // pieces of 7 and 8 sectors: the second, crossing the end, fails whole
    pos = end - 4096;
    EXPECT_EQ(read(f, buf.p + 512, 8192, &pos), 3584);
    EXPECT_EQ(pos, end - 512);
    close(f);
}

TEST_F(RawFrontEnd, ATransferOnAMinorWithoutADeviceAnswersMinus22) {
    pages buf(4096);
    for (int minor : {3, 63, 64, 255}) {
        klog_clear_all();
        raw_file f = open(minor);
        loff_t pos = 0;
        EXPECT_EQ(read(f, buf.p, 4096, &pos), -EINVAL) << minor;
        EXPECT_TRUE(klog_contains("tavoraw_transfer: Returning [-22]\n")) << minor;
        close(f);
    }
    // and so does an open file of a device that went away
    raw_file f = open(0);
    cfg.force = 1;
    ASSERT_EQ(ovix_ccbDisable(&cfg), 0);
    loff_t pos = 0;
    EXPECT_EQ(read(f, buf.p, 4096, &pos), -EINVAL);
    close(f);
}

// Every store silent: the piece in flight is held back until the device is
// disabled, which flushes it.
TEST_F(RawFrontEnd, ATransferRunningIsCountedUntilItEnds) {
    raw_file f = open(0);
    pages buf(8192);
    net->with([](cluster::stand_in& s) {
        for (size_t i = 0; i < s.nstores(); i++) s.kill(i);
        return 0;
    });
    std::atomic<ssize_t> result{1};
    loff_t pos = 0;
    std::thread t([&] { result = write(f, buf.p, 8192, &pos); });
    ASSERT_TRUE(wait_until([&] { return ovix_raw_busy_count(0) == 1; }));
    EXPECT_FALSE(wait_until([&] { return result != 1; }, 200)) << "the transfer did not wait for its piece";
    EXPECT_EQ(ovix_raw_busy_count(1), 0);
    EXPECT_EQ(ovix_ccbDisable(&cfg), -23);
    cfg.force = 1;
    ASSERT_EQ(ovix_ccbDisable(&cfg), 0);
    t.join();
    EXPECT_EQ(result.load(), -EIO);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(ovix_raw_busy_count(0), 0);
    EXPECT_EQ(ovix_ccbDeleteConfig(&cfg), 0);
    d = nullptr;
    close(f);
}

} // namespace
