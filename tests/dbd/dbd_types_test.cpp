/*
 * Checks the basic values that the protocol is built from: names, signatures, addresses, syncs,
 * voltimes, operation ids and checksums. The codec tests encode a value, compare the exact bytes
 * and decode them again, often from two pieces cut inside a field. Malformed values are met in two
 * ways: local code that passes one is stopped by an assertion, whereas a decoder marks the message
 * failed and clears its output. The operation id tests share one counter that lives for the whole
 * process, so they cannot assume its value unless they start a new process.
 */
#include "dbd/dbd_types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dbd/dbd_trans.h"
#include "infr/crc.h"
#include "infr/md5.h"
#include "infr/trace.h"
#include "tests/dbd/dbd_test_util.h"
#include "tests/support/death_style.h"
#include "tests/support/test_support.h"

namespace {

// Stores the port high byte first, the order in which it is sent: 8454 is 0x2106 and becomes 21
// 06. The argument itself is an ordinary host number.
sys_addr make_addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port_host) {
    sys_addr s;
    uint8_t inet[4] = {a, b, c, d};
    uint8_t port[2] = {(uint8_t)(port_host >> 8), (uint8_t)port_host};
    memcpy(&s.inet, inet, 4);
    memcpy(&s.port, port, 2);
    return s;
}

// Copies by length and not up to a terminator, so it can also build malformed names: 128
// characters fill the buffer and leave no zero byte. More than 128 would overrun it.
dbd_name_t name_of(const std::string& bytes) {
    dbd_name_t n;
    memset(&n, 0, sizeof n);
    memcpy(n.buf, bytes.data(), bytes.size());
    return n;
}

// Gives consecutive bytes, so digest_of(0) reads 00 01 02 up to 0f and a misplaced byte is easy to
// spot.
md5_t digest_of(uint8_t first) {
    md5_t d;
    for (int i = 0; i < MD5_LEN; i++) d.buf[i] = (uint8_t)(first + i);
    return d;
}

} // namespace

// --- names ---------------------------------------------------------------

TEST(DbdName, WellFormedOnlyWithZeroTail) {
    struct Case {
        const char* what;
        dbd_name_t name;
        bool ok;
    };
    // The text "ab" has its terminator at index 2. The three strays sit at the far end, in the
    // middle and at index 3, so a check that covers just part of the tail would miss one of them.
    dbd_name_t stray_end = name_of("ab");
    stray_end.buf[127] = 'x';
    dbd_name_t stray_mid = name_of("ab");
    stray_mid.buf[64] = 'x';
    dbd_name_t stray_next = name_of("ab");
    stray_next.buf[3] = 'x';
    const Case cases[] = {
        {"empty", name_of(""), true},
        {"127-byte text", name_of(std::string(127, 'a')), true},
        {"any non-zero byte values", name_of("\x01\xff\x80"), true},
        {"byte 127 set", name_of(std::string(128, 'a')), false},
        {"stray byte at 127 after the text", stray_end, false},
        {"stray byte at 64 after the text", stray_mid, false},
        {"stray byte right after the terminator", stray_next, false},
    };
    for (const Case& c : cases) EXPECT_EQ(!!dbd_name_ok(&c.name), c.ok) << c.what;
}

TEST(DbdName, SetKeepsTheTextAndItsLimits) {
    dbd_name_t n;
    // Starts from non-zero garbage, so the zero at index 127 has to come from the setter.
    memset(&n, 0x55, sizeof n);
    dbd_name_set(&n, std::string(127, 'a').c_str(), "test");
    EXPECT_TRUE(dbd_name_ok(&n));
    EXPECT_EQ(n.buf[127], 0);
    EXPECT_EQ(strlen(n.buf), 127u);

    // Cuts 200 characters down to the 127 that fit in front of the terminator, instead of stopping
    // the process as dbd_name_set does.
    dbd_name_set_truncate(&n, std::string(200, 'b').c_str());
    EXPECT_TRUE(dbd_name_ok(&n));
    EXPECT_EQ(std::string(n.buf), std::string(127, 'b'));

    // The largest 64-bit number has 20 digits, so with the prefix the text is 23 characters long.
    dbd_name_set_number(&n, "vol", 18446744073709551615ull);
    EXPECT_STREQ(n.buf, "vol18446744073709551615");

    EXPECT_TRUE(dbd_name_string_ok(std::string(127, 'c').c_str()));
    EXPECT_FALSE(dbd_name_string_ok(std::string(128, 'c').c_str()));
}

