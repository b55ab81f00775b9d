// Sleeping locks: mutexes, counting semaphores and the spin lock of the
// module's interface, which sleeps too in spite of its name. A missing handle
// is logged and the call answers at once without blocking.
#pragma once
#include "linux/sys_types.h"

struct kal_mutex;
struct kal_semaphore;
struct kal_spinlock;

struct kal_mutex* kal_mutex_create(void);
int kal_mutex_destroy(struct kal_mutex* m);
int kal_mutex_lock(struct kal_mutex* m);
int kal_mutex_unlock(struct kal_mutex* m);

struct kal_semaphore* kal_semaphore_create(int count);
int kal_semaphore_destroy(struct kal_semaphore* s);
int kal_semaphore_down(struct kal_semaphore* s);
int kal_semaphore_up(struct kal_semaphore* s);
// n downs (sleeping until all n are had) and n ups in one call.
int kal_semaphore_down_n(struct kal_semaphore* s, uint32_t n);
int kal_semaphore_up_n(struct kal_semaphore* s, uint32_t n);

struct kal_spinlock* kal_spinlock_create(void);
int kal_spinlock_destroy(struct kal_spinlock* s);
int kal_spinlock_lock(struct kal_spinlock* s);
int kal_spinlock_unlock(struct kal_spinlock* s);
