/*
 * Drives the request engine from submission to completion and checks what submitters are told and
 * that borrowed records return to the pool. ovix_ccbMakeRequest queues one record per sector on a
 * device, take_all or a ServiceThread takes them out through intake, and finish_one completes
 * them, which leads to record_completion after the last sector. Single-threaded tests inspect the
 * records between those steps; threaded ones race submitters against a dry pool, a teardown or
 * each other. Borrowed records must be finished or returned before a test ends, since free_device
 * expects empty queues and the fixture's TearDown a full pool.
 */
#include "common/ccb_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <thread>

#include "tests/common/ccb_fixture.h"

namespace {

// Takes the records in as a service pass does, so a paranoid device admits them first and keeps
// those whose slot is taken. The caller has to finish each record that comes back.
std::vector<ccb_request*> take_all(ccb* d) {
    block_queue q;
    block_queue_create(&q);
    intake(d, &q);
    std::vector<ccb_request*> out;
    while (!block_queue_empty(&q)) out.push_back(block_queue_take(&q));
    return out;
}

using RequestEngine = DriverTest;

// A single sector needs no master: its one record carries the submitter's own callback and
// context, so finishing it calls record_completion directly, and the pool goes from 64 to 63 free.
TEST_F(RequestEngine, OneSectorIsOneRecordWithTheSubmittedCompletion) {
    ccb* d = make_device();
    uint8_t buf[512];
    Completion c;
    ASSERT_EQ(ovix_ccbMakeRequest(d, 0, 77, 1, buf, record_completion, &c), 0);
    EXPECT_EQ(c.calls, 0);
    auto rs = take_all(d);
    ASSERT_EQ(rs.size(), 1u);
    ccb_request* r = rs[0];
    EXPECT_EQ(r->master, nullptr);
    EXPECT_EQ(r->complete, record_completion);
    EXPECT_EQ(r->context, &c);
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(r->sector, 77u);
    EXPECT_EQ(r->buffer, buf);
    EXPECT_EQ(r->is_write, 0u);
    EXPECT_EQ(r->remaining, 1u);
    EXPECT_EQ(r->device, d);
    EXPECT_EQ(r->indirect_device, d);
    EXPECT_EQ(pool_free_count(ccb_state.pool), (uint32_t)kPool - 1);
    finish_one(d, r, true);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.rw, 0);
    EXPECT_EQ(c.sector, 77u);
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.buffer, buf);
    EXPECT_EQ(d->stats.read_requests, 1u);
    EXPECT_EQ(d->stats.read_bytes, 512u);
    EXPECT_EQ(d->stats.multi_requests, 0u);
    free_device(d);
}

// Three sectors take four records, which leaves 64 - 4 = 60 free. The master describes the whole
// range, while the sector records have it as their context and complete through
// master_complete_request, so the submitter hears nothing until the last of them is done.
TEST_F(RequestEngine, ASeveralSectorRequestIsAMasterWithOneRecordPerSector) {
    ccb* d = make_device();
    std::vector<uint8_t> buf(3 * 512);
    Completion c;
    ASSERT_EQ(ovix_ccbMakeRequest(d, 1, 1000, 3, buf.data(), record_completion, &c), 0);
    auto rs = take_all(d);
    ASSERT_EQ(rs.size(), 3u);
    ccb_request* m = rs[0]->master;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 3u);
    EXPECT_EQ(m->remaining, 3u);
    EXPECT_EQ(m->sector, 1000u);
    EXPECT_EQ(m->master, nullptr);
    EXPECT_EQ(m->is_write, 1u);
    for (int i = 0; i < 3; i++) {
        ccb_request* r = rs[i];
        EXPECT_EQ(r->sector, 1000u + i);
        EXPECT_EQ(r->buffer, buf.data() + 512 * i);
        EXPECT_EQ(r->count, 1u);
        EXPECT_EQ(r->master, m);
        EXPECT_EQ(r->context, m);
        EXPECT_EQ(r->complete, master_complete_request);
        EXPECT_EQ(r->is_write, 1u);
        EXPECT_EQ(r->chain, i < 2 ? rs[i + 1] : nullptr);
        // The master is borrowed first, then the sectors in order.
        EXPECT_EQ(r->tag, m->tag + 1 + i);
    }
    EXPECT_EQ(pool_free_count(ccb_state.pool), (uint32_t)kPool - 4);
    EXPECT_EQ(d->stats.write_requests, 1u);
    EXPECT_EQ(d->stats.write_bytes, 1536u);
    EXPECT_EQ(d->stats.multi_requests, 1u);
    for (auto* r : rs) finish_one(d, r, true);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0);
    // The submitter is told about the whole request, sector 1000 and count 3, and not about the
    // sector that finished last.
    EXPECT_EQ(c.count, 3u);
    EXPECT_EQ(c.sector, 1000u);
    EXPECT_EQ(c.buffer, buf.data());
    free_device(d);
}

