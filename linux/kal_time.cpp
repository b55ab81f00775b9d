/*
 * Timers here are periodic: create, then set, then enable, after which an expiry runs the callback
 * and arms the timer again until it is disabled or destroyed. Beside them stand small helpers that
 * keep no state of their own: wall-clock microseconds, bounded random numbers, copies of the node
 * name, number parsing and byte-order conversion. Timer periods are held in ticks, while the clock
 * answers in microseconds.
 */
#include "linux/kal_time.h"

#include <cstdio>
#include <cstring>

#include "kernel/random.h"
#include "kernel/time.h"
#include "kernel/utsname.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

struct kal_timer {
    struct timer_list timer;
    int32_t period; // ticks
    kal_timer_fn callback;
    void* arg;
};

// The callback must not disable or destroy its own timer: del_timer_sync waits for the running
// handler, and t is used again afterwards. A null callback ends the cycle without arming again.
static void kal_timer_fire(unsigned long data) {
    struct kal_timer* t = (struct kal_timer*)data;
    if (!t->callback) return;
    t->callback(t, t->arg);
    // The period runs from the end of the callback to the next expiry.
    mod_timer(&t->timer, jiffies + (unsigned long)t->period);
}

struct kal_timer* kal_timer_create(void) {
    struct kal_timer* t = (struct kal_timer*)sys_alloc_hint(sizeof *t, SYS_HINT_KERNEL);
    memset((void*)t, 0, sizeof *t);
    init_timer(&t->timer);
    t->timer.function = kal_timer_fire;
    t->timer.data = (unsigned long)t;
    return t;
}

int kal_timer_set(struct kal_timer* t, kal_timer_fn callback, void* arg, uint32_t ms) {
    if (!t) return -1;
    t->callback = callback;
    t->arg = arg;
    // Rounds down to ticks of 10 ms: 25 gives 2, and less than 10 gives 0. A timer already pending
    // keeps its old expiry.
    t->period = (int32_t)(ms / 10);
    return 0;
}

int kal_timer_enable(struct kal_timer* t) {
    if (!t) return 0;
    unsigned long at = jiffies + (unsigned long)t->period;
    if (timer_pending(&t->timer)) return mod_timer(&t->timer, at); // arming twice is not a kernel bug here
    t->timer.expires = at;
    add_timer(&t->timer);
    return 0;
}

int kal_timer_reset(struct kal_timer* t) {
    if (!t) return 0;
    return mod_timer(&t->timer, jiffies + (unsigned long)t->period);
}

int kal_timer_disable(struct kal_timer* t) {
    if (!t) return -1;
    del_timer_sync(&t->timer);
    return 0;
}

void kal_timer_destroy(struct kal_timer* t) {
    if (!t) return;
    // Stopped before the free, as a pending or running handler still uses t.
    kal_timer_disable(t);
    sys_free_hint(t, sizeof *t, SYS_HINT_KERNEL);
}

int64_t sys_gettime(void) {
    struct ktimeval tv;
    const long million = 1000000;
    do_gettimeofday(&tv);
    sys_assert(tv.tv_usec >= 0 && tv.tv_usec < million);
    return (int64_t)tv.tv_sec * million + tv.tv_usec;
}

// Drawn from the kernel's random source: clients started in the same tick
// must not share signature digests and salts.
uint32_t sys_random(uint32_t n) {
    sys_assert(n > 0);
    uint32_t r;
    get_random_bytes(&r, sizeof r);
    return r % n;
}

uint64_t sys_random64(uint64_t max) {
    sys_assert(max > 0);
    uint64_t d1 = sys_random(0xFFFFFFFFu);
    uint64_t d2 = sys_random(0xFFFFFFFFu);
    uint64_t d3 = sys_random(0xFFFFFFFFu);
    // The 16 + 24 + 24 bits fill all 64 without overlap.
    uint64_t r = ((d1 & 0xFFFF) << 48) | ((d2 & 0xFFFFFF) << 24) | (d3 & 0xFFFFFF);
    uint64_t ret = r % max;
    sys_assert(ret < max);
    return ret;
}

char* zel_sys_gethostname(void) {
    size_t n = strnlen(system_utsname.nodename, sizeof system_utsname.nodename - 1);
    char* s = (char*)sys_alloc(n + 1);
    memcpy(s, system_utsname.nodename, n);
    s[n] = 0;
    return s;
}

int kal_gethostname(char* buffer) {
    size_t n = strnlen(system_utsname.nodename, sizeof system_utsname.nodename - 1);
    // The buffer needs the full size of nodename: the longest name plus its zero.
    memcpy(buffer, system_utsname.nodename, n);
    buffer[n] = 0;
    return 0;
}

static int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Above every base, so the parsing loop stops at any other character, the final zero included.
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
    // A digit must follow the x: 0x1F gives 31, but 0xg falls to octal and gives 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint32_t v = 0;
    for (; digit_value(*p) < (int)base; p++) v = v * base + (uint32_t)digit_value(*p);
    // Overflow wraps modulo 2^32: 4294967295 gives -1.
    return neg ? (int)(0u - v) : (int)v;
}

uint16_t kal_htons(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

uint32_t kal_htonl(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

int kal_inet_to_string(char* buffer, uint32_t addr) {
    // Bytes are read in memory order, so addr must be in network order.
    const uint8_t* b = (const uint8_t*)&addr;
    snprintf(buffer, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return 0;
}
