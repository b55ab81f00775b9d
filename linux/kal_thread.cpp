#include "linux/kal_thread.h"

#include <atomic>
#include <new>

#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include "kernel/wait.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

struct kal_thread {
    std::atomic<int32_t> wake;
    wait_queue_head_t wait;
    // Start and exit synchronise separately: the creator's completion is never
    // signalled after the creator has gone, and the joiner's only once.
    struct completion* start;
    struct completion* exit; // the joiner's, under lock
    kal_thread_fn fn;
    void* arg;
    struct task_struct* task; // under lock; none once ended or parked
    int hold;                 // under lock
    int parked;               // under lock
    spinlock_t lock;
};

static thread_local struct kal_thread* kal_self;

#define INVALID_POINTER() sys_eprintf("Invalid pointer at [%s:%i]\n", SYS_FILE, __LINE__)

static int kal_thread_wrapper(void* p) {
    struct kal_thread* t = (struct kal_thread*)p;
    kal_self = t;
    spin_lock(&t->lock);
    t->task = current;
    spin_unlock(&t->lock);
    complete(t->start); // the creator returns; t->start is not touched again

    t->fn(t->arg);

    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_lock(&t->lock);
        int hold = t->hold;
        spin_unlock(&t->lock);
        if (!hold) break;
        schedule(); // the joiner wakes us when it clears hold
    }
    set_current_state(TASK_RUNNING);

    spin_lock(&t->lock);
    t->task = nullptr;
    struct completion* done = t->exit;
    spin_unlock(&t->lock);
    kal_self = nullptr;
    // After this the handle may be freed by the joiner at once.
    if (done) complete(done);
    return 0;
}

struct kal_thread* kal_thread_create(kal_thread_fn fn, void* arg, const char*) {
    struct kal_thread* t = new (sys_alloc_hint(sizeof(kal_thread), SYS_HINT_KERNEL)) kal_thread();
    init_waitqueue_head(&t->wait);
    spin_lock_init(&t->lock);
    t->hold = 1;
    t->fn = fn;
    t->arg = arg;
    struct completion started;
    init_completion(&started);
    t->start = &started;
    if (kernel_thread(kal_thread_wrapper, t, 0) < 0) {
        sys_free_hint(t, sizeof *t, SYS_HINT_KERNEL);
        return nullptr;
    }
    wait_for_completion(&started);
    t->start = nullptr;
    return t;
}

void kal_thread_demonize(const char* name) {
    lock_kernel();
    daemonize();
    struct task_struct* me = current;
    size_t i = 0;
    for (; name[i] && i < sizeof me->comm - 1; i++) me->comm[i] = name[i];
    me->comm[i] = 0;
    unlock_kernel();
}

void kal_thread_setPriority(struct kal_thread*, int nice) {
    lock_kernel();
    current->policy = SCHED_OTHER;
    set_user_nice(current, nice);
    unlock_kernel();
}

int kal_thread_sleep(struct kal_thread* t) {
    if (!t) {
        INVALID_POINTER();
        return 0;
    }
    DECLARE_WAITQUEUE(w, current);
    add_wait_queue(&t->wait, &w);
    set_current_state(TASK_INTERRUPTIBLE);
    int32_t n = t->wake.load();
    bool consumed = false;
    while (n > 0 && !(consumed = t->wake.compare_exchange_weak(n, n - 1))) {
    }
    if (!consumed) {
        schedule();
        t->wake.store(0); // one sleep absorbs every wake-up given while it slept
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&t->wait, &w);
    return 0;
}

void kal_thread_sleep_idle(struct kal_thread* t) { kal_thread_sleep(t); }

int kal_thread_wake(struct kal_thread* t) {
    if (!t) {
        INVALID_POINTER();
        return 0;
    }
    t->wake.fetch_add(1);
    wake_up(&t->wait);
    return 0;
}

int kal_thread_terminate(struct kal_thread* t) {
    spin_lock(&t->lock);
    t->hold = 0;
    spin_unlock(&t->lock);
    return 0;
}

int kal_thread_join(struct kal_thread* t) {
    struct completion done;
    init_completion(&done);
    spin_lock(&t->lock);
    t->exit = &done;
    t->hold = 0;
    struct task_struct* task = t->task;
    int wait = task != nullptr && !t->parked;
    spin_unlock(&t->lock);
    if (wait) {
        send_sig(SIGKILL, task, 1);
        wake_up_process(task); // also ends the wait on hold
        wait_for_completion(&done);
    }
    sys_free_hint(t, sizeof *t, SYS_HINT_KERNEL);
    return 0;
}

void kal_thread_free(struct kal_thread*) {}

void kal_thread_park(void) {
    struct kal_thread* t = kal_self;
    if (t) {
        // A joiner must not wait for a thread that will never end: release it
        // now; from here on the handle is not ours to touch.
        spin_lock(&t->lock);
        t->parked = 1;
        t->task = nullptr;
        struct completion* done = t->exit;
        spin_unlock(&t->lock);
        kal_self = nullptr;
        if (done) complete(done);
    }
    kernel_park_current();
}

void kal_sleep_ms(uint32_t ms) {
    long ticks = (long)(((uint64_t)ms * HZ + 999) / 1000);
    if (ticks == 0) return;
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(ticks);
}

static char kal_jump_buffer[64];

void* kal_setjump(void) { return kal_jump_buffer; }
void kal_longjump(void*) {}