TEST_F(RequestEngine, AMasterCompletesOnceAfterItsLastSectorWithFailureIfAnyFailed) {
    struct Case {
        std::vector<bool> ok; // per sector, in completion order
        int32_t status;
    };
    // The failure comes first, not at all, in the middle and last, so a later success that cleared
    // it or a last sector that alone decided would show.
    const Case cases[] = {
        {{false, true}, -1}, {{true, true}, 0}, {{true, false, true}, -1}, {{true, true, false}, -1}};
    ccb* d = make_device();
    for (const Case& k : cases) {
        std::vector<uint8_t> buf(k.ok.size() * 512);
        Completion c;
        ASSERT_EQ(ovix_ccbMakeRequest(d, 0, 8, (uint32_t)k.ok.size(), buf.data(), record_completion, &c), 0);
        auto rs = take_all(d);
        ASSERT_EQ(rs.size(), k.ok.size());
        for (size_t i = 0; i < rs.size(); i++) {
            EXPECT_EQ(c.calls, 0);
            finish_one(d, rs[i], k.ok[i]);
        }
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.status, k.status);
        EXPECT_EQ(pool_free_count(ccb_state.pool), (uint32_t)kPool);
    }
    free_device(d);
}

TEST_F(RequestEngine, RefusedRequestsCompleteAtOnceAndKeepNoRecord) {
    ccb* d = make_device();
    uint8_t buf[1024];

    // Write to a read-only device: -4, completion as a write; a read is queued.
    d->read_only = 1;
    Completion w;
    EXPECT_EQ(ovix_ccbMakeRequest(d, 1, 5, 2, buf, record_completion, &w), -4);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.status, -4);
    EXPECT_EQ(w.rw, 1);
    EXPECT_EQ(w.sector, 5u);
    EXPECT_EQ(w.count, 2u);
    EXPECT_EQ(w.buffer, buf);
    EXPECT_EQ(d->stats.write_requests, 1u);
    Completion r;
    EXPECT_EQ(ovix_ccbMakeRequest(d, 0, 5, 1, buf, record_completion, &r), 0);
    auto rs = take_all(d);
    ASSERT_EQ(rs.size(), 1u);
    finish_one(d, rs[0], true);
    EXPECT_EQ(r.calls, 1);

    // Not plugged in: -3 with the submitted rw, records given back.
    d->read_only = 0;
    d->plugged = 0;
    for (int32_t rw : {0, 1}) {
        Completion u;
        EXPECT_EQ(ovix_ccbMakeRequest(d, rw, 9, 2, buf, record_completion, &u), -3);
        EXPECT_EQ(u.calls, 1);
        EXPECT_EQ(u.status, -3);
        EXPECT_EQ(u.rw, rw);
        EXPECT_EQ(pool_free_count(ccb_state.pool), (uint32_t)kPool);
    }
    EXPECT_TRUE(block_queue_empty(&d->request_queue));
    EXPECT_EQ(d->stats.multi_requests, 0u);

    // Missing device or completion: -1, nothing called or counted.
    ovix_device_stats before = d->stats;
    // r finished once above and is passed again, so its count staying at 1 shows that the callback
    // wasn't called.
    EXPECT_EQ(ovix_ccbMakeRequest(d, 0, 9, 1, buf, nullptr, &r), -1);
    EXPECT_EQ(ovix_ccbMakeRequest(nullptr, 0, 9, 1, buf, record_completion, &r), -1);
    EXPECT_EQ(memcmp(&before, &d->stats, sizeof before), 0);
    EXPECT_EQ(r.calls, 1);
    free_device(d);
}

