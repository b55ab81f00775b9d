/*
 * Checks windows, which are ranges of the 1000 buckets that page offsets hash into, given as a
 * first bucket and a length. Known offsets pin the hash, since a changed result would move pages
 * between windows. The remaining tests cover membership, the bounds check and the codec, where a
 * bad window of the module's own is fatal but a received one only fails its message.
 */
#include "dbd/dbd_window.h"

#include <gtest/gtest.h>

#include "dbd/dbd_types.h"
#include "tests/dbd/dbd_test_util.h"
#include "tests/support/test_support.h"

TEST(DbdWindow, BucketsOfKnownOffsets) {
    // Offset 0 hashes to the seed rotated eight times.
    EXPECT_EQ(dbd_window_bucket(0), 182u);
    EXPECT_EQ(dbd_window_bucket(DBD_PAGE_LEN), 54u);
    // A window of the single bucket 182 holds page 0 but not the next page, which falls in bucket
    // 54.
    dbd_window_t w = dbd_window(182, 1);
    EXPECT_TRUE(dbd_window_contains(&w, 0));
    EXPECT_FALSE(dbd_window_contains(&w, DBD_PAGE_LEN));
}

TEST(DbdWindow, FullContainsEveryPageEmptyNone) {
    // Starting at 1000 is allowed with length 0, as the sum does not pass the range, and such a
    // window holds nothing.
    const dbd_window_t at_end = dbd_window(1000, 0);
    for (uint64_t page = 0; page < 5000; page++) {
        uint64_t ofs = page * DBD_PAGE_LEN;
        ASSERT_TRUE(dbd_window_contains(&dbd_window_full, ofs));
        ASSERT_FALSE(dbd_window_contains(&dbd_window_empty, ofs));
        ASSERT_FALSE(dbd_window_contains(&at_end, ofs));
    }
    // A split into two windows puts every page in exactly one.
    const dbd_window_t lo = dbd_window(0, 500), hi = dbd_window(500, 500);
    for (uint64_t page = 0; page < 1000; page++) {
        // Starts at 4 GiB, so the offsets need more than 32 bits.
        uint64_t ofs = page * DBD_PAGE_LEN + 0x100000000ull;
        ASSERT_NE(!!dbd_window_contains(&lo, ofs), !!dbd_window_contains(&hi, ofs));
    }
}

TEST(DbdWindow, WellFormedWithoutWrapAround) {
    struct Case {
        dbd_window_t w;
        bool ok;
    };
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would pass a plain comparison of the sum. {1001,
    // 0} is refused although it is empty.
    const Case cases[] = {
        {{999, 1}, true}, {{0, 1000}, true}, {{1000, 0}, true}, {{999, 2}, false},
        {{1001, 0}, false}, {{0xFFFFFFFF, 2}, false}, {{2, 0xFFFFFFFF}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(!!dbd_window_ok(&c.w), c.ok) << c.w.ofs << "+" << c.w.len;
}

TEST(DbdWindow, Equality) {
    dbd_window_t a = dbd_window(5, 10), b = dbd_window(5, 10), c = dbd_window(5, 11);
    EXPECT_TRUE(dbd_window_eq(&a, &b));
    EXPECT_FALSE(dbd_window_eq(&a, &c));
}

TEST(DbdWindowDeath, OwnBadWindowsAndUnalignedOffsetsAreFatal) {
    EXPECT_DEATH(dbd_window(999, 2), "w->ofs \\+ w->len <= DBD_WINDOW_LEN");
    EXPECT_DEATH(dbd_window(0xFFFFFFFF, 2), "w->ofs \\+ w->len <= DBD_WINDOW_LEN");
    EXPECT_DEATH(dbd_window_contains(&dbd_window_full, 512), "dbd_page_aligned\\(ofs\\)");
}

TEST(DbdWindow, CodecOfsThenLenAndRejectsPastTheRange) {
    // 7 + 993 is exactly 1000, the largest sum allowed, and 993 is 0x3E1, hence E1 03 on the wire.
    dbd_window_t w = dbd_window(7, 993);
    EXPECT_EQ(hex(encode([&](marsh* m) { marsh_dbd_window(m, &w); })), "07 00 00 00 E1 03 00 00");

    struct Case {
        const char* bytes;
        bool ok;
    };
    const Case cases[] = {
        {"00 00 00 00 E8 03 00 00", true},  // {0, 1000}
        {"E7 03 00 00 02 00 00 00", false}, // {999, 2}
        {"FF FF FF FF 02 00 00 00", false}, // sum wraps to 1
        {"E7 03 00 00 02 00 00", false},    // short
    };
    for (const Case& c : cases) {
        klog_clear_all();
        // Preset to a window that is not empty, so a failed decode has to reset it itself.
        dbd_window_t out = {1, 1};
        unmarsh* u = decoder(unhex(c.bytes), 3);
        unmarsh_dbd_window(u, &out);
        EXPECT_EQ(!!unmarsh_done(u), c.ok) << c.bytes;
        if (!c.ok) {
            EXPECT_TRUE(dbd_window_eq(&out, &dbd_window_empty)) << c.bytes;
        }
    }
    // The loop above decoded the same bad window, so the log is cleared for the count of 1 to
    // belong to this decode.
    klog_clear_all();
    unmarsh* u = decoder(unhex("E7 03 00 00 02 00 00 00"));
    dbd_window_t out;
    unmarsh_dbd_window(u, &out);
    unmarsh_free(u);
    EXPECT_EQ(klog_count("DBD_MARSH:unmarsh_dbd_window: win->ofs (999) + win->len (2) > DBD_WINDOW_LEN (1000)"), 1);
}
