#include "common/ccb_request.h"

#include <atomic>
#include <cstring>

#include "common/ccb.h"
#include "io/io.h"
#include "linux/kal_thread.h"
#include "linux/kal_lock.h"
#include "linux/sys_time.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

// One sequence for every pool and the allocating variant.
static std::atomic<uint32_t> request_tag{0};

// Relaxed order is enough, because no other data is published through the counter. After
// 2147483647 the signed tag goes on at -2147483648.
static int32_t request_tag_next(void) { return (int32_t)request_tag.fetch_add(1, std::memory_order_relaxed); }

// ---- the request lock

static thread_local struct kal_spinlock* request_held;

void ccb_request_lock(struct ccb* device) {
    kal_spinlock_lock(device->request_lock);
    request_held = device->request_lock;
}

void ccb_request_unlock(struct ccb* device) {
    request_held = nullptr;
    kal_spinlock_unlock(device->request_lock);
}

void ccb_request_lock_give_up(void) {
    struct kal_spinlock* held = request_held;
    request_held = nullptr;
    if (held) kal_spinlock_unlock(held);
}

// ---- block queues

static constexpr auto NEXT = &ccb_request::next_in_pool;

void block_queue_create(struct block_queue* queue) { queuep1_init(&queue->q); }

void block_queue_add(struct block_queue* queue, struct ccb_request* request) {
    queuep1_add<NEXT>(&queue->q, request);
}

void block_queue_add_chain(struct block_queue* queue, struct ccb_request* request) {
    // The add relinks next_in_pool only, so chain can still be followed after it. Consumers must
    // be kept out until the loop ends; ovix_ccbMakeRequest does so with request_lock.
    for (; request; request = request->chain) block_queue_add(queue, request);
}

struct ccb_request* block_queue_peek(const struct block_queue* queue) { return queuep1_peek<NEXT>(&queue->q); }

// The queue must not be empty, as the record taken is written to at once.
struct ccb_request* block_queue_take(struct block_queue* queue) {
    struct ccb_request* r = queuep1_take<NEXT>(&queue->q);
    r->next_in_pool.next = nullptr;
    return r;
}

uint32_t block_queue_length(const struct block_queue* queue) { return queuep1_length(&queue->q); }

void block_queue_transfer(struct block_queue* q0, struct block_queue* q1) { queuep1_transfer(&q0->q, &q1->q); }

void block_queue_transfer_front(struct block_queue* q0, struct block_queue* q1) {
    // Behind q1's records come q0's: the joined ring keeps q0's tail.
    struct queuep1 q = q1->q;
    // The local copy holds q1's records from here on. With A, B in q1 and C, D in q0, the transfer
    // makes it A, B, C, D, which q0 then takes over.
    queuep1_init(&q1->q);
    if (queuep1_empty(&q)) return;
    if (!queuep1_empty(&q0->q)) {
        queuep1_transfer(&q, &q0->q);
    }
    q0->q = q;
}

void ccb_request_return(struct ccb* device, struct ccb_request* request) {
    // The choice made in request_borrow is made again here, so device->pool must not change
    // between null and set while records are out.
    if (device->pool)
        pool_return(device->pool, request);
    else
        pool_return_alloc(device->pool, request);
}

// Records finished together go back to the pool together: one lock and
// one count for all of them.
struct request_batch {
    struct ccb_request* head;
    struct ccb_request* tail;
    uint32_t n;
};

static void batch_add(struct request_batch* b, struct ccb_request* r) {
    // pool_return_list needs a list whose last link is null, and each record added is the last one
    // for now.
    r->next_in_pool.next = nullptr;
    if (b->tail)
        b->tail->next_in_pool.next = &r->next_in_pool;
    else
        b->head = r;
    b->tail = r;
    b->n++;
}