TEST_F(RequestEngine, BrokenPreconditionsAreFatal) {
    // EXPECT_DEATH runs the call in a child process, so the device and pool here stay as they were
    // for free_device and TearDown.
    ccb* d = make_device();
    uint8_t buf[512];
    Completion c;
    EXPECT_DEATH(ovix_ccbMakeRequest(d, 2, 0, 1, buf, record_completion, &c), "SYS:abort");
    // A request of several sectors needs count + 1 records with its master, so 64 sectors can't
    // fit a pool of 64 however long it waits; 63 is the most that passes the check.
    EXPECT_DEATH(ovix_ccbMakeRequest(d, 0, 0, kPool, buf, record_completion, &c), "count < ccb_state.pool_size");
    EXPECT_DEATH(ovix_ccbMakeRequest(d, 0, 0, 0, buf, record_completion, &c), "first_request");
    free_device(d);
}

// One tag counter serves the pools and the allocated records alike: if a gets n, b gets n + 1 and
// c gets n + 2. A record has to go back the way it came, to its own pool or through
// pool_return_alloc.
TEST_F(RequestEngine, TagsRiseByOneAcrossPoolsAndAllocatedRecords) {
    request_pool* other = pool_create(2);
    ccb_request* a = pool_borrow(ccb_state.pool);
    ccb_request* b = pool_borrow_alloc();
    ccb_request* c = pool_borrow(other);
    EXPECT_EQ(b->tag, a->tag + 1);
    EXPECT_EQ(c->tag, a->tag + 2);
    pool_return(ccb_state.pool, a);
    EXPECT_EQ(pool_return_alloc(nullptr, b), 0);
    EXPECT_EQ(pool_return_alloc(nullptr, nullptr), -1);
    pool_return(other, c);
    EXPECT_EQ(pool_free_count(other), 2u);
    pool_destroy(other);
    EXPECT_EQ(pool_create(0), nullptr);
}

TEST_F(RequestEngine, ThePoolIsAFifo) {
    ccb_request* a = pool_borrow(ccb_state.pool);
    ccb_request* b = pool_borrow(ccb_state.pool);
    // Returned in reverse of the order they were borrowed, so positions 62 and 63 below show the
    // order of return and not that of borrowing.
    pool_return(ccb_state.pool, b);
    pool_return(ccb_state.pool, a);
    // 62 older free records come first, then b, then a.
    ccb_request* rest = pool_borrow_chain(ccb_state.pool, kPool);
    std::vector<ccb_request*> order;
    for (ccb_request* r = rest; r; r = r->chain) order.push_back(r);
    ASSERT_EQ(order.size(), (size_t)kPool);
    EXPECT_EQ(order[kPool - 2], b);
    EXPECT_EQ(order[kPool - 1], a);
    for (ccb_request* r : order) pool_return(ccb_state.pool, r);
}

TEST_F(RequestEngine, ADeviceWithoutAPoolAllocatesItsRecords) {
    ccb* d = make_device();
    d->pool = nullptr;
    std::vector<uint8_t> buf(4 * 512);
    Completion c;
    ASSERT_EQ(ovix_ccbMakeRequest(d, 1, 0, 4, buf.data(), record_completion, &c), 0);
    EXPECT_EQ(pool_free_count(ccb_state.pool), (uint32_t)kPool);
    auto rs = take_all(d);
    ASSERT_EQ(rs.size(), 4u);
    for (auto* r : rs) finish_one(d, r, true);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0);
    free_device(d);
}

TEST_F(RequestEngine, SubmissionWakesTheTaskThread) {
    ccb* d = make_device();
    ServiceThread service(d);
    std::vector<uint8_t> buf(8 * 512);
    Completion cs[5];
    for (int i = 0; i < 5; i++) ASSERT_EQ(ovix_ccbMakeRequest(d, i & 1, 100 * i, i + 1, buf.data(), record_completion, &cs[i]), 0);
    EXPECT_TRUE(wait_until([&] {
        for (auto& c : cs)
            if (c.calls != 1) return false;
        return true;
    }));
    // record_completion raises calls first and stores status last, so a count of 1 doesn't yet
    // promise a status. Joining the service thread does, which is why the statuses are read after
    // this.
    service.stop();
    for (auto& c : cs) EXPECT_EQ(c.status, 0);
    ccb_schedule(d, "no thread"); // no handle: nothing to wake
    ccb_schedule(nullptr, "no device");
    free_device(d);
}

