/*
 * Checks the reference-counted buffers and the vectors built on them: who owns a reference, when
 * storage is released, and how cutting, splitting, joining and copying share bytes without moving
 * them. Tests read the counts inside the buffers directly, next to the bytes and element lengths
 * of the result. Splitting and joining consume their inputs, whereas cutting and copying leave the
 * source alone and add references, so what a test must free depends on the call. The fixture
 * compares buffer totals at the end and thereby catches a reference left over.
 */
#include "infr/iovec.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/infr/iovec_helpers.h"
#include "tests/support/test_support.h"

namespace {

using Refbuf = LeakCheck;
using Iovec = LeakCheck;

TEST_F(Refbuf, CountsAndByteAccounting) {
    uint64_t live0, alloc0, max0;
    refbuf_stats(&live0, &alloc0, &max0);
    // The buffer takes over this allocation, and the last release gives it back, so the test does
    // not free it.
    uint8_t* buf = (uint8_t*)sys_alloc(100);
    refbuf* rb = refbuf_create(buf, 100, TRUE);
    uint64_t live, alloc, max;
    refbuf_stats(&live, &alloc, &max);
    EXPECT_EQ(live, live0 + 1);
    EXPECT_EQ(alloc, alloc0 + 100);
    // The peak covers the whole program run and may be higher from earlier tests, so only a lower
    // limit can be checked.
    EXPECT_GE(max, alloc0 + 100);
    EXPECT_EQ(rb->count, 1);
    EXPECT_EQ(rb->opaque, 0u);
    EXPECT_EQ(refbuf_ref(rb), rb);
    EXPECT_EQ(rb->count, 2);
    // Of the two references this drops one; the buffer stays live and the totals do not change
    // until the second release.
    refbuf_free_apply(rb);
    refbuf_stats(&live, &alloc, &max);
    EXPECT_EQ(live, live0 + 1);
    refbuf_free_apply(rb);
    refbuf_stats(&live, &alloc, &max);
    EXPECT_EQ(live, live0);
    EXPECT_EQ(alloc, alloc0);
    EXPECT_GE(max, alloc0 + 100);  // the peak stays
}

// Record of what the release closure was called with.
struct Released {
    int calls = 0;
    refbuf* seen = nullptr;
};

void on_release(void* env, refbuf* rb) {
    auto* r = static_cast<Released*>(env);
    r->calls++;
    r->seen = rb;
    // The closure frees the buffer's header itself. The storage in the test is static and must not
    // be freed. The pointer kept in the record is afterwards good for comparison only.
    sys_free(rb, sizeof(*rb));
}

TEST_F(Refbuf, CallerClosureRunsOnceAtLastReference) {
    static uint8_t storage[8];
    Released r;
    refbuf* rb = refbuf_create_full({on_release, &r}, storage, sizeof(storage), FALSE, 77);
    EXPECT_EQ(rb->opaque, 77u);
    // The vector takes over the reference from creation, so there is no separate release of rb.
    // The copy adds the second one.
    iovec* v = iovec_alloc(rb, storage, 2, 4);
    iovec* w = iovec_copy(v);
    iovec_free(v);
    EXPECT_EQ(r.calls, 0);
    iovec_free(w);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.seen, rb);
}

TEST_F(Refbuf, FlatBufferMustBeReleasedBeforeItsStorageGoes) {
    uint8_t storage[16];
    refbuf_flat flat;
    refbuf_flat_init(&flat, storage, sizeof(storage));
    EXPECT_EQ(flat.rbuf.count, 1);
    EXPECT_TRUE(flat.rbuf.writable);
    // The vector gets a reference of its own because the one from refbuf_flat_init is dropped on
    // the next line.
    iovec* v = iovec_alloc(refbuf_ref(&flat.rbuf), storage, 0, 16);
    refbuf_free_apply(&flat.rbuf);
    // One reference is still held by v, and the message shows that count against the required
    // zero.
    EXPECT_DEATH(refbuf_flat_check_free(&flat), "Assertion failed 'rbuf_flat->rbuf.count'\\(0x1\\)==\\(0x0\\)'0'");
    iovec_free(v);
    refbuf_flat_check_free(&flat);
}