static void batch_return(struct ccb* device, struct request_batch* b) {
    if (!b->n) return;
    if (device->pool) {
        pool_return_list(device->pool, b->head, b->tail, b->n);
    } else {
        for (struct ccb_request* r = b->head; r;) {
            // The link has to be read before the record holding it is freed.
            struct ccb_request* next = (struct ccb_request*)r->next_in_pool.next;
            pool_return_alloc(device->pool, r);
            r = next;
        }
    }
}

static void request_finish(struct request_batch* done, struct ccb_request* r, bool_t ok, ccb_complete_fn complete,
                           void* context) {
    r->status = ok ? CCB_STATUS_OK : CCB_STATUS_FAILED;
    // The completion runs while the record is still out of the pool. It must not return the record
    // itself, because batch_add links it for return right after.
    complete(r->rw, r->sector, r->count, r->buffer, r->status, context);
    batch_add(done, r);
}

void block_queue_finish(struct ccb* device, struct block_queue* queue, bool_t ok) {
    block_queue_finish_ordered(device, queue, ok, nullptr, 0);
}

// Records ahead of the one being completed that are being fetched.
static constexpr uint32_t FETCH_AHEAD = 8;

static void request_prefetch(const struct ccb_request* r) {
    const char* p = (const char*)r;
    for (size_t at = 0; at < sizeof *r; at += 64) __builtin_prefetch(p + at, 1);
    __builtin_prefetch(p + sizeof *r - 1, 1);
}

void block_queue_finish_ordered(struct ccb* device, struct block_queue* queue, bool_t ok,
                                struct ccb_request* const* order, uint32_t n) {
    struct request_batch done = {};
    for (uint32_t i = 0; i < FETCH_AHEAD && i < n; i++) request_prefetch(order[i]);
    for (uint32_t i = 0; !block_queue_empty(queue); i++) {
        if (i + FETCH_AHEAD < n) request_prefetch(order[i + FETCH_AHEAD]);
        struct ccb_request* r = block_queue_take(queue);
        sys_assert(i >= n || order[i] == r);
        request_finish(&done, r, ok, r->complete, r->context);
    }
    batch_return(device, &done);
}

void paranoid_queue_finish(struct ccb* device, bool_t ok) {
    struct request_batch done = {};
    while (!block_queue_empty(&device->paranoid_queue)) {
        struct ccb_request* r = block_queue_take(&device->paranoid_queue);
        // r->complete is bypassed on purpose: paranoid_complete_request would assert and clear a
        // slot that this record never took and that another request may hold.
        sys_assert(r->complete == paranoid_complete_request);
        request_finish(&done, r, ok, r->saved_complete, r->saved_context);
    }
    batch_return(device, &done);
}

// ---- submission

static uint32_t request_is_write(int32_t rw) {
    if (rw == 1) return IO_WRITE;
    if (rw == 0) return IO_READ;
    sys_abort();
}

// The limit leaves room for the master: with pool_size 64 the largest count is 63, whose 63 sector
// records and master make 64.
static void request_check_count(int64_t count) { sys_assert(count < ccb_state.pool_size); }

// The records of one request, linked through chain, borrowed together.
static struct ccb_request* request_borrow(struct ccb* device, uint32_t n) {
    if (n == 0) return nullptr;
    if (device->pool) return pool_borrow_chain(device->pool, n);
    struct ccb_request* first = nullptr;
    struct ccb_request** at = &first;
    for (uint32_t i = 0; i < n; i++) {
        *at = pool_borrow_alloc();
        // at points to the link to fill next. The last chain stays null because pool_borrow_alloc
        // zeroes the record.
        at = &(*at)->chain;
    }
    return first;
}

static void request_return_chain(struct ccb* device, struct ccb_request* r) {
    while (r) {
        // Once returned, the record can be borrowed again and its chain overwritten, so the link
        // is read first.
        struct ccb_request* next = r->chain;
        ccb_request_return(device, r);
        r = next;
    }
}