TEST(DbdNameDeath, SetOfTooLongTextIsFatal) {
    dbd_name_t n;
    EXPECT_DEATH(dbd_name_set(&n, std::string(128, 'a').c_str(), "ctx"),
                 "DBD_NAME:set:string too long \\(128 > 128\\) for 'ctx'");
}

TEST(DbdNameDeath, ComparingAMalformedNameIsFatal) {
    dbd_name_t bad = name_of(std::string(128, 'a'));
    EXPECT_DEATH(dbd_name_eq(&bad, dbd_name_empty()), "dbd_name_ok\\(s\\)");
    // The encoder is null on purpose: the expected message can only appear if the name is checked
    // before the encoder is used.
    EXPECT_DEATH(marsh_dbd_name(nullptr, &bad), "dbd_name_ok\\(s\\)");
}

TEST(DbdName, EqualityAndOrder) {
    // The second "a" is a separate object, so equality has to come from the contents and not from
    // the address.
    dbd_name_t a = name_of("a"), b = name_of("b"), a2 = name_of("a");
    EXPECT_TRUE(dbd_name_eq(&a, &a2));
    EXPECT_FALSE(dbd_name_eq(&a, &b));
    EXPECT_LT(dbd_name_cmp(&a, &b), 0);
    EXPECT_GT(dbd_name_cmp(&b, &a), 0);
    EXPECT_EQ(dbd_name_cmp(&a, &a2), 0);
    EXPECT_TRUE(dbd_name_is_empty(dbd_name_empty()));
    EXPECT_FALSE(dbd_name_is_empty(&a));
}

TEST(DbdName, DecodesTheRawBytesAndRejectsMalformedOnes) {
    dbd_name_t n = name_of("host-1");
    std::string bytes = encode([&](marsh* m) { marsh_dbd_name(m, &n); });
    ASSERT_EQ(bytes.size(), 128u);
    // The explicit length keeps the terminator in the expected text. A name is sent as its 128 raw
    // bytes, with no length in front.
    EXPECT_EQ(bytes.substr(0, 7), std::string("host-1\0", 7));

    dbd_name_t out;
    unmarsh* u = decoder(bytes, 3);
    unmarsh_dbd_name(u, &out);
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_STREQ(out.buf, "host-1");

    // Index 100 lies well behind the terminator, so the text still reads as host-1, yet the name
    // is refused and the output becomes the empty name instead of keeping the bytes read.
    bytes[100] = 'x';
    u = decoder(bytes);
    unmarsh_dbd_name(u, &out);
    EXPECT_TRUE(unmarsh_failed(u));
    EXPECT_TRUE(dbd_name_is_empty(&out));
    unmarsh_free(u);
}

// --- signatures ----------------------------------------------------------

TEST(DbdSignature, DigestTravelsBeforeTheName) {
    dbd_name_t n = name_of("client");
    md5_t d = digest_of(0);
    // The constructor takes the name first, but the encoded form starts with the 16 digest bytes
    // and has the name from offset 16.
    dbd_signature_t s = dbd_signature(&n, &d);
    std::string bytes = encode([&](marsh* m) { marsh_dbd_signature(m, &s); });
    ASSERT_EQ(bytes.size(), (size_t)DBD_SIGNATURE_MARSH_LEN);
    EXPECT_EQ(bytes.substr(0, 16), std::string((const char*)d.buf, 16));
    EXPECT_EQ(bytes.substr(16, 7), std::string("client\0", 7));

    dbd_signature_t out;
    unmarsh* u = decoder(bytes, 20);
    unmarsh_dbd_signature(u, &out);
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_TRUE(dbd_signature_eq(&out, &s));
    EXPECT_EQ(take(dbd_signature_to_string_alloc(&s)), "{'client', 000102030405060708090a0b0c0d0e0f}");
}

