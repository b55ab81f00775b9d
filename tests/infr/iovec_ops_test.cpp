/*
 * Runs the operations that read, write, zero, transfer, checksum, hash and scan bytes of a vector
 * cut into elements at awkward places, empty elements included. The tests build vectors with
 * make_vec or make_cut, apply an operation and compare the outcome with the same bytes held flat
 * or with fixed expected values. The fixture compares live buffers and bytes before and after, so
 * a vector made in a test body has to be freed there. A call expected to die runs in a child
 * process, so the parent still owns its vectors afterwards.
 */
#include "infr/iovec_ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "infr/crc.h"
#include "tests/infr/iovec_helpers.h"
#include "tests/support/death_style.h"
#include "tests/support/test_support.h"

namespace {

using IovecOps = LeakCheck;

TEST_F(IovecOps, ReadWriteAndZeroAcrossElements) {
    // The elements are "012", "", "3456" and "789", so the read of six bytes at 2 takes "2",
    // "3456" and "7" and has to step over the empty one.
    iovec* v = make_cut("0123456789", {3, 0, 4, 3});
    char buf[16] = {};
    iovec_read(v, 2, 6, buf);
    EXPECT_EQ(std::string(buf, 6), "234567");
    // Offsets 1 to 8 are overwritten; the first and last bytes stay as guards against writing too
    // far on either side.
    iovec_write(v, 1, 8, "ABCDEFGH");
    EXPECT_EQ(vec_str(v), "0ABCDEFGH9");
    iovec_write_zero(v, 3, 4);
    // The explicit length 10 is needed because the expected text holds zero bytes, at which a
    // plain literal would end.
    EXPECT_EQ(vec_str(v), std::string("0AB\0\0\0\0GH9", 10));
    // A sequence of ascending reads on one cursor.
    iovec_loc loc;
    iovec_loc_init(&loc);
    std::string got;
    // The cursor is not reset between reads, which works because the offsets rise. The pairs at 2
    // and 6 straddle two elements.
    for (uint32_t ofs = 0; ofs < 10; ofs += 2) {
        iovec_read_scan(&loc, v, ofs, 2, buf);
        got.append(buf, 2);
    }
    EXPECT_EQ(got, vec_str(v));
    // A read ending on an element boundary leaves the cursor in that element.
    iovec_loc_init(&loc);
    iovec_read_scan(&loc, v, 0, 3, buf);
    EXPECT_EQ(loc.idx, 0u);
    iovec_read_scan(&loc, v, 3, 4, buf);
    // Bytes 3 to 6 lie in element 2, as element 1 is empty. The cursor rests on the element that
    // held the last byte read and not on the one after it.
    EXPECT_EQ(loc.idx, 2u);
    // A range of length 0 may start at the very end, offset 10, but not beyond it.
    iovec_read(v, 10, 0, buf);
    EXPECT_DEATH(iovec_read(v, 10, 1, buf), "IOVEC:bounds:ofs=10 len=1 total_len=10");
    EXPECT_DEATH(iovec_read(v, 11, 0, buf), "IOVEC:bounds:ofs=11 len=0 total_len=10");
    iovec_free(v);
}

TEST_F(IovecOps, WritesIntoReadOnlyBuffersAreFatal) {
    iovec* ro = iovec_of_buf_copy((const uint8_t*)"abc", 0, 3);
    EXPECT_DEATH(iovec_write(ro, 0, 1, "x"), "Assertion failed 'rbuf->writable'");
    EXPECT_DEATH(iovec_write_zero(ro, 1, 1), "Assertion failed 'rbuf->writable'");
    iovec* dst = iovec_zeroes(8);
    // The source is writable and the range fits both vectors, so the transfer can die only on the
    // destination's buffer.
    iovec* src = make_vec({"12345678"});
    // The shared zero buffer is read-only: nothing can corrupt later zero payloads.
    EXPECT_DEATH(iovec_xfer(dst, 0, src, 0, 8), "Assertion failed 'rbuf->writable'");
    EXPECT_DEATH(iovec_write(dst, 0, 1, "x"), "Assertion failed 'rbuf->writable'");
    iovec_free(src);
    iovec_free(dst);
    iovec_free(ro);
}

TEST_F(IovecOps, TransferBetweenDifferentlyCutVectors) {
    struct {
        std::vector<size_t> dst_cut, src_cut;
        // Destination offset, source offset and byte count of the transfer.
        uint32_t dofs, sofs, n;
    } cases[] = {
        {{4, 4}, {3, 5}, 0, 0, 8},
        {{0, 4, 0, 0, 4}, {3, 0, 5, 0}, 0, 0, 8},  // empty elements on both sides
        {{1, 1, 1, 9}, {8, 4}, 2, 5, 6},
        {{12}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 0, 12},
        {{4, 4}, {3, 5}, 8, 8, 0},
    };
    // Both vectors come to 12 bytes whatever the cut, since make_cut puts the rest in a last
    // element: {4, 4} becomes 4, 4, 4.
    const std::string s = "abcdefghijkl";
    for (auto& c : cases) {
        std::string d(12, '.');
        iovec* dst = make_cut(d, c.dst_cut);
        iovec* src = make_cut(s, c.src_cut);
        iovec_xfer(dst, c.dofs, src, c.sofs, c.n);
        std::string want = d.substr(0, iovec_len(dst));
        // For offsets 2 and 5 with length 6, "fghijk" lands at 2 to 7. The element borders split
        // that into runs of 1, 2 and 3 bytes.
        want.replace(c.dofs, c.n, s.substr(c.sofs, c.n));
        EXPECT_EQ(vec_str(dst), want);
        // Twelve bytes fit the destination at 0 but pass the source's end by one, so the reported
        // offset 1 shows that the source range is checked too.
        EXPECT_DEATH(iovec_xfer(dst, 0, src, 1, iovec_len(src)), "IOVEC:bounds:ofs=1 len=");
        iovec_free(dst);
        iovec_free(src);
    }
}

TEST_F(IovecOps, ZeroesAndScratchShareOneBuffer) {
    struct {
        uint32_t n;
        std::vector<uint32_t> lens;
    } cases[] = {{0, {}}, {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}, {3 * 65536, {65536, 65536, 65536}}};
    // Holding one vector gives access to the shared buffer and a steady base count for the cases
    // below.
    iovec* hold = iovec_zeroes(1);
    refbuf* zero = hold->body[0].rbuf;
    const int base = zero->count;
    for (auto& c : cases) {
        iovec* z = iovec_zeroes(c.n);
        EXPECT_EQ(elem_lens(z), c.lens);
        // An element covers at most 65536 bytes of the shared buffer and holds one reference to
        // it, so 65537 bytes take two elements and raise the count by two.
        EXPECT_EQ(zero->count, base + (int)c.lens.size());
        EXPECT_TRUE(iovec_is_pattern(z, 0));
        for (uint32_t i = 0; i < z->len; i++) EXPECT_EQ(z->body[i].buf, zero->buf);
        iovec_free(z);
        EXPECT_EQ(zero->count, base);
    }
    EXPECT_FALSE(zero->writable);
    iovec* s1 = iovec_scratch(70000);
    iovec* s2 = iovec_scratch(10);
    // 70000 bytes are one full element of 65536 and a second of 4464.
    EXPECT_EQ(elem_lens(s1), (std::vector<uint32_t>{65536, 4464}));
    EXPECT_EQ(s1->body[0].rbuf, s2->body[0].rbuf);
    EXPECT_TRUE(s1->body[0].rbuf->writable);
    iovec_write(s2, 0, 10, "discarded!");  // received data that is thrown away
    iovec_free(s1);
    iovec_free(s2);
    iovec_free(hold);
}

TEST_F(IovecOps, PatternsAndTheirScan) {
    // With byte 0 and alignment 1 no buffer of its own is needed; the 512 alignment below gets a
    // separate, writable one.
    iovec* z = iovec_pattern(0, 100, 1);
    iovec* zz = iovec_zeroes(1);
    EXPECT_EQ(z->body[0].rbuf, zz->body[0].rbuf);  // shares the zero buffer
    iovec_free(zz);
    iovec_free(z);
    iovec* za = iovec_pattern(0, 512, 512);
    EXPECT_TRUE(za->body[0].rbuf->writable);
    // The alignment is stated for the end of the data. As the length is 512 too, the start is
    // aligned as well.
    EXPECT_EQ(((uintptr_t)za->body[0].buf + 512) % 512, 0u);
    EXPECT_TRUE(iovec_is_pattern(za, 0));
    iovec_free(za);
    iovec* aa = iovec_pattern(0xAA, 3, 1);
    EXPECT_EQ(vec_str(aa), "\xAA\xAA\xAA");
    EXPECT_EQ(iovec_sample(aa), 0xAA);
    iovec_free(aa);

    struct {
        // Without bytes there is nothing to contradict the pattern, so the first two cases hold
        // for byte 7. The last case differs in its final byte, which a scan that stops early would
        // miss.
        std::vector<std::string> pieces;
        uint8_t byte;
        bool want;
    } cases[] = {
        {{}, 7, true},
        {{"", ""}, 7, true},
        {{"xx", "", "x"}, 'x', true},
        {{"xx", "", "y"}, 'x', false},
        {{"yx"}, 'x', false},
        {{"x", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxy"}, 'x', false},
    };
    for (auto& c : cases) {
        iovec* v = make_vec(c.pieces);
        EXPECT_EQ(iovec_is_pattern(v, c.byte), c.want) << hex(vec_str(v));
        iovec_free(v);
    }
    iovec* e = iovec_empty();
    // The sample is a byte of the vector, so at least one must exist.
    EXPECT_DEATH(iovec_sample(e), "Assertion failed 'iovec_len\\(iovec\\) >= 1'");
    iovec_free(e);
}

TEST_F(IovecOps, FillWritesEveryElementAndWarnsOnceAboutEmptyOnes) {
    iovec* v = make_vec({"ab", "", "cde"});
    // The count passed to iovec_fill is the array's capacity on entry and the number of entries
    // written on return, hence the reset to 4 before the second call.
    iovec_kvec arr[4];
    int n = 4;
    klog_clear_all();
    iovec_fill(v, arr, &n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(arr[0].iov_base, v->body[0].buf);
    EXPECT_EQ(arr[1].iov_len, 0u);  // written as it is
    EXPECT_EQ(arr[2].iov_len, 3u);
    n = 4;
    iovec_fill(v, arr, &n);
    // Once in the module's life (this program may have printed it already).
    EXPECT_LE(klog_count("IOVEC:fill:zero length segment\n"), 1);
    // The warning and its notice come as a pair, so their counts agree whether this run printed
    // them or an earlier one did.
    EXPECT_EQ(klog_count("IOVEC:fill:zero length segment\n"), klog_count("  (will not print this again)\n"));
    n = 2;
    EXPECT_DEATH(iovec_fill(v, arr, &n), "Assertion failed '\\(int\\)iovec->len <= \\*niovec'");
    iovec_free(v);
}

TEST(IovecOpsOnce, FillWarningIsPrintedOnceInTheModulesLife) {
    ScopedDeathTestStyle style("threadsafe");  // a fresh program, never warned
    // The log being counted belongs to the child process, so the verdict has to come back through
    // its exit code and its error output.
    EXPECT_EXIT(
        {
            iovec* v = make_vec({"", "x"});
            iovec_kvec arr[2];
            for (int i = 0; i < 3; i++) {
                int n = 2;
                iovec_fill(v, arr, &n);
            }
            iovec_free(v);
            bool ok = klog_count("IOVEC:fill:zero length segment\n") == 1 &&
                      klog_count("  (will not print this again)\n") == 1;
            fprintf(stderr, ok ? "once\n" : "wrong count\n");
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "once");
}

// Entries of iovec_fill_sub as (element index, inner offset, length).
struct Entry {
    int elem;
    uint32_t ofs, len;
    // The vector comparison in the test below needs this equality.
    bool operator==(const Entry&) const = default;
};

TEST_F(IovecOps, FillSubLeavesOutEmptyPieces) {
    // An encoder with no front bytes gives a leading element of length 0.
    iovec* v = make_cut("abcdefgh", {0, 5, 0, 3, 0});
    struct {
        uint32_t ofs, n;
        std::vector<Entry> want;
    } cases[] = {
        {0, 8, {{1, 0, 5}, {3, 0, 3}}},
        {2, 4, {{1, 2, 3}, {3, 0, 1}}},
        {5, 3, {{3, 0, 3}}},
        {0, 5, {{1, 0, 5}}},
        {4, 0, {}},
    };
    for (auto& c : cases) {
        iovec_kvec arr[5];
        int n = 5;
        iovec_loc loc;
        // The cases do not come in ascending order, so each starts with a new cursor.
        iovec_loc_init(&loc);
        iovec_fill_sub(v, &loc, c.ofs, c.n, arr, &n);
        std::vector<Entry> got;
        for (int i = 0; i < n; i++) {
            for (int e = 0; e < (int)v->len; e++) {
                const iovec_elem& el = v->body[e];
                // Finds the element an entry points into by address. Range 2 to 5 gives offset 2
                // with three bytes in element 1, then one byte at the start of element 3.
                if (el.len && arr[i].iov_base >= el.buf && arr[i].iov_base < el.buf + el.len)
                    got.push_back({e, (uint32_t)(arr[i].iov_base - el.buf), arr[i].iov_len});
            }
        }
        EXPECT_EQ(got, c.want) << "ofs=" << c.ofs << " n=" << c.n;
    }
    iovec_free(v);
}

TEST_F(IovecOps, ChecksumOverRangesMatchesFlatBytes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        std::string bytes(rng() % 300, '\0');
        for (char& ch : bytes) ch = (char)rng();
        std::vector<size_t> cut;
        // The lengths may add up to more than the bytes; make_cut then yields empty elements at
        // the end.
        for (int i = 0; i < 6; i++) cut.push_back(rng() % 3 == 0 ? 0 : rng() % 80);
        iovec* v = make_cut(bytes, cut);
        // A seed other than zero shows that the checksum continues from the caller's value.
        uint32_t whole = 0x1234;
        iovec_checksum(v, &whole);
        EXPECT_EQ(whole, checksum_update_bytewise(0x1234, bytes.data(), bytes.size()));
        uint32_t sub = 0x1234;
        iovec_loc loc;
        iovec_loc_init(&loc);
        iovec_checksum_sub(v, &loc, 0, (uint32_t)bytes.size(), &sub);
        EXPECT_EQ(sub, whole);
        // Two ascending ranges on one cursor continue one CRC.
        uint32_t mid = bytes.empty() ? 0 : rng() % bytes.size();
        uint32_t r = 0;
        iovec_loc_init(&loc);
        iovec_checksum_sub(v, &loc, 0, mid, &r);
        iovec_checksum_sub(v, &loc, mid, (uint32_t)bytes.size() - mid, &r);
        EXPECT_EQ(r, checksum_update_bytewise(0, bytes.data(), bytes.size()));
        iovec_free(v);
    }
}

// Golden values worked from the rule: per byte, h = rotl1(h) ^ b.
TEST_F(IovecOps, RotateXorHashAndMd5OverElements) {
    uint32_t h = 0;
    const uint8_t two[] = {1, 2};
    hash_buf(&h, two, 2);
    EXPECT_EQ(h, 0u);  // rotl(1) ^ 2
    h = 0xFEEDFACE;
    hash_uint32(&h, 0x04030201);  // bytes 01 02 03 04
    // Four rotations turn the seed into EEDFACEF. The bytes, rotated by 3, 2, 1 and 0, give 8 ^ 8
    // ^ 6 ^ 4 = 2, and EF ^ 02 is ED.
    EXPECT_EQ(h, 0xEEDFACEDu);
    h = 0xFEEDFACE;
    hash_uint64(&h, 0x04030201);  // then four zero bytes
    EXPECT_EQ(h, 0xEDFACEDEu);
    h = 0xFEEDFACE;
    hash_uint64(&h, 0);  // eight zero bytes: the seed rotated by eight
    EXPECT_EQ(h, 0xEDFACEFEu);

    // The elements join to "message digest", a string of the published MD5 test suite, so the
    // digest is known independently.
    iovec* v = make_vec({"mess", "", "age digest"});
    h = 0xFEEDFACE;
    iovec_hash(v, &h);
    EXPECT_EQ(h, 0x7EBA8C15u);
    md5_context ctx;
    md5_init(&ctx);
    iovec_md5_update(v, &ctx);
    md5_t d;
    md5_final(&d, &ctx);
    char* t = md5_to_string_alloc(&d);
    EXPECT_STREQ(t, "f96b697d7cb7938d525a2f31aaf161d0");
    // The text is 32 hex digits and a terminator, and sys_free takes the allocated size.
    sys_free(t, 33);
    iovec_free(v);
}

TEST_F(IovecOps, NetLengthReaders) {
    iovec* v = make_vec({"\x01\x02\x03\x04\x05", "\x06\x07"});
    // Bytes 02 03 04 05 are read with the highest first.
    EXPECT_EQ(iovec_read_net_len(v, 1), 0x02030405u);
    EXPECT_EQ(iovec_read_rnet_len(v, 3), 0x07060504u);  // across elements, memory order
    // This reader needs its four bytes inside one element; at offset 3 the first element has two
    // left. At offset 4 the range itself is too long, and that check comes first.
    EXPECT_DEATH(iovec_read_net_len(v, 3), "Assertion failed 'ofs - loc.ofs \\+ sizeof\\(net\\) <= body->len'");
    EXPECT_DEATH(iovec_read_net_len(v, 4), "IOVEC:bounds:ofs=4 len=4 total_len=7");
    iovec_free(v);
}

}  // namespace