// Each submitter's requests need well over half the pool. Borrowing record
// by record, both would end up holding part of a dry pool, each waiting for
// the other.
TEST_F(RequestEngine, ThePoolRunningDryUnderTwoLargeRequestsDoesNotDeadlock) {
    ccb* d = make_device();
    ServiceThread service(d);
    constexpr int kRounds = 40;
    // With its master a request takes 41 of the 64 records, so two at once would need 82.
    constexpr uint32_t kCount = 40;
    std::atomic<int> done{0};
    std::vector<std::vector<Completion>> cs(2);
    // A Completion holds atomics and can't be copied, so the vector is built at its final size and
    // moved in; its elements then keep their addresses, which are passed to the engine as
    // contexts.
    for (auto& v : cs) v = std::vector<Completion>(kRounds);
    std::vector<uint8_t> buf(kCount * 512);
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; t++)
        ts.emplace_back([&, t] {
            // The thread number doubles as the direction: thread 0 reads sectors 0 to 1599, thread
            // 1 writes 100000 to 101599.
            for (int i = 0; i < kRounds; i++)
                ovix_ccbMakeRequest(d, t, (uint64_t)t * 100000 + i * kCount, kCount, buf.data(), record_completion,
                                    &cs[t][i]);
            done++;
        });
    bool finished = wait_until([&] { return done == 2; }, 30000);
    if (!finished) {
        // Joining a stuck submitter would hang the test, and destroying a thread that's still
        // joinable ends the process.
        for (auto& t : ts) t.detach();
        FAIL() << "submitters deadlocked on the pool";
    }
    for (auto& t : ts) t.join();
    // The submitters are done by now, so the last pass that the service thread makes on its way
    // out finds whatever is still queued.
    service.stop();
    for (auto& v : cs)
        for (auto& c : v) {
            EXPECT_EQ(c.calls, 1);
            EXPECT_EQ(c.status, 0);
        }
    free_device(d);
}

// A request that arrives while a larger one waits for records is served
// after it, even when the records that come back would do for the small one.
TEST_F(RequestEngine, BorrowersAreServedInArrivalOrder) {
    ccb* d = make_device();
    ccb_request* held = pool_borrow_chain(ccb_state.pool, kPool);
    std::vector<ccb_request*> hold;
    for (ccb_request* r = held; r; r = r->chain) hold.push_back(r);
    std::vector<uint8_t> buf(40 * 512);
    Completion big, small;
    std::atomic<int> big_in{0}, small_in{0};
    std::thread tb([&] {
        ovix_ccbMakeRequest(d, 0, 0, 40, buf.data(), record_completion, &big);
        big_in = 1;
    });
    ASSERT_TRUE(wait_until([&] {
        // Read under the pool's mutex. borrowing shows that the large request has its turn, and
        // waiting_head further down that the small one queued behind it; starting the small one
        // earlier would leave the order to chance.
        kal_mutex_lock(ccb_state.pool->mutex);
        bool b = ccb_state.pool->borrowing;
        kal_mutex_unlock(ccb_state.pool->mutex);
        return b;
    }));
    std::thread ts([&] {
        ovix_ccbMakeRequest(d, 0, 5000, 1, buf.data(), record_completion, &small);
        small_in = 1;
    });
    ASSERT_TRUE(wait_until([&] {
        kal_mutex_lock(ccb_state.pool->mutex);
        bool w = ccb_state.pool->waiting_head != nullptr;
        kal_mutex_unlock(ccb_state.pool->mutex);
        return w;
    }));
    // Give back 40: not enough for the large request; the small one waits.
    for (int i = 0; i < 40; i++) pool_return(ccb_state.pool, hold[i]);
    // Time for a request served out of turn to show itself; 40 free records would be plenty for
    // the small one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(small_in, 0);
    EXPECT_EQ(big_in, 0);
    // The 41st record completes what the large request needs and leaves none for the small one,
    // which gets its record from the 23 returned next.
    pool_return(ccb_state.pool, hold[40]);
    ASSERT_TRUE(wait_until([&] { return big_in == 1; }));
    for (size_t i = 41; i < hold.size(); i++) pool_return(ccb_state.pool, hold[i]);
    ASSERT_TRUE(wait_until([&] { return small_in == 1; }));
    tb.join();
    ts.join();
    auto rs = take_all(d);
    EXPECT_EQ(rs.size(), 41u);
    EXPECT_EQ(rs.back()->sector, 5000u); // queued in the order the records came
    for (auto* r : rs) finish_one(d, r, true);
    EXPECT_EQ(big.calls, 1);
    EXPECT_EQ(small.calls, 1);
    free_device(d);
}

