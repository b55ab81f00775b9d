/*
 * Builds datagrams with marsh_udp_header and hands them, cut into several iovec elements, to
 * unmarsh_udp_header, which lets the payload through or refuses it. The header is 12 bytes, the
 * 8-byte protocol magic and then a 4-byte checksum, both low byte first; the checksum runs over
 * the payload and after it the magic. datagram() and check() are the two ends of that path, and
 * the tests damage the bytes between them. Trace rules, the kernel log and the error rate are
 * shared by the whole process, so a test that changes one puts it back.
 */
#include "infr/udp_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "infr/crc.h"
#include "infr/trace.h"
#include "infr/vmstring.h"
#include "tests/infr/iovec_helpers.h"
#include "tests/support/death_style.h"
#include "tests/support/test_support.h"

namespace {

// The id selects the magic: 1 stands for DEADBEEFDEADBEEF and 0 for BABEFACEBABEFACE.
const udp_protocol_type_t user1 = {1};
const udp_protocol_type_t corvane1 = {0};

std::string datagram(const std::string& payload, udp_protocol_type_t type = user1) {
    // The payload goes in first, because the header is put in front of it and its checksum covers
    // what is already there.
    marsh* m = marsh_of_iovec(make_vec({payload}));
    marsh_udp_header(m, type);
    std::string s = marsh_bytes(m);
    marsh_free(m);
    return s;
}

// Checks a received datagram (cut after the header, as a receiver may hold it)
// and returns the payload it let through, or "DROP".
std::string check(const std::string& bytes, udp_protocol_type_t want = user1) {
    // The lengths 5, 0 and 7 add up to the 12 header bytes, so the header spans elements, one of
    // them empty.
    unmarsh* u = unmarsh_of_iovec(make_cut(bytes, {5, 0, 7, 1}));
    std::string out = "DROP";
    if (unmarsh_udp_header(u, want)) {
        // unmarsh_to_iovec takes u over, so only the refusing branch frees it.
        iovec* rest = unmarsh_to_iovec(u);
        out = vec_str(rest);
        iovec_free(rest);
    } else {
        unmarsh_free(u);
    }
    return out;
}

TEST(UdpHeader, WireFormAndChecksum) {
    // The magic comes twice as EF BE AD DE, then checksum B0542346 as 46 23 54 B0, then "abc".
    EXPECT_EQ(hex(datagram("abc")), "EF BE AD DE EF BE AD DE 46 23 54 B0 61 62 63");
    EXPECT_EQ(hex(datagram("")), "EF BE AD DE EF BE AD DE A5 97 1B 2F");
    // Eight bytes print as 16 digits and 7 spaces, hence 23 characters.
    EXPECT_EQ(hex(datagram("", corvane1)).substr(0, 23), "CE FA BE BA CE FA BE BA");
    EXPECT_EQ(check(datagram("abc")), "abc");
    EXPECT_EQ(check(datagram("")), "");
    std::string big(5000, 'q');
    EXPECT_EQ(check(datagram(big)), big);
}

// Runs the CRC register backwards over one byte (the low byte of the table
// entries is a permutation, so the step can be undone).
uint32_t crc_unstep(uint32_t r_after, uint8_t b) {
    // The forward step is r' = (r << 8) ^ table[i] with i = (r >> 24) ^ b. The shift leaves the
    // low byte of r' to the table entry alone, which identifies i; i ^ b then gives back the top
    // byte of r, and the remaining xor gives its lower three.
    for (uint32_t i = 0; i < 256; i++) {
        if ((checksum_table[i] & 0xff) == (r_after & 0xff)) return ((i ^ b) << 24) | ((r_after ^ checksum_table[i]) >> 8);
    }
    ADD_FAILURE() << "no table entry";
    return 0;
}

TEST(UdpHeader, ComputedZeroTravelsAsAllOnes) {
    // Four payload bytes chosen so that the CRC over payload and magic is 0.
    const uint8_t magic[8] = {0xEF, 0xBE, 0xAD, 0xDE, 0xEF, 0xBE, 0xAD, 0xDE};
    // Starts from the wanted end value 0 and undoes the magic, last byte first, then four zero
    // bytes. The register found this way would reach 0 over four zeros and the magic. Starting at
    // 0 with that register's own bytes as payload, high byte first, has the same effect.
    uint32_t r = 0;
    for (int i = 7; i >= 0; i--) r = crc_unstep(r, magic[i]);
    for (int i = 0; i < 4; i++) r = crc_unstep(r, 0);
    std::string payload = {(char)(r >> 24), (char)(r >> 16), (char)(r >> 8), (char)r};
    uint32_t crc = checksum_update_bytewise(0, payload.data(), 4);
    // Proves the constructed payload before the wire form is looked at; otherwise a wrong
    // construction would look like a wrong header.
    ASSERT_EQ(checksum_update_bytewise(crc, magic, 8), 0u);
    std::string d = datagram(payload);
    EXPECT_EQ(hex(d.substr(8, 4)), "FF FF FF FF");
    EXPECT_EQ(check(d), payload);
}

TEST(UdpHeader, EveryChangedBitIsRefused) {
    const std::string good = datagram("abc");
    // 8 magic, 4 checksum and 3 payload bytes make 120 single-bit changes, so each part of the
    // datagram is covered.
    for (size_t bit = 0; bit < good.size() * 8; bit++) {
        std::string bad = good;
        bad[bit / 8] ^= (char)(1 << (bit % 8));
        EXPECT_EQ(check(bad), "DROP") << "bit " << bit;
    }
    std::string zero = good;
    zero.replace(8, 4, std::string(4, '\0'));  // a received 0 never matches
    EXPECT_EQ(check(zero), "DROP");
}

TEST(UdpHeader, OtherKnownProtocolIsRefusedSilently) {
    klog_clear_all();
    // The datagram itself is sound and only the wanted type differs, so neither the protocol
    // warning nor the checksum warning applies.
    EXPECT_EQ(check(datagram("abc", corvane1)), "DROP");
    EXPECT_EQ(klog_text(), "");
    EXPECT_EQ(check(datagram("abc", corvane1), corvane1), "abc");
}

// Each warning is a trace point of its own, registered where it is raised:
// a file-and-line rule can switch on one without the other.
TEST(UdpHeader, EachWarningIsItsOwnPoint) {
    trace_add("UDP_HEADER");
    std::string bad_magic = datagram("abc");
    bad_magic.replace(0, 8, "\x01\x02\x03\x04\x05\x06\x07\x08");
    std::string bad_crc = datagram("abc");
    // Byte 14 is the third payload byte, after the 12 of the header: 'c' (0x63) becomes 'g'
    // (0x67).
    bad_crc[14] ^= 4;
    EXPECT_EQ(check(bad_magic), "DROP");
    EXPECT_EQ(check(bad_crc), "DROP");
    trace_remove("UDP_HEADER");
    // A point enters the list at its first use, so both warnings have to be raised before the list
    // is walked.
    std::vector<uint32_t> lines;
    for (trace_line* p = trace_lines(); p; p = p->next)
        if (std::string(p->module) == "UDP_HEADER" && std::string(p->file).find("udp_header.cpp") != std::string::npos)
            lines.push_back(p->line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0], lines[1]);
}

