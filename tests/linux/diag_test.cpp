/*
 * Checks the driver's diagnostics: log lines, the event table, allocated formatted strings,
 * assertions and panics. Tests on the fixture start with an empty log and compare text exactly,
 * while assertion failures run in a child process whose output is matched by pattern. The panic
 * test stays in this process: a semaphore holds a thread just before its panic, so that a join can
 * be placed before or after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "kernel/ktest.h"
#include "kernel/sched.h"
#include "linux/sys.h"
#include "tests/support/test_support.h"

namespace {

struct Diag : ::testing::Test {
    // The log is shared by the process, and lines from an earlier test would break the comparison
    // of its whole text.
    void SetUp() override { klog_clear_all(); }
};

TEST_F(Diag, ErrorAndEventLines) {
    sys_eprintf("tavo:: %s %d\n", "x", 7);
    // Event lines show the code after "e" with a minus sign, while the table checked below holds
    // its codes as positive numbers.
    ovix_logError(OVIX_EV_LOST_MANAGER, OVIX_MSG_LOST_MANAGER, "vol1");
    ovix_logError(OVIX_EV_NO_IO_THREAD, OVIX_MSG_NO_IO_THREAD);
    EXPECT_EQ(klog_text(),
              "<3>tavo:: x 7\n"
              "<3>tavo(e-33554692):tavo:Volume lost manager. ( Volume: vol1 )\n"
              "<3>tavo(e-16842755):tavo:Could not start IO processing thread.\n");
}

TEST_F(Diag, EventTableHasEveryCode) {
    ASSERT_EQ(ovix_nevents, 9);
    EXPECT_EQ(ovix_events[0].code, 16842755);
    EXPECT_STREQ(ovix_events[3].text, "tavo:Lock Mode Invalid, setting RO. ( Volume: %s ) ");
    // Index 8 is the last of the nine entries, so both ends of the table are pinned.
    EXPECT_EQ(ovix_events[8].code, 50331908);
}

TEST_F(Diag, SprintfExactLengthAndTruncation) {
    // 1023 characters plus the terminator fill 1024 bytes exactly; 2000 characters must be cut to
    // the same 1023.
    std::string s1023(1023, 'a'), s2000(2000, 'b');
    char* a = sys_sprintf("%s", s1023.c_str());
    EXPECT_EQ(std::strlen(a), 1023u);
    // The size given back counts the terminator: 1023 + 1.
    sys_free(a, 1024);
    // Long peer texts are cut, never fatal.
    char* b = sys_sprintf("%s", s2000.c_str());
    EXPECT_EQ(std::string(b), std::string(1023, 'b'));
    sys_free(b, 1024);
    char* c = sys_sprintf("{inet=%s;port=%u}", "10.0.0.5", 8454u);
    EXPECT_STREQ(c, "{inet=10.0.0.5;port=8454}");
    sys_free(c, 0);
}

TEST_F(Diag, PointerFormatIsKernelStyle) {
    int x;
    // %p adds no prefix of its own, so the format spells out 0x. The expected text is built from
    // the address as 16 zero-padded hex digits.
    char* s = sys_sprintf("0x%p", (void*)&x);
    char expect[64];
    std::snprintf(expect, sizeof expect, "0x%016lx", (unsigned long)&x);
    EXPECT_STREQ(s, expect);
    sys_free(s, 0);
}

TEST(DiagDeath, PlainAssertionPrintsAndPanics) {
    // The pattern expects the condition as written and the file name without its directory. The
    // line number is left open so that edits above do not break the test.
    EXPECT_DEATH(sys_assert(1 == 2),
                 "Assertion failed '1 == 2' file=diag_test.cpp line=[0-9]+ function=TestBody");
}

TEST(DiagDeath, Uint64AssertionPrintsBothValuesInHex) {
    uint64_t a = 16, b = 17;
    // 16 and 17 appear as 0x10 and 0x11. The (.|\n)* part lets other output stand between the
    // assertion and the panic.
    EXPECT_DEATH(sys_assert_eq_uint64(a, b),
                 "Assertion failed 'a'\\(0x10\\)==\\(0x11\\)'b' \\(file=diag_test.cpp line=[0-9]+ function=TestBody"
                 "(.|\n)*SYS_PANIC:assertion failed");
}

TEST(DiagDeath, BoolAssertionUsesBoolTexts) {
    bool_t a = TRUE, b = FALSE;
    // True is shown as a capital T and false as a small f, so the pattern is case-sensitive on
    // purpose.
    EXPECT_DEATH(sys_assert_eq_bool(a, b),
                 "<3>diag_test.cpp:[0-9]+: Assertion failed 'a'\\(T\\)==\\(f\\)'b'(.|\n)*SYS_PANIC:DBD:sys:do_abort");
}

TEST(DiagDeath, AbortNamesFileAndLine) {
    EXPECT_DEATH(sys_abort(), "SYS_PANIC:SYS:abort:file=diag_test.cpp line=[0-9]+");
}

// A panic calls the hook the driver registered and parks its thread for
// good without spinning; without a hook it only parks. A join of that thread
// returns, whether it came before the panic (and sent its kill signal) or
// after.
struct PanicProbe {
    // Holds the thread short of its panic until the test has decided whether a join comes first.
    kal_semaphore* go = nullptr;
    std::atomic<task_struct*> task{nullptr};
};

// Parked tasks stay parked for this test only, even when an assertion ends it.
struct ParkingForReal {
    ParkingForReal() { kpark_aborts(false); }
    ~ParkingForReal() { kpark_aborts(true); }
};

// Atomic because the panicking thread raises it while the test thread reads it.
std::atomic<int> g_panic_hook_calls{0};
int count_panic(void) {
    g_panic_hook_calls++;
    return 0;
}

TEST(Panic, ParksThreadAndJoinReturns) {
    ParkingForReal parking;
    for (bool registered : {false, true}) {
        for (bool join_first : {false, true}) {
            // Each of the four rounds needs an empty log, or the previous round's stack dump would
            // make the thread look parked too early.
            klog_clear_all();
            g_panic_hook_calls = 0;
            sys_panic_register(registered ? count_panic : nullptr);
            // Static so that the thread function, which cannot capture, can reach it. It is reused
            // by every round, hence the reset of task below.
            static PanicProbe p;
            p.go = kal_semaphore_create(0);
            p.task = nullptr;
            kal_thread* t = kal_thread_create(
                [](void*) {
                    p.task = current;
                    kal_semaphore_down(p.go);
                    sys_do_panic("device %d failed", 3);
                },
                nullptr, "p");
            ASSERT_NE(t, nullptr);
            ASSERT_TRUE(wait_until([] { return p.task.load() != nullptr; }));
            // Kept in a local because the task's state is still read after the join.
            task_struct* task = p.task.load();
            // Past its semaphore (the panic has logged) and asleep for good.
            auto parked = [task] {
                return klog_contains("Dumping Stack:\n") && task->state.load() == TASK_UNINTERRUPTIBLE;
            };
            if (join_first) {
                std::thread joiner([t] { EXPECT_EQ(kal_thread_join(t), 0); });
                // The kill signal shows that the join is under way. Only then is the semaphore
                // raised, so the panic surely comes second.
                EXPECT_TRUE(wait_until([task] { return task->sigkill.load() == 1; }));
                kal_semaphore_up(p.go);
                joiner.join();
                // The join may return before the thread has finished panicking, so parking is
                // awaited separately.
                ASSERT_TRUE(wait_until(parked));
            } else {
                kal_semaphore_up(p.go);
                ASSERT_TRUE(wait_until(parked));
                // The thread is already parked and will not finish, yet the join must still return
                // 0.
                EXPECT_EQ(kal_thread_join(t), 0);
            }
            // The hook runs before the thread parks.
            EXPECT_EQ(g_panic_hook_calls.load(), registered ? 1 : 0) << "registered=" << registered;
            EXPECT_TRUE(klog_contains("SYS_PANIC:device 3 failed"));
            EXPECT_TRUE(klog_contains("Dumping Stack:\n"));
            EXPECT_EQ(task->state.load(), TASK_UNINTERRUPTIBLE) << "join_first=" << join_first;
            // By now the thread is past its wait on this semaphore in both orders.
            kal_semaphore_destroy(p.go);
        }
    }
    // The hook is process-wide, so it is removed before other tests run.
    sys_panic_register(nullptr);
}

} // namespace