// A submitter that gets to the device lock while the teardown holds it
// sees the device unplugged: the flush the teardown ran cannot miss it.
TEST_F(RequestEngine, ASubmitterHeldAtTheLockDuringTeardownGetsMinusThree) {
    ccb* d = make_device();
    uint8_t buf[2 * 512];
    Completion c;
    // Holding the lock from the start keeps the submitter from queueing before the unplug below.
    // The flush then runs on an empty queue, and once the lock is free the submitter sees plugged
    // at 0 and gives its three records back.
    kal_spinlock_lock(d->request_lock);
    std::atomic<int32_t> rc{1};
    std::thread t([&] { rc = ovix_ccbMakeRequest(d, 0, 3, 2, buf, record_completion, &c); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // it waits at the lock
    d->plugged = 0;
    block_queue_finish(d, &d->request_queue, FALSE);
    kal_spinlock_unlock(d->request_lock);
    t.join();
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -3);
    EXPECT_TRUE(block_queue_empty(&d->request_queue));
    EXPECT_EQ(pool_free_count(ccb_state.pool), (uint32_t)kPool);
    free_device(d);
}

// The teardown clears plugged and the thread handle under the device lock,
// joins the thread and then flushes; submitters racing with it either get
// -3 or are flushed, never left on the queue.
TEST_F(RequestEngine, SubmittersRacingTheTeardownAllComplete) {
    for (int round = 0; round < 20; round++) {
        ccb* d = make_device();
        auto service = std::make_unique<ServiceThread>(d);
        constexpr int kThreads = 3, kMax = 400;
        std::vector<std::vector<Completion>> cs(kThreads);
        for (auto& v : cs) v = std::vector<Completion>(kMax);
        std::vector<int> submitted(kThreads, 0);
        std::atomic<int> started{0};
        std::vector<uint8_t> buf(4 * 512);
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; t++)
            ts.emplace_back([&, t] {
                started++;
                for (int i = 0; i < kMax; i++) {
                    // Counted ahead of the call, so the request that gets -3 is counted too and
                    // its completion checked.
                    submitted[t]++;
                    int32_t rc = ovix_ccbMakeRequest(d, i & 1, i * 4, 1 + i % 4, buf.data(), record_completion,
                                                     &cs[t][i]);
                    if (rc == -3) break;
                }
            });
        ASSERT_TRUE(wait_until([&] { return started == kThreads; }));
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        // The order matters. Clearing plugged under the lock stops new records from being queued,
        // stop() joins the service thread, and the flush then gets what its last pass left. The
        // submitters are joined after the flush, as one may be waiting for pool records that the
        // flush gives back.
        kal_spinlock_lock(d->request_lock);
        d->plugged = 0;
        kal_spinlock_unlock(d->request_lock);
        service->stop();
        kal_spinlock_lock(d->request_lock);
        block_queue_finish(d, &d->request_queue, FALSE);
        kal_spinlock_unlock(d->request_lock);
        for (auto& t : ts) t.join();
        for (int t = 0; t < kThreads; t++)
            for (int i = 0; i < submitted[t]; i++) {
                ASSERT_EQ(cs[t][i].calls, 1) << "round " << round << " thread " << t << " request " << i;
                if (cs[t][i].status == -3) {
                    // A submitter stops at its first -3, so that status can appear on its last
                    // request alone; a flushed request completes as failed with another code.
                    EXPECT_EQ(i, submitted[t] - 1);
                }
            }
        EXPECT_EQ(pool_free_count(ccb_state.pool), (uint32_t)kPool);
        free_device(d);
    }
}

// ---- paranoid mode

