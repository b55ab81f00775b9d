/*
 * Compares, copies and frees heap strings, and converts hex digits, booleans and raw bytes to and
 * from text. Blocks come from sys_alloc or sys_alloc_zero, and string_free works out the size to
 * give back from the terminator, so text must not be shortened in place between allocation and
 * freeing. string_chomp therefore moves a shortened string into a new block. The parsers report
 * failure through their return value and write their output only on success.
 */
#include "infr/vmstring.h"

#include <cstring>

#include "linux/sys_mem.h"
#include "linux/sys_random.h"

bool_t string_eq(const char* a, const char* b) { return a == b || strcmp(a, b) == 0; }

// strcmp promises only the sign of its result, so it is folded to exactly -1, 0 or 1.
int string_cmp(const char* a, const char* b) {
    if (a == b) return 0;
    int c = strcmp(a, b); // compares as unsigned char
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

size_t string_length(const char* s) { return strlen(s); }

char* string_copy(const char* s) {
    size_t n = strlen(s);
    char* c = (char*)sys_alloc(n + 1);
    memcpy(c, s, n + 1);
    return c;
}

// strnlen stops after n bytes, so s needs no terminator within them; the zeroed block supplies the
// one for the copy.
char* string_ncopy(const char* s, size_t n) {
    size_t len = strnlen(s, n);
    char* c = (char*)sys_alloc_zero(n + 1);
    memcpy(c, s, len);
    return c;
}

char* string_empty(void) { return string_copy(""); }

void string_free(char* s) {
    sys_assert(s);
    sys_free(s, string_length(s) + 1);
}

// Consumes s. Without a trailing newline the same pointer comes back; otherwise s is freed, so the
// caller must go on with the result. "ab\n\n" goes from n = 4 to n = 2 and lands in a 3-byte
// block.
char* string_chomp(char* s) {
    size_t n = strlen(s);
    if (n == 0 || s[n - 1] != '\n') return s;
    while (n > 0 && s[n - 1] == '\n') n--;
    char* c = (char*)sys_alloc(n + 1);
    memcpy(c, s, n);
    c[n] = 0;
    string_free(s);
    return c;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool_t string_to_hex_digit(const char* text, uint8_t* out) {
    // The first test keeps a one-character string from being read past its terminator. "3f" gives
    // 3 << 4 | 15 = 63.
    if (!text[0] || !text[1]) return FALSE;
    int hi = hex_value(text[0]), lo = hex_value(text[1]);
    if (hi < 0 || lo < 0) return FALSE;
    *out = (uint8_t)(hi << 4 | lo);
    return TRUE;
}

// The order is that of the raw bytes, not of the fields: on a little-endian machine integers do
// not sort by value.
int record_cmp_help(const void* a, size_t len0, const void* b, size_t len1) {
    sys_assert_eq_uint64(len0, len1);
    int c = memcmp(a, b, len0);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool_t record_is_zero_help(const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < n; i++)
        if (b[i]) return FALSE;
    return TRUE;
}

// bool_of_string accepts both of these spellings, so the text can be read back.
const char* bool_to_string(bool_t b) {
    assert_bool(b);
    return b ? "T" : "f";
}

bool_t bool_of_string(const char* text, bool_t* out) {
    if (!strcmp(text, "true") || !strcmp(text, "t") || !strcmp(text, "T")) {
        *out = TRUE;
        return TRUE;
    }
    if (!strcmp(text, "false") || !strcmp(text, "f") || !strcmp(text, "F")) {
        *out = FALSE;
        return TRUE;
    }
    return FALSE;
}

bool_t bool_random(void) { return (bool_t)sys_random(2); }

bool_t accum_or_help(bool_t a, bool_t b) {
    assert_bool(a);
    assert_bool(b);
    return a || b;
}

bool_t accum_and_help(bool_t a, bool_t b) {
    assert_bool(a);
    assert_bool(b);
    return a && b;
}

char char_of_hex(int i) {
    sys_assert(i >= 0 && i < 16);
    return "0123456789abcdef"[i];
}

// The high half of each byte comes first, so 0x3f becomes "3f". Two digits per byte and the
// terminator make 2 * n + 1 bytes.
char* hex_of_bin_alloc(const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    char* s = (char*)sys_alloc(2 * n + 1);
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = char_of_hex(b[i] >> 4);
        s[2 * i + 1] = char_of_hex(b[i] & 15);
    }
    s[2 * n] = 0;
    return s;
}
