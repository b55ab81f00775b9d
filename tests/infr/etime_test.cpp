#include "infr/etime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "linux/sys_mem.h"
#include "linux/sys_time.h"
#include "tests/support/test_support.h"

namespace {

std::string take(char* s) {
    std::string out(s);
    sys_free(s, out.size() + 1);
    return out;
}

} // namespace

TEST(Etime, Conversions) {
    EXPECT_EQ(time_of_secs(3), 3000000u);
    EXPECT_EQ(time_of_secs_usecs(1, 999999), 1999999u);
    EXPECT_EQ(time_of_usecs(42), 42u);
    EXPECT_EQ(time_to_msecs(1234567), 1234u);
    EXPECT_EQ(time_add_secs(5, 2), 2000005u);
    EXPECT_EQ(time_add_usecs(5, 2), 7u);
    EXPECT_TRUE(time_expire(5, 2, 3));
    EXPECT_FALSE(time_expire(4, 2, 3));
    EXPECT_EQ(take(time_to_string_alloc(1234567)), "1.234");
    EXPECT_EQ(take(time_to_string_alloc(999)), "0.000");
    EXPECT_DEATH(time_of_secs_usecs(1, 1000000), "Assertion failed 'usec >= 0 && usec < million'");
}

// The state lives for the module's life, so only the steps between results
// are checked: 100, 200, 150, 160 give 100, 200, 200, 210.
TEST(Etime, InternNeverGoesBack) {
    const uint64_t base = (uint64_t)sys_gettime() + 1000000;
    const uint64_t samples[] = {100, 200, 150, 160, 400};
    const uint64_t steps[] = {0, 100, 100, 110, 350};
    uint64_t first = 0;
    for (size_t i = 0; i < 5; i++) {
        uint64_t r = time_intern(base + samples[i]);
        if (i == 0) first = r;
        EXPECT_EQ(r - first, steps[i]) << "sample " << samples[i];
    }
}

// Threads with their own, unrelated clocks (as device threads and a control
// command sampling at different moments): every caller sees its results rise.
TEST(Etime, InternIsMonotonicAcrossThreads) {
    const uint64_t base = (uint64_t)sys_gettime();
    std::vector<std::thread> threads;
    std::vector<int> backwards(4, 0);
    for (int n = 0; n < 4; n++) {
        threads.emplace_back([n, base, &backwards] {
            uint64_t prev = 0;
            for (uint64_t k = 0; k < 50000; k++) {
                uint64_t r = time_intern(base + k * (n + 1) % 9973);
                if (r < prev) backwards[n]++;
                prev = r;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int n = 0; n < 4; n++) EXPECT_EQ(backwards[n], 0) << "thread " << n;
}

class Timing : public ::testing::Test {
  protected:
    void SetUp() override { kclock_manual(true); }
    void TearDown() override { kclock_manual(false); }
};

TEST_F(Timing, SummaryTexts) {
    struct Case {
        uint64_t ops, bytes, lat; // added during one second
        const char* want;
    };
    const Case cases[] = {
        {10, 10 * 4096, 10 * 2000, "ops=000010 rate=0010 lat=002ms len=0x004k bw=00040k"},
        {5, 0, 5 * 1500, "ops=000005 rate=0005 lat=001ms"},
        {0, 0, 0, "ops=000000"},
    };
    for (const Case& c : cases) {
        timing t;
        timing_init(&t);
        EXPECT_EQ(t.start, (uint64_t)sys_gettime());
        EXPECT_EQ(t.last, t.start);
        t.ops += c.ops;
        t.bytes += c.bytes;
        t.lat += c.lat;
        kclock_advance_ms(1000);
        EXPECT_EQ(take(timing_summary_to_string_alloc(&t)), c.want);
        // Nothing happened since: only the total count is printed.
        kclock_advance_ms(1000);
        char want_total[32];
        snprintf(want_total, sizeof want_total, "ops=%06llu", (unsigned long long)c.ops);
        EXPECT_EQ(take(timing_summary_to_string_alloc(&t)), want_total);
    }
}

TEST_F(Timing, StatsSinceLastSample) {
    timing t = {}; // a zeroed record is valid
    uint64_t ops;
    uint32_t bpo, lpo, ops_s, bytes_s;
    timing_stats(&t, &ops, &bpo, &lpo, &ops_s, &bytes_s); // starts a sample at now
    t.ops = 4;
    t.bytes = 4 * ((1ull << 32) + 8); // quotients keep their low 32 bits
    t.lat = 4 * 300;
    kclock_advance_ms(2000);
    timing_stats(&t, &ops, &bpo, &lpo, &ops_s, &bytes_s);
    EXPECT_EQ(ops, 4u);
    EXPECT_EQ(bpo, 8u);
    EXPECT_EQ(lpo, 300u);
    EXPECT_EQ(ops_s, 2u);
    EXPECT_EQ(bytes_s, (uint32_t)(4 * ((1ull << 32) + 8) / 2));
    // Twice at the same microsecond: both rates 0, the total stays.
    t.ops += 3;
    t.bytes += 30;
    timing_stats(&t, &ops, &bpo, &lpo, &ops_s, &bytes_s);
    EXPECT_EQ(ops, 7u);
    EXPECT_EQ(bpo, 10u);
    EXPECT_EQ(ops_s, 0u);
    EXPECT_EQ(bytes_s, 0u);
}
