/*
 * Drives kernel-style services inside an ordinary process: logging, formatting, allocation,
 * sleeping, timers and locks. The log and the allocation failure mode are shared by the whole
 * process, so tests clear or reset them. Tests on the manual clock first put a thread to sleep or
 * arm a timer, then advance time in milliseconds and read atomics that the other side writes. One
 * jiffy counts as 10 ms in all their figures. Misuse that ends the process is checked in a child
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kernel/ktest.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "kernel/wait.h"
#include "tests/support/death_style.h"
#include "tests/support/test_support.h"

namespace {

TEST(Printk, LevelsKeptAndLinesJoined) {
    klog_clear_all();
    printk("<3>part one, ");
    printk("part %s\n", "two");
    printk("<6>x=%d\n", 5);
    EXPECT_EQ(klog_text(), "<3>part one, part two\n<6>x=5\n");
    char buf[8];
    // The result is the full log length, 22 + 7 = 29, not the amount copied. Only seven characters
    // and the terminator fit in buf.
    EXPECT_EQ(klog_read(buf, sizeof buf), 29u);
    EXPECT_STREQ(buf, "<3>part");
    klog_clear();
    EXPECT_EQ(klog_text(), "");
}

TEST(Printk, KernelFormatter) {
    char buf[64];
    // Pointers come out as 16 zero-padded digits with no 0x prefix, unlike the usual user-space
    // printf.
    ksnprintf(buf, sizeof buf, "%p|%5u|%-3d|%08lx|%llx|%s|%%|%c", (void*)0x1234, 7u, 4, 0xabcUL, 0x10ull, "s", 'z');
    EXPECT_STREQ(buf, "0000000000001234|    7|4  |00000abc|10|s|%|z");
    // Returns the length the whole text needs, 6, although a size of 4 leaves room for three
    // characters and the terminator.
    EXPECT_EQ(ksnprintf(buf, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
}

TEST(Kmalloc, FailureModes) {
    // This mode refuses GFP_ATOMIC requests only; the GFP_KERNEL request below still succeeds.
    kmalloc_fail_set(KMALLOC_FAIL_ATOMIC, 0);
    EXPECT_EQ(kmalloc(8, GFP_ATOMIC), nullptr);
    void* p = kmalloc(8, GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    kfree(p);
    // A count of 2 fails the next two requests whatever their flags. The third succeeds without
    // the mode being reset.
    kmalloc_fail_set(KMALLOC_FAIL_NEXT, 2);
    EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmalloc(8, GFP_ATOMIC), nullptr);
    p = kmalloc(8, GFP_ATOMIC);
    EXPECT_NE(p, nullptr);
    kfree(p);
    kmalloc_fail_set(KMALLOC_FAIL_ALL, 0);
    EXPECT_EQ(kmalloc(8, GFP_NOIO), nullptr);
    // The mode outlives this test, so leaving it at ALL could starve later tests in the same
    // process.
    kmalloc_fail_set(KMALLOC_FAIL_NONE, 0);
}

struct ManualClock : ::testing::Test {
    void SetUp() override { kclock_manual(true); }
    void TearDown() override { kclock_manual(false); }
};

TEST_F(ManualClock, ScheduleTimeoutEndsAsTheClockPasses) {
    // -1 means the sleep has not returned; a finished sleep stores zero or more.
    std::atomic<long> left{-1};
    std::thread th([&] {
        set_current_state(TASK_INTERRUPTIBLE);
        left = schedule_timeout(50);
    });
    // The sleeper must be registered before time moves. If it started after the advance, its 50
    // jiffies would count from a later point and the join would hang.
    ASSERT_TRUE(kclock_wait_sleepers(1));
    // 490 ms is 49 jiffies, one short of the timeout. The next 10 ms completes it, leaving 0.
    kclock_advance_ms(490);
    EXPECT_EQ(left.load(), -1);
    kclock_advance_ms(10);
    th.join();
    EXPECT_EQ(left.load(), 0);
}

TEST_F(ManualClock, WakeAndKillEndSleeps) {
    std::atomic<task_struct*> task{nullptr};
    std::atomic<long> left{-1};
    std::thread th([&] {
        task = current;
        set_current_state(TASK_INTERRUPTIBLE);
        left = schedule_timeout(1000);
        // Killed: interruptible sleeps return at once from now on.
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(1000);
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    });
    ASSERT_TRUE(kclock_wait_sleepers(1));
    // The clock has not moved, so the woken sleeper gets all 1000 jiffies back.
    wake_up_process(task.load());
    ASSERT_TRUE(wait_until([&] { return left.load() >= 0; }));
    EXPECT_EQ(left.load(), 1000);
    // Nobody advances the clock or wakes the thread again, so the join can only return if the
    // pending kill ends both remaining sleeps, including the one without a timeout.
    send_sig(SIGKILL, task.load(), 1);
    th.join();
    // Reads the task after its thread has ended, so the task must outlive the thread.
    EXPECT_TRUE(signal_pending(task.load()));
}

// The timer's data word carries the address of an atomic counter, which must stay alive while the
// timer can fire.
void timer_fn(unsigned long d) {
    auto* n = reinterpret_cast<std::atomic<int>*>(d);
    (*n)++;
}

TEST_F(ManualClock, TimersFireAtExpiryOnTheTimerThread) {
    std::atomic<int> n{0};
    timer_list t;
    init_timer(&t);
    t.function = timer_fn;
    t.data = reinterpret_cast<unsigned long>(&n);
    t.expires = jiffies + 3;
    add_timer(&t);
    // 20 ms is two jiffies, short of the three requested; 10 ms more reaches expiry.
    kclock_advance_ms(20);
    EXPECT_EQ(n.load(), 0);
    kclock_advance_ms(10);
    EXPECT_EQ(n.load(), 1);
    EXPECT_FALSE(timer_pending(&t));
    mod_timer(&t, jiffies + 1);
    // A result of 1 means a pending timer was removed, so the 100 ms advance below must not raise
    // the count.
    EXPECT_EQ(del_timer_sync(&t), 1);
    kclock_advance_ms(100);
    EXPECT_EQ(n.load(), 1);
}

// An advance returns only when every timer due in its ticks has run, also
// when several are due in one tick and a later one is slow.
TEST_F(ManualClock, AdvanceWaitsForEveryDueTimer) {
    // Static because the callbacks are plain function pointers and cannot capture locals.
    static std::atomic<int> first{0}, slow{0};
    timer_list a, b;
    init_timer(&a);
    init_timer(&b);
    a.function = [](unsigned long) { first = 1; };
    b.function = [](unsigned long) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        slow = 1;
    };
    // Both expire in one jiffy and the slow one is added last. An advance that returned after the
    // first callback would leave slow at 0.
    a.expires = b.expires = jiffies + 1;
    add_timer(&a);
    add_timer(&b);
    kclock_advance_ms(10);
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(slow.load(), 1);
    // Both timers live on this stack, so neither may still be in use when the test returns.
    del_timer_sync(&a);
    del_timer_sync(&b);
}

struct SleepyTimer {
    timer_list t;
    std::atomic<int> died{0};
};

// Initialised but never added: deleting even an idle timer from a callback must be reported.
timer_list g_other;

// Everything that may sleep is reported when a timer callback does it.
TEST(Interrupt, SleepingInTimerContextIsABug) {
    // The timer thread does not survive a plain fork: run the statement in a
    // fresh process.
    ScopedDeathTestStyle style("threadsafe");
    // Pairs each callback with the function name expected at the end of its report.
    const struct {
        void (*fn)(unsigned long);
        const char* what;
    } cases[] = {
        {[](unsigned long) {
             semaphore s;
             // Starts at zero so that down() has to wait.
             sema_init(&s, 0);
             down(&s);
         },
         "wait"},
        {[](unsigned long self) { del_timer_sync(reinterpret_cast<timer_list*>(self)); }, "del_timer_sync"},
        {[](unsigned long) { del_timer_sync(&g_other); }, "del_timer_sync"},
        {[](unsigned long) {
             set_current_state(TASK_INTERRUPTIBLE);
             schedule_timeout(1);
         },
         "schedule_timeout"},
    };
    // Each callback receives its own timer's address as data, which is how the second case deletes
    // itself.
    for (auto c : cases) {
        EXPECT_DEATH(
            {
                kclock_manual(true);
                init_timer(&g_other);
                static timer_list t;
                init_timer(&t);
                t.function = c.fn;
                t.data = reinterpret_cast<unsigned long>(&t);
                t.expires = jiffies + 1;
                add_timer(&t);
                kclock_advance_ms(10);
            },
            std::string("sleeping function called from interrupt context: ") + c.what)
            << c.what;
    }
}

TEST(Sync, CompletionOnWaiterStackAndSemaphoreCounts) {
    // Repeated because complete() may run before or after the wait begins, and either order must
    // end the wait.
    for (int i = 0; i < 200; i++) {
        completion c;
        init_completion(&c);
        std::thread th([&] { complete(&c); });
        wait_for_completion(&c);
        th.join();
    }
    semaphore s;
    sema_init(&s, 2);
    down(&s);
    down(&s);
    // 1 means the semaphore was not taken, the reverse of a typical try-lock.
    EXPECT_EQ(down_trylock(&s), 1);
    std::thread th([&] { up(&s); });
    // Blocks until the other thread's up(), then consumes that unit, so the count ends at 0.
    down(&s);
    th.join();
    EXPECT_EQ(s.count, 0);
}

} // namespace
