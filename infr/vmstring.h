// Heap strings and small value helpers.
#pragma once
#include "linux/sys_diag.h"
#include "linux/sys_types.h"

inline void assert_bool(bool_t b) { sys_assert(b == TRUE || b == FALSE); }

bool_t string_eq(const char* a, const char* b);
int string_cmp(const char* a, const char* b);
size_t string_length(const char* s);
char* string_copy(const char* s);
char* string_ncopy(const char* s, size_t n);
char* string_empty(void);
void string_free(char* s);
// Takes ownership of s; use only the returned pointer afterwards.
char* string_chomp(char* s);
bool_t string_to_hex_digit(const char* text, uint8_t* out);

int record_cmp_help(const void* a, size_t len0, const void* b, size_t len1);
bool_t record_is_zero_help(const void* p, size_t n);
// The sizes come from the pointed-to types, so pass typed pointers to whole records. A pointer to
// an array's first element covers that element alone, and padding bytes take part in the result.
#define record_cmp(a, b) record_cmp_help((a), sizeof(*(a)), (b), sizeof(*(b)))
#define record_is_zero(p) record_is_zero_help((p), sizeof(*(p)))

const char* bool_to_string(bool_t b);
bool_t bool_of_string(const char* text, bool_t* out);
bool_t bool_random(void);
bool_t accum_or_help(bool_t a, bool_t b);
bool_t accum_and_help(bool_t a, bool_t b);
char char_of_hex(int i);
// The caller owns the result and may release it with string_free, since its length always matches
// its block.
char* hex_of_bin_alloc(const void* p, size_t n);
