// Spin locks; the irqsave forms keep the 2.4 calling shape.
#pragma once
#include <atomic>

struct spinlock_t {
    std::atomic<int> locked{0};
};
#define SPIN_LOCK_UNLOCKED {}

void spin_lock_init(spinlock_t* l);
void spin_lock(spinlock_t* l);
void spin_unlock(spinlock_t* l);
#define spin_lock_irqsave(l, flags) ((flags) = 0, spin_lock(l))
#define spin_unlock_irqrestore(l, flags) ((void)(flags), spin_unlock(l))
