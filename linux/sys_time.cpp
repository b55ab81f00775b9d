/*
 * Joins the kernel's seconds and microseconds into one count: 2 s and 5 us give 2000005.
 */
#include "linux/sys_time.h"

#include "kernel/time.h"
#include "linux/sys_diag.h"

int64_t sys_gettime(void) {
    struct ktimeval tv;
    const long million = 1000000;
    do_gettimeofday(&tv);
    sys_assert(tv.tv_usec >= 0 && tv.tv_usec < million);
    return (int64_t)tv.tv_sec * million + tv.tv_usec;
}
