#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "infr/crc.h"
#include "infr/iovec_ops.h"
#include "infr/md5.h"
#include "infr/trace.h"
#include "infr/vmstring.h"
#include "tests/infr/iovec_helpers.h"
#include "tests/support/test_support.h"

namespace {

uint32_t crc_of(const std::string& s) { return checksum_done(checksum_update(0, s.data(), s.size())); }

TEST(Crc, CheckValues) {
    EXPECT_EQ(crc_of(""), 0xFFFFFFFFu);
    EXPECT_EQ(crc_of("abc"), 0x2C17398Cu);
    EXPECT_EQ(crc_of("123456789"), 0x89A1897Fu);
    EXPECT_EQ(crc_of(std::string(4, '\0')), 0xFFFFFFFFu);
    EXPECT_EQ(checksum_done(0), 0xFFFFFFFFu);
    EXPECT_EQ(checksum_done(1), 1u);
    EXPECT_TRUE(checksum_is_zero(0));
    EXPECT_FALSE(checksum_eq(1, 2));
    checksum_test();  // dies on any mismatch
}

TEST(Crc, TableIsTheMsbFirstPolynomial) {
    EXPECT_TRUE(checksum_table_inited);
    checksum_table_init();  // harmless: built at compile time
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        for (int b = 0; b < 8; b++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        ASSERT_EQ(checksum_table[i], r) << i;
    }
}

// The sliced CRC must equal the byte-wise one for every length, alignment,
// start value and split of the input.
TEST(Crc, SlicedEqualsBytewise) {
    std::mt19937_64 rng(1);
    std::vector<uint8_t> buf(70000);
    for (auto& b : buf) b = (uint8_t)rng();
    for (size_t len = 0; len <= 300; len++) {
        for (size_t align = 0; align < 8; align++) {
            uint32_t r = (uint32_t)rng();
            ASSERT_EQ(checksum_update(r, buf.data() + align, len), checksum_update_bytewise(r, buf.data() + align, len))
                << "len=" << len << " align=" << align;
        }
    }
    for (int round = 0; round < 500; round++) {
        size_t len = rng() % buf.size();
        size_t at = rng() % (buf.size() - len + 1);
        size_t split = len ? rng() % (len + 1) : 0;
        uint32_t whole = checksum_update_bytewise(0, buf.data() + at, len);
        uint32_t r = checksum_update(0, buf.data() + at, split);
        r = checksum_update(r, buf.data() + at + split, len - split);
        ASSERT_EQ(r, whole) << "len=" << len << " split=" << split;
    }
}

TEST(Crc, VectorCutIntoElementsGivesTheSameCrc) {
    std::mt19937 rng(3);
    for (int round = 0; round < 100; round++) {
        std::string bytes(rng() % 5000, '\0');
        for (char& c : bytes) c = (char)rng();
        std::vector<size_t> cut;
        for (int i = 0; i < 8; i++) cut.push_back(rng() % 4 == 0 ? 0 : rng() % 1000);
        iovec* v = make_cut(bytes, cut);
        uint32_t r = 0;
        iovec_checksum(v, &r);
        EXPECT_EQ(checksum_done(r), checksum_done(checksum_update_bytewise(0, bytes.data(), bytes.size())));
        iovec_free(v);
    }
}

TEST(Crc, CorruptionAlwaysChangesTheCrcAndIsTraced) {
    trace_add("CHECKSUM");
    klog_clear_all();
    std::string buf(60, 'h');
    for (int i = 0; i < 200; i++) {
        std::string before = buf;
        checksum_corrupt_buffer((uint8_t*)buf.data(), (uint32_t)buf.size(), "header");
        int diff = 0;
        for (size_t j = 0; j < buf.size(); j++) diff += __builtin_popcount((uint8_t)(buf[j] ^ before[j]));
        ASSERT_EQ(diff, 1);
    }
    EXPECT_EQ(klog_count("CHECKSUM:Corrupting header checksum "), 200);
    std::string one(1, 'x');
    uint32_t before = crc_of(one);
    checksum_corrupt_buffer((uint8_t*)one.data(), 1, "payload");
    char want[80];
    snprintf(want, sizeof want, "CHECKSUM:Corrupting payload checksum %08x -> %08x\n", before, crc_of(one));
    EXPECT_TRUE(klog_contains(want)) << klog_text();
    trace_remove("CHECKSUM");
}

std::string md5_hex(const std::string& s) {
    md5_t d;
    md5(s.data(), (uint32_t)s.size(), &d);
    char* t = md5_to_string_alloc(&d);
    std::string out = t;
    string_free(t);
    return out;
}

TEST(Md5, Rfc1321Vectors) {
    struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases) EXPECT_EQ(md5_hex(c.in), c.out) << c.in;
}

TEST(Md5, PiecewiseUpdatesEqualOneShot) {
    std::mt19937 rng(5);
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        std::string s(len, '\0');
        for (char& c : s) c = (char)rng();
        md5_t whole, pieces;
        md5(s.data(), (uint32_t)len, &whole);
        md5_context ctx;
        md5_init(&ctx);
        for (size_t at = 0; at < len;) {
            size_t n = std::min<size_t>(len - at, rng() % 70);
            md5_update(&ctx, s.data() + at, (uint32_t)n);
            at += n;
        }
        md5_final(&pieces, &ctx);
        EXPECT_TRUE(md5_eq(&whole, &pieces)) << len;
    }
}

TEST(Md5, HexTextBothWays) {
    md5_t d, back;
    md5("abc", 3, &d);
    char* t = md5_to_string_alloc(&d);
    EXPECT_TRUE(hex_string_to_md5(t, &back));
    EXPECT_TRUE(md5_eq(&d, &back));
    std::string upper = t;
    for (char& c : upper) c = (char)toupper(c);
    EXPECT_TRUE(hex_string_to_md5(upper.c_str(), &back));
    EXPECT_TRUE(md5_eq(&d, &back));
    string_free(t);

    const std::string good = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_FALSE(hex_string_to_md5(good.substr(0, 31).c_str(), &back));
    EXPECT_TRUE(md5_is_zero(&back));
    EXPECT_FALSE(hex_string_to_md5((good + "0").c_str(), &back));
    EXPECT_TRUE(md5_is_zero(&back));
    std::string bad = good;
    bad[9] = 'g';  // in the fifth pair
    EXPECT_FALSE(hex_string_to_md5(bad.c_str(), &back));
    EXPECT_EQ(hex(std::string((char*)back.buf, 16)), "90 01 50 98 00 00 00 00 00 00 00 00 00 00 00 00");

    md5_zero(&d);
    EXPECT_TRUE(md5_is_zero(&d));
    d.buf[15] = 1;
    EXPECT_FALSE(md5_is_zero(&d));
    EXPECT_FALSE(md5_eq(&d, &back));
}

}  // namespace