TEST(RefbufDeath, BrokenBuffersAreFatal) {
    EXPECT_DEATH(refbuf_check(nullptr), "Assertion failed 'rbuf'");
    refbuf_free_closure none = {nullptr, nullptr};
    uint8_t b[4];
    EXPECT_DEATH(refbuf_create_full(none, b, 4, TRUE, 0), "Assertion failed '!refbuf_free_closure_is_none\\(&closure\\)'");
    // A null pointer with a length of 4 is a broken buffer, although its count and flag are valid.
    refbuf bad = {1, nullptr, 4, {refbuf_free_nop, nullptr}, TRUE, 0};
    EXPECT_DEATH(refbuf_check(&bad), "SYS_PANIC:REBUF:check:failed:\\{count=1;buf=0x00000000;len=0x00000004;writable=T\\}");
    refbuf dead = {0, b, 4, {refbuf_free_nop, nullptr}, FALSE, 0};
    EXPECT_DEATH(refbuf_check(&dead), "REBUF:check:failed:\\{count=0;.*writable=f\\}");
    // The writable flag has to be exactly TRUE or FALSE; 2 is refused.
    refbuf odd = {1, b, 4, {refbuf_free_nop, nullptr}, 2, 0};
    EXPECT_DEATH(refbuf_check(&odd), "Assertion failed");
    // The buffer covers the middle of a larger array, so the addresses just before and just after
    // it are still valid pointers to test with.
    uint8_t big[6];
    refbuf ok = {1, big + 1, 4, {refbuf_free_nop, nullptr}, FALSE, 0};  // bytes 1 to 4 of big
    // Offset 1 plus length 3 ends exactly at the buffer's end, and a range of length 0 may even
    // start there. One byte more, as in the next check, is fatal.
    refbuf_bounds(&ok, big + 1, 1, 3);
    refbuf_bounds(&ok, big + 5, 0, 0);
    EXPECT_DEATH(refbuf_bounds(&ok, big + 1, 1, 4),
                 "SYS_PANIC:REBUF:bounds:failed:rbuf\\{count=1;buf=0x[0-9a-f]+;len=4\\} buf=0x[0-9a-f]+ ofs=1 len=4");
    EXPECT_DEATH(refbuf_bounds(&ok, big, 0, 1), "REBUF:bounds:failed");
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would look like a range inside the buffer.
    EXPECT_DEATH(refbuf_bounds(&ok, big + 1, 0xFFFFFFFFu, 2), "REBUF:bounds:failed");  // no wrap-around
    EXPECT_DEATH(refbuf_write(&ok), "Assertion failed 'rbuf->writable'");
}

// Cutting: the element lengths of the result and the reference counts of the
// two source buffers (4 + 4 bytes) afterwards.
struct CutCase {
    uint32_t ofs, n;
    std::vector<uint32_t> lens;
    // A 2 means that the result holds a reference next to the source vector's own.
    std::vector<int> counts;
};

