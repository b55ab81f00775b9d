/*
 * Makes clock samples monotonic and derives rates from running totals. time_intern keeps one
 * offset for all callers under a lock. A timing record holds totals beside their values at the
 * last sample; timing_stats reports the differences and moves the sample forward, so making a
 * summary text also starts a new interval.
 */
#include "infr/etime.h"

#include "linux/sys_irqlock.h"
#include "linux/sys_time.h"

char* time_to_string_alloc(etime t) {
    // Truncates, not rounds: 12345678 gives "12.345".
    return sys_sprintf("%u.%03u", (unsigned)(uint32_t)(t / million), (unsigned)(uint32_t)((t % million) / 1000));
}

namespace {
// Device threads (global mutex) and the control command that creates a
// client (command mutex only) both call time_intern.
uint64_t intern_last;
// Sum of all backward steps seen so far; it is added to each sample.
uint64_t intern_base;
} // namespace

etime time_intern(etime t) {
    sys_irqlock_hold hold(SYS_IRQLOCK_TIME);
    // Samples 100, 70, 80 return 100, 100, 110: the step back of 30 goes into the base, and time
    // then advances from there.
    if (t < intern_last) intern_base += intern_last - t;
    intern_last = t;
    return t + intern_base;
}

static uint64_t timing_now() { return (uint64_t)sys_gettime(); }

void timing_init(struct timing* t) {
    *t = {};
    t->start = t->last = timing_now();
}

void timing_stats(struct timing* t, uint64_t* ops, uint32_t* bytes_per_op, uint32_t* lat_per_op,
                  uint32_t* ops_per_sec, uint32_t* bytes_per_sec) {
    uint64_t now = timing_now();
    uint64_t d_ops = t->ops - t->last_ops;
    uint64_t d_bytes = t->bytes - t->last_bytes;
    uint64_t d_lat = t->lat - t->last_lat;
    // 50 operations in 2000000 microseconds give 25 per second. A zero interval or operation count
    // yields 0 instead of a division by zero.
    uint64_t interval = now - t->last;
    *ops = t->ops;
    *bytes_per_op = d_ops ? (uint32_t)(d_bytes / d_ops) : 0;
    *lat_per_op = d_ops ? (uint32_t)(d_lat / d_ops) : 0;
    *ops_per_sec = interval ? (uint32_t)(d_ops * million / interval) : 0;
    *bytes_per_sec = interval ? (uint32_t)(d_bytes * million / interval) : 0;
    // Saved only after the differences are taken, or they would all be 0.
    t->last = now;
    t->last_lat = t->lat;
    t->last_ops = t->ops;
    t->last_bytes = t->bytes;
}

char* timing_summary_to_string_alloc(struct timing* t) {
    uint64_t ops;
    uint32_t bytes_per_op, lat_per_op, ops_per_sec, bytes_per_sec;
    timing_stats(t, &ops, &bytes_per_op, &lat_per_op, &ops_per_sec, &bytes_per_sec);
    typedef unsigned long long ull;
    // Either figure can round down to 0 alone, so both are tested before the byte columns are
    // dropped.
    if (bytes_per_op || bytes_per_sec)
        return sys_sprintf("ops=%06llu rate=%04llu lat=%03llums len=0x%03llxk bw=%05lluk", (ull)ops, (ull)ops_per_sec,
                           (ull)(lat_per_op / 1000), (ull)(bytes_per_op / 1024), (ull)(bytes_per_sec / 1000));
    if (ops_per_sec || lat_per_op)
        return sys_sprintf("ops=%06llu rate=%04llu lat=%03llums", (ull)ops, (ull)ops_per_sec, (ull)(lat_per_op / 1000));
    return sys_sprintf("ops=%06llu", (ull)ops);
}