// The context becomes the request itself, which is how the new completion finds the saved pair. A
// second call on the same request would overwrite that pair with the first replacement.
void ovix_set_indirect_request(struct ccb_request* request, ccb_complete_fn new_complete) {
    sys_assert(request);
    sys_assert(new_complete);
    request->saved_complete = request->complete;
    request->saved_context = request->context;
    request->complete = new_complete;
    request->context = request;
}

int32_t ovix_ccbMakeRequest(struct ccb* device, int32_t rw, uint64_t sector, uint32_t count, void* buffer,
                            ccb_complete_fn complete, void* context) {
    if (!device || !complete) return -1;

    if (rw == 0) {
        ccb_stat_add(device->stats.read_requests, 1);
        ccb_stat_add(device->stats.read_bytes, (uint64_t)count * CCB_SECTOR_SIZE);
    } else if (rw == 1) {
        ccb_stat_add(device->stats.write_requests, 1);
        ccb_stat_add(device->stats.write_bytes, (uint64_t)count * CCB_SECTOR_SIZE);
    }

    if (rw == 1 && device->read_only.load(std::memory_order_relaxed)) {
        complete(1, sector, count, buffer, CCB_STATUS_READ_ONLY, context);
        return CCB_STATUS_READ_ONLY;
    }

    // Checked before borrowing: a request as large as the pool would wait
    // for ever.
    uint32_t is_write = request_is_write(rw);
    request_check_count(count);

    const bool_t multi = count >= 2;
    struct ccb_request* next = request_borrow(device, count + (multi ? 1 : 0));
    const uint64_t now = (uint64_t)sys_gettime();

    struct ccb_request* master = nullptr;
    if (multi) {
        master = next;
        sys_assert(master);
        next = master->chain;
        master->status = CCB_STATUS_OK;
        master->rw = rw;
        master->context = context;
        master->complete = complete;
        master->count = count;
        master->sector = sector;
        master->buffer = buffer;
        master->master = nullptr;
        master->device = device;
        master->created = now;
        master->chain = nullptr;
        master->remaining = count;
        master->indirect_device = device;
        master->is_write = is_write;
    }

    struct ccb_request* first_request = nullptr;
    struct ccb_request* last = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        struct ccb_request* request = next;
        sys_assert(request);
        next = request->chain;
        request->status = CCB_STATUS_OK;
        request->rw = rw;
        request->count = 1;
        request->sector = sector + i;
        request->buffer = (uint8_t*)buffer + (size_t)i * CCB_SECTOR_SIZE;
        request->device = device;
        request->created = now;
        request->chain = nullptr;
        request->remaining = 1;
        request->indirect_device = device;
        request->is_write = is_write;
        if (master) {
            request->context = master;
            request->complete = master_complete_request;
            request->master = master;
        } else {
            request->context = context;
            request->complete = complete;
            request->master = nullptr;
        }
        if (device->flags & CCB_FLAG_PARANOID) ovix_set_indirect_request(request, paranoid_complete_request);
        if (last)
            last->chain = request;
        else
            first_request = request;
        last = request;
    }
    sys_assert(first_request);

    // plugged is tested where the chain is appended, so that a teardown that
    // clears it and flushes under the lock never misses a request. The
    // thread handle is read there too: the teardown clears it under the lock
    // before it joins and frees the thread.
    // After a panic nothing serves the queues, and a pass that panicked may
    // have left them half changed: the request is refused as unplugged.
    kal_spinlock_lock(device->request_lock);
    if (!device->plugged || ccb_panicked()) {
        kal_spinlock_unlock(device->request_lock);
        request_return_chain(device, first_request);
        if (master) ccb_request_return(device, master);
        complete(rw, sector, count, buffer, CCB_STATUS_UNPLUGGED, context);
        return CCB_STATUS_UNPLUGGED;
    }
    if (multi) ccb_stat_add(device->stats.multi_requests, 1);
    block_queue_add_chain((device->flags & CCB_FLAG_PARANOID) ? &device->paranoid_queue : &device->request_queue,
                          first_request);
    struct kal_thread* thread = device->thread.load(std::memory_order_relaxed);
    if (thread) kal_thread_wake(thread); // "make_request_chain"
    kal_spinlock_unlock(device->request_lock);
    return 0;
}