// The warned-once flags live for the program: these run in a fresh one.
bool warned_once(const char* warning, const std::string& bad, const std::string& tail_text) {
    // Checks the same bad datagram twice with the rule on: the first check writes the plain log
    // line and its "will not print this again" note, and both checks write a trace line. A third
    // check with the rule off must then add nothing. Answers through a bool, since a failure
    // recorded in the child process would not reach the parent.
    trace_add("UDP_HEADER");
    klog_clear_all();
    bool ok = check(bad) == "DROP" && check(bad) == "DROP";
    std::string log = klog_text();
    ok = ok && klog_count(std::string("<3>") + warning + tail_text + "<3>  (will not print this again)\n") == 1;
    ok = ok && klog_count(warning) == 3;  // once logged, twice traced
    ok = ok && klog_count(std::string("UDP_HEADER:") + warning + tail_text + "\n") == 2;
    if (!ok) fprintf(stderr, "log was:\n%s\n", log.c_str());
    trace_remove("UDP_HEADER");
    klog_clear_all();
    ok = ok && check(bad) == "DROP" && klog_text().empty();  // no rule, no line
    return ok;
}

TEST(UdpHeaderOnce, InvalidProtocolWarnsOncePerModule) {
    // The threadsafe style runs the test binary anew for the child, so the flags are unset there
    // whatever earlier tests raised.
    ScopedDeathTestStyle style("threadsafe");
    std::string bad = datagram("abc");
    bad.replace(0, 8, "\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_EXIT(exit(warned_once("UDP_HEADER:unmarsh:invalid udp protocol", bad,
                                 " got=0807060504030201 want=user1(deadbeefdeadbeef)")
                         ? 0
                         : 1),
                testing::ExitedWithCode(0), "");
}

