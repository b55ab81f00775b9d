/*
 * Checks the string helpers, the hex and boolean conversions and the byte-record comparisons
 * against small fixed values. Each string a helper allocates is released with string_free, and
 * string_chomp may free its argument, so a test goes on with the returned pointer only. The last
 * test covers arguments that end the process.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "infr/vmstring.h"
#include "linux/sys.h"

namespace {

TEST(Strings, ChompCopyCompare) {
    char* s = string_copy("abc\n\n");
    char* c = string_chomp(s); // s is freed
    EXPECT_STREQ(c, "abc");
    // With no newline to remove, the same pointer comes back, so c is freed once.
    EXPECT_EQ(string_chomp(c), c);
    string_free(c);
    char* nl = string_chomp(string_copy("\n"));
    EXPECT_STREQ(nl, "");
    string_free(nl);

    // The count is an upper limit: 10 copies just the six characters there are.
    char* a = string_ncopy("abcdef", 3);
    char* b = string_ncopy("abcdef", 10);
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "abcdef");
    EXPECT_EQ(string_cmp("a", "b"), -1);
    EXPECT_EQ(string_cmp("b", "a"), 1);
    EXPECT_EQ(string_cmp(a, a), 0);
    EXPECT_EQ(string_cmp("\x80", "a"), 1); // bytes compare unsigned
    EXPECT_TRUE(string_eq(b, "abcdef"));
    EXPECT_FALSE(string_eq(a, "abcd"));
    string_free(a);
    string_free(b);
    char* e = string_empty();
    EXPECT_EQ(string_length(e), 0u);
    string_free(e);
}

TEST(Strings, HexDigits) {
    uint8_t v = 0;
    EXPECT_TRUE(string_to_hex_digit("aF", &v));
    EXPECT_EQ(v, 0xAF);
    // One digit is not enough; a byte takes two.
    EXPECT_FALSE(string_to_hex_digit("a", &v));
    EXPECT_FALSE(string_to_hex_digit("g0", &v));
    uint8_t bytes[] = {0x0A, 0xFF};
    char* h = hex_of_bin_alloc(bytes, 2);
    EXPECT_STREQ(h, "0aff");
    string_free(h);
}

TEST(Values, BooleansAndRecords) {
    bool_t b = 7;
    EXPECT_FALSE(bool_of_string("TRUE", &b));
    // A refused text leaves the old value in place.
    EXPECT_EQ(b, 7);
    EXPECT_TRUE(bool_of_string("F", &b));
    EXPECT_EQ(b, FALSE);
    EXPECT_TRUE(bool_of_string("t", &b));
    EXPECT_EQ(b, TRUE);
    EXPECT_STREQ(bool_to_string(TRUE), "T");
    EXPECT_STREQ(bool_to_string(FALSE), "f");
    EXPECT_EQ(accum_or_help(FALSE, TRUE), TRUE);
    EXPECT_EQ(accum_and_help(FALSE, TRUE), FALSE);
    uint8_t x[] = {0x01, 0x80}, y[] = {0x01, 0x7F};
    // 0x80 ranks above 0x7F because bytes compare unsigned.
    EXPECT_EQ(record_cmp_help(x, 2, y, 2), 1);
    EXPECT_EQ(record_cmp_help(y, 2, x, 2), -1);
    EXPECT_EQ(record_cmp(&x, &x), 0);
    // Zero length counts as all zero, although x[0] is 1.
    EXPECT_TRUE(record_is_zero_help(x, 0));
    EXPECT_FALSE(record_is_zero(&x));
    EXPECT_EQ(char_of_hex(11), 'b');
}

TEST(ValuesDeath, ModuleInvariants) {
    EXPECT_DEATH(bool_to_string(2), "Assertion failed 'b == TRUE \\|\\| b == FALSE'");
    EXPECT_DEATH(char_of_hex(16), "Assertion failed 'i >= 0 && i < 16'");
    uint8_t a[3] = {}, b[2] = {};
    EXPECT_DEATH(record_cmp_help(a, 3, b, 2), "Assertion failed 'len0'\\(0x3\\)==\\(0x2\\)'len1'");
    EXPECT_DEATH(string_free(nullptr), "Assertion failed 's'");
}

} // namespace
