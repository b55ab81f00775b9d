// Time values in microseconds, the monotonic time of the protocol and the
// timing record behind the storage client's rate and latency figures.
#pragma once
#include "linux/sys_diag.h"
#include "linux/sys_types.h"

typedef uint64_t etime;

inline constexpr int64_t million = 1000000; // microseconds per second

inline etime time_of_secs(uint64_t sec) {
    static_assert(sizeof(sec) == 8);
    return sec * million;
}
inline etime time_of_usecs(uint64_t usec) { return usec; }
inline etime time_of_secs_usecs(uint64_t sec, int64_t usec) {
    sys_assert(usec >= 0 && usec < million);
    return sec * million + (uint64_t)usec;
}
inline uint64_t time_to_msecs(etime t) { return t / 1000; }
inline uint64_t time_to_usecs(etime t) { return t; }
inline etime time_add_usecs(etime t, uint64_t usec) { return t + usec; }
inline etime time_add_secs(etime t, uint64_t sec) { return t + time_of_secs(sec); }
inline bool_t time_expire(etime now, etime start, etime interval) { return now >= start + interval; }

// "seconds.milliseconds", a heap text.
char* time_to_string_alloc(etime t);

// The never-decreasing time for a clock sample (the clock may step back).
// Safe from any thread.
etime time_intern(etime sample);

// A zeroed record is a valid empty one.
struct timing {
    uint64_t start;
    uint64_t lat; // total latency, microseconds
    uint64_t ops;
    uint64_t bytes;
    uint64_t last; // time of the last sample
    uint64_t last_lat;
    uint64_t last_ops;
    uint64_t last_bytes;
};
static_assert(sizeof(struct timing) == 64);

void timing_init(struct timing* t);
// Figures since the last sample, then starts a new one. ops is the total.
void timing_stats(struct timing* t, uint64_t* ops, uint32_t* bytes_per_op, uint32_t* lat_per_op,
                  uint32_t* ops_per_sec, uint32_t* bytes_per_sec);
char* timing_summary_to_string_alloc(struct timing* t);
