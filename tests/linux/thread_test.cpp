#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "kernel/ktest.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include "linux/sys.h"
#include "tests/support/test_support.h"

namespace {

struct ManualClock : ::testing::Test {
    void SetUp() override {
        klog_clear_all();
        kclock_manual(true);
    }
    void TearDown() override { kclock_manual(false); }
};

// Advances the manual clock a tick at a time until done() holds.
template <typename D>
void tick_until(D done) {
    while (!done()) {
        ASSERT_TRUE(wait_until([&] { return done() || kclock_sleepers() > 0; }));
        if (!done()) kclock_advance_ms(10);
    }
}

struct SleepProbe {
    uint32_t ms;
    std::atomic<long> ticks{-1};
};

TEST_F(ManualClock, SleepRoundsUpToWholeTicks) {
    const struct {
        uint32_t ms;
        long ticks;
    } cases[] = {{0, 0}, {1, 1}, {5, 1}, {10, 1}, {11, 2}, {1000, 100}};
    for (auto c : cases) {
        SleepProbe probe;
        probe.ms = c.ms;
        kal_thread* t = kal_thread_create(
            [](void* a) {
                auto* p = static_cast<SleepProbe*>(a);
                unsigned long start = jiffies;
                kal_sleep_ms(p->ms);
                p->ticks.store((long)(jiffies - start));
            },
            &probe, "s");
        tick_until([&] { return probe.ticks.load() >= 0; });
        EXPECT_EQ(probe.ticks.load(), c.ticks) << c.ms << " ms";
        kal_thread_join(t);
    }
}

struct Waker {
    kal_thread* self = nullptr;
    kal_semaphore* go = nullptr;
    std::atomic<int> sleeps{0};
    std::atomic<int> killed_in_last{-1};
};

// Wake-ups given while the thread is busy are counted, not lost; a wake-up
// during a sleep ends it and leaves the count at 0.
TEST_F(ManualClock, CountedWakeUps) {
    static Waker w;
    w.go = kal_semaphore_create(0);
    w.sleeps = 0;
    w.self = kal_thread_create(
        [](void*) {
            kal_semaphore_down(w.go);
            for (int i = 0; i < 4; i++) {
                kal_thread_sleep(w.self);
                w.sleeps++;
            }
            kal_thread_sleep(w.self); // count is 0 again: only the join's kill ends it
            w.killed_in_last = signal_pending(current);
            while (!signal_pending(current)) kal_sleep_ms(10);
        },
        nullptr, "w");
    ASSERT_NE(w.self, nullptr);
    for (int i = 0; i < 3; i++) kal_thread_wake(w.self);
    kal_semaphore_up(w.go);
    ASSERT_TRUE(wait_until([] { return w.sleeps.load() == 3; }));
    kal_thread_wake(w.self);
    ASSERT_TRUE(wait_until([] { return w.sleeps.load() == 4; }));
    EXPECT_EQ(kal_thread_join(w.self), 0);
    EXPECT_EQ(w.killed_in_last.load(), 1);
    kal_semaphore_destroy(w.go);
}

// A join breaks a long sleep, and every later sleep of that thread returns at once.
TEST_F(ManualClock, JoinBreaksSleeps) {
    static std::atomic<int> after{0};
    after = 0;
    kal_thread* t = kal_thread_create(
        [](void*) {
            kal_sleep_ms(3600 * 1000);
            for (int i = 0; i < 5; i++) kal_sleep_ms(3600 * 1000);
            after = 1;
        },
        nullptr, "j");
    ASSERT_TRUE(kclock_wait_sleepers(1));
    EXPECT_EQ(kal_thread_join(t), 0);
    EXPECT_EQ(after.load(), 1);

    // Also a counted sleep that no wake-up ends; the thread is let go only
    // once its handle is known, and joined once it is asleep.
    static kal_thread* self;
    static kal_semaphore* go;
    static std::atomic<task_struct*> task;
    go = kal_semaphore_create(0);
    task = nullptr;
    self = kal_thread_create(
        [](void*) {
            kal_semaphore_down(go);
            task = current;
            kal_thread_sleep(self);
            after = 2;
        },
        nullptr, "k");
    kal_semaphore_up(go);
    ASSERT_TRUE(wait_until([] { return task.load() && task.load()->state.load() == TASK_INTERRUPTIBLE; }));
    EXPECT_EQ(kal_thread_join(self), 0);
    EXPECT_EQ(after.load(), 2);
    kal_semaphore_destroy(go);
}

// A terminated thread ends on its own once its function returns; its join
// then neither waits nor sends the kill signal.
TEST_F(ManualClock, JoinAfterTerminateDoesNotWait) {
    static std::atomic<task_struct*> task;
    static kal_thread* self;
    static kal_semaphore* go;
    go = kal_semaphore_create(0);
    task = nullptr;
    const int before = kthread_running();
    self = kal_thread_create(
        [](void*) {
            kal_semaphore_down(go);
            task = current;
            kal_thread_terminate(self);
        },
        nullptr, "t");
    ASSERT_NE(self, nullptr);
    kal_semaphore_up(go);
    ASSERT_TRUE(wait_until([before] { return kthread_running() <= before; }));
    EXPECT_EQ(kal_thread_join(self), 0);
    EXPECT_FALSE(signal_pending(task.load()));
    kal_semaphore_destroy(go);
}

TEST_F(ManualClock, DemonizeAndPriority) {
    static std::atomic<int> nice{-99};
    static char comm[16];
    kal_thread* t = kal_thread_create(
        [](void*) {
            kal_thread_demonize("tavo:12345678901234567");
            kal_thread_setPriority(nullptr, 5);
            std::memcpy(comm, current->comm, 16);
            nice = (int)current->nice;
        },
        nullptr, "d");
    kal_thread_join(t);
    EXPECT_STREQ(comm, "tavo:1234567890");
    EXPECT_EQ(nice.load(), 5);
}

TEST_F(ManualClock, MissingLockHandlesAreLoggedNotFatal) {
    EXPECT_EQ(kal_mutex_lock(nullptr), -1);
    EXPECT_EQ(kal_semaphore_up(nullptr), -1);
    EXPECT_EQ(kal_spinlock_destroy(nullptr), -1);
    EXPECT_EQ(kal_mutex_destroy(nullptr), 0);
    EXPECT_EQ(klog_count("<3>Invalid pointer at [kal_lock.cpp:"), 4);
}

TEST_F(ManualClock, SemaphoreReleasedByAnotherThread) {
    static kal_semaphore* s;
    s = kal_semaphore_create(0);
    kal_thread* t = kal_thread_create([](void*) { kal_semaphore_up(s); }, nullptr, "u");
    EXPECT_EQ(kal_semaphore_down(s), 0);
    kal_thread_join(t);
    kal_semaphore_destroy(s);
    EXPECT_NE(kal_setjump(), nullptr);
    kal_longjump(kal_setjump());
}

// A counted down takes what is there and sleeps for the rest; a counted up
// gives all of it back at once.
TEST_F(ManualClock, CountedSemaphoreDownAndUp) {
    static kal_semaphore* s;
    static std::atomic<int> got;
    s = kal_semaphore_create(3);
    got = 0;
    EXPECT_EQ(kal_semaphore_down_n(s, 2), 0); // one left
    EXPECT_EQ(kal_semaphore_down_n(s, 0), 0);
    kal_thread* t = kal_thread_create(
        [](void*) {
            kal_semaphore_down_n(s, 5);
            got = 1;
        },
        nullptr, "d");
    kal_semaphore_up(s);
    kal_semaphore_up_n(s, 3); // five in all
    kal_thread_join(t);
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(kal_semaphore_down_n(nullptr, 1), -1);
    EXPECT_EQ(kal_semaphore_up_n(nullptr, 1), -1);
    klog_clear_all();
    kal_semaphore_destroy(s);
}

TEST(ThreadCreate, KernelRefusalGivesNone) {
    kernel_thread_fail_next(1);
    EXPECT_EQ(kal_thread_create([](void*) {}, nullptr, "x"), nullptr);
}

} // namespace
