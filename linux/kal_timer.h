// Periodic timers; callbacks run in interrupt context.
#pragma once
#include "linux/sys_types.h"

struct kal_timer;
typedef void (*kal_timer_fn)(struct kal_timer* timer, void* arg);

struct kal_timer* kal_timer_create(void);
// Divides ms by 10 and drops the remainder, so 25 gives 2 ticks; arms nothing.
int kal_timer_set(struct kal_timer* t, kal_timer_fn callback, void* arg, uint32_t ms);
int kal_timer_enable(struct kal_timer* t);
int kal_timer_reset(struct kal_timer* t);
// Waits for a running callback to finish, so that callback must not call it.
int kal_timer_disable(struct kal_timer* t);
void kal_timer_destroy(struct kal_timer* t);
