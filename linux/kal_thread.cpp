#include "linux/kal_thread.h"

#include <atomic>
#include <cstring>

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

struct kal_mutex {
    struct semaphore sem;
};
struct kal_semaphore {
    struct semaphore sem;
};
struct kal_spinlock {
    struct semaphore sem;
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
    struct kal_thread* t = (struct kal_thread*)sys_alloc_hint(sizeof *t, SYS_HINT_KERNEL);
    memset((void*)t, 0, sizeof *t);
    t->wake.store(0);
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

template <typename L>
static L* sem_create(int count) {
    L* l = (L*)sys_alloc_hint(sizeof(L), SYS_HINT_KERNEL);
    if (!l) {
        INVALID_POINTER();
        return nullptr;
    }
    sema_init(&l->sem, count);
    return l;
}

template <typename L>
static int sem_down(L* l) {
    down(&l->sem);
    return 0;
}

template <typename L>
static int sem_up(L* l) {
    up(&l->sem);
    return 0;
}

template <typename L>
static int sem_destroy(L* l) {
    sys_free_hint(l, sizeof(L), SYS_HINT_KERNEL);
    return 0;
}

// A missing handle is logged and the call answers `missing` without blocking.
#define CHECKED(h, missing, call) \
    do {                          \
        if (!(h)) {               \
            INVALID_POINTER();    \
            return missing;       \
        }                         \
        return call;              \
    } while (0)

struct kal_mutex* kal_mutex_create(void) { return sem_create<kal_mutex>(1); }
int kal_mutex_destroy(struct kal_mutex* m) { CHECKED(m, 0, sem_destroy(m)); }
int kal_mutex_lock(struct kal_mutex* m) { CHECKED(m, -1, sem_down(m)); }
int kal_mutex_unlock(struct kal_mutex* m) { CHECKED(m, -1, sem_up(m)); }

struct kal_semaphore* kal_semaphore_create(int count) { return sem_create<kal_semaphore>(count); }
int kal_semaphore_destroy(struct kal_semaphore* s) { CHECKED(s, 0, sem_destroy(s)); }
int kal_semaphore_down(struct kal_semaphore* s) { CHECKED(s, -1, sem_down(s)); }
int kal_semaphore_up(struct kal_semaphore* s) { CHECKED(s, -1, sem_up(s)); }

struct kal_spinlock* kal_spinlock_create(void) { return sem_create<kal_spinlock>(1); }
int kal_spinlock_destroy(struct kal_spinlock* s) { CHECKED(s, -1, sem_destroy(s)); }
int kal_spinlock_lock(struct kal_spinlock* s) { CHECKED(s, -1, sem_down(s)); }
int kal_spinlock_unlock(struct kal_spinlock* s) { CHECKED(s, -1, sem_up(s)); }

static char kal_jump_buffer[64];

void* kal_setjump(void) { return kal_jump_buffer; }
void kal_longjump(void*) {}
