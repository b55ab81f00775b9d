// Wait queues, completions and counting semaphores.
#pragma once
#include "kernel/sched.h"
#include "kernel/spinlock.h"

// One waiter's link, often on its own stack, so it must be unlinked before that function returns.
struct wait_queue_t {
    struct task_struct* task;
    wait_queue_t* next;
    wait_queue_t* prev;
};

// The sentinel points to itself once initialised, so the head must stay at its address.
struct wait_queue_head_t {
    spinlock_t lock;
    wait_queue_t head; // sentinel
};

// The null links mark the entry as not queued.
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = {(tsk), nullptr, nullptr}

void init_waitqueue_head(wait_queue_head_t* q);
void add_wait_queue(wait_queue_head_t* q, wait_queue_t* w);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* w);
void wake_up(wait_queue_head_t* q); // wakes every sleeper on the queue (no exclusive waits here)
void wake_up_interruptible(wait_queue_head_t* q);
void wake_up_all(wait_queue_head_t* q);

struct completion {
    // Count of complete() calls not yet used up by a waiter, guarded by wait.lock.
    unsigned done;
    wait_queue_head_t wait;
};
void init_completion(struct completion* x);
void wait_for_completion(struct completion* x);
void complete(struct completion* x);

struct semaphore {
    // Units free to take, guarded by wait.lock.
    int count;
    wait_queue_head_t wait;
};
void sema_init(struct semaphore* s, int count);
void down(struct semaphore* s);
int down_interruptible(struct semaphore* s);
int down_trylock(struct semaphore* s); // 0 when taken
void up(struct semaphore* s);