TEST_F(Iovec, SubCutsOnElementsWithNewReferences) {
    const CutCase cases[] = {
        {4, 4, {4}, {1, 2}},     // exactly the second element
        {2, 4, {2, 2}, {2, 2}},  // across the boundary
        {0, 4, {4}, {2, 1}},     // ends on the boundary: only the first element
        {3, 1, {1}, {2, 1}},
        {0, 8, {4, 4}, {2, 2}},
        {8, 0, {}, {1, 1}},      // empty at the end
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "ofs=" << c.ofs << " n=" << c.n);
        iovec* v = make_vec({"abcd", "efgh"});
        iovec* s = iovec_sub(v, c.ofs, c.n);
        EXPECT_EQ(elem_lens(s), c.lens);
        EXPECT_EQ(counts(v), c.counts);
        EXPECT_EQ(vec_str(s), std::string("abcdefgh").substr(c.ofs, c.n));
        // An empty range gives a vector without elements, so there is no first one to look at.
        if (c.n) {
            // Offset 2 maps to element 0 plus 2, and offset 4 to element 1 plus 0. Equal addresses
            // prove that the bytes are shared.
            EXPECT_EQ(s->body[0].buf, v->body[c.ofs >= 4 ? 1 : 0].buf + c.ofs % 4);  // no copy
        }
        iovec_free(s);
        EXPECT_EQ(counts(v), (std::vector<int>{1, 1}));
        iovec_free(v);
    }
}

TEST_F(Iovec, SubStepsOverEmptyElementsAndKeepsInnerOnes) {
    iovec* v = make_vec({"", "ab", "", "", "cd", ""});
    // Offset 2 is both the end of "ab" and the start of "cd". The result begins at the first byte
    // of the range, so it has no leading or trailing empty elements.
    iovec* s = iovec_sub(v, 2, 2);  // starts right after an element
    EXPECT_EQ(elem_lens(s), (std::vector<uint32_t>{2}));
    EXPECT_EQ(vec_str(s), "cd");
    iovec_free(s);
    s = iovec_sub(v, 1, 2);
    // The range starts in "ab" and ends in "cd", so the two empty elements between them are kept.
    EXPECT_EQ(elem_lens(s), (std::vector<uint32_t>{1, 0, 0, 1}));
    EXPECT_EQ(vec_str(s), "bc");
    iovec_free(s);
    iovec_free(v);
}

TEST_F(Iovec, ScanCursorServesAscendingRanges) {
    // The elements are "012", "", "34567", "8" and "9abcdef"; no range of four bytes lines up with
    // them.
    iovec* v = make_cut("0123456789abcdef", {3, 0, 5, 1, 7});
    iovec_loc loc;
    iovec_loc_init(&loc);
    std::string got;
    for (uint32_t ofs = 0; ofs < 16; ofs += 4) {
        iovec* s = iovec_sub_scan(&loc, v, ofs, 4);
        got += vec_str(s) + "|";
        iovec_free(s);
    }
    EXPECT_EQ(got, "0123|4567|89ab|cdef|");
    // The cursor has moved past the first element and cannot go back. A lower offset needs a newly
    // initialised cursor.
    EXPECT_DEATH(iovec_sub_scan(&loc, v, 0, 1), "Assertion failed 'loc->ofs <= ofs'");
    iovec_free(v);
}

TEST_F(Iovec, RangesOutsideTheVectorPanic) {
    iovec* v = make_vec({"abcd", "efgh"});
    iovec_free(iovec_sub(v, 8, 0));
    EXPECT_DEATH(iovec_sub(v, 9, 0), "SYS_PANIC:IOVEC:bounds:ofs=9 len=0 total_len=8");
    EXPECT_DEATH(iovec_sub(v, 5, 4), "IOVEC:bounds:ofs=5 len=4 total_len=8");
    // The sum 2 + 0xFFFFFFFF wraps to 1, yet the range is refused. The message prints the values
    // as signed, hence -1.
    EXPECT_DEATH(iovec_sub(v, 2, 0xFFFFFFFFu), "IOVEC:bounds:ofs=2 len=-1 total_len=8");
    EXPECT_DEATH(iovec_sub(v, 0xFFFFFFFFu, 2), "IOVEC:bounds:ofs=-1 len=2 total_len=8");
    EXPECT_DEATH(iovec_bounds(v, 4, 5), "IOVEC:bounds:ofs=4 len=5 total_len=8");
    iovec *lo, *hi;
    // A split is checked as the range from 0 to the cut, so the message shows the cut as a length.
    EXPECT_DEATH(iovec_split(v, 9, &lo, &hi), "IOVEC:bounds:ofs=0 len=9 total_len=8");
    iovec_free(v);
}

