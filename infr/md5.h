// MD5 digests (RFC 1321) and their hexadecimal text.
#pragma once
#include "linux/sys_types.h"

#define MD5_LEN 16

struct md5_t {
    uint8_t buf[MD5_LEN];  // digest bytes in RFC 1321 order
};
static_assert(sizeof(md5_t) == MD5_LEN, "md5_t is 16 bytes");

struct md5_context {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits: low word, high word
    uint8_t buffer[64];
};

void md5_init(struct md5_context* ctx);
void md5_update(struct md5_context* ctx, const void* buf, uint32_t n);
void md5_final(struct md5_t* digest, struct md5_context* ctx);
void md5_transform(struct md5_context* ctx, const uint8_t block[64]);
void md5(const void* buf, uint32_t n, struct md5_t* digest);

bool_t md5_eq(const struct md5_t* a, const struct md5_t* b);
void md5_zero(struct md5_t* digest);
bool_t md5_is_zero(const struct md5_t* digest);
// 32 lower-case hexadecimal digits; the caller frees the text (string_free).
char* md5_to_string_alloc(const struct md5_t* digest);
// Zeroes the digest, then parses exactly 32 hexadecimal digits of either case;
// stops at the first bad pair, keeping the bytes filled so far.
bool_t hex_string_to_md5(const char* text, struct md5_t* digest);
