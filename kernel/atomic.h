// Atomic counters shared between the module and the block layer.
#pragma once
#include <atomic>

// All the helpers below use the default, sequentially consistent ordering.
struct atomic_t {
    std::atomic<int> counter{0};
};
#define ATOMIC_INIT(i) {i}

static inline int atomic_read(const atomic_t* v) { return v->counter.load(); }
static inline void atomic_set(atomic_t* v, int i) { v->counter.store(i); }
static inline void atomic_add(int i, atomic_t* v) { v->counter.fetch_add(i); }
static inline void atomic_sub(int i, atomic_t* v) { v->counter.fetch_sub(i); }
static inline void atomic_inc(atomic_t* v) { v->counter.fetch_add(1); }
static inline void atomic_dec(atomic_t* v) { v->counter.fetch_sub(1); }
// fetch_sub returns the value from before the subtraction, so 1 means this call reached zero. Of
// several threads dropping references at once, exactly one sees true.
static inline int atomic_dec_and_test(atomic_t* v) { return v->counter.fetch_sub(1) == 1; }
