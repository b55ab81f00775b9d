/*
 * Exercises sys_alloc and its relatives together with the memory pool that steps in when an atomic
 * kernel allocation fails. The Pool fixture sets module parameters, which must happen before
 * create_memory_pool reads them, and undoes the settings afterwards. Tests then make kernel
 * allocations fail on purpose and check which pool block is handed out or, where the pool cannot
 * help, how long the caller sleeps between retries. The sleeping tests run on a manual clock: they
 * wait until the allocating thread is asleep, look at the log, then advance time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/ktest.h"
#include "kernel/module.h"
#include "kernel/slab.h"
#include "linux/sys.h"
#include "tests/support/test_support.h"

namespace {

bool record_zero(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Gives the address as 16 hex digits padded with zeros, so the text can be matched against an
// address in the kernel log.
std::string ptr_text(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%016lx", (unsigned long)p);
    return b;
}

// Runs a call on a thread of its own; the result shows once it returned.
struct Background {
    // Null stands for "not returned yet", so a call that returned null would never count as done.
    std::atomic<void*> result{nullptr};
    std::thread th;
    // The thread keeps a pointer to this object, and result is declared before th so that it
    // exists when the thread starts.
    template <typename F>
    explicit Background(F f) : th([this, f] { result.store(f()); }) {}
    // Blocks until the call has returned, so a test must let the allocation succeed before the
    // object goes out of scope.
    ~Background() { th.join(); }
    bool done() {
        return wait_until([this] { return result.load() != nullptr; });
    }
};

const char* const pool_classes[] = {"pool_128", "pool_256", "pool_512", "pool_1k",  "pool_2k",
                                    "pool_4k",  "pool_8k",  "pool_16k", "pool_32k", "pool_64k"};

struct Pool : ::testing::Test {
    void SetUp() override { klog_clear_all(); }
    // Failures are switched off and the pool destroyed before the parameters go back. The reverse
    // walk matters when one parameter was set twice: going from 0 to 2 to 1 saves 0 and 2, and
    // restoring 2, then 0 ends at the first value.
    void TearDown() override {
        kmalloc_fail_set(KMALLOC_FAIL_NONE, 0);
        destroy_memory_pool();
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) kernel_param_set(it->first.c_str(), it->second);
        kclock_manual(false);
    }
    // Sets a module parameter for this test only, as loading the module would.
    void param(const char* name, int value) {
        // Must come before the set, as it saves the old value. The name has to be registered,
        // because the lookup result is dereferenced unchecked.
        saved.emplace_back(name, *kernel_param_find(name)->value);
        ASSERT_EQ(kernel_param_set(name, value), 0) << name;
    }
    std::vector<std::pair<std::string, int>> saved;
};

TEST_F(Pool, DefaultPoolIsAscendingAndListed) {
    // At this level building the pool logs one line for an entry, with the index padded to two
    // places and the size to five.
    param("pool_debug", 2);
    ASSERT_EQ(create_memory_pool(), 0);
    ASSERT_EQ(mem_pool_size(), 89);
    uint32_t total = 0, last = 0;
    for (int i = 0; i < 89; i++) {
        const mem_pool_entry* e = mem_pool_entry_at(i);
        EXPECT_GE(e->class_size, last);
        EXPECT_LE(e->class_size, 16384u);
        last = e->class_size;
        total += e->class_size;
    }
    EXPECT_EQ(total, 143360u);
    char line[64];
    std::snprintf(line, sizeof line, "<3> 0: 0x%s:   128\n", ptr_text(mem_pool_entry_at(0)->block).c_str());
    EXPECT_TRUE(klog_contains(line));
    std::snprintf(line, sizeof line, "<3>88: 0x%s: 16384\n", ptr_text(mem_pool_entry_at(88)->block).c_str());
    EXPECT_TRUE(klog_contains(line));
}

TEST_F(Pool, HandsOutSmallestFreeClassWhenKernelHasNothing) {
    ASSERT_EQ(create_memory_pool(), 0);
    // Set only once the pool has its blocks; from here sys_alloc has to turn to them.
    kmalloc_fail_set(KMALLOC_FAIL_ATOMIC, 0);
    std::vector<void*> got;
    for (int i = 0; i < 32; i++) {
        void* p = sys_alloc(100);
        // The search goes up the table and takes the first free entry that is large enough, so 100
        // bytes get entries 0 to 31 in turn.
        EXPECT_EQ(p, mem_pool_entry_at(i)->block);
        got.push_back(p);
    }
    param("pool_debug", 1);
    void* p256 = sys_alloc(100);
    EXPECT_EQ(p256, mem_pool_entry_at(32)->block);
    EXPECT_TRUE(klog_contains("<3>Allocated 0x" + ptr_text(p256) + " pool 32 size:   100\n"));
    sys_free(got[5], 100);
    EXPECT_TRUE(klog_contains("<3>Freeing   0x" + ptr_text(got[5]) + " pool 5\n"));
    EXPECT_EQ(mem_pool_entry_at(5)->free.load(), 1u);
    EXPECT_EQ(sys_alloc(1), got[5]); // back in the pool, first fit again
    // Returning a block twice answers "pool block" and changes nothing.
    EXPECT_EQ(return_memory_to_pool(got[6]), 0);
    // The free mark stays at 1 instead of counting up to 2.
    EXPECT_EQ(return_memory_to_pool(got[6]), 0);
    EXPECT_EQ(mem_pool_entry_at(6)->free.load(), 1u);
    int x;
    // An address that no pool entry holds answers 1, which tells it apart from a pool block.
    EXPECT_EQ(return_memory_to_pool(&x), 1);
}

// Threads allocate and free while every atomic kernel allocation fails: all
// blocks come from the pool, and no block is ever held by two at once.
TEST_F(Pool, ThreadsShareThePoolWhileTheKernelHasNothing) {
    ASSERT_EQ(create_memory_pool(), 0);
    kmalloc_fail_set(KMALLOC_FAIL_ATOMIC, 0);
    const int threads = 4, held = 4, rounds = 3000; // never more held than the pool has
    // bad counts bytes changed while a thread held the block, outside counts blocks that did not
    // come from the pool.
    std::atomic<int> bad{0}, outside{0};
    auto worker = [&](unsigned char id) {
        void* mine[held] = {};
        for (int r = 0; r < rounds; r++) {
            // Each slot is reused every fourth round, so a block stays held for four rounds before
            // its contents are checked.
            int k = r % held;
            if (mine[k]) {
                const unsigned char* b = static_cast<const unsigned char*>(mine[k]);
                // The ids are 1 to 4, one for each thread, so a different byte means somebody else
                // wrote to a block held here.
                for (int i = 0; i < 100; i++)
                    if (b[i] != id) bad++;
                sys_free(mine[k], 100);
            }
            mine[k] = sys_alloc(1 + r % 100);
            bool in_pool = false;
            for (int i = 0; i < mem_pool_size(); i++) in_pool |= mem_pool_entry_at(i)->block == mine[k];
            if (!in_pool) outside++;
            // Fills 100 bytes even when fewer were asked for, which relies on the smallest pool
            // block having 128.
            std::memset(mine[k], id, 100);
        }
        for (void* p : mine) sys_free(p, 100);
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) ts.emplace_back(worker, (unsigned char)(t + 1));
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(outside.load(), 0);
    // A 0 here would be a block that was lost, a 2 one that was returned twice.
    for (int i = 0; i < mem_pool_size(); i++) EXPECT_EQ(mem_pool_entry_at(i)->free.load(), 1u) << i;
}

TEST_F(Pool, DestroyAfterHalfBuiltPoolIsSafe) {
    kmalloc_fail_after(10); // the table and nine blocks
    EXPECT_EQ(create_memory_pool(), -1);
    kmalloc_fail_set(KMALLOC_FAIL_NONE, 0);
    // The table has entries that never got a block, and destroy has to cope with them. TearDown
    // calls it once more on the pool that is already gone.
    destroy_memory_pool();
    EXPECT_EQ(mem_pool_size(), 0);
}

// Counts whose sum does not fit the table's index are refused, not wrapped
// into a short table.
TEST_F(Pool, CountsBeyondTheTableAreRefused) {
    param("pool_128", 0x7FFFFFFF);
    param("pool_256", 0x7FFFFFFF);
    // 0x7FFFFFFF twice gives 0xFFFFFFFE, and 3 more gives 0x100000001, of which 32 bits keep 1.
    param("pool_512", 3); // the 32-bit sum wraps to 1
    EXPECT_EQ(create_memory_pool(), -1);
    destroy_memory_pool();
    EXPECT_EQ(mem_pool_size(), 0);
}

// With no pool, a failed atomic allocation goes straight to the waits; it
// succeeds once the kernel has memory again.
TEST_F(Pool, EmptyPoolFallsStraightToWaiting) {
    for (const char* c : pool_classes) param(c, 0);
    // Zero blocks is a valid pool, unlike counts that are too large.
    EXPECT_EQ(create_memory_pool(), 0);
    EXPECT_EQ(mem_pool_size(), 0);
    kclock_manual(true);
    kmalloc_fail_set(KMALLOC_FAIL_ATOMIC, 0);
    Background alloc([] { return sys_alloc(100); });
    // Once the thread sleeps, its first failure has been logged, so the log can be read without a
    // race.
    ASSERT_TRUE(kclock_wait_sleepers(1));
    EXPECT_EQ(klog_count("<3>tavo:: ENOMEM retrying: pc: "), 1);
    EXPECT_TRUE(klog_contains(", size: 100, count: 0\n"));
    // Memory has to be back before the clock moves, or the retry would fail and sleep again.
    kmalloc_fail_set(KMALLOC_FAIL_NONE, 0);
    kclock_advance_ms(1000);
    ASSERT_TRUE(alloc.done());
    sys_free(alloc.result.load(), 100);
}

// A sleeping kernel allocation that fails logs each attempt and waits 500 ms
// before the next.
TEST_F(Pool, KernelHintRetriesEvery500Ms) {
    kclock_manual(true);
    // Atomic failures alone would not do here, as this hint makes a sleeping allocation.
    kmalloc_fail_set(KMALLOC_FAIL_ALL, 0);
    Background alloc([] { return sys_alloc_hint(300, SYS_HINT_KERNEL); });
    const std::string line = "<3>tavo:: sys_alloc_hint ( retry ):pc=";
    ASSERT_TRUE(kclock_wait_sleepers(1));
    EXPECT_EQ(klog_count(line), 1);
    EXPECT_EQ(klog_count(", size = 300\n"), 1);
    // One tick of 10 ms short of the wait, so there must be no second attempt yet.
    kclock_advance_ms(490);
    EXPECT_EQ(klog_count(line), 1);
    kclock_advance_ms(10);
    ASSERT_TRUE(kclock_wait_sleepers(1));
    EXPECT_EQ(klog_count(line), 2);
    kmalloc_fail_set(KMALLOC_FAIL_NONE, 0);
    kclock_advance_ms(490);
    // Memory is available again, but the thread notices only when its 500 ms are over.
    EXPECT_EQ(alloc.result.load(), nullptr);
    kclock_advance_ms(10);
    ASSERT_TRUE(alloc.done());
    EXPECT_EQ(klog_count(line), 2);
    sys_free_hint(alloc.result.load(), 300, SYS_HINT_KERNEL);
}

// With no memory anywhere, sys_alloc waits in 1000 ms steps and logs the
// first failure and every thousandth retry.
TEST_F(Pool, RetryLinesAtCountsZeroAndThousand) {
    kclock_manual(true);
    kmalloc_fail_set(KMALLOC_FAIL_ATOMIC, 0); // sleeping allocations (the thread handle) still work
    static std::atomic<void*> result{nullptr};
    result.store(nullptr);
    // No pool was built in this test, so the request can only wait. The function has no captures,
    // which is why result is static.
    kal_thread* t = kal_thread_create([](void*) { result.store(sys_alloc(40000)); }, nullptr, "a");
    ASSERT_NE(t, nullptr);
    // The first attempt fails before the first sleep with count 0; each pass then ends one sleep
    // and causes one retry, so the last pass leads to count 1000.
    for (int i = 0; i < 1000; i++) {
        ASSERT_TRUE(kclock_wait_sleepers(1));
        kclock_advance_ms(1000);
    }
    ASSERT_TRUE(kclock_wait_sleepers(1));
    EXPECT_EQ(klog_count("ENOMEM retrying"), 2);
    EXPECT_TRUE(klog_contains(", size: 40000, count: 0\n"));
    EXPECT_TRUE(klog_contains(", size: 40000, count: 1000\n"));
    EXPECT_TRUE(klog_contains("<3>tavo:: ENOMEM retrying: pc: "));
    kmalloc_fail_set(KMALLOC_FAIL_NONE, 0);
    kclock_advance_ms(1000);
    ASSERT_TRUE(wait_until([] { return result.load() != nullptr; }));
    kal_thread_join(t);
    sys_free(result.load(), 40000);
}

TEST_F(Pool, ReallocAndZero) {
    char* p = (char*)sys_alloc(8);
    std::memcpy(p, "abcdefgh", 8);
    char* q = (char*)sys_realloc(p, 8, 4);
    EXPECT_EQ(std::string(q, 4), "abcd");
    // Growing from 4 to 8 bytes must give zeros at the end, not the old "efgh".
    char* r = (char*)sys_realloc(q, 4, 8);
    EXPECT_EQ(std::memcmp(r, "abcd\0\0\0\0", 8), 0);
    sys_free(r, 8);
    char* z = (char*)sys_alloc_zero(16);
    EXPECT_TRUE(record_zero(z, 16));
    sys_free(z, 16);
}

TEST_F(Pool, NullFreesAreLogged) {
    sys_free(nullptr, 5);
    EXPECT_EQ(klog_count("<3>tavo:: sys_alloc_free:pc="), 1);
    EXPECT_TRUE(klog_contains(", object == NULL\n"));
    int x;
    // The address is on the stack, so the call must stop at the hint before it frees.
    sys_free_hint(&x, 4, 7); // invalid hint: logged, nothing freed
    EXPECT_TRUE(klog_contains("<3>tavo:: sys_free_hint: Invalid Hint = 7, size = 4\n"));
}

TEST(PoolDeath, InvalidHintsAreFatal) {
    // The pattern spells out the newline because the log line and the assertion text are on
    // different lines.
    EXPECT_DEATH(sys_alloc_hint(10, 2), "tavo:: sys_alloc_hint: Invalid Hint = 2, size = 10(.|\n)*Assertion failed 'page'");
    // A null pointer is fatal here, while sys_free only logs it.
    EXPECT_DEATH(sys_free_hint(nullptr, 10, 0),
                 "tavo:: sys_free_hint: NULL pointer = 0, size = 10(.|\n)*Assertion failed 'page'");
}

TEST(Params, PoolParametersAreRegistered) {
    const kernel_param* p = kernel_param_find("pool_4k");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->desc, "Internal use only.");
    EXPECT_EQ(*p->value, 20);
    EXPECT_EQ(kernel_param_set("pool_debug", 1), 0);
    EXPECT_EQ(pool_debug, 1);
    // Put back by hand, as this test has no fixture to restore parameters.
    kernel_param_set("pool_debug", 0);
    EXPECT_EQ(kernel_param_set("no_such", 1), -1);
}

} // namespace