int32_t ovix_ccbUnplugDevice(struct ccb*) { return -1; }

int32_t ccb_schedule(struct ccb* device, const char*) {
    if (!device) return 0;
    struct kal_thread* thread = device->thread.load(std::memory_order_acquire);
    if (thread) kal_thread_wake(thread);
    return 0;
}

// ---- completion

int master_complete_request(int32_t, uint64_t, uint32_t, void*, int32_t status, void* context) {
    struct ccb_request* master = (struct ccb_request*)context;
    sys_assert(master);
    struct ccb* device = master->device;
    sys_assert(device);
    // A failure sticks: if three parts end with 0, -1 and 0, remaining goes 2, 1, 0 and the caller
    // gets one completion with -1. The counter is plain, so parts of one master must not complete
    // concurrently.
    master->remaining--;
    if (status == CCB_STATUS_FAILED) master->status = CCB_STATUS_FAILED;
    if (master->remaining == 0) {
        master->complete(master->rw, master->sector, master->count, master->buffer, master->status,
                         master->context);
        ccb_request_return(device, master);
    }
    return 0;
}

// Sectors that differ by a multiple of block_hash_size share a slot: with size 1000, sectors 5 and
// 1005 both use slot 5.
static uint32_t paranoid_slot(const struct ccb* device, uint64_t sector) {
    return (uint32_t)(sector % (uint64_t)device->block_hash_size);
}

int paranoid_complete_request(int32_t rw, uint64_t sector, uint32_t count, void* buffer, int32_t status,
                              void* context) {
    struct ccb_request* request = (struct ccb_request*)context;
    sys_assert(request);
    struct ccb* device = request->indirect_device;
    sys_assert(device);
    uint32_t hash_idx = paranoid_slot(device, sector);
    // Admission set this byte, and a 0 would mean that the request was not admitted or has
    // completed already. The slot is worked out from the argument, so sector must be the request's
    // own.
    sys_assert(device->block_hash[ hash_idx ] == 1);
    device->block_hash[hash_idx] = 0;
    return request->saved_complete(rw, sector, count, buffer, status, request->saved_context);
}

// Colliding requests go to defer_queue because putting them straight back would keep the loop from
// ending. The final transfer makes them first in line for the next call. With block_hash_size 8,
// all slots free and sectors 1, 9 and 2 queued, 1 and 2 are admitted and 9 waits for slot 1.
void paranoid_get_buffers(struct ccb* device) {
    while (!block_queue_empty(&device->paranoid_queue)) {
        struct ccb_request* r = block_queue_take(&device->paranoid_queue);
        uint32_t slot = paranoid_slot(device, r->sector);
        if (device->block_hash[slot] == 0) {
            device->block_hash[slot] = 1;
            block_queue_add(&device->request_queue, r);
        } else {
            if (device->flags & CCB_FLAG_COLLISION_MSG)
                sys_eprintf("TAVO::PARANOID:Collision on block %llu\n", (unsigned long long)slot);
            block_queue_add(&device->defer_queue, r);
        }
    }
    block_queue_transfer(&device->paranoid_queue, &device->defer_queue);
}

// ---- pool

