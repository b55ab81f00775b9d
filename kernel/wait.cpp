/*
 * Builds wait queues, completions and semaphores on one spin lock per queue. A waiter in wq_wait
 * tries its condition under that lock, queues itself, sets its state and sleeps; a waker changes
 * the condition under the same lock and wakes the queue. Waking does not unlink or hand anything
 * over: each woken waiter tries again, and those that fail sleep again.
 */
#include "kernel/wait.h"

#include <sched.h>

#include "kernel/printk.h"

void spin_lock_init(spinlock_t* l) { l->locked.store(0); }

// Waits by reading, not by writing the line the holder needs, and pauses
// between reads before it gives the processor away.
void spin_lock(spinlock_t* l) {
    for (unsigned spins = 0;; spins++) {
        if (l->locked.load(std::memory_order_relaxed) == 0) {
            int expected = 0;
            // Acquire pairs with the release in spin_unlock, so the new holder sees what the last
            // one wrote.
            if (l->locked.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
        }
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            sched_yield();
        }
    }
}

void spin_unlock(spinlock_t* l) { l->locked.store(0, std::memory_order_release); }

void init_waitqueue_head(wait_queue_head_t* q) {
    spin_lock_init(&q->lock);
    q->head.task = nullptr;
    // An empty queue is the sentinel linked to itself, so adding and removing need no null checks.
    q->head.next = q->head.prev = &q->head;
}

static void wq_add_locked(wait_queue_head_t* q, wait_queue_t* w) {
    w->next = &q->head;
    w->prev = q->head.prev;
    q->head.prev->next = w;
    q->head.prev = w;
}

static void wq_del_locked(wait_queue_t* w) {
    // A null next means not queued, which makes a second removal harmless.
    if (!w->next) return;
    w->prev->next = w->next;
    w->next->prev = w->prev;
    w->next = w->prev = nullptr;
}

// The caller holds q->lock. Each task's mutex is taken inside it, so code holding a task's mutex
// must not take a queue lock.
static void wq_wake_locked(wait_queue_head_t* q, bool interruptible_only) {
    for (wait_queue_t* w = q->head.next; w != &q->head; w = w->next) {
        if (interruptible_only && w->task->state.load() != TASK_INTERRUPTIBLE) continue;
        wake_up_process(w->task);
    }
}

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* w) {
    spin_lock(&q->lock);
    wq_add_locked(q, w);
    spin_unlock(&q->lock);
}

void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* w) {
    spin_lock(&q->lock);
    wq_del_locked(w);
    spin_unlock(&q->lock);
}

void wake_up(wait_queue_head_t* q) {
    spin_lock(&q->lock);
    wq_wake_locked(q, false);
    spin_unlock(&q->lock);
}

void wake_up_interruptible(wait_queue_head_t* q) {
    spin_lock(&q->lock);
    wq_wake_locked(q, true);
    spin_unlock(&q->lock);
}

void wake_up_all(wait_queue_head_t* q) { wake_up(q); }

// Waits until take() succeeds under the queue lock. The waker changes the
// state under the same lock, so its last touch of the queue precedes our return:
// a completion may live on the waiter's stack.
template <typename Take>
static int wq_wait(wait_queue_head_t* q, int state, Take take) {
    might_sleep_check("wait");
    DECLARE_WAITQUEUE(w, current);
    for (;;) {
        spin_lock(&q->lock);
        // Tried before the signal test, so a waiter that can succeed does so even with a kill
        // pending.
        if (take()) {
            wq_del_locked(&w);
            spin_unlock(&q->lock);
            set_current_state(TASK_RUNNING);
            return 0;
        }
        if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
            wq_del_locked(&w);
            spin_unlock(&q->lock);
            set_current_state(TASK_RUNNING);
            return -EINTR;
        }
        // A waiter that was woken but failed to take is still linked and must not be added twice.
        if (!w.next) wq_add_locked(q, &w);
        // Set before the lock is dropped: a waker that gets in before schedule() then resets the
        // state to TASK_RUNNING, and schedule() returns at once. Set later, it would overwrite
        // that wake-up.
        set_current_state(state);
        spin_unlock(&q->lock);
        schedule();
    }
}

void init_completion(struct completion* x) {
    x->done = 0;
    init_waitqueue_head(&x->wait);
}

// Each return uses up one complete(), even one made earlier: with done at 1 and two waiters, one
// returns and the other sleeps on.
void wait_for_completion(struct completion* x) {
    wq_wait(&x->wait, TASK_UNINTERRUPTIBLE, [x] {
        if (x->done == 0) return false;
        x->done--;
        return true;
    });
}

void complete(struct completion* x) {
    spin_lock(&x->wait.lock);
    x->done++;
    wq_wake_locked(&x->wait, false);
    spin_unlock(&x->wait.lock);
}

void sema_init(struct semaphore* s, int count) {
    s->count = count;
    init_waitqueue_head(&s->wait);
}

// The caller holds s->wait.lock. A failed take leaves the count alone, so waiting never makes it
// negative.
static bool sema_take(struct semaphore* s) {
    if (s->count <= 0) return false;
    s->count--;
    return true;
}

void down(struct semaphore* s) {
    wq_wait(&s->wait, TASK_UNINTERRUPTIBLE, [s] { return sema_take(s); });
}

// Returns -EINTR on a pending kill, with the count not taken; the caller must then not call up()
// for it.
int down_interruptible(struct semaphore* s) {
    return wq_wait(&s->wait, TASK_INTERRUPTIBLE, [s] { return sema_take(s); });
}

// Never sleeps on the queue, so it has no interrupt context check.
int down_trylock(struct semaphore* s) {
    spin_lock(&s->wait.lock);
    bool ok = sema_take(s);
    spin_unlock(&s->wait.lock);
    return ok ? 0 : 1;
}

void up(struct semaphore* s) {
    spin_lock(&s->wait.lock);
    s->count++;
    wq_wake_locked(&s->wait, false);
    spin_unlock(&s->wait.lock);
}
