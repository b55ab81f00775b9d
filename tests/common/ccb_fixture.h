#pragma once
// A driver table with a shared pool and devices ready for submission, and a
// stand-in for the device's task thread that takes the submitted requests
// the way the service pass's intake does and completes them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ccb.h"
#include "common/ccb_device.h"
#include "tests/common/ccb_steps.h"
#include "linux/kal_lock.h"
#include "linux/kal_thread.h"
#include "tests/support/test_support.h"

// The table's start and cleanup as module start and stop bracket them: the
// locks are made before the start and destroyed after the cleanup.
inline int32_t table_start(tavo_pnp_handler_t callback, void* context, int32_t pool_size, int32_t scc_enabled,
                           int32_t num_pages) {
    if (ovix_ccbCreateLocks() != 0) return -1;
    int32_t r = ovix_ccbInitializeEx(callback, context, pool_size, scc_enabled, num_pages);
    if (r != 0) ovix_ccbDestroyLocks();
    return r;
}

inline int32_t table_stop() {
    int32_t r = ovix_ccbCleanup();
    ovix_ccbDestroyLocks();
    return r;
}

// The plug-and-play events a table raised, by slot.
struct pnp_log {
    std::mutex mu;
    std::vector<std::pair<int32_t, int32_t>> events; // slot, event
    int32_t unplug_result = 0;
    int count(int32_t ev) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto& e : events) n += e.second == ev;
        return n;
    }
};

inline int32_t record_pnp(ccb* d, int32_t event, void* context) {
    auto* log = static_cast<pnp_log*>(context);
    std::lock_guard<std::mutex> g(log->mu);
    log->events.push_back({d->slot, event});
    return event == OVIX_PNP_UNPLUG ? log->unplug_result : 0;
}

inline DeviceConfig device_config(const char* group, const char* volume, int16_t slot = -1, uint32_t ip_bind = 0) {
    DeviceConfig c;
    memset(&c, 0, sizeof c);
    strcpy(c.management_group, group);
    strcpy(c.volume_name, volume);
    strcpy(c.auth_group, "secret-auth");
    strcpy(c.reserved_name, "NULL");
    c.ip_bind = ip_bind;
    c.slot = slot;
    return c;
}

inline ccb* make_device(uint32_t flags = 0) {
    ccb* d = new ccb();
    ccb_device_init(d);
    d->flags = flags;
    d->pool = ccb_state.pool;
    d->plugged = 1;
    d->read_only = 0;
    if (flags & CCB_FLAG_PARANOID) {
        d->block_hash_size = CCB_BLOCK_HASH_SIZE;
        d->block_hash = (uint8_t*)calloc(d->block_hash_size, 1);
    }
    return d;
}

inline void free_device(ccb* d) {
    EXPECT_TRUE(block_queue_empty(&d->request_queue));
    EXPECT_TRUE(block_queue_empty(&d->paranoid_queue));
    EXPECT_TRUE(block_queue_empty(&d->defer_queue));
    kal_spinlock_destroy(d->request_lock);
    free(d->block_hash);
    delete d;
}

// Whether the device is plugged in, read under the lock that its writers
// hold, as a submitter reads it.
inline bool device_plugged(ccb* d) {
    kal_spinlock_lock(d->request_lock);
    bool on = d->plugged != 0;
    kal_spinlock_unlock(d->request_lock);
    return on;
}

// f's result with the global mutex held, where the passes change the
// device table and the shared record pools.
template <typename F>
auto under_global(F f) {
    ccb_global_lock();
    auto r = f();
    ccb_global_unlock();
    return r;
}

// Takes everything admitted into request_queue (after paranoid admission).
inline void intake(ccb* d, block_queue* out) {
    kal_spinlock_lock(d->request_lock);
    if (d->flags & CCB_FLAG_PARANOID) paranoid_get_buffers(d);
    block_queue_transfer(out, &d->request_queue);
    kal_spinlock_unlock(d->request_lock);
}

// Completes one record with ok or failure.
inline void finish_one(ccb* d, ccb_request* r, bool ok) {
    block_queue q;
    block_queue_create(&q);
    block_queue_add(&q, r);
    block_queue_finish(d, &q, ok);
}

// The device's task thread as far as the request engine sees it: woken by
// submissions, it takes the requests in and completes each with the status
// that decide() gives (true: success).
class ServiceThread {
  public:
    explicit ServiceThread(ccb* d, std::function<bool(const ccb_request*)> decide = nullptr)
        : d_(d), decide_(std::move(decide)) {
        kal_thread* t = kal_thread_create(&ServiceThread::run, this, "device_thread");
        self_ = t;
        kal_spinlock_lock(d_->request_lock);
        d_->thread = t;
        kal_spinlock_unlock(d_->request_lock);
        kal_thread_wake(t);
    }
    ~ServiceThread() { stop(); }

    // As the teardown does: the handle is cleared under the lock, then the
    // thread is woken, joined and freed.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        kal_spinlock_lock(d_->request_lock);
        kal_thread* t = d_->thread.exchange(nullptr);
        kal_spinlock_unlock(d_->request_lock);
        stop_ = true;
        kal_thread_wake(t);
        kal_thread_join(t);
    }

  private:
    static void run(void* arg) {
        ServiceThread* s = (ServiceThread*)arg;
        while (!s->self_.load()) kal_sleep_ms(1);
        kal_thread* self = s->self_.load();
        while (!s->stop_) {
            s->pass();
            if (!s->stop_) kal_thread_sleep_idle(self);
        }
        s->pass();
    }

    // Passes again while requests complete, so that paranoid requests
    // waiting for a slot are taken in without a further wake-up.
    void pass() {
        for (;;) {
            block_queue q;
            block_queue_create(&q);
            intake(d_, &q);
            if (block_queue_empty(&q)) return;
            while (!block_queue_empty(&q)) {
                ccb_request* r = block_queue_take(&q);
                finish_one(d_, r, decide_ ? decide_(r) : true);
            }
        }
    }

    ccb* d_;
    std::function<bool(const ccb_request*)> decide_;
    std::atomic<kal_thread*> self_{nullptr};
    std::atomic<bool> stop_{false};
    bool stopped_ = false;
};

// One submission's view of its completions.
struct Completion {
    std::atomic<int> calls{0};
    std::atomic<int32_t> status{-9};
    int32_t rw = -9;
    uint64_t sector = 0;
    uint32_t count = 0;
    void* buffer = nullptr;
};

inline int record_completion(int32_t rw, uint64_t sector, uint32_t count, void* buffer, int32_t status,
                             void* context) {
    Completion* c = (Completion*)context;
    c->calls++;
    c->rw = rw;
    c->sector = sector;
    c->count = count;
    c->buffer = buffer;
    c->status = status;
    return 0;
}

class DriverTest : public ::testing::Test {
  protected:
    static constexpr int32_t kPool = 64;

    void SetUp() override { start(kPool); }
    void TearDown() override {
        if (ccb_state.pool) {
            EXPECT_EQ(pool_free_count(ccb_state.pool), (uint32_t)ccb_state.pool_size) << "records not home";
            pool_destroy(ccb_state.pool);
        }
        ccb_state.pool = nullptr;
    }
    // As the table's start does, also after a test that panicked.
    void start(int32_t n) {
        ccb_state.panic = 0;
        ccb_state.pool_size = n;
        ccb_state.pool = pool_create(n);
    }
};