struct request_pool* pool_create(int32_t n) {
    if (n <= 0) return nullptr;
    struct request_pool* pool = (struct request_pool*)sys_alloc_hint(sizeof *pool, SYS_HINT_KERNEL);
    if (!pool) return nullptr;
    memset((void*)pool, 0, sizeof *pool);
    pool->ring = (struct ccb_request**)sys_alloc_hint((size_t)n * sizeof *pool->ring, SYS_HINT_KERNEL);
    if (!pool->ring) {
        sys_free_hint(pool, sizeof *pool, SYS_HINT_KERNEL);
        return nullptr;
    }
    pool->mutex = kal_mutex_create();
    pool->sem = kal_semaphore_create(0);
    pool->head = pool->tail = nullptr;
    for (int32_t i = 1; i <= n; i++) {
        struct ccb_request* r = (struct ccb_request*)sys_alloc_hint(sizeof *r, SYS_HINT_KERNEL);
        if (!r) break;
        r->tag = i;
        pool->ring_size++;
        pool_return(pool, r);
    }
    return pool;
}

int32_t pool_destroy(struct request_pool* pool) {
    struct ccb_request* r = pool->head;
    while (r) {
        struct ccb_request* next = (struct ccb_request*)r->next_in_pool.next;
        sys_free_hint(r, sizeof *r, SYS_HINT_KERNEL);
        r = next;
    }
    kal_mutex_destroy(pool->mutex);
    kal_semaphore_destroy(pool->sem);
    sys_free_hint(pool->ring, (size_t)pool->ring_size * sizeof *pool->ring, SYS_HINT_KERNEL);
    sys_free_hint(pool, sizeof *pool, SYS_HINT_KERNEL);
    return 0;
}

// The slot at, counted on from slot 0 past the ring's end.
static uint32_t ring_wrap(const struct request_pool* pool, uint32_t at) {
    return at >= pool->ring_size ? at - pool->ring_size : at;
}

// The slot of the i-th free record.
static uint32_t ring_slot(const struct request_pool* pool, uint32_t i) { return ring_wrap(pool, pool->ring_head + i); }

struct ccb_request* pool_borrow(struct request_pool* pool) { return pool_borrow_chain(pool, 1); }

// Pointers a borrower copies out of the ring: the largest request's records
// (128 sectors and the master) and more.
static constexpr uint32_t BORROW_COPY_MAX = 256;

// Tags and links the n borrowed records that slot(0..n) names, fetching
// ahead through the slots rather than the records' links.
template <class Slot> static void link_borrowed(uint32_t n, int32_t tag, Slot slot) {
    for (uint32_t i = 0; i < n; i++) {
        if (i + FETCH_AHEAD < n) request_prefetch(slot(i + FETCH_AHEAD));
        struct ccb_request* r = slot(i);
        r->next_in_pool.next = nullptr;
        r->tag = tag + (int32_t)i;
        r->chain = i + 1 < n ? slot(i + 1) : nullptr;
    }
}

struct ccb_request* pool_borrow_chain(struct request_pool* pool, uint32_t n) {
    sys_assert(pool);
    sys_assert(n);

    // Wait for the turn, in arrival order.
    kal_mutex_lock(pool->mutex);
    if (pool->borrowing) {
        struct request_pool_waiter w = {nullptr, kal_semaphore_create(0)};
        if (pool->waiting_tail)
            pool->waiting_tail->next = &w;
        else
            pool->waiting_head = &w;
        pool->waiting_tail = &w;
        kal_mutex_unlock(pool->mutex);
        kal_semaphore_down(w.turn); // the previous borrower hands the turn over
        kal_semaphore_destroy(w.turn);
    } else {
        pool->borrowing = TRUE;
        kal_mutex_unlock(pool->mutex);
    }

    // Only the holder of the turn takes records, so it gets all n as they
    // come back.
    kal_semaphore_down_n(pool->sem, n);

