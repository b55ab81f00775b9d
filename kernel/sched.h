// Tasks: kernel threads on pthreads, the current task, sleeping and signals.
#pragma once
#include <atomic>
#include "kernel/types.h"

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

#define SCHED_OTHER 0
#define SIGKILL 9


#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

struct task_impl;

struct task_struct {
    char comm[16];
    int pid;
    int policy;
    long nice;
    std::atomic<int> state;
    std::atomic<int> sigkill; // sticky: once sent, interruptible sleeps end at once
    int daemonized;
    struct task_impl* impl;
};

struct task_struct* get_current(void);
#define current get_current()

// Starts fn(arg) on a new thread; returns its pid or a negative errno.
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
void daemonize(void);
void set_user_nice(struct task_struct* p, long nice);
int send_sig(int sig, struct task_struct* p, int priv);
int signal_pending(struct task_struct* p);

void set_current_state(int state);
void schedule(void);
long schedule_timeout(long timeout);
int wake_up_process(struct task_struct* p);
void yield(void);

// True on the timer and network threads, which run callbacks "in interrupt".
int in_interrupt(void);
// Sleeping primitives call this; sleeping in interrupt context is a kernel bug.
void might_sleep_check(const char* what);

void lock_kernel(void);
void unlock_kernel(void);

// Test hook: make the next n kernel_thread calls fail with -EAGAIN.
void kernel_thread_fail_next(unsigned n);