TEST(UdpHeaderOnce, BadChecksumWarnsOncePerModule) {
    ScopedDeathTestStyle style("threadsafe");
    std::string bad = datagram("abc");
    bad[14] ^= 4;
    // The flipped bit turns "abc" into "abg", so that is what the receiver sums, followed by the 8
    // magic bytes; msg is still the checksum of "abc".
    uint32_t calc = checksum_done(checksum_update(checksum_update(0, "abg", 3), bad.data(), 8));
    char tail[64];
    snprintf(tail, sizeof tail, " msg=b0542346 calc=%08x", calc);
    EXPECT_EXIT(exit(warned_once("UDP_HEADER:unmarsh:bad checksum", bad, tail) ? 0 : 1), testing::ExitedWithCode(0),
                "");
}

TEST(UdpHeader, FaultInjectionCorruptsOneBitOfThePayload) {
    klog_clear_all();
    udp_set_error_rate(1);  // every message
    std::string d = datagram("payload");
    std::string e = datagram("");
    // The rate must be back at 0 before the clean datagram below is built for comparison.
    udp_set_error_rate(0);
    EXPECT_EQ(klog_count("UDP_HEADER:random error\n"), 1);  // the empty payload went out unchanged
    EXPECT_EQ(check(e), "");
    std::string clean = datagram("payload");
    EXPECT_EQ(d.substr(0, 12), clean.substr(0, 12));  // the checksum of the original
    int diff = 0;
    // Summing the set bits of each xor counts changed bits, not bytes. The cast to uint8_t keeps a
    // negative char from adding sign bits.
    for (size_t i = 12; i < d.size(); i++) diff += __builtin_popcount((uint8_t)(d[i] ^ clean[i]));
    EXPECT_EQ(diff, 1);
    EXPECT_EQ(check(d), "DROP");
}

TEST(UdpHeader, ProtocolTypes) {
    EXPECT_EQ(udp_protocol_type_id_from_magic(0), 2u);
    EXPECT_EQ(udp_protocol_type_id_from_magic(0xBABEFACEBABEFACEull), 0u);
    EXPECT_EQ(udp_protocol_type_id_from_magic(0xDEADBEEFDEADBEEFull), 1u);
    EXPECT_STREQ(udp_protocol_type_id_to_string(0), "corvane1");
    EXPECT_STREQ(udp_protocol_type_id_to_string(1), "user1");
    EXPECT_STREQ(udp_protocol_type_id_to_string(2), "invalid");
    char* t = udp_protocol_type_to_string_alloc(udp_protocol_type(1));
    EXPECT_STREQ(t, "user1(deadbeefdeadbeef)");
    string_free(t);
    t = udp_protocol_type_to_string_alloc(udp_protocol_type(0));
    EXPECT_STREQ(t, "corvane1(babefacebabeface)");
    string_free(t);
    const udp_protocol_type_t invalid = {2};
    EXPECT_TRUE(udp_protocol_type_is_invalid(invalid));
    // An invalid type equals nothing, not even itself, so two unknown protocols never pass for a
    // match.
    EXPECT_FALSE(udp_protocol_type_eq(invalid, invalid));
    EXPECT_FALSE(udp_protocol_type_eq(user1, invalid));
    EXPECT_FALSE(udp_protocol_type_eq(user1, corvane1));
    EXPECT_TRUE(udp_protocol_type_eq(user1, user1));
}