TEST(DbdSignature, EqualityNeedsNameAndDigest) {
    dbd_name_t n = name_of("client"), other = name_of("other");
    md5_t d0 = digest_of(0), d1 = digest_of(1);
    // The next two signatures each differ from this one in a single part, so a comparison that
    // ignored the name or the digest would fail one of the checks.
    dbd_signature_t a = dbd_signature(&n, &d0);
    dbd_signature_t same_name = dbd_signature(&n, &d1);
    dbd_signature_t same_digest = dbd_signature(&other, &d0);
    EXPECT_TRUE(dbd_signature_eq(&a, &a));
    EXPECT_FALSE(dbd_signature_eq(&a, &same_name));
    EXPECT_FALSE(dbd_signature_eq(&a, &same_digest));
    EXPECT_TRUE(dbd_signature_is_empty(dbd_signature_empty()));
    EXPECT_FALSE(dbd_signature_is_empty(&a));
    EXPECT_TRUE(md5_is_zero(dbd_system_id_zero()));
}

// --- endpoints and address records ---------------------------------------

TEST(DbdEndpt, SaltFirstThenAddressAndPortAsStored) {
    dbd_endpt_t e = {make_addr(10, 0, 0, 1, 8454), 5};
    std::string bytes = encode([&](marsh* m) { marsh_dbd_endpt(m, &e); });
    // The salt is little-endian, while the address and port are copied as they lie in memory,
    // giving 0A 00 00 01 and then 21 06.
    EXPECT_EQ(hex(bytes), "05 00 00 00 0A 00 00 01 21 06");
    EXPECT_EQ(take(dbd_endpt_to_string_alloc(&e)), "{addr={inet=10.0.0.1;port=8454};salt=00000005}");

    // The decoded copy and the local one agree in equality and in hash.
    dbd_endpt_t out;
    // Fills the target with a pattern so that bytes the decoder does not write differ from the
    // local value. Equality and hash must not depend on such bytes, or equal endpoints would hash
    // differently.
    memset(&out, 0xAA, sizeof out);
    unmarsh* u = decoder(bytes, 5);
    unmarsh_dbd_endpt(u, &out);
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_TRUE(dbd_endpt_eq(&out, &e));
    // The hash is folded into a running value, so both start from the same seed to be comparable.
    uint32_t h1 = 0xFEEDFACE, h2 = 0xFEEDFACE;
    hash_dbd_endpt(&h1, &e);
    hash_dbd_endpt(&h2, &out);
    EXPECT_EQ(h1, h2);

    dbd_endpt_t other_salt = e;
    other_salt.salt = 6;
    EXPECT_FALSE(dbd_endpt_eq(&e, &other_salt));

    // Drops the last of the 10 bytes, which leaves the port incomplete.
    u = decoder(bytes.substr(0, 9));
    unmarsh_dbd_endpt(u, &out);
    EXPECT_FALSE(unmarsh_done(u));
}

TEST(DbdEndpt, HashFoldsAddressPortWidenedAndSalt) {
    dbd_endpt_t e = {make_addr(1, 2, 3, 4, 0x0506), 0x0708090A};
    uint32_t h = 0;
    hash_dbd_endpt(&h, &e);
    // Byte by byte: 01 02 03 04, 05 06 00 00, 0A 09 08 07.
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 0, 0, 0x0A, 0x09, 0x08, 0x07};
    uint32_t want = 0;
    // Each step rotates the 32-bit value left by one and mixes in a byte. From 0, byte 1 gives 1,
    // byte 2 gives 2 ^ 2 = 0 and byte 3 gives 3, so the result depends on the order of the bytes.
    for (uint8_t b : bytes) want = ((want << 1) | (want >> 31)) ^ b;
    EXPECT_EQ(h, want);
}

