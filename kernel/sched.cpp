/*
 * Runs each kernel task on a host thread, with sleep built on the task's own mutex and condition
 * variable. A task first sets its state, then calls schedule or schedule_timeout, which wait until
 * the state is running again; a wake-up landing between the two steps makes the sleep return at
 * once. Timed sleeps are also listed in a shared table, through which kclock_notify_sleepers makes
 * them look at jiffies again. Code that needs both locks takes g_tasks_mutex before a task's
 * mutex.
 */
#include "kernel/sched.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/internal.h"
#include "kernel/ktest.h"
#include "kernel/printk.h"
#include "kernel/time.h"

namespace {

// Never destroyed: detached kernel threads may use them while the process exits.
std::mutex& g_tasks_mutex = *new std::mutex;
std::vector<task_struct*>* g_tasks; // every task ever made stays reachable
struct timed_sleeper {
    task_struct* task;
    unsigned long deadline;
};
std::vector<timed_sleeper>* g_timed_sleepers;
std::atomic<int> g_next_pid{1};
// How many coming kernel_thread calls must still fail.
std::atomic<unsigned> g_thread_fail{0};
std::atomic<int> g_threads_running{0}; // kernel threads whose function has not returned
std::atomic<void (*)(void)> g_yield_hook{nullptr};
std::recursive_mutex& g_bkl = *new std::recursive_mutex;
std::condition_variable& g_sleepers_cv = *new std::condition_variable;

thread_local task_struct* tls_task;
thread_local int tls_in_irq;

task_struct* task_new(const char* comm) {
    auto* t = new task_struct();
    std::snprintf(t->comm, sizeof t->comm, "%s", comm);
    t->pid = g_next_pid.fetch_add(1);
    t->policy = SCHED_OTHER;
    t->nice = 0;
    t->state.store(TASK_RUNNING);
    t->sigkill.store(0);
    t->daemonized = 0;
    t->impl = new task_impl();
    std::lock_guard<std::mutex> g(g_tasks_mutex);
    if (!g_tasks) {
        // Both tables appear with the first task, so readers that may run earlier test for null.
        g_tasks = new std::vector<task_struct*>();
        g_timed_sleepers = new std::vector<timed_sleeper>();
    }
    g_tasks->push_back(t);
    return t;
}

void timed_register(task_struct* t, bool on, unsigned long deadline = 0) {
    std::lock_guard<std::mutex> g(g_tasks_mutex);
    if (on) {
        g_timed_sleepers->push_back({t, deadline});
    } else {
        for (size_t i = 0; i < g_timed_sleepers->size(); i++) {
            if ((*g_timed_sleepers)[i].task == t) {
                (*g_timed_sleepers)[i] = g_timed_sleepers->back();
                g_timed_sleepers->pop_back();
                break;
            }
        }
    }
    g_sleepers_cv.notify_all();
}

// Lives on the heap because kernel_thread may return before the new thread reads it; thread_main
// frees it, or kernel_thread when no thread started.
struct thread_start {
    int (*fn)(void*);
    void* arg;
    task_struct* task;
};

void* thread_main(void* p) {
    thread_start s = *static_cast<thread_start*>(p);
    delete static_cast<thread_start*>(p);
    tls_task = s.task;
    s.fn(s.arg);
    g_threads_running--;
    return nullptr;
}

// Covers a kill sent before the task set its state: send_sig then found it running and woke
// nobody, so the sleeper must see the flag itself. An uninterruptible sleep ignores it.
bool interruptible_break(task_struct* t) {
    return t->state.load() == TASK_INTERRUPTIBLE && t->sigkill.load();
}

} // namespace

task_struct* get_current(void) {
    // A thread not started by kernel_thread gets its task on first use.
    if (!tls_task) tls_task = task_new("user");
    return tls_task;
}

int kernel_thread(int (*fn)(void*), void* arg, unsigned long) {
    unsigned n = g_thread_fail.load();
    // Takes one failure from the count, atomically among concurrent callers. With 2 set, two calls
    // return -EAGAIN and the third goes on.
    while (n > 0 && !g_thread_fail.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) return -EAGAIN;
    task_struct* t = task_new(current->comm);
    auto* s = new thread_start{fn, arg, t};
    // Counted before the thread exists: a short function could otherwise finish first and take the
    // count to -1.
    g_threads_running++;
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&th, &attr, thread_main, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        g_threads_running--;
        delete s;
        return -EAGAIN;
    }
    return t->pid;
}

void kernel_thread_fail_next(unsigned n) { g_thread_fail.store(n); }

int kthread_running(void) { return g_threads_running.load(); }

void daemonize(void) { current->daemonized = 1; }

void set_user_nice(task_struct* p, long nice) {
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    p->nice = nice;
}