TEST(UdpHeaderDeath, InvalidIdsFromTheModuleAreFatal) {
    // Id 2 may be compared and printed but not made or sent; id 3 is fatal even to compare or
    // print.
    EXPECT_DEATH(udp_protocol_type(2), "Assertion failed 'type < UDP_PROTOCOL_TYPE_MAX'");
    const udp_protocol_type_t three = {3};
    EXPECT_DEATH(udp_protocol_type_eq(user1, three), "Assertion failed 'p.id < UDP_PROTOCOL_TYPE_MAX'");
    marsh* m = marsh_create();
    EXPECT_DEATH(marsh_udp_protocol_type(m, {2}), "Assertion failed 'p.id < UDP_PROTOCOL_TYPE_MAX'");
    // The death statement ran in a child process, so the parent still owns m.
    marsh_free(m);
    EXPECT_DEATH(udp_protocol_type_id_to_string(3), "SYS_PANIC:SYS:abort:file=udp_header.cpp line=[0-9]+");
}

// Reads n bytes, low byte first: EF BE AD DE gives 0xDEADBEEF. The caller makes sure that at + n
// lies within b.
uint64_t le_at(const std::string& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v |= (uint64_t)(uint8_t)b[at + i] << (8 * i);
    return v;
}

using UdpHeaderPeer = LeakCheck;

// Random, truncated and damaged datagrams in random element splits: the
// checker never stops, accepts exactly the sound ones of the wanted type and
// leaves the payload unread behind them.
TEST_F(UdpHeaderPeer, ChecksEveryDatagramWithoutStopping) {
    // A fixed seed gives the same datagrams on each run, so a failing iteration can be repeated.
    std::mt19937 rng(4711);
    trace_add("UDP_HEADER");  // the warnings' trace path runs too
    for (int iter = 0; iter < 3000 && !HasFailure(); iter++) {
        std::string payload(rng() % 40, '\0');
        for (char& c : payload) c = (char)rng();
        std::string bytes;
        switch (rng() % 4) {
        case 0:
            bytes = datagram(payload, corvane1);
            break;
        case 1:
            // 0 to 15 random bytes before the payload: some of these are too short to hold a
            // header at all.
            bytes.resize(rng() % 16);
            for (char& c : bytes) c = (char)rng();
            bytes += payload;
            break;
        default:
            bytes = datagram(payload);
        }
        // A quarter is cut to a random length and a quarter gets one to three bit flips; the rest
        // stays as built. A cut may remove nothing and two flips may cancel out, so soundness is
        // worked out from the final bytes below.
        switch (rng() % 4) {
        case 0:
            bytes.resize(rng() % (bytes.size() + 1));
            break;
        case 1:
            for (int i = (int)(rng() % 3); i >= 0 && !bytes.empty(); i--)
                bytes[rng() % bytes.size()] ^= (char)(1 << rng() % 8);
            break;
        }
        const udp_protocol_type_t want = rng() % 8 == 0 ? corvane1 : user1;
        // A second opinion, independent of the code under test: the length is checked before any
        // field is read, and the checksum is computed bytewise.
        bool sound = false;
        if (bytes.size() >= UDP_HEADER_LEN) {
            uint32_t calc = checksum_update_bytewise(0, bytes.data() + UDP_HEADER_LEN, bytes.size() - UDP_HEADER_LEN);
            calc = checksum_done(checksum_update_bytewise(calc, bytes.data(), 8));
            sound = le_at(bytes, 0, 8) == udp_protocol_type_magic(want) && le_at(bytes, 8, 4) == calc;
        }
        SCOPED_TRACE(testing::Message() << "iter " << iter << " bytes " << hex(bytes));
        unmarsh* u = unmarsh_of_iovec(make_cut(bytes, random_lens(rng, bytes.size())));
        bool_t ok = unmarsh_udp_header(u, want);
        EXPECT_EQ(!!ok, sound);
        if (ok) {
            EXPECT_EQ(unmarsh_length(u), bytes.size() - UDP_HEADER_LEN);
            iovec* rest = unmarsh_to_iovec(u);
            EXPECT_EQ(vec_str(rest), bytes.substr(UDP_HEADER_LEN));
            iovec_free(rest);
        } else {
            unmarsh_free(u);
        }
        // Keeps the log of warnings from growing over the 3000 rounds.
        if (iter % 256 == 0) klog_clear_all();
    }
    trace_remove("UDP_HEADER");
    klog_clear_all();
}

}  // namespace
