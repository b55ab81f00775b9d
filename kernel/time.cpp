#include "kernel/time.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kernel/internal.h"
#include "kernel/ktest.h"
#include "kernel/printk.h"

namespace {

using steady = std::chrono::steady_clock;

const steady::time_point g_boot = steady::now();
std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_us{0}; // microseconds since manual mode began
std::atomic<uint64_t> g_tod_base{0};
std::mutex& g_advance_mutex = *new std::mutex; // one advancing test at a time; never destroyed

// Timers: one list, one thread that runs callbacks in interrupt context.
// Never destroyed: the timer thread may still wait on them at exit.
std::mutex& tmx = *new std::mutex;
std::condition_variable& t_cv = *new std::condition_variable;    // wakes the timer thread
std::condition_variable& done_cv = *new std::condition_variable; // callback finished / tick processed
timer_list t_head = {0, nullptr, 0, &t_head, &t_head, 0};
bool t_thread_started;
unsigned long t_processed; // last tick whose timers have all run
timer_list* t_running;
pthread_t t_thread_id;

void list_del(timer_list* t) {
    t->prev_->next_ = t->next_;
    t->next_->prev_ = t->prev_;
    t->next_ = t->prev_ = nullptr;
    t->pending_ = 0;
}

void list_add(timer_list* t) {
    t->next_ = &t_head;
    t->prev_ = t_head.prev_;
    t_head.prev_->next_ = t;
    t_head.prev_ = t;
    t->pending_ = 1;
}

timer_list* find_due(unsigned long tick) {
    for (timer_list* t = t_head.next_; t != &t_head; t = t->next_)
        if ((long)(t->expires - tick) <= 0) return t;
    return nullptr;
}

bool earliest(unsigned long* out) {
    bool any = false;
    for (timer_list* t = t_head.next_; t != &t_head; t = t->next_) {
        if (!any || (long)(t->expires - *out) < 0) *out = t->expires;
        any = true;
    }
    return any;
}

void* timer_thread(void*) {
    kernel_enter_interrupt();
    std::unique_lock<std::mutex> lk(tmx);
    for (;;) {
        unsigned long now = jiffies;
        while ((long)(now - t_processed) > 0) {
            unsigned long tick = t_processed + 1;
            // Timers armed during this tick for this tick or earlier go to the next one.
            t_processed = tick;
            while (timer_list* t = find_due(tick)) {
                list_del(t);
                t_running = t;
                void (*fn)(unsigned long) = t->function;
                unsigned long data = t->data;
                lk.unlock();
                if (fn) fn(data);
                lk.lock();
                t_running = nullptr;
                done_cv.notify_all();
            }
            now = jiffies;
        }
        done_cv.notify_all();
        unsigned long next;
        if (g_manual.load() || !earliest(&next)) {
            t_cv.wait(lk);
        } else {
            if ((long)(next - now) <= 0) next = now + 1;
            auto at = steady::time_point(std::chrono::nanoseconds(kclock_real_deadline_ns(next)));
            t_cv.wait_until(lk, at);
        }
    }
    return nullptr;
}

void ensure_thread_locked() {
    if (t_thread_started) return;
    t_thread_started = true;
    t_processed = jiffies;
    pthread_create(&t_thread_id, nullptr, timer_thread, nullptr);
    pthread_detach(t_thread_id);
}

void arm_locked(timer_list* t, unsigned long expires) {
    ensure_thread_locked();
    if (t->pending_) list_del(t);
    // An expiry at or before the tick being run fires at the next tick.
    if ((long)(expires - t_processed) <= 0) expires = t_processed + 1;
    t->expires = expires;
    list_add(t);
    t_cv.notify_all();
}

} // namespace

bool kclock_is_manual_internal() { return g_manual.load(); }

unsigned long kernel_jiffies(void) {
    if (g_manual.load()) return (unsigned long)(g_manual_us.load() / 10000);
    auto d = steady::now() - g_boot;
    return (unsigned long)(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 10);
}

uint64_t kclock_real_deadline_ns(unsigned long tick) {
    auto at = g_boot + std::chrono::milliseconds((uint64_t)tick * 10);
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

void do_gettimeofday(struct ktimeval* tv) {
    if (g_manual.load()) {
        uint64_t us = g_tod_base.load() + g_manual_us.load();
        tv->tv_sec = (long)(us / 1000000);
        tv->tv_usec = (long)(us % 1000000);
        return;
    }
    ::timeval r;
    gettimeofday(&r, nullptr);
    tv->tv_sec = r.tv_sec;
    tv->tv_usec = r.tv_usec;
}

void init_timer(struct timer_list* t) {
    t->next_ = t->prev_ = nullptr;
    t->pending_ = 0;
}

void add_timer(struct timer_list* t) {
    std::lock_guard<std::mutex> g(tmx);
    if (t->pending_) panic("add_timer: timer already pending");
    arm_locked(t, t->expires);
}

int mod_timer(struct timer_list* t, unsigned long expires) {
    std::lock_guard<std::mutex> g(tmx);
    int was = t->pending_;
    arm_locked(t, expires);
    return was;
}

int del_timer(struct timer_list* t) {
    std::lock_guard<std::mutex> g(tmx);
    int was = t->pending_;
    if (was) list_del(t);
    return was;
}

int del_timer_sync(struct timer_list* t) {
    // Waits for a running callback: from a callback it would wait for itself
    // or for a timer that cannot run while it does.
    might_sleep_check("del_timer_sync");
    std::unique_lock<std::mutex> lk(tmx);
    int was = 0;
    for (;;) {
        if (t->pending_) {
            list_del(t);
            was = 1;
        }
        if (t_running != t) break;
        done_cv.wait(lk); // the callback may re-arm the timer: look again
    }
    return was;
}

int timer_pending(const struct timer_list* t) { return t->pending_; }

void ktimer_run_due_sync() {
    std::unique_lock<std::mutex> lk(tmx);
    if (!t_thread_started) return;
    unsigned long now = jiffies;
    t_cv.notify_all();
    // t_processed moves on when a tick starts: the tick's callbacks are done
    // only once none is running as well.
    done_cv.wait(lk, [now] { return (long)(t_processed - now) >= 0 && !t_running; });
}

void ktimer_clock_changed() {
    std::lock_guard<std::mutex> g(tmx);
    t_processed = jiffies;
    t_cv.notify_all();
}

void kclock_manual(bool on, uint64_t tod_usec) {
    std::lock_guard<std::mutex> g(g_advance_mutex);
    g_manual_us.store(0);
    g_tod_base.store(tod_usec);
    g_manual.store(on);
    ktimer_clock_changed();
    kclock_notify_sleepers();
}

bool kclock_is_manual() { return g_manual.load(); }

void kclock_advance_us(uint64_t us) {
    std::lock_guard<std::mutex> g(g_advance_mutex);
    if (!g_manual.load()) panic("kclock_advance: clock is not manual");
    uint64_t target = g_manual_us.load() + us;
    while (g_manual_us.load() < target) {
        uint64_t next = (g_manual_us.load() / 10000 + 1) * 10000;
        if (next > target) {
            g_manual_us.store(target);
            break;
        }
        g_manual_us.store(next);
        ktimer_run_due_sync();
        kclock_notify_sleepers();
    }
}

void kclock_advance_ms(uint64_t ms) { kclock_advance_us(ms * 1000); }