// Splitting: element lengths of both halves, and the count of every source
// buffer after the source is consumed.
struct SplitCase {
    uint32_t ofs;
    std::vector<uint32_t> lo, hi;
    // Offset 5 leaves "de" in lo and "fgh" in hi on one buffer, the one case here whose count
    // rises to 2.
    std::vector<int> counts;
};

TEST_F(Iovec, SplitConsumesTheSourceAndSharesTheCutElement) {
    const SplitCase cases[] = {
        {0, {}, {3, 5}, {1, 1}},
        {8, {3, 5}, {}, {1, 1}},
        {3, {3}, {5}, {1, 1}},   // on the boundary: the element goes wholly into lo
        {5, {3, 2}, {3}, {1, 2}},  // inside the second element: one piece in each half
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "ofs=" << c.ofs);
        iovec* v = make_vec({"abc", "defgh"});
        // The buffers are noted before the split because v no longer belongs to the test after it.
        refbuf* rb[2] = {v->body[0].rbuf, v->body[1].rbuf};
        iovec *lo, *hi;
        iovec_split(v, c.ofs, &lo, &hi);
        EXPECT_EQ(elem_lens(lo), c.lo);
        EXPECT_EQ(elem_lens(hi), c.hi);
        EXPECT_EQ(vec_str(lo) + vec_str(hi), "abcdefgh");
        EXPECT_EQ((std::vector<int>{rb[0]->count, rb[1]->count}), c.counts);
        iovec_free(lo);
        iovec_free(hi);
    }
}

TEST_F(Iovec, AppendAndConcatMoveElementsWithoutCountChanges) {
    iovec* a = iovec_empty();
    iovec* b = make_vec({"xy"});
    // The empty vector is consumed as well, so a must not be freed or used again.
    EXPECT_EQ(iovec_append(a, b), b);  // nothing in a: b itself
    iovec* c = make_vec({"z"});
    iovec* empty = iovec_empty();
    EXPECT_EQ(iovec_append(c, empty), c);
    iovec* ab = iovec_append(b, c);
    EXPECT_EQ(vec_str(ab), "xyz");
    // The elements moved together with their references; a copy would show higher counts.
    EXPECT_EQ(counts(ab), (std::vector<int>{1, 1}));

    iovec_array* arr = iovec_array_create(3);
    arr->body[0] = ab;
    arr->body[1] = iovec_empty();
    arr->body[2] = make_vec({"1", "", "23"});
    iovec* all = iovec_concat(arr);
    // The concatenation has consumed the three vectors, which leaves just the array to free.
    iovec_array_free(arr);
    // The vector without elements adds nothing, while the empty element inside the third one is
    // carried over.
    EXPECT_EQ(elem_lens(all), (std::vector<uint32_t>{2, 1, 1, 0, 2}));
    EXPECT_EQ(vec_str(all), "xyz123");
    EXPECT_EQ(counts(all), (std::vector<int>{1, 1, 1, 1, 1}));
    iovec_free(all);
}

TEST_F(Iovec, EqualityIgnoresHowBytesAreCut) {
    struct {
        // The fourth case has equal bytes up to the end of the shorter side, so the lengths have
        // to count too.
        std::vector<std::string> a, b;
        bool eq;
    } cases[] = {
        {{"ab", "c"}, {"a", "bc"}, true},
        {{"ab", "", "c", ""}, {"", "a", "bc"}, true},
        {{}, {"", ""}, true},
        {{"ab", "c"}, {"abc", "d"}, false},
        {{"abc"}, {"ab"}, false},
        {{"ab", "c"}, {"a", "bd"}, false},
    };
    for (auto& c : cases) {
        iovec* a = make_vec(c.a);
        iovec* b = make_vec(c.b);
        EXPECT_EQ(iovec_eq(a, b), c.eq) << hex(vec_str(a)) << " vs " << hex(vec_str(b));
        EXPECT_EQ(iovec_eq(b, a), c.eq);
        iovec_free(a);
        iovec_free(b);
    }
    iovec* z = make_vec({"", ""});
    // Empty means no bytes, not no elements: this vector has two.
    EXPECT_TRUE(iovec_is_empty(z));
    EXPECT_EQ(z->len, 2u);
    iovec_free(z);
}