TEST_F(RequestEngine, ParanoidModeServesOneRequestPerSlot) {
    for (uint32_t flags : {CCB_FLAG_PARANOID, CCB_FLAG_PARANOID | CCB_FLAG_COLLISION_MSG}) {
        klog_clear_all();
        ccb* d = make_device(flags);
        uint8_t buf[512];
        Completion a, b, c;
        const uint64_t s = 5;
        ASSERT_EQ(ovix_ccbMakeRequest(d, 1, s, 1, buf, record_completion, &a), 0);
        // A sector's slot is its number modulo CCB_BLOCK_HASH_SIZE, so this one shares slot 5 with
        // the first request, while s + 1 goes to slot 6.
        ASSERT_EQ(ovix_ccbMakeRequest(d, 0, s + CCB_BLOCK_HASH_SIZE, 1, buf, record_completion, &b), 0);
        ASSERT_EQ(ovix_ccbMakeRequest(d, 0, s + 1, 1, buf, record_completion, &c), 0);
        EXPECT_TRUE(block_queue_empty(&d->request_queue));
        EXPECT_EQ(block_queue_length(&d->paranoid_queue), 3u);

        // Admission passes over the blocked record: the first and third come out, the second stays
        // on paranoid_queue until slot 5 is free.
        auto first = take_all(d);
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0]->sector, s);
        EXPECT_EQ(first[1]->sector, s + 1);
        EXPECT_EQ(d->block_hash[s], 1);
        EXPECT_EQ(block_queue_length(&d->paranoid_queue), 1u);
        EXPECT_TRUE(take_all(d).empty()); // refused again
        const bool msg = flags & CCB_FLAG_COLLISION_MSG;
        // Two refusals, one in each take_all, give two messages. They name slot 5 and not the
        // sector, which is 5 + CCB_BLOCK_HASH_SIZE.
        EXPECT_EQ(klog_count("TAVO::PARANOID:Collision on block 5\n"), msg ? 2 : 0);

        finish_one(d, first[0], true);
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(d->block_hash[s], 0);
        auto second = take_all(d);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0]->sector, s + CCB_BLOCK_HASH_SIZE);
        EXPECT_EQ(d->block_hash[s], 1);
        // A failed completion has to free the slot just as a good one does, or later requests for
        // it would wait forever.
        finish_one(d, second[0], false);
        finish_one(d, first[1], true);
        EXPECT_EQ(b.calls, 1);
        EXPECT_EQ(b.status, -1);
        EXPECT_EQ(c.calls, 1);
        for (uint32_t i = 0; i < d->block_hash_size; i++) ASSERT_EQ(d->block_hash[i], 0) << i;
        free_device(d);
    }
}

// Records still waiting on paranoid_queue hold no slot: flushing them must
// neither trip over the byte map nor free a slot that a live request holds.
TEST_F(RequestEngine, FlushingParanoidQueueLeavesTheByteMapAlone) {
    ccb* d = make_device(CCB_FLAG_PARANOID);
    uint8_t buf[1024];
    Completion a, b;
    const uint64_t s = 9;
    ASSERT_EQ(ovix_ccbMakeRequest(d, 1, s, 1, buf, record_completion, &a), 0);
    // Its first sector collides with a, its second is free.
    ASSERT_EQ(ovix_ccbMakeRequest(d, 1, s + CCB_BLOCK_HASH_SIZE, 2, buf, record_completion, &b), 0);
    // Live are a's record in slot 9 and b's second sector in slot 10; b's first sector stays
    // waiting behind a.
    auto live = take_all(d);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(block_queue_length(&d->paranoid_queue), 1u);

    kal_spinlock_lock(d->request_lock);
    paranoid_queue_finish(d, FALSE);
    kal_spinlock_unlock(d->request_lock);
    EXPECT_EQ(d->block_hash[s], 1) << "a's slot is still in service";
    EXPECT_EQ(d->block_hash[s + 1], 1);
    EXPECT_EQ(b.calls, 0) << "b's second sector is still in service";

    for (auto* r : live) finish_one(d, r, true);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.status, -1);
    for (uint32_t i = 0; i < d->block_hash_size; i++) ASSERT_EQ(d->block_hash[i], 0) << i;
    free_device(d);
}

// ---- block queues

