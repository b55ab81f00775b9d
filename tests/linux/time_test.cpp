/*
 * Checks timers, the time of day, random numbers and the small text and byte order conversions.
 * The timer tests run on a manual clock with 10 ms ticks, where advancing the clock is what makes
 * callbacks run, so the count of firings can be stated exactly. A timer is created, given a
 * callback and period, and then enabled; it fires again each period until it is disabled or
 * destroyed. Two tests add threads to pin down what happens when a disable or enable meets other
 * activity.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "kernel/ktest.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include "linux/sys.h"
#include "tests/support/test_support.h"

namespace {

struct Timers : ::testing::Test {
    void SetUp() override { kclock_manual(true); }
    void TearDown() override { kclock_manual(false); }
};

// last is not atomic, so it may be read only after the advance that ran the callback has returned.
struct Count {
    std::atomic<int> fired{0};
    std::atomic<int> in_irq{0};
    unsigned long last = 0;
};

void on_fire(kal_timer*, void* a) {
    auto* c = static_cast<Count*>(a);
    c->fired++;
    // Records whether the callback ran in interrupt context, where it must not sleep.
    c->in_irq = in_interrupt();
    c->last = jiffies;
}

TEST_F(Timers, PeriodInTicksAndRearm) {
    Count c;
    kal_timer* t = kal_timer_create();
    ASSERT_EQ(kal_timer_set(t, on_fire, &c, 1000), 0);
    kal_timer_enable(t);
    // 99 of the 100 ticks in the period, so the timer is still one tick short.
    kclock_advance_ms(990);
    EXPECT_EQ(c.fired.load(), 0);
    kclock_advance_ms(10);
    EXPECT_EQ(c.fired.load(), 1);
    EXPECT_EQ(c.in_irq.load(), 1);
    EXPECT_EQ(c.last, 100ul);
    kclock_advance_ms(1000);
    EXPECT_EQ(c.fired.load(), 2);
    EXPECT_EQ(c.last, 200ul);
    // A reset re-arms one period from now.
    kclock_advance_ms(500);
    // The timer was due at 3000 ms; the reset at 2500 ms moves that to 3500, so at 3490 there are
    // still two firings.
    kal_timer_reset(t);
    kclock_advance_ms(990);
    EXPECT_EQ(c.fired.load(), 2);
    kclock_advance_ms(10);
    EXPECT_EQ(c.fired.load(), 3);
    kal_timer_destroy(t);
}

TEST_F(Timers, ShortPeriodsFireEveryTick) {
    const struct {
        uint32_t ms;
        // A period below one tick becomes one tick, so 5 and 9 ms both fire ten times in 100 ms,
        // while 20 ms is two ticks and fires five times.
        int fires_in_100ms;
    } cases[] = {{5, 10}, {9, 10}, {20, 5}, {999, 0}};
    for (auto k : cases) {
        Count c;
        kal_timer* t = kal_timer_create();
        kal_timer_set(t, on_fire, &c, k.ms);
        kal_timer_enable(t);
        kclock_advance_ms(100);
        EXPECT_EQ(c.fired.load(), k.fires_in_100ms) << k.ms << " ms";
        kal_timer_destroy(t);
    }
}

TEST_F(Timers, NoFireAfterDisable) {
    Count c;
    kal_timer* t = kal_timer_create();
    kal_timer_set(t, on_fire, &c, 100);
    kal_timer_enable(t);
    kclock_advance_ms(100);
    EXPECT_EQ(c.fired.load(), 1);
    EXPECT_EQ(kal_timer_disable(t), 0);
    // Long enough for ten more periods, had the timer stayed armed.
    kclock_advance_ms(1000);
    EXPECT_EQ(c.fired.load(), 1);
    kal_timer_destroy(t);
    EXPECT_EQ(kal_timer_set(nullptr, on_fire, &c, 1), -1);
    EXPECT_EQ(kal_timer_disable(nullptr), -1);
}

// A disable that meets a running callback returns only after it, and the
// callback's own re-arm never fires.
TEST_F(Timers, DisableWaitsForRunningCallback) {
    static std::atomic<int> fired, disabling, finished;
    fired = disabling = finished = 0;
    kal_timer* t = kal_timer_create();
    kal_timer_set(
        t,
        [](kal_timer*, void*) {
            fired++;
            while (!disabling.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Keeps the callback busy while the other thread is inside the disable; a disable that
            // did not wait would return with finished still 0.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = 1;
        },
        nullptr, 10);
    kal_timer_enable(t);
    // The advance runs the callback, which blocks until the disabler starts, so it needs a thread
    // of its own.
    std::thread clock([] { kclock_advance_ms(10); });
    EXPECT_TRUE(wait_until([] { return fired.load() == 1; }));
    int finished_at_return = -1;
    std::thread disabler([&] {
        disabling = 1;
        kal_timer_disable(t);
        finished_at_return = finished.load();
    });
    disabler.join();
    clock.join();
    EXPECT_EQ(finished_at_return, 1);
    kclock_advance_ms(1000);
    EXPECT_EQ(fired.load(), 1);
    kal_timer_destroy(t);
}

// Two enables of a disarmed timer at the same moment: the later one only
// moves the expiry, and the timer fires once a period.
TEST_F(Timers, EnablesAtTheSameMomentArmOnce) {
    Count c;
    kal_timer* t = kal_timer_create();
    kal_timer_set(t, on_fire, &c, 1000);
    const int rounds = 2000;
    std::atomic<int> round{0}, enabled{0};
    auto enabler = [&] {
        for (int r = 1; r <= rounds; r++) {
            // Both threads spin here so that one store to round releases them together.
            while (round.load() < r) {
            }
            kal_timer_enable(t);
            enabled++;
        }
    };
    std::thread a(enabler), b(enabler);
    for (int r = 1; r <= rounds; r++) {
        round = r;
        // Two enables are added each round, so 2 * r means both threads are through and the timer
        // can be disarmed.
        while (enabled.load() < 2 * r) {
        }
        // The last round leaves the timer armed, so the advances below can show whether it was
        // armed twice.
        if (r < rounds) kal_timer_disable(t);
    }
    a.join();
    b.join();
    kclock_advance_ms(1000);
    EXPECT_EQ(c.fired.load(), 1);
    kclock_advance_ms(1000);
    EXPECT_EQ(c.fired.load(), 2);
    kal_timer_destroy(t);
}

TEST_F(Timers, TimeOfDayInMicroseconds) {
    // The second argument sets the starting time in microseconds; 44 more turns the final 123456
    // into 123500.
    kclock_manual(true, 1234567890123456ull);
    EXPECT_EQ(sys_gettime(), 1234567890123456ll);
    kclock_advance_us(44);
    EXPECT_EQ(sys_gettime(), 1234567890123500ll);
}

// Random numbers come from the kernel's random source, not the tick count:
// two clients in one tick draw different values.
TEST_F(Timers, RandomIsNotTheTickCount) {
    krandom_seed(1);
    uint32_t a[4], b[4];
    for (auto& v : a) v = sys_random(0xFFFFFFFFu);
    // The clock stands still between the two draws, so values derived from the tick would be
    // equal.
    krandom_seed(2);
    for (auto& v : b) v = sys_random(0xFFFFFFFFu);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    std::set<uint32_t> seen;
    for (int i = 0; i < 64; i++) seen.insert(sys_random(1000));
    // Repeats are possible among 64 draws from 1000 values, so the test asks only for clearly more
    // than a constant source would give.
    EXPECT_GT(seen.size(), 30u);
    for (int i = 0; i < 100; i++) {
        EXPECT_LT(sys_random(7), 7u);
        // The limit itself is excluded, which leaves 0 as the only value below 1.
        EXPECT_EQ(sys_random64(1), 0u);
        EXPECT_LT(sys_random64(3), 3u);
    }
}

TEST(Conversions, Atoi) {
    const struct {
        const char* text;
        int value;
    } cases[] = {{"0x10", 16}, {"010", 8}, {"abc", 0}, {"42", 42},  {"-12", -12}, {"+7", 7},
                 {"  9", 9},   {"0", 0},   {"0x", 0},  {"0XfF", 255}, {"12ab", 12}, {"", 0}};
    for (auto c : cases) EXPECT_EQ(kal_atoi(c.text), c.value) << c.text;
}

TEST(Conversions, ByteOrderAndAddressText) {
    // The swapped values hold on a little-endian machine.
    EXPECT_EQ(kal_htons(0x1234), 0x3412);
    EXPECT_EQ(kal_htonl(0x11223344u), 0x44332211u);
    uint8_t bytes[4] = {0xC0, 0xA8, 0x01, 0x02};
    uint32_t addr;
    // Copying the bytes keeps their order in memory, which is the order the text follows on any
    // machine.
    std::memcpy(&addr, bytes, 4);
    char buf[16];
    EXPECT_EQ(kal_inet_to_string(buf, addr), 0);
    EXPECT_STREQ(buf, "192.168.1.2");
    kal_inet_to_string(buf, 0xFFFFFFFFu);
    EXPECT_STREQ(buf, "255.255.255.255");
}

TEST(Conversions, HostName) {
    kernel_set_hostname("node-7");
    char* h = zel_sys_gethostname();
    EXPECT_STREQ(h, "node-7");
    // Six characters and the terminator.
    sys_free(h, 7);
    char buf[65];
    kal_gethostname(buf);
    EXPECT_STREQ(buf, "node-7");
}

} // namespace