TEST_F(Iovec, ElementsSingletonsAndCopies) {
    iovec* v = make_vec({"ab", "cde"});
    EXPECT_EQ(iovec_singleton(v, 0, 1), nullptr);  // two elements, even inside the first
    // The result is a new vector with its own reference, so the count below is 2 and e needs its
    // own free.
    iovec* e = iovec_element(v, 1);
    EXPECT_EQ(vec_str(e), "cde");
    EXPECT_EQ(*iovec_singleton(e, 1, 2), 'd');
    EXPECT_EQ(v->body[1].rbuf->count, 2);
    // An index past the last element answers null instead of stopping the program.
    EXPECT_EQ(iovec_element(v, 2), nullptr);
    iovec* c = iovec_copy(v);
    // The second buffer is held by v, e and c, the first by v and c.
    EXPECT_EQ(counts(v), (std::vector<int>{2, 3}));
    EXPECT_TRUE(iovec_eq(c, v));
    iovec_free(c);
    iovec_free(e);
    iovec_check(v);
    iovec_free(v);

    uint8_t raw[] = {'h', 'i', '!'};
    iovec* cp = iovec_of_buf_copy(raw, 1, 2);
    // Changing the source afterwards shows that the vector holds its own bytes.
    raw[1] = 'X';
    EXPECT_EQ(vec_str(cp), "i!");
    EXPECT_FALSE(cp->body[0].rbuf->writable);
    iovec_free(cp);
    uint8_t* heap = (uint8_t*)sys_alloc(5);
    memcpy(heap, "hello", 5);
    // No copy is made here: the vector owns the heap block, whose size is taken as 1 + 4 = 5, and
    // freeing the vector frees it.
    iovec* own = iovec_of_buf(heap, 1, 4);
    EXPECT_EQ(own->body[0].buf, heap + 1);
    EXPECT_EQ(own->body[0].rbuf->len, 5u);
    iovec_free(own);
}

TEST_F(Iovec, AlignedAllocationEndsOnTheAlignment) {
    iovec* v = iovec_alloc_writable_align(512, 4096);
    EXPECT_EQ(iovec_len(v), 512u);
    // The buffer has the alignment added as room to move: 512 + 4096 = 4608.
    EXPECT_EQ(v->body[0].rbuf->len, 4608u);
    // The end falls on a multiple of 4096, so the data starts 512 bytes before one.
    EXPECT_EQ(((uintptr_t)v->body[0].buf + 512) % 4096, 0u);
    EXPECT_TRUE(v->body[0].rbuf->writable);
    iovec_free(v);
    // With alignment 1 every address fits, so the data starts at the buffer, which still has the
    // one extra byte.
    v = iovec_alloc_writable_align(10, 1);
    EXPECT_EQ(v->body[0].buf, v->body[0].rbuf->buf);
    EXPECT_EQ(v->body[0].rbuf->len, 11u);
    iovec_free(v);
    EXPECT_DEATH(iovec_alloc_writable_align(10, 0), "Assertion failed 'align >= 1'");
}

