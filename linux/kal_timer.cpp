#include "linux/kal_timer.h"

#include <new>

#include "kernel/time.h"
#include "linux/sys_mem.h"

struct kal_timer {
    struct timer_list timer;
    int32_t period; // ticks
    kal_timer_fn callback;
    void* arg;
};

static void kal_timer_fire(unsigned long data) {
    struct kal_timer* t = (struct kal_timer*)data;
    if (!t->callback) return;
    t->callback(t, t->arg);
    // The period runs from the end of the callback to the next expiry.
    mod_timer(&t->timer, jiffies + (unsigned long)t->period);
}

struct kal_timer* kal_timer_create(void) {
    struct kal_timer* t = new (sys_alloc_hint(sizeof(kal_timer), SYS_HINT_KERNEL)) kal_timer();
    init_timer(&t->timer);
    t->timer.function = kal_timer_fire;
    t->timer.data = (unsigned long)t;
    return t;
}

int kal_timer_set(struct kal_timer* t, kal_timer_fn callback, void* arg, uint32_t ms) {
    if (!t) return -1;
    t->callback = callback;
    t->arg = arg;
    t->period = (int32_t)(ms / 10);
    return 0;
}

// Armed through mod_timer, which tests and arms under the timer lock: a
// second enable, or one that meets the callback's own re-arm, only moves
// the expiry.
int kal_timer_enable(struct kal_timer* t) {
    if (!t) return 0;
    return mod_timer(&t->timer, jiffies + (unsigned long)t->period);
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
    kal_timer_disable(t);
    sys_free_hint(t, sizeof *t, SYS_HINT_KERNEL);
}
