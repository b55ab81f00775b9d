#include "infr/crc_fold.h"

#include "infr/crc.h"
#include "linux/sys_diag.h"

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Polynomials over GF(2) as bit masks, bit i the coefficient of x^i; p is
// x^32 + CHECKSUM_KEY.

// x^k mod p.
constexpr uint32_t xpow_mod(unsigned k) {
    uint32_t r = 1;
    for (unsigned i = 0; i < k; i++) r = (r & 0x80000000u) ? (r << 1) ^ CHECKSUM_KEY : r << 1;
    return r;
}

// floor(x^64 / p): Barrett's factor, 33 bits.
constexpr uint64_t barrett_mu() {
    const uint64_t p = (uint64_t)1 << 32 | CHECKSUM_KEY;
    // Long division of x^64; the quotient has degree 32, the remainder stays
    // below x^32 (held in rem, with the next dividend bit shifted in).
    uint64_t q = 0, rem = 0;
    for (int i = 64; i >= 0; i--) {
        rem = rem << 1 | (i == 64 ? 1u : 0u);
        q <<= 1;
        if (rem >> 32 & 1) {
            rem ^= p;
            q |= 1;
        }
    }
    return q;
}

// Folding a 128-bit state {hi, lo} forward by d bits multiplies hi by
// x^(d+64) mod p and lo by x^d mod p; each product fits 95 bits.
struct fold_key {
    uint64_t lo, hi;
};
constexpr fold_key fold_by(unsigned d) { return {xpow_mod(d), xpow_mod(d + 64)}; }

// Eight independent states of 16 bytes each, enough to cover the
// multiplier's latency: the wide loop folds each 1024 bits forward.
constexpr size_t kWide = 8 * 16;
constexpr fold_key kFoldWide = fold_by(8 * kWide);
constexpr fold_key kFold4 = fold_by(128 * 4), kFold2 = fold_by(128 * 2), kFold1 = fold_by(128);
constexpr uint64_t kX96 = xpow_mod(96), kX64 = xpow_mod(64), kMu = barrett_mu();

static_assert(xpow_mod(32) == CHECKSUM_KEY, "x^32 mod p is the key");
static_assert(kMu >> 32 == 1, "Barrett's factor has degree 32");

typedef long long v2di __attribute__((vector_size(16)));
typedef char v16qi __attribute__((vector_size(16)));

#define FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
#define FOLD_INLINE FOLD_TARGET __attribute__((always_inline)) inline

// 16 bytes as one 128-bit polynomial, the first byte's top bit the highest term.
FOLD_INLINE v2di load_block(const uint8_t* p) {
    const v16qi reverse = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    v16qi b;
    __builtin_memcpy(&b, p, sizeof b);
    return (v2di)__builtin_ia32_pshufb128(b, reverse);
}

FOLD_INLINE v2di fold(v2di x, v2di key) {
    return __builtin_ia32_pclmulqdq128(x, key, 0x00) ^ __builtin_ia32_pclmulqdq128(x, key, 0x11);
}

FOLD_INLINE v2di clmul(uint64_t a, uint64_t b) {
    return __builtin_ia32_pclmulqdq128((v2di){(long long)a, 0}, (v2di){(long long)b, 0}, 0x00);
}

FOLD_INLINE v2di key_of(fold_key k) { return (v2di){(long long)k.lo, (long long)k.hi}; }

// x * x^32 mod p for a 128-bit state x: the CRC register it stands for.
FOLD_INLINE uint32_t reduce(v2di x) {
    uint64_t hi = (uint64_t)x[1], lo = (uint64_t)x[0];
    // x * x^32 = hi * x^96 + lo * x^32: 96 bits.
    v2di s = clmul(hi, kX96);
    uint64_t s_lo = (uint64_t)s[0] ^ (lo << 32);
    uint64_t s_hi = (uint64_t)s[1] ^ (lo >> 32);
    // Down to 64 bits: the top 32 bits times x^64 mod p.
    uint64_t v = s_lo ^ (uint64_t)clmul(s_hi, kX64)[0];
    // Barrett: the quotient of v by p is (v >> 32) * mu >> 32.
    uint64_t q = (uint64_t)clmul(v >> 32, kMu)[0] >> 32;
    return (uint32_t)v ^ (uint32_t)(uint64_t)clmul(q, CHECKSUM_KEY)[0];
}

}  // namespace

bool_t checksum_fold_available(void) { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }

FOLD_TARGET uint32_t checksum_fold_blocks(uint32_t r, const uint8_t* p, size_t n) {
    sys_assert(n >= 16);
    // The register continues the CRC as if xored into the first four bytes.
    const v2di start = {0, (long long)((uint64_t)r << 32)};
    v2di x;
    if (n >= kWide) {
        // Written out so the states stay in registers.
        v2di x0 = load_block(p) ^ start, x1 = load_block(p + 16), x2 = load_block(p + 32), x3 = load_block(p + 48);
        v2di x4 = load_block(p + 64), x5 = load_block(p + 80), x6 = load_block(p + 96), x7 = load_block(p + 112);
        p += kWide;
        n -= kWide;
        const v2di k = key_of(kFoldWide);
        while (n >= kWide) {
            x0 = fold(x0, k) ^ load_block(p);
            x1 = fold(x1, k) ^ load_block(p + 16);
            x2 = fold(x2, k) ^ load_block(p + 32);
            x3 = fold(x3, k) ^ load_block(p + 48);
            x4 = fold(x4, k) ^ load_block(p + 64);
            x5 = fold(x5, k) ^ load_block(p + 80);
            x6 = fold(x6, k) ^ load_block(p + 96);
            x7 = fold(x7, k) ^ load_block(p + 112);
            p += kWide;
            n -= kWide;
        }
        // Pairwise, so the multiplications overlap.
        const v2di k4 = key_of(kFold4), k2 = key_of(kFold2), k1 = key_of(kFold1);
        x0 = fold(x0, k4) ^ x4;
        x1 = fold(x1, k4) ^ x5;
        x2 = fold(x2, k4) ^ x6;
        x3 = fold(x3, k4) ^ x7;
        x0 = fold(x0, k2) ^ x2;
        x1 = fold(x1, k2) ^ x3;
        x = fold(x0, k1) ^ x1;
    } else {
        x = load_block(p) ^ start;
        p += 16;
        n -= 16;
    }
    const v2di k1 = key_of(kFold1);
    while (n >= 16) {
        x = fold(x, k1) ^ load_block(p);
        p += 16;
        n -= 16;
    }
    return reduce(x);
}

#else

bool_t checksum_fold_available(void) { return FALSE; }

uint32_t checksum_fold_blocks(uint32_t r, const uint8_t* p, size_t n) {
    sys_assert(!"checksum_fold_available");
    return r;
}

#endif