std::vector<uint64_t> sectors(const block_queue* q) {
    std::vector<uint64_t> out;
    // The copy is of the queue's header; its tail points into the same ring, which the walk just
    // reads.
    block_queue c = *q;
    // Walk the ring from the head without taking.
    if (block_queue_empty(&c)) return out;
    queuep1_item_t* i = c.q.tail->next;
    for (;;) {
        out.push_back(((ccb_request*)i)->sector);
        // Tested after the push, so a ring of one record, where the head is also the tail, gives
        // one entry.
        if (i == c.q.tail) break;
        i = i->next;
    }
    return out;
}

TEST(BlockQueue, ChainsTransfersAndFrontTransfersKeepOrder) {
    ccb_request r[6] = {};
    for (int i = 0; i < 6; i++) r[i].sector = i;
    r[0].chain = &r[1];
    r[1].chain = &r[2];
    block_queue a, b;
    block_queue_create(&a);
    block_queue_create(&b);
    block_queue_add_chain(&a, &r[0]);
    EXPECT_EQ(sectors(&a), (std::vector<uint64_t>{0, 1, 2}));
    block_queue_add(&b, &r[3]);
    block_queue_add(&b, &r[4]);
    // The second queue goes in front as a block: 3, 4 ahead of 0, 1, 2, and not reversed to 4, 3.
    block_queue_transfer_front(&a, &b);
    EXPECT_EQ(sectors(&a), (std::vector<uint64_t>{3, 4, 0, 1, 2}));
    EXPECT_TRUE(block_queue_empty(&b));
    block_queue_transfer_front(&a, &b); // empty: no change
    EXPECT_EQ(block_queue_length(&a), 5u);
    block_queue_add(&b, &r[5]);
    block_queue_transfer(&b, &a);
    EXPECT_EQ(sectors(&b), (std::vector<uint64_t>{5, 3, 4, 0, 1, 2}));
    block_queue_transfer_front(&a, &b); // into an empty queue
    EXPECT_EQ(block_queue_peek(&a)->sector, 5u);
    EXPECT_EQ(block_queue_take(&a)->sector, 5u);
    EXPECT_EQ(block_queue_length(&a), 5u);
}

// ---- submitters against a model of completions

uint64_t soak() {
    // Multiplies the number of seeds in the tests below. A value that is unset, not a number, zero
    // or negative gives 1.
    const char* s = getenv("TAVO_SOAK");
    return s && atoi(s) > 0 ? (uint64_t)atoi(s) : 1;
}

