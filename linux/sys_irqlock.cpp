/*
 * Maps each lock id to one statically initialised spin lock, usable before any setup runs, and
 * leaves the saved interrupt flags with the caller.
 */
#include "linux/sys_irqlock.h"

#include "kernel/spinlock.h"
#include "linux/sys_diag.h"

static spinlock_t irqlocks[SYS_IRQLOCK_MAX] = {SPIN_LOCK_UNLOCKED, SPIN_LOCK_UNLOCKED};

unsigned long sys_irqlock_take(enum sys_irqlock_id lock) {
    sys_assert(lock < SYS_IRQLOCK_MAX);
    unsigned long flags;
    spin_lock_irqsave(&irqlocks[lock], flags);
    return flags;
}

void sys_irqlock_give(enum sys_irqlock_id lock, unsigned long flags) {
    sys_assert(lock < SYS_IRQLOCK_MAX);
    spin_unlock_irqrestore(&irqlocks[lock], flags);
}
