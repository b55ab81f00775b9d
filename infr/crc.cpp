/*
 * Continues a CRC register over a buffer in one of two forms chosen at run time. The lookup tables
 * are compile-time constants, so no call has to come first. Long runs may go through 16-byte
 * folds, the rest through sliced steps of 16 and 4 bytes, then single bytes. Each stage takes and
 * returns the same plain register, so data may be split across calls and forms; checksum_done is
 * applied once, at the end.
 */
#include "infr/crc.h"

#include <atomic>
#include <cstring>

#include "infr/crc_fold.h"
#include "infr/trace.h"
#include "linux/sys_diag.h"
#include "linux/sys_random.h"

namespace {

// slice[k][i] is the register contribution of byte i followed by k zero bytes,
// so sixteen bytes fold into the register with sixteen independent lookups.
constexpr int kSlices = 16;

struct crc_tables {
    uint32_t slice[kSlices][256];
};

constexpr crc_tables make_crc_tables(uint32_t key) {
    crc_tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        // For i = 1 the bit starts at position 24; seven shifts bring it to the top and the eighth
        // drops it and xors in key, so entry 1 equals key.
        for (int b = 0; b < 8; b++) r = (r & 0x80000000u) ? (r << 1) ^ key : r << 1;
        t.slice[0][i] = r;
    }
    for (int k = 1; k < kSlices; k++) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t r = t.slice[k - 1][i];
            // Appends one zero byte to the entry of the slice before, which must therefore be
            // complete: the byte shifted out at the top comes back reduced through slice 0.
            t.slice[k][i] = (r << 8) ^ t.slice[0][r >> 24];
        }
    }
    return t;
}

static_assert(CHECKSUM_KEY != 0, "the polynomial must not be 0");
alignas(64) constexpr crc_tables tables = make_crc_tables(CHECKSUM_KEY);
static_assert(tables.slice[0][1] == CHECKSUM_KEY, "table entry 1 is the polynomial");

inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

}  // namespace

const uint32_t (&checksum_table)[256] = tables.slice[0];
const bool_t checksum_table_inited = TRUE;

void checksum_table_init(void) {}

uint32_t checksum_update_bytewise(uint32_t r, const void* buf, size_t n) {
    const uint8_t* p = (const uint8_t*)buf;
    // The index joins the register's top byte with the next input byte and stays below 256; the
    // shift drops that top byte. With n = 0 the register returns unchanged.
    for (size_t i = 0; i < n; i++) r = (r << 8) ^ tables.slice[0][(r >> 24) ^ p[i]];
    return r;
}

namespace {

uint32_t update_sliced(uint32_t r, const uint8_t* p, size_t n) {
    const auto& t = tables.slice;
    while (n >= 16) {
        // Lookups of the last twelve bytes do not depend on the register;
        // combining them as a tree keeps the loop-carried chain short.
        uint32_t w1 = load_be32(p + 4), w2 = load_be32(p + 8), w3 = load_be32(p + 12);
        // Byte j of the block has 15 - j bytes after it and so uses that slice: p[4] looks in
        // t[11], p[15] in t[0].
        uint32_t x1 = (t[11][w1 >> 24] ^ t[10][(w1 >> 16) & 0xff]) ^ (t[9][(w1 >> 8) & 0xff] ^ t[8][w1 & 0xff]);
        uint32_t x2 = (t[7][w2 >> 24] ^ t[6][(w2 >> 16) & 0xff]) ^ (t[5][(w2 >> 8) & 0xff] ^ t[4][w2 & 0xff]);
        uint32_t x3 = (t[3][w3 >> 24] ^ t[2][(w3 >> 16) & 0xff]) ^ (t[1][(w3 >> 8) & 0xff] ^ t[0][w3 & 0xff]);
        // The 32-bit register overlaps just the first four bytes of the block, so it enters here
        // and nowhere else.
        uint32_t w0 = load_be32(p) ^ r;
        uint32_t x0 = (t[15][w0 >> 24] ^ t[14][(w0 >> 16) & 0xff]) ^ (t[13][(w0 >> 8) & 0xff] ^ t[12][w0 & 0xff]);
        r = (x0 ^ x1) ^ (x2 ^ x3);
        p += 16;
        n -= 16;
    }
    // At most 15 bytes are left: 15 take three steps here and 3 single bytes.
    while (n >= 4) {
        uint32_t w = load_be32(p) ^ r;
        r = (t[3][w >> 24] ^ t[2][(w >> 16) & 0xff]) ^ (t[1][(w >> 8) & 0xff] ^ t[0][w & 0xff]);
        p += 4;
        n -= 4;
    }
    return checksum_update_bytewise(r, p, n);
}

// Below this the fixed cost of the folded form's final reduction outweighs its speed.
constexpr size_t kFoldMin = 32;

uint32_t update_folded(uint32_t r, const uint8_t* p, size_t n) {
    if (n < kFoldMin) return update_sliced(r, p, n);
    r = checksum_fold_blocks(r, p, n);
    // With n = 100 the fold consumes 96 bytes and the last 4 are continued here from its register.
    return update_sliced(r, p + (n & ~(size_t)15), n & 15);
}

// AUTO until the first update asks the CPU.
std::atomic<checksum_impl> selected{CHECKSUM_IMPL_AUTO};

checksum_impl current_impl() {
    // Relaxed order is enough: the value guards no other data, and threads that race here compute
    // equal CRCs in either form.
    checksum_impl impl = selected.load(std::memory_order_relaxed);
    if (impl != CHECKSUM_IMPL_AUTO) return impl;
    checksum_impl found = checksum_fold_available() ? CHECKSUM_IMPL_FOLDED : CHECKSUM_IMPL_SLICED;
    // A form forced meanwhile wins.
    return selected.compare_exchange_strong(impl, found, std::memory_order_relaxed) ? found : impl;
}

}  // namespace

