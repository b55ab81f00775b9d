// Kernel threads with counted wake-ups, and the millisecond sleep.
#pragma once
#include "linux/sys_types.h"

struct kal_thread;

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

// Jump points record nothing: a panic never unwinds a thread.
void* kal_setjump(void);
void kal_longjump(void* buffer);
