#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "linux/sys_irqlock.h"
#include "tests/support/test_support.h"

namespace {

// Read-modify-writes of shared state under a lock are never lost, with both
// locks taken by different threads at once.
TEST(SysIrqlock, SerialisesEachLocksState) {
    uint64_t counts[SYS_IRQLOCK_MAX] = {};
    const int per_thread = 20000;
    std::vector<std::thread> threads;
    for (int n = 0; n < 2 * SYS_IRQLOCK_MAX; n++) {
        threads.emplace_back([&counts, n] {
            sys_irqlock_id lock = (sys_irqlock_id)(n % SYS_IRQLOCK_MAX);
            for (int i = 0; i < per_thread; i++) {
                sys_irqlock_hold hold(lock);
                counts[lock] = counts[lock] + 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int l = 0; l < SYS_IRQLOCK_MAX; l++) EXPECT_EQ(counts[l], 2u * per_thread) << l;
}

// A hold given early releases once: the lock can be taken again at once,
// and the end of the scope does not release it a second time.
TEST(SysIrqlock, GiveReleasesOnce) {
    {
        sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
        hold.give();
        hold.give();
    }
    unsigned long flags = sys_irqlock_take(SYS_IRQLOCK_TRACE);
    std::atomic<bool> other_got_it{false};
    std::thread other([&] {
        sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
        other_got_it = true;
    });
    EXPECT_FALSE(wait_until([&] { return other_got_it.load(); }, 50));
    sys_irqlock_give(SYS_IRQLOCK_TRACE, flags);
    other.join();
    EXPECT_TRUE(other_got_it.load());
}

} // namespace