TEST(DbdAddr, ThreeAddressesInOrder) {
    dbd_addr_t a;
    a.addr = make_addr(10, 0, 0, 1, 8454);
    a.tcp[0] = make_addr(10, 0, 0, 2, 1);
    a.tcp[1] = make_addr(10, 0, 0, 3, 2);
    std::string bytes = encode([&](marsh* m) { marsh_dbd_addr(m, &a); });
    EXPECT_EQ(hex(bytes), "0A 00 00 01 21 06 0A 00 00 02 00 01 0A 00 00 03 00 02");
    // The text form shows the main address and the first tcp address; the second one is left out,
    // although it is encoded and compared.
    EXPECT_EQ(take(dbd_addr_to_string_alloc(&a)), "{addr={inet=10.0.0.1;port=8454};tcp={inet=10.0.0.2;port=1}}");

    dbd_addr_t out;
    unmarsh* u = decoder(bytes, 7);
    unmarsh_dbd_addr(u, &out);
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_TRUE(dbd_addr_eq(&out, &a));
    // Changes the very last field, so a comparison that stopped early would still call the two
    // equal.
    out.tcp[1].port = 0;
    EXPECT_FALSE(dbd_addr_eq(&out, &a));
}

// --- sync values and layer instances -------------------------------------

TEST(DbdSync, MaskFirstWhenEncodedModFirstInMemory) {
    dbd_sync s = {3, 0x5};
    EXPECT_EQ(hex(encode([&](marsh* m) { marsh_dbd_sync(m, s); })), "05 00 03 00");
    std::string raw((const char*)&s, sizeof s);
    EXPECT_EQ(hex(raw), "03 00 05 00");
    EXPECT_EQ(take(dbd_sync_to_string_alloc(s)), "{3;0005}");

    dbd_sync out;
    // 0x0F is the largest mask accepted: four replica bits, all set.
    unmarsh* u = decoder(unhex("0F 00 07 00"));
    unmarsh_dbd_sync(u, &out);
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_EQ(out.mod, 7);
    EXPECT_EQ(out.mask, 0xF);

    // 0x10 is one above that limit. The mod bytes are fine on their own, but both fields come back
    // as 0, so no half-read sync reaches the caller.
    u = decoder(unhex("10 00 03 00"));
    unmarsh_dbd_sync(u, &out);
    EXPECT_TRUE(unmarsh_failed(u));
    EXPECT_EQ(out.mask, 0);
    EXPECT_EQ(out.mod, 0);
    unmarsh_free(u);
}

TEST(DbdSyncDeath, EncodingAMaskOf16IsFatal) {
    marsh* m = marsh_create();
    EXPECT_DEATH(marsh_dbd_sync(m, dbd_sync{0, 0x10}), "sync.mask < \\(1UL << DBD_MAX_REPLICA\\)");
    marsh_free(m);
}

TEST(DbdVoltime, VolumeIdThenLtime) {
    voltime v = {1, 0x0203};
    std::string bytes = encode([&](marsh* m) { marsh_voltime(m, v); });
    EXPECT_EQ(hex(bytes), "01 00 00 00 00 00 00 00 03 02 00 00 00 00 00 00");
    voltime out;
    unmarsh* u = decoder(bytes, 4);
    unmarsh_voltime(u, &out);
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_EQ(out.volume_id, 1u);
    EXPECT_EQ(out.ltime, 0x203u);
    // The text form is decimal, so 0x0203 appears as 515.
    EXPECT_EQ(take(voltime_to_string_alloc(v)), "{1;515}");
}

// --- operation ids and random digests ------------------------------------