    // The n records at the head are cut off the list at the n-th, which the
    // ring names: the turn is handed on without a walk over them.
    kal_mutex_lock(pool->mutex);
    if (!pool->head || pool->ring_count < n) {
        sys_eprintf("pool_borrow: Pool semaphore said available, but pool->head said otherwise!!\n");
        kal_mutex_unlock(pool->mutex);
        sys_assert(pool->head && pool->ring_count >= n);
    }
    const uint32_t first_slot = pool->ring_head;
    struct ccb_request* first = pool->head;
    struct ccb_request* last = pool->ring[ring_slot(pool, n - 1)];
    sys_assert(pool->ring[first_slot] == first);
    pool->head = (struct ccb_request*)last->next_in_pool.next;
    last->next_in_pool.next = nullptr;
    pool->ring_head = ring_slot(pool, n);
    pool->ring_count -= n;
    const int32_t tag = (int32_t)request_tag.fetch_add(n, std::memory_order_relaxed);
    // The slots go on being filled by returns once the mutex is given up
    // (records given back by the next borrower wrap round into them), so
    // their pointers are copied out first: a few contiguous words, the
    // records themselves not touched. A chain too long to copy is linked here.
    struct ccb_request* slots[BORROW_COPY_MAX];
    const bool_t copied = n <= BORROW_COPY_MAX;
    if (copied)
        for (uint32_t i = 0; i < n; i++) slots[i] = pool->ring[ring_wrap(pool, first_slot + i)];
    else
        link_borrowed(n, tag, [&](uint32_t i) { return pool->ring[ring_wrap(pool, first_slot + i)]; });
    struct request_pool_waiter* w = pool->waiting_head;
    if (w) {
        pool->waiting_head = w->next;
        if (!pool->waiting_head) pool->waiting_tail = nullptr;
        kal_semaphore_up(w->turn);
    } else {
        pool->borrowing = FALSE;
    }
    kal_mutex_unlock(pool->mutex);

    if (copied) link_borrowed(n, tag, [&](uint32_t i) { return slots[i]; });
    return first;
}

int32_t pool_return(struct request_pool* pool, struct ccb_request* a_request) {
    sys_assert(pool);
    sys_assert(a_request);
    a_request->next_in_pool.next = nullptr;
    return pool_return_list(pool, a_request, a_request, 1);
}

int32_t pool_return_list(struct request_pool* pool, struct ccb_request* first, struct ccb_request* last, uint32_t n) {
    sys_assert(pool);
    sys_assert(first && last && n);
    kal_mutex_lock(pool->mutex);
    sys_assert(pool->ring_count + n <= pool->ring_size);
    uint32_t i = 0;
    for (struct ccb_request* r = first;; r = (struct ccb_request*)r->next_in_pool.next, i++) {
        sys_assert(i < n);
        pool->ring[ring_slot(pool, pool->ring_count + i)] = r;
        if (r == last) break;
    }
    sys_assert(i + 1 == n);
    pool->ring_count += n;
    if (!pool->head)
        pool->head = first;
    else
        pool->tail->next_in_pool.next = &first->next_in_pool;
    pool->tail = last;
    kal_mutex_unlock(pool->mutex);
    kal_semaphore_up_n(pool->sem, n);
    return 0;
}

struct ccb_request* pool_borrow_alloc(void) {
    struct ccb_request* r = (struct ccb_request*)sys_alloc_hint(sizeof *r, SYS_HINT_KERNEL);
    // Zeroing gives null links, as a pool borrow does. Pool records, in contrast, keep their other
    // fields from earlier use, so submission has to set what it relies on.
    memset((void*)r, 0, sizeof *r);
    r->tag = request_tag_next();
    return r;
}

int32_t pool_return_alloc(struct request_pool*, struct ccb_request* request) {
    if (!request) return -1;
    sys_free_hint(request, sizeof *request, SYS_HINT_KERNEL);
    return 0;
}

// The count can exceed what sem still grants, because a borrower that has passed sem takes its
// records off the list a little later.
uint32_t pool_free_count(struct request_pool* pool) {
    kal_mutex_lock(pool->mutex);
    uint32_t n = 0;
    for (struct ccb_request* r = pool->head; r; r = (struct ccb_request*)r->next_in_pool.next) n++;
    kal_mutex_unlock(pool->mutex);
    return n;
}
