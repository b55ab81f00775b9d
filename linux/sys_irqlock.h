// Short sections of state that threads holding different locks share, and
// that callbacks in interrupt context may reach: each is serialised by an
// interrupt-saving spin lock of the kernel, owned here as the memory pool
// owns its lock. Hold one only around a few loads and stores: no allocation,
// no logging, no sleeping, no other lock but the memory pool's.
#pragma once
#include "linux/sys_types.h"

enum sys_irqlock_id {
    SYS_IRQLOCK_TRACE, // the trace rule, client and point tables
    SYS_IRQLOCK_TIME,  // the monotonic time state
    SYS_IRQLOCK_MAX,
};

// Takes the lock with interrupts disabled; the result is the saved state
// that the matching give restores.
unsigned long sys_irqlock_take(enum sys_irqlock_id lock);
void sys_irqlock_give(enum sys_irqlock_id lock, unsigned long flags);

// Holds a lock for the scope; give() releases it early (before a fatal path).
class sys_irqlock_hold {
  public:
    explicit sys_irqlock_hold(enum sys_irqlock_id lock) : lock_(lock), held_(true) { flags_ = sys_irqlock_take(lock); }
    ~sys_irqlock_hold() { give(); }
    sys_irqlock_hold(const sys_irqlock_hold&) = delete;
    sys_irqlock_hold& operator=(const sys_irqlock_hold&) = delete;
    void give() {
        if (held_) sys_irqlock_give(lock_, flags_);
        held_ = false;
    }

  private:
    enum sys_irqlock_id lock_;
    bool held_;
    unsigned long flags_;
};
