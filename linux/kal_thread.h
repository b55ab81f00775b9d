// Kernel threads with counted wake-ups, sleeping locks and the millisecond sleep.
#pragma once
#include "linux/sys_types.h"

struct kal_thread;
struct kal_mutex;
struct kal_semaphore;
struct kal_spinlock; // sleeps too, in spite of its name

typedef void (*kal_thread_fn)(void* arg);

struct kal_thread* kal_thread_create(kal_thread_fn fn, void* arg, const char* name);
void kal_thread_demonize(const char* name);
void kal_thread_setPriority(struct kal_thread* t, int nice);
int kal_thread_sleep(struct kal_thread* t);
void kal_thread_sleep_idle(struct kal_thread* t);
int kal_thread_wake(struct kal_thread* t);
int kal_thread_terminate(struct kal_thread* t);
int kal_thread_join(struct kal_thread* t);
void kal_thread_free(struct kal_thread* t);
void kal_sleep_ms(uint32_t ms);
// Parks the calling thread for good without spinning; a join of it returns
// and leaves it behind (used by the panic routine).
[[noreturn]] void kal_thread_park(void);

struct kal_mutex* kal_mutex_create(void);
int kal_mutex_destroy(struct kal_mutex* m);
int kal_mutex_lock(struct kal_mutex* m);
int kal_mutex_unlock(struct kal_mutex* m);

struct kal_semaphore* kal_semaphore_create(int count);
int kal_semaphore_destroy(struct kal_semaphore* s);
int kal_semaphore_down(struct kal_semaphore* s);
int kal_semaphore_up(struct kal_semaphore* s);

struct kal_spinlock* kal_spinlock_create(void);
int kal_spinlock_destroy(struct kal_spinlock* s);
int kal_spinlock_lock(struct kal_spinlock* s);
int kal_spinlock_unlock(struct kal_spinlock* s);

// Jump points record nothing: a panic never unwinds a thread.
void* kal_setjump(void);
void kal_longjump(void* buffer);
