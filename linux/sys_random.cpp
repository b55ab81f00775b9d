#include "linux/sys_random.h"

#include "kernel/random.h"
#include "linux/sys_diag.h"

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
    uint64_t r = ((d1 & 0xFFFF) << 48) | ((d2 & 0xFFFFFF) << 24) | (d3 & 0xFFFFFF);
    uint64_t ret = r % max;
    sys_assert(ret < max);
    return ret;
}