int send_sig(int sig, task_struct* p, int) {
    if (sig != SIGKILL) return 0; // only the kill signal is modelled
    // Stored before the state is looked at, so either this call sees the task interruptible or the
    // task sees the flag before it waits.
    p->sigkill.store(1);
    std::lock_guard<std::mutex> g(p->impl->m);
    if (p->state.load() == TASK_INTERRUPTIBLE) {
        p->state.store(TASK_RUNNING);
        p->impl->cv.notify_all();
    }
    return 0;
}

int signal_pending(task_struct* p) { return p->sigkill.load() ? 1 : 0; }

void set_current_state(int state) { current->state.store(state); }

int wake_up_process(task_struct* p) {
    std::lock_guard<std::mutex> g(p->impl->m);
    if (p->state.load() == TASK_RUNNING) return 0;
    p->state.store(TASK_RUNNING);
    p->impl->cv.notify_all();
    return 1;
}

void schedule(void) {
    task_struct* t = current;
    if (t->state.load() != TASK_RUNNING) might_sleep_check("schedule");
    std::unique_lock<std::mutex> lk(t->impl->m);
    while (t->state.load() != TASK_RUNNING && !interruptible_break(t)) t->impl->cv.wait(lk);
    // After a kill the state may still be TASK_INTERRUPTIBLE, so it is reset here.
    t->state.store(TASK_RUNNING);
}

// Returns the ticks left: a timeout of 10 at jiffies 100 gives deadline 110, and a wake-up at 104
// returns 6. A negative timeout counts as 0.
long schedule_timeout(long timeout) {
    if (timeout >= MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return MAX_SCHEDULE_TIMEOUT;
    }
    task_struct* t = current;
    if (t->state.load() != TASK_RUNNING) might_sleep_check("schedule_timeout");
    unsigned long deadline = jiffies + (unsigned long)(timeout < 0 ? 0 : timeout);
    timed_register(t, true, deadline);
    {
        std::unique_lock<std::mutex> lk(t->impl->m);
        while (t->state.load() != TASK_RUNNING && !interruptible_break(t)) {
            if (time_after_eq(jiffies, deadline)) break;
            if (kclock_is_manual_internal()) {
                // Real time means nothing here; only a wake-up, a kill or kclock_notify_sleepers
                // ends this wait, and the loop then tests the deadline again.
                t->impl->cv.wait(lk);
            } else {
                auto at = std::chrono::steady_clock::time_point(
                    std::chrono::nanoseconds(kclock_real_deadline_ns(deadline)));
                t->impl->cv.wait_until(lk, at);
            }
        }
        t->state.store(TASK_RUNNING);
    }
    // Done after the task's mutex is released; taking g_tasks_mutex under it could deadlock with
    // kclock_notify_sleepers.
    timed_register(t, false);
    // The signed difference stays right when jiffies wraps, and is negative when the task ran
    // late.
    long left = (long)(deadline - jiffies);
    return left > 0 ? left : 0;
}

void yield(void) {
    if (auto fn = g_yield_hook.load()) fn();
    sched_yield();
}

void kyield_hook(void (*fn)(void)) { g_yield_hook.store(fn); }

int in_interrupt(void) { return tls_in_irq; }

// A flag, not a count: one leave ends interrupt context however many enters came before.
void kernel_enter_interrupt() { tls_in_irq = 1; }
void kernel_leave_interrupt() { tls_in_irq = 0; }

void might_sleep_check(const char* what) {
    if (tls_in_irq) panic("sleeping function called from interrupt context: %s", what);
}

void lock_kernel(void) { g_bkl.lock(); }
void unlock_kernel(void) { g_bkl.unlock(); }

void kclock_notify_sleepers() {
    std::lock_guard<std::mutex> g(g_tasks_mutex);
    if (!g_timed_sleepers) return;
    for (timed_sleeper& s : *g_timed_sleepers) {
        // Holding the mutex means a sleeper that has just read the old jiffies is already waiting,
        // so it cannot miss the notice.
        std::lock_guard<std::mutex> g2(s.task->impl->m);
        s.task->impl->cv.notify_all();
    }
    g_sleepers_cv.notify_all();
}

// Sleepers whose deadline is still ahead: a sleeper that the clock has passed
// is no longer counted, even before it has run again.
static int sleepers_pending_locked() {
    if (!g_timed_sleepers) return 0;
    unsigned long now = jiffies;
    int n = 0;
    for (timed_sleeper& s : *g_timed_sleepers)
        if (time_after(s.deadline, now)) n++;
    return n;
}

int kclock_sleepers() {
    std::lock_guard<std::mutex> g(g_tasks_mutex);
    return sleepers_pending_locked();
}

bool kclock_wait_sleepers(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lk(g_tasks_mutex);
    // Counted again at each change of the table and each clock notice; on timeout the result is
    // the last count's answer.
    return g_sleepers_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        return sleepers_pending_locked() >= n;
    });
}
