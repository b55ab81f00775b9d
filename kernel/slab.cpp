/*
 * Serves kernel allocations from malloc and lets tests make chosen ones fail. Each kmalloc asks
 * should_fail first, where a running countdown takes precedence over the failure mode.
 */
#include "kernel/slab.h"

#include <atomic>
#include <cstdlib>

#include "kernel/sched.h"

namespace {
std::atomic<int> g_mode{KMALLOC_FAIL_NONE};
std::atomic<unsigned> g_next{0};
std::atomic<int> g_after{-1};

bool should_fail(int flags) {
    // After kmalloc_fail_after(2), two calls count 2 down to 0 and succeed; 0 then stays and fails
    // each later call. A negative value means no countdown.
    int a = g_after.load();
    while (a >= 0) {
        if (a == 0) return true;
        if (g_after.compare_exchange_weak(a, a - 1)) return false;
    }
    switch (g_mode.load()) {
    case KMALLOC_FAIL_ALL:
        return true;
    case KMALLOC_FAIL_ATOMIC:
        return (flags & __GFP_WAIT) == 0;
    case KMALLOC_FAIL_NEXT: {
        unsigned n = g_next.load();
        while (n > 0 && !g_next.compare_exchange_weak(n, n - 1)) {
        }
        return n > 0;
    }
    default:
        return false;
    }
}
} // namespace

void* kmalloc(size_t size, int flags) {
    if (flags & __GFP_WAIT) might_sleep_check("kmalloc");
    if (should_fail(flags)) return nullptr;
    // A zero size still asks for one byte, so null means failure.
    return std::malloc(size ? size : 1);
}

void kfree(const void* p) { std::free(const_cast<void*>(p)); }

void kmalloc_fail_after(unsigned n) { g_after.store((int)n); }

void kmalloc_fail_set(enum kmalloc_fail_mode mode, unsigned n) {
    // A countdown left running would hide the new mode.
    g_after.store(-1);
    g_next.store(n);
    g_mode.store(mode);
}