// A sector fails when the seed says so; a request fails when any of its
// sectors does.
bool sector_fails(uint64_t seed, uint64_t sector) {
    // Depends on the seed and sector alone, so the service thread and the final check reach the
    // same verdict without sharing state. Adding 1 keeps sector 0 from multiplying to zero; about
    // one sector in eleven fails.
    uint64_t h = (sector + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    h ^= h >> 29;
    return h % 11 == 0;
}

// Borrows of runs of every length and returns of lists in any order, many
// times round the pool, against a FIFO of the free records: a chain is the
// oldest free records in their order, tagged one after another, with no
// list link left set.
TEST_F(RequestEngine, ChainBorrowsAndListReturnsAgainstAFifo) {
    const uint64_t seeds = 20 * soak();
    for (uint64_t seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        // start() overwrites the pool pointer, so the pool in place has to be destroyed first; its
        // records are all home at this point.
        pool_destroy(ccb_state.pool);
        const uint32_t size = 2 + (uint32_t)(rng() % 40);
        start((int32_t)size);
        request_pool* pool = ccb_state.pool;
        std::deque<ccb_request*> model; // the free records, oldest first
        for (ccb_request* r = pool->head; r; r = (ccb_request*)r->next_in_pool.next) model.push_back(r);
        ASSERT_EQ(model.size(), size);
        std::vector<ccb_request*> held;
        for (int step = 0; step < 400; step++) {
            // Borrows when nothing is held, returns when nothing is free, else decides at random.
            // A borrow asks for no more than is free, since on this one thread a wait for more
            // would never end.
            if (!model.empty() && (held.empty() || rng() % 2)) {
                uint32_t n = 1 + (uint32_t)(rng() % model.size());
                ccb_request* c = pool_borrow_chain(pool, n);
                int32_t tag = c->tag;
                for (uint32_t i = 0; i < n; i++, c = c->chain) {
                    ASSERT_NE(c, nullptr);
                    ASSERT_EQ(c, model.front());
                    ASSERT_EQ(c->tag, tag + (int32_t)i);
                    ASSERT_EQ(c->next_in_pool.next, nullptr);
                    model.pop_front();
                    held.push_back(c);
                }
                ASSERT_EQ(c, nullptr);
            } else {
                // Some held records, in a shuffled order, as one list.
                std::shuffle(held.begin(), held.end(), rng);
                size_t n = 1 + rng() % held.size();
                for (size_t i = 0; i < n; i++) {
                    // Builds the list by hand, each record linked to the next and the last to
                    // null; pool_return_list gets both ends and the length.
                    held[i]->next_in_pool.next = i + 1 < n ? &held[i + 1]->next_in_pool : nullptr;
                    model.push_back(held[i]);
                }
                ASSERT_EQ(pool_return_list(pool, held[0], held[n - 1], (uint32_t)n), 0);
                held.erase(held.begin(), held.begin() + (long)n);
            }
            ASSERT_EQ(pool_free_count(pool), model.size());
        }
        for (ccb_request* r : held) pool_return(pool, r);
    }
}

TEST_F(RequestEngine, SubmittersAgainstAModelOfCompletions) {
    const uint64_t seeds = 6 * soak();
    for (uint64_t seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        pool_destroy(ccb_state.pool);
        start(16 + (int32_t)(rng() % 100));
        const uint32_t flags = (seed & 1) ? CCB_FLAG_PARANOID : 0;
        ccb* d = make_device(flags);
        ServiceThread service(d, [seed](const ccb_request* r) { return !sector_fails(seed, r->sector); });

        struct Req {
            int32_t rw;
            uint64_t sector;
            uint32_t count;
            Completion c;
        };
        constexpr int kThreads = 3;
        const int per = 40;
        std::vector<std::vector<Req>> reqs(kThreads);
        // A request needs a record for its master beside its sectors, so a pool of 16 allows 15
        // sectors, while the largest pool, 115, is capped at 70.
        const uint32_t max_count = (uint32_t)std::min(ccb_state.pool_size - 1, 70);
        for (auto& v : reqs) {
            v = std::vector<Req>(per);
            for (auto& q : v) {
                q.rw = (int32_t)(rng() % 2);
                // Overlapping sectors, some a byte-map size apart.
                q.sector = rng() % 300 + (rng() % 4 == 0 ? CCB_BLOCK_HASH_SIZE : 0);
                q.count = 1 + (uint32_t)(rng() % max_count);
            }
        }
        std::vector<uint8_t> buf(max_count * 512);
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; t++)
            ts.emplace_back([&, t] {
                for (auto& q : reqs[t])
                    EXPECT_EQ(ovix_ccbMakeRequest(d, q.rw, q.sector, q.count, buf.data(), record_completion, &q.c), 0);
            });
        for (auto& t : ts) t.join();
        bool all = wait_until([&] {
            for (auto& v : reqs)
                for (auto& q : v)
                    if (q.c.calls == 0) return false;
            return true;
        });
        // Stopped before the checks, so that the statuses are written and the records back in the
        // pool when they're read.
        service.stop();
        ASSERT_TRUE(all) << "requests left without completion";
        for (auto& v : reqs)
            for (auto& q : v) {
                bool fails = false;
                // The expected result is worked out from the seed, whatever order the sectors were
                // served in: one failing sector fails the request.
                for (uint32_t i = 0; i < q.count; i++) fails |= sector_fails(seed, q.sector + i);
                ASSERT_EQ(q.c.calls, 1);
                ASSERT_EQ(q.c.status, fails ? -1 : 0);
                ASSERT_EQ(q.c.rw, q.rw);
                ASSERT_EQ(q.c.sector, q.sector);
                ASSERT_EQ(q.c.count, q.count);
            }
        ASSERT_EQ(pool_free_count(ccb_state.pool), (uint32_t)ccb_state.pool_size);
        if (flags) {
            for (uint32_t i = 0; i < d->block_hash_size; i++) ASSERT_EQ(d->block_hash[i], 0) << i;
        }
        free_device(d);
    }
}

} // namespace
