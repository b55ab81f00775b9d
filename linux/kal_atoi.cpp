#include "linux/kal_atoi.h"

#include "linux/sys_types.h"

static int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// One "%i" conversion: optional sign, then hexadecimal after 0x, octal after
// a leading 0, else decimal; 0 when the text holds no number.
int kal_atoi(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint32_t v = 0;
    for (; digit_value(*p) < (int)base; p++) v = v * base + (uint32_t)digit_value(*p);
    return neg ? (int)(0u - v) : (int)v;
}
