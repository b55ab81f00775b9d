/*
 * Checks the CRC and MD5 routines against fixed values and against simpler ways of computing the
 * same result. Which form checksum_update uses is process-wide state: forms() finds those that can
 * run here, and forced_form selects one for a scope and then returns to the automatic choice. The
 * byte-wise CRC is the reference for random inputs and is itself tied to fixed values in one test.
 * A running CRC can be fed into the next update, while checksum_done gives the finished value, so
 * the two have to be compared like with like. The MD5 tests compare one-shot, piecewise and text
 * forms of a digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// Starts from 0 and returns the finished value, which must not be passed on as the start of
// another update.
uint32_t crc_of(const std::string& s) { return checksum_done(checksum_update(0, s.data(), s.size())); }

// The forms checksum_update can be forced to: the sliced table always, the
// folded one where this CPU has carry-less multiplication.
std::vector<checksum_impl> forms() {
    std::vector<checksum_impl> out = {CHECKSUM_IMPL_SLICED};
    // Asking for the folded form also selects it when it is available, so the automatic choice is
    // put back before returning.
    if (checksum_select_impl(CHECKSUM_IMPL_FOLDED)) out.push_back(CHECKSUM_IMPL_FOLDED);
    checksum_select_impl(CHECKSUM_IMPL_AUTO);
    return out;
}

const char* form_name(checksum_impl impl) { return impl == CHECKSUM_IMPL_FOLDED ? "folded" : "sliced"; }

// Forces one form for a scope.
struct forced_form {
    // The trace adds the form's name to any failure reported while the object lives, which tells
    // apart the passes of a loop over forms.
    explicit forced_form(checksum_impl impl) : trace(__FILE__, __LINE__, form_name(impl)) {
        EXPECT_TRUE(checksum_select_impl(impl));
    }
    // Goes back to the automatic choice, not to the form selected before, so nested scopes would
    // not restore the outer one.
    ~forced_form() { checksum_select_impl(CHECKSUM_IMPL_AUTO); }
    testing::ScopedTrace trace;
};

TEST(Crc, CheckValues) {
    for (checksum_impl impl : forms()) {
        forced_form f(impl);
        EXPECT_EQ(crc_of(""), 0xFFFFFFFFu);
        EXPECT_EQ(crc_of("abc"), 0x2C17398Cu);
        EXPECT_EQ(crc_of("123456789"), 0x89A1897Fu);
        // From a start of 0, zero bytes leave the running CRC at 0, and checksum_done turns 0 into
        // 0xFFFFFFFF. The empty string gives the same value for the same reason.
        EXPECT_EQ(crc_of(std::string(4, '\0')), 0xFFFFFFFFu);
        EXPECT_EQ(checksum_done(0), 0xFFFFFFFFu);
        EXPECT_EQ(checksum_done(1), 1u);
        EXPECT_TRUE(checksum_is_zero(0));
        EXPECT_FALSE(checksum_eq(1, 2));
        checksum_test();  // dies on any mismatch
    }
}

// Bytes of a fixed 32-bit LCG (x = x * 1103515245 + 12345, the top byte).
std::vector<uint8_t> lcg_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        // Unsigned arithmetic wraps at 32 bits, which is the generator's modulus. Seed 1 becomes
        // 0x41C67EA6, so the first byte is 0x41. The top byte is used because the low bits of such
        // a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        b = (uint8_t)(seed >> 24);
    }
    return out;
}

// Values computed apart from this code, as the remainder of the message
// times x^32 by x^32 + 0x04C11DB7 over GF(2), bit by bit.
TEST(Crc, TableAndLongInputsMatchTheDefinition) {
    EXPECT_TRUE(checksum_table_inited);
    checksum_table_init();  // harmless: built at compile time
    EXPECT_EQ(checksum_table[0], 0u);
    // Entry 1 is the polynomial itself, and entry 2 is that value shifted left by one, as no bit
    // falls off the top. Entry 0x80 involves further reductions.
    EXPECT_EQ(checksum_table[0x01], 0x04C11DB7u);
    EXPECT_EQ(checksum_table[0x02], 0x09823B6Eu);
    EXPECT_EQ(checksum_table[0x5A], 0x571D7DD1u);
    EXPECT_EQ(checksum_table[0x80], 0x690CE0EEu);
    EXPECT_EQ(checksum_table[0xFF], 0xB1F740B4u);
    // The lengths run from one 64-byte block to over 1 MiB, and the extra 5 and 13 bytes leave an
    // uneven tail. Two cases start from a nonzero CRC, to check that the start value is carried
    // in.
    struct {
        size_t n;
        uint32_t seed, start, crc;
    } cases[] = {
        {64, 5, 0xFFFFFFFFu, 0x9931C91Du},
        {1000, 4, 0x12345678u, 0xB1B8CF95u},
        {4096, 1, 0, 0x0AFABC8Bu},
        {262144 + 5, 2, 0, 0x5BCC773Fu},
        {1048576 + 13, 3, 0, 0x48F251B7u},
    };
    for (checksum_impl impl : forms()) {
        forced_form f(impl);
        for (auto& c : cases) {
            auto bytes = lcg_bytes(c.n, c.seed);
            EXPECT_EQ(checksum_update(c.start, bytes.data(), bytes.size()), c.crc) << c.n;
            // Ties the byte-wise routine to outside values too; the random tests below rely on it
            // as their reference.
            EXPECT_EQ(checksum_update_bytewise(c.start, bytes.data(), bytes.size()), c.crc) << c.n;
        }
    }
}

TEST(Crc, FormIsTheCpusChoiceUnlessForced) {
    bool has = false;
#if defined(__x86_64__) || defined(__i386__)
    // The folded form needs both CPU features. On other architectures has stays false and the
    // sliced form is expected throughout.
    has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#endif
    // Expects the automatic choice on entry, so a test that forces a form has to undo it before it
    // ends.
    EXPECT_EQ(checksum_selected_impl(), has ? CHECKSUM_IMPL_FOLDED : CHECKSUM_IMPL_SLICED);
    EXPECT_TRUE(checksum_select_impl(CHECKSUM_IMPL_SLICED));
    EXPECT_EQ(checksum_selected_impl(), CHECKSUM_IMPL_SLICED);
    // A refused request must leave the selection as it was: without the CPU features this returns
    // false and the sliced form chosen above stays in use.
    EXPECT_EQ(checksum_select_impl(CHECKSUM_IMPL_FOLDED), has);
    EXPECT_EQ(checksum_selected_impl(), has ? CHECKSUM_IMPL_FOLDED : CHECKSUM_IMPL_SLICED);
    EXPECT_TRUE(checksum_select_impl(CHECKSUM_IMPL_AUTO));
    EXPECT_EQ(checksum_selected_impl(), has ? CHECKSUM_IMPL_FOLDED : CHECKSUM_IMPL_SLICED);
    if (!has) printf("no carry-less multiply here: only the sliced form is tested\n");
}

// Each form must equal the byte-wise one for every short length (across
// the folded form's block, lane and tail sizes), alignment, start value and
// split of the input.
TEST(Crc, EveryFormEqualsBytewise) {
    // A fixed seed makes each run use the same data, so a reported length and alignment can be
    // tried again.
    std::mt19937_64 rng(1);
    std::vector<uint8_t> buf(70000);
    for (auto& b : buf) b = (uint8_t)rng();
    for (checksum_impl impl : forms()) {
        forced_form f(impl);
        for (size_t len = 0; len <= 400; len++) {
            for (size_t align = 0; align < 16; align++) {
                // A random start value checks that the previous CRC is mixed in properly for each
                // length, even 0, where it has to come back unchanged.
                uint32_t r = (uint32_t)rng();
                ASSERT_EQ(checksum_update(r, buf.data() + align, len),
                          checksum_update_bytewise(r, buf.data() + align, len))
                    << "len=" << len << " align=" << align;
            }
        }
        for (int round = 0; round < 500; round++) {
            size_t len = rng() % buf.size();
            size_t at = rng() % (buf.size() - len + 1);
            // The split may be 0 or len, so an empty first or second part is covered.
            size_t split = len ? rng() % (len + 1) : 0;
            uint32_t whole = checksum_update_bytewise(0, buf.data() + at, len);
            // The running value of the first part is the start of the second. Passing it through
            // checksum_done in between would change a running 0 to 0xFFFFFFFF and spoil the chain.
            uint32_t r = checksum_update(0, buf.data() + at, split);
            r = checksum_update(r, buf.data() + at + split, len - split);
            ASSERT_EQ(r, whole) << "len=" << len << " split=" << split;
        }
    }
}

TEST(Crc, VectorCutIntoElementsGivesTheSameCrc) {
    for (checksum_impl impl : forms()) {
        forced_form f(impl);
        // Seeded again for each form, so both get the same bytes and cuts.
        std::mt19937 rng(3);
        for (int round = 0; round < 100; round++) {
            std::string bytes(rng() % 5000, '\0');
            for (char& c : bytes) c = (char)rng();
            std::vector<size_t> cut;
            // About a quarter of the sizes are set to zero, so that empty elements occur in the
            // vector.
            for (int i = 0; i < 8; i++) cut.push_back(rng() % 4 == 0 ? 0 : rng() % 1000);
            iovec* v = make_cut(bytes, cut);
            uint32_t r = 0;
            iovec_checksum(v, &r);
            EXPECT_EQ(checksum_done(r), checksum_done(checksum_update_bytewise(0, bytes.data(), bytes.size())));
            iovec_free(v);
        }
    }
}

uint64_t soak_factor() {
    // Multiplies the rounds for long runs. Unset, non-numeric, zero and negative values all give
    // 1, and 5 gives 5 * 120 = 600 rounds.
    const char* v = getenv("TAVO_SOAK");
    long n = v ? atol(v) : 0;
    return n > 1 ? (uint64_t)n : 1;
}

// Property: over random lengths up to 4 MiB, at random alignments and cut
// at random places into pieces (empty ones too), each form run piece by
// piece, flat and as a vector, equals the byte-wise CRC of the whole.
TEST(Crc, PiecewiseAtRandomBoundariesEqualsBytewise) {
    const uint64_t seed = 20261219;
    const int rounds = 120 * (int)soak_factor();
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> buf((4u << 20) + 64);
    for (auto& b : buf) b = (uint8_t)rng();
    const std::vector<checksum_impl> all = forms();
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(testing::Message() << "seed=" << seed << " round=" << round);
        // Picking a power of two first makes short inputs as common as long ones. A shift of 0
        // gives length 0, and the largest, 22, gives at most 4 MiB - 1.
        size_t len = rng() % ((size_t)1 << (rng() % 23));
        size_t at = rng() % (buf.size() - len + 1);
        uint32_t start = rng() % 2 ? (uint32_t)rng() : 0;
        // Boundaries: a few anywhere, or many close together.
        std::vector<size_t> cuts = {0, len};
        size_t ncut = rng() % 2 ? rng() % 8 : rng() % 300;
        // Half the time the cuts spread over the whole input, otherwise they crowd into a window
        // of at most 2000 bytes placed at random by from. Up to 299 cuts there make pieces of a
        // few bytes.
        size_t span = rng() % 2 ? len : std::min<size_t>(len, 2000);
        size_t from = len - span ? rng() % (len - span + 1) : 0;
        for (size_t i = 0; i < ncut; i++) cuts.push_back(from + (span ? rng() % (span + 1) : 0));
        std::sort(cuts.begin(), cuts.end());
        const uint8_t* p = buf.data() + at;
        const uint32_t want = checksum_update_bytewise(start, p, len);

        // The elements share one copy of the bytes, starting at any alignment.
        iovec* whole = iovec_of_buf_copy(buf.data(), (uint32_t)(at & ~(size_t)63), (uint32_t)(len + (at & 63)));
        iovec* v = iovec_empty();
        for (size_t i = 0; i + 1 < cuts.size(); i++) {
            uint32_t k = (uint32_t)(cuts[i + 1] - cuts[i]);
            // The shared copy starts at the 64-byte boundary at or below at, so each element is
            // moved up by the remainder: for at = 1000 the copy starts at 960 and boundary 0 is at
            // offset 40. An empty piece gets an element of its own instead of a slice of length 0.
            v = iovec_append(v, k ? iovec_sub(whole, (uint32_t)(cuts[i] + (at & 63)), k) : iovec_alloc_writable(0));
        }
        // The vector is still read below, so its elements have to keep the shared bytes alive
        // without this reference.
        iovec_free(whole);
        for (checksum_impl impl : all) {
            forced_form f(impl);
            uint32_t r = start;
            for (size_t i = 0; i + 1 < cuts.size(); i++) r = checksum_update(r, p + cuts[i], cuts[i + 1] - cuts[i]);
            ASSERT_EQ(r, want) << "len=" << len << " at=" << at << " pieces=" << cuts.size() - 1;
            // The vector pass starts over from the same value, as iovec_checksum continues from
            // whatever r holds.
            r = start;
            iovec_checksum(v, &r);
            ASSERT_EQ(r, want) << "vector: len=" << len << " at=" << at << " pieces=" << cuts.size() - 1;
        }
        iovec_free(v);
    }
}

TEST(Crc, CorruptionAlwaysChangesTheCrcAndIsTraced) {
    // The trace has to be on and the log empty before the loop, since the number of lines is
    // compared exactly.
    trace_add("CHECKSUM");
    klog_clear_all();
    std::string buf(60, 'h');
    for (int i = 0; i < 200; i++) {
        std::string before = buf;
        checksum_corrupt_buffer((uint8_t*)buf.data(), (uint32_t)buf.size(), "header");
        int diff = 0;
        // The cast to uint8_t drops the sign extension: for 0xE8 and 0x68 in a signed char the XOR
        // as an int has 25 bits set, though just one bit of the byte differs.
        for (size_t j = 0; j < buf.size(); j++) diff += __builtin_popcount((uint8_t)(buf[j] ^ before[j]));
        // Damage builds up over the 200 calls, so each buffer is compared with the one just before
        // it. One flipped bit is enough, because a CRC detects every single-bit error.
        ASSERT_EQ(diff, 1);
    }
    EXPECT_EQ(klog_count("CHECKSUM:Corrupting header checksum "), 200);
    std::string one(1, 'x');
    // Taken before the corruption, while the second value in the expected text is computed after
    // it. Both are finished values, as the log prints them.
    uint32_t before = crc_of(one);
    checksum_corrupt_buffer((uint8_t*)one.data(), 1, "payload");
    char want[80];
    snprintf(want, sizeof want, "CHECKSUM:Corrupting payload checksum %08x -> %08x\n", before, crc_of(one));
    EXPECT_TRUE(klog_contains(want)) << klog_text();
    // The trace setting is global and would stay on for later tests.
    trace_remove("CHECKSUM");
}

std::string md5_hex(const std::string& s) {
    md5_t d;
    md5(s.data(), (uint32_t)s.size(), &d);
    char* t = md5_to_string_alloc(&d);
    // Copied before the release, because the text belongs to the caller and must be given back
    // with string_free.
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
    // The last two inputs are 62 and 80 bytes and need two 64-byte blocks each: the first only
    // because its padding does not fit, the second by its length.
    for (auto& c : cases) EXPECT_EQ(md5_hex(c.in), c.out) << c.in;
}

TEST(Md5, PiecewiseUpdatesEqualOneShot) {
    std::mt19937 rng(5);
    // The lengths sit around block edges. Padding needs 9 bytes, so 55 still fits in one block and
    // 56 needs a second; 119 and 120 are the same edge one block later.
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        std::string s(len, '\0');
        for (char& c : s) c = (char)rng();
        md5_t whole, pieces;
        md5(s.data(), (uint32_t)len, &whole);
        md5_context ctx;
        md5_init(&ctx);
        for (size_t at = 0; at < len;) {
            // Pieces are 0 to 69 bytes, so there are empty updates and ones longer than a block. A
            // zero piece makes no progress, but the next one can.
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
    // The upper-case copy is made while t is still allocated; hex digits of either case have to be
    // read.
    std::string upper = t;
    for (char& c : upper) c = (char)toupper(c);
    EXPECT_TRUE(hex_string_to_md5(upper.c_str(), &back));
    EXPECT_TRUE(md5_eq(&d, &back));
    string_free(t);

    const std::string good = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_FALSE(hex_string_to_md5(good.substr(0, 31).c_str(), &back));
    // A text of 31 or 33 digits is refused and the output set to zero, replacing the valid digest
    // that back held before.
    EXPECT_TRUE(md5_is_zero(&back));
    EXPECT_FALSE(hex_string_to_md5((good + "0").c_str(), &back));
    EXPECT_TRUE(md5_is_zero(&back));
    std::string bad = good;
    bad[9] = 'g';  // in the fifth pair
    EXPECT_FALSE(hex_string_to_md5(bad.c_str(), &back));
    // A bad digit is found only when its pair is reached, so the four bytes before it are already
    // stored and the rest are zero. Callers therefore have to look at the return value, not test
    // the digest for zero.
    EXPECT_EQ(hex(std::string((char*)back.buf, 16)), "90 01 50 98 00 00 00 00 00 00 00 00 00 00 00 00");

    md5_zero(&d);
    EXPECT_TRUE(md5_is_zero(&d));
    // Setting only the last byte shows that the zero test looks as far as byte 15.
    d.buf[15] = 1;
    EXPECT_FALSE(md5_is_zero(&d));
    EXPECT_FALSE(md5_eq(&d, &back));
}

}  // namespace