TEST_F(Iovec, RefcountCheckAndDumpPrintTheirLines) {
    iovec* v = make_vec({"ab", "c"});
    iovec* c = iovec_copy(v);
    iovec_free(c);
    // This extra reference makes the second buffer differ from the expected count of 1, and the
    // log names index 1 with count 2.
    refbuf_ref(v->body[1].rbuf);
    klog_clear_all();
    iovec_check_refcount(v, 1);
    std::string t = klog_text();
    EXPECT_EQ(klog_count("   iovec:        "), 1);
    EXPECT_NE(t.find("     len:        2\n"), std::string::npos);
    EXPECT_NE(t.find("     free:       1\n"), std::string::npos);
    EXPECT_NE(t.find("   rbuf:         1\n"), std::string::npos);
    EXPECT_NE(t.find("     count:      2\n"), std::string::npos);
    // The extra reference must go before the vector is freed, or the buffer would stay live and
    // fail the fixture's check.
    refbuf_free_apply(v->body[1].rbuf);
    klog_clear_all();
    iovec_dump("title", v);
    EXPECT_TRUE(klog_contains("IOVEC:dump niov=2 len=3 title\n"));
    EXPECT_TRUE(klog_contains("  1:len=1 buf="));
    iovec_free(v);
}

TEST_F(Iovec, FlatVectorReleasesItsElementOnly) {
    uint8_t storage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    refbuf_flat flat;
    refbuf_flat_init(&flat, storage, sizeof(storage));
    iovec v;
    // The flat vector takes over the reference from refbuf_flat_init. The cut below raises the
    // count to 2.
    iovec_flat_init(&v, &flat.rbuf, storage, 2, 4);
    EXPECT_EQ(v.free, FALSE);
    EXPECT_EQ(iovec_len(&v), 4u);
    iovec* s = iovec_sub(&v, 1, 2);
    EXPECT_EQ(flat.rbuf.count, 2);
    iovec_free(s);
    iovec_free(&v);  // the header is the owner's
    refbuf_flat_check_free(&flat);
}

// Random cuts, cursors, splits and joins against the same bytes held flat.
TEST_F(Iovec, RandomCutsAgreeWithFlatBytes) {
    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (int round = 0; round < 300; round++) {
        std::string bytes(rng() % 200, '\0');
        for (char& ch : bytes) ch = (char)rng();
        std::vector<size_t> lens;
        // The last length may reach past the end; make_cut takes just what is left.
        for (size_t at = 0; at < bytes.size();) {
            size_t n = rng() % 5 == 0 ? 0 : 1 + rng() % 40;
            lens.push_back(n);
            at += n;
        }
        iovec* v = make_cut(bytes, lens);
        ASSERT_EQ(vec_str(v), bytes);
        uint32_t len = (uint32_t)bytes.size();
        // Ascending ranges with one cursor.
        iovec_loc loc;
        iovec_loc_init(&loc);
        for (uint32_t ofs = 0; ofs < len;) {
            uint32_t n = std::min<uint32_t>(len - ofs, rng() % 30);
            iovec* s = iovec_sub_scan(&loc, v, ofs, n);
            ASSERT_EQ(vec_str(s), bytes.substr(ofs, n));
            iovec_free(s);
            // A zero length is a valid range, but the offset must still advance for the loop to
            // end. Skipping a byte is fine for a cursor that needs rising offsets only.
            ofs += n ? n : 1;
        }
        // Split and join back.
        uint32_t cut = len ? rng() % (len + 1) : 0;
        // The split consumes its input, so it gets a copy and v stays for the comparison.
        iovec* c = iovec_copy(v);
        iovec *lo, *hi;
        iovec_split(c, cut, &lo, &hi);
        ASSERT_EQ(iovec_len(lo), cut);
        iovec* back = iovec_append(lo, hi);
        ASSERT_TRUE(iovec_eq(back, v));
        iovec_free(back);
        // Copy, split and join have handed back their references once the joined vector is freed.
        for (uint32_t i = 0; i < v->len; i++) ASSERT_EQ(v->body[i].rbuf->count, 1);
        iovec_free(v);
    }
}

}  // namespace
