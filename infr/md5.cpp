/*
 * Computes MD5 digests, in one call or piece by piece, and converts digests to and from
 * hexadecimal text. A context goes through md5_init, then md5_update for the pieces in message
 * order, then md5_final; md5 runs these steps on a stack context. Between calls the context
 * carries the chaining state, the message length in bits and the bytes still short of a full
 * block. Full blocks go through md5_transform, which folds them into the state.
 */
#include "infr/md5.h"

#include <cstring>

#include "infr/vmstring.h"

namespace {

// c must be 1 to 31, since a shift by 32 is undefined; the amounts in kShift run from 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

void md5_init(struct md5_context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
}

void md5_transform(struct md5_context* ctx, const uint8_t block[64]) {
    uint32_t x[16];
    // Assembling the words from bytes gives the same result on any host byte order and lets block
    // be unaligned, so md5_update can pass pointers straight into the caller's data.
    for (int i = 0; i < 16; i++) {
        const uint8_t* p = block + 4 * i;
        x[i] = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = t;
    }
    // Adding the old state, rather than replacing it, chains this block to those before it.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

void md5_update(struct md5_context* ctx, const void* buf, uint32_t n) {
    const uint8_t* p = (const uint8_t*)buf;
    // Bytes already waiting in buffer, 0 to 63, derived from the bit count; no separate fill
    // counter exists.
    uint32_t have = (ctx->count[0] >> 3) & 63;
    uint32_t bits = n << 3;
    ctx->count[0] += bits;
    // A sum smaller than its addend means that the low word wrapped, so carry one. The shift above
    // drops the top three bits of n, which n >> 29 adds to the high word: n = 0x20000000 gives
    // bits = 0 and adds 1 there.
    if (ctx->count[0] < bits) ctx->count[1]++;
    ctx->count[1] += n >> 29;
    uint32_t i = 0;
    if (have + n >= 64) {
        i = 64 - have;
        memcpy(ctx->buffer + have, p, i);
        md5_transform(ctx, ctx->buffer);
        for (; i + 64 <= n; i += 64) md5_transform(ctx, p + i);
        have = 0;
    }
    // Keeps the tail for the next call. With n = 0 nothing is copied, so buf is not read.
    if (n > i) memcpy(ctx->buffer + have, p + i, n - i);
}

void md5_final(struct md5_t* digest, struct md5_context* ctx) {
    uint8_t bits[8];
    // Save the length before padding, because the md5_update calls below advance count too.
    store_le32(bits, ctx->count[0]);
    store_le32(bits + 4, ctx->count[1]);
    static const uint8_t padding[64] = {0x80};
    uint32_t have = (ctx->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With have = 3 it adds 53
    // bytes and ends in one block; with have = 60 it adds 60 and spills into a second.
    md5_update(ctx, padding, have < 56 ? 56 - have : 120 - have);
    md5_update(ctx, bits, 8);
    for (int i = 0; i < 4; i++) store_le32(digest->buf + 4 * i, ctx->state[i]);
    // Wipes the state as well, so the context needs md5_init before another message.
    memset(ctx, 0, sizeof(*ctx));
}

void md5(const void* buf, uint32_t n, struct md5_t* digest) {
    struct md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, buf, n);
    md5_final(digest, &ctx);
}

bool_t md5_eq(const struct md5_t* a, const struct md5_t* b) { return record_cmp_help(a, sizeof(*a), b, sizeof(*b)) == 0; }

void md5_zero(struct md5_t* digest) { memset(digest, 0, sizeof(*digest)); }

bool_t md5_is_zero(const struct md5_t* digest) { return record_is_zero_help(digest, sizeof(*digest)); }

char* md5_to_string_alloc(const struct md5_t* digest) { return hex_of_bin_alloc(digest->buf, MD5_LEN); }

bool_t hex_string_to_md5(const char* text, struct md5_t* digest) {
    md5_zero(digest);
    // Text of the wrong length leaves the digest all zero.
    if (string_length(text) != 2 * MD5_LEN) return FALSE;
    for (int i = 0; i < MD5_LEN; i++) {
        uint8_t byte;
        if (!string_to_hex_digit(text + 2 * i, &byte)) return FALSE;
        digest->buf[i] = byte;
    }
    return TRUE;
}