TEST(DbdOpId, StartsAtFourFromLoad) {
    // The counter lives as long as the program: a fresh one shows the start.
    ScopedDeathTestStyle style("threadsafe");
    // The threadsafe style runs the test program again for the child, so earlier tests have not
    // moved the counter. The calls are evaluated left to right: 4, then 6, then the manager takes
    // the step to 8 and makes it odd, 9.
    EXPECT_EXIT(
        {
            bool ok = dbd_op_id_client() == 4 && dbd_op_id_client() == 6 && dbd_op_id_manager() == 9;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DbdOpId, EvenForClientsOddForManagersAndZeroSkipped) {
    dbd_op_id_t a = dbd_op_id_client(), b = dbd_op_id_client(), m = dbd_op_id_manager();
    EXPECT_EQ(a % 2, 0u);
    // Other tests may have moved the counter anywhere, so the wrap from 0xFFFE to 2 has to be
    // allowed for.
    EXPECT_EQ(b, a == 0xFFFE ? 2u : a + 2);
    EXPECT_EQ(m % 2, 1u);

    // Run the counter up to 0xFFFE: the next client id wraps past 0 to 2.
    dbd_op_id_t id = 0;
    // The bound ends the loop even if 0xFFFE never turns up. Steps of two need fewer than 0x8000
    // calls to get there.
    for (int i = 0; i < 0x10000 && id != 0xFFFE; i++) {
        id = dbd_op_id_client();
        ASSERT_NE(id, 0u);
        ASSERT_EQ(id % 2, 0u);
    }
    ASSERT_EQ(id, 0xFFFEu);
    EXPECT_EQ(dbd_op_id_client(), 2u);

    id = 0;
    for (int i = 0; i < 0x10000 && id != 0xFFFE; i++) id = dbd_op_id_client();
    ASSERT_EQ(id, 0xFFFEu);
    // The manager's wrap skips 0 as well: the counter goes on to 2 and the odd id is 3, not 1.
    EXPECT_EQ(dbd_op_id_manager(), 3u);
}

TEST(DbdMarshRand, DigestCoversTimeRandomThenFields) {
    marsh* m = marsh_create();
    // The caller's fields go in first, and dbd_marsh_rand then puts its own 16 bytes in front of
    // them.
    marsh_uint32(m, 0xCAFE);
    md5_t d;
    dbd_marsh_rand(0x1122334455667788ull, m, &d);
    iovec* v = marsh_to_iovec(m);
    std::string bytes = vec_str(v);
    iovec_free(v);
    ASSERT_EQ(bytes.size(), 20u);
    // Bytes 0 to 7 are the time, little-endian. Bytes 8 to 15 are not compared with fixed values,
    // and the caller's field follows at 16.
    EXPECT_EQ(hex(bytes.substr(0, 8)), "88 77 66 55 44 33 22 11");
    EXPECT_EQ(hex(bytes.substr(16)), "FE CA 00 00");
    md5_t want;
    // The digest covers all 20 bytes as they stand in the message, so a receiver can compute it
    // again from what it was sent.
    md5(bytes.data(), (uint32_t)bytes.size(), &want);
    EXPECT_TRUE(md5_eq(&d, &want));
    EXPECT_FALSE(md5_is_zero(&d));
}

// --- stream payload check ------------------------------------------------

TEST(DbdTransXferChecksum, ChecksTheBodyRangeOnly) {
    // An expected checksum of 0 turns the check off, which is why a null data pointer is
    // acceptable here.
    trans_xfer unchecked = {nullptr, 0, 0, TRUE, FALSE};
    EXPECT_TRUE(dbd_trans_xfer_checksum(&unchecked, 0)); // nothing is read

    iovec* v = make_vec({"xxA", "BCyy"});
    uint32_t want = checksum_done(checksum_update(0, "ABC", 3));
    // The body starts at offset 2 and is 3 bytes long, so it is "ABC", split over two pieces. The
    // x and y bytes around it would change the sum if they were included.
    trans_xfer x = {v, 2, 3, TRUE, FALSE};
    EXPECT_TRUE(dbd_trans_xfer_checksum(&x, want));

    klog_clear_all();
    // The trace is on just for the failing check and is removed right after it, so that it does
    // not affect later tests.
    trace_add("DBD_TRANS_CHECKSUM");
    EXPECT_FALSE(dbd_trans_xfer_checksum(&x, want ^ 1));
    trace_remove("DBD_TRANS_CHECKSUM");
    char line[80];
    // The computed checksum is printed first and the expected one second.
    snprintf(line, sizeof line, "DBD_TRANS:CHECKSUM:BAD PAYLOAD CHECKSUM %08x %08x", want, want ^ 1);
    EXPECT_EQ(klog_count(line), 1) << klog_text();
    iovec_free(v);
}

TEST(DbdTransXferChecksumDeath, OnlyForCompleteTransfers) {
    trans_xfer x = {nullptr, 0, 0, FALSE, FALSE};
    // The checksum is non-zero, so this is not the case in which checking is turned off.
    EXPECT_DEATH(dbd_trans_xfer_checksum(&x, 1), "xfer->ok");
}