uint32_t checksum_update(uint32_t r, const void* buf, size_t n) {
    const uint8_t* p = (const uint8_t*)buf;
    return current_impl() == CHECKSUM_IMPL_FOLDED ? update_folded(r, p, n) : update_sliced(r, p, n);
}

bool_t checksum_select_impl(checksum_impl impl) {
    // Refused because update_folded would run instructions this CPU lacks. Storing AUTO is allowed
    // and makes the next update ask the CPU again.
    if (impl == CHECKSUM_IMPL_FOLDED && !checksum_fold_available()) return FALSE;
    selected.store(impl, std::memory_order_relaxed);
    return TRUE;
}

checksum_impl checksum_selected_impl(void) { return current_impl(); }

uint32_t checksum_done(uint32_t r) {
    // An empty run from register 0 also ends as 0xFFFFFFFF. The mapped value is not a register to
    // continue from.
    uint32_t checksum = r ? r : 0xFFFFFFFFu;
    sys_assert(!checksum_is_zero(checksum));
    return checksum;
}

void checksum_test(void) {
    // Records with .i keep the failure texts of the comparisons readable.
    struct value {
        uint32_t i;
    };
    static const value precalc[8] = {{0xFFFFFFFFu}, {0x04C11DB7u}, {0xA970A561u}, {0x7DC18C83u},
                                     {0x2DB7A96Cu}, {0x4F23A739u}, {0xD3721E53u}, {0x625F9B3Du}};
    uint8_t buf[8] = {0};
    value checksum;
    checksum.i = checksum_done(checksum_update(0, buf, 4));
    sys_assert_eq_uint64(checksum.i, 0xffffffff);
    for (uint32_t ofs = 0; ofs < 8; ofs++) {
        memset(buf, (int)ofs, sizeof(buf));
        // Runs ofs bytes of value ofs: none for 0, and for 1 a single byte 1, which gives the
        // polynomial itself.
        checksum.i = checksum_done(checksum_update(0, buf, ofs));
        sys_assert_eq_uint64(checksum.i, precalc[ofs].i);
    }
}

void checksum_corrupt_buffer(uint8_t* buf, uint32_t n, const char* name) {
    sys_assert(n >= 1);
    uint32_t checksum_before = checksum_done(checksum_update(0, buf, n));
    uint32_t err_byte = sys_random(n);
    uint32_t err_bit = sys_random(8);
    sys_assert(err_bit < 8);
    // The mask has one bit set, such as 0x08 for err_bit 3, so one bit flips; the buffer stays
    // changed on return.
    buf[err_byte] ^= (uint8_t)(1u << err_bit);
    uint32_t checksum_after = checksum_done(checksum_update(0, buf, n));
    sys_assert(!checksum_eq(checksum_before, checksum_after));
    trace_point("CHECKSUM", "", "CHECKSUM", "", "Corrupting %s checksum %08x -> %08x", name, (unsigned)checksum_before,
                (unsigned)checksum_after);
}
