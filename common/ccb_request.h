// The request engine: request records and their pool, block queues,
// submission from the front ends, completion and paranoid mode.
#pragma once
#include <cstddef>

#include "infr/queuep.h"
#include "linux/sys_types.h"

struct ccb;
struct kal_mutex;
struct kal_semaphore;

#define CCB_SECTOR_SIZE 512

// Completion statuses seen by the front ends.
#define CCB_STATUS_OK 0
#define CCB_STATUS_FAILED (-1)
#define CCB_STATUS_UNPLUGGED (-3)
#define CCB_STATUS_READ_ONLY (-4)

// The result is ignored.
typedef int (*ccb_complete_fn)(int32_t rw, uint64_t sector, uint32_t count, void* buffer, int32_t status,
                               void* context);

struct ccb_request {
    queuep1_item_t next_in_pool; // free list and block queues; first member
    int32_t rw;                  // 0 read, 1 write
    uint32_t count;              // sectors: as submitted, 1 in a sub-request
    uint64_t sector;
    void* buffer; // count x 512 bytes
    void* context;
    ccb_complete_fn complete;
    struct ccb_request* chain; // next record of the same submission
    int32_t status;            // 0, or -1 once a failure is recorded
    uint32_t is_write;         // io kind
    uint32_t remaining;        // master: sub-requests not completed; else 1
    struct ccb_request* master;
    struct ccb* device;
    ccb_complete_fn saved_complete; // paranoid mode only
    void* saved_context;
    struct ccb* indirect_device; // read by paranoid completion
    int32_t tag;                 // borrow sequence number (signed comparisons)
    uint64_t created;            // submission time, microseconds
};
static_assert(offsetof(ccb_request, next_in_pool) == 0, "next_in_pool is the first member");
static_assert(sizeof(((ccb_request*)nullptr)->next_in_pool) == sizeof(queuep1_item_t),
              "next_in_pool is one queue link");

// A submitter waiting for its turn to borrow (on its own stack).
struct request_pool_waiter {
    struct request_pool_waiter* next;
    struct kal_semaphore* turn;
};

// Fixed-size records on a FIFO free list; sem counts the free ones. The
// records of one request are borrowed together by one borrower at a time,
// in arrival order, so that two large requests never hold parts of a dry
// pool while each waits for the other.
struct request_pool {
    struct ccb_request* head; // next to be borrowed
    struct ccb_request* tail;
    struct kal_mutex* mutex;
    struct kal_semaphore* sem;
    // The free list again, as a ring of its records in list order, so that
    // a borrower finds the end of its records without walking the list to
    // them under the turn. Under mutex.
    struct ccb_request** ring;
    uint32_t ring_size; // records the pool made
    uint32_t ring_head; // the slot of head
    uint32_t ring_count;
    bool_t borrowing; // under mutex: a borrower holds the turn
    struct request_pool_waiter* waiting_head;
    struct request_pool_waiter* waiting_tail;
};

struct block_queue {
    struct queuep1 q; // through next_in_pool; empty is a null tail
};

// ---- block queues

void block_queue_create(struct block_queue* queue);
inline bool_t block_queue_empty(const struct block_queue* queue) { return queuep1_empty(&queue->q); }
void block_queue_add(struct block_queue* queue, struct ccb_request* request);
// Appends request and every record reached from it through chain.
void block_queue_add_chain(struct block_queue* queue, struct ccb_request* request);
struct ccb_request* block_queue_peek(const struct block_queue* queue);
struct ccb_request* block_queue_take(struct block_queue* queue); // the head
uint32_t block_queue_length(const struct block_queue* queue);
// Appends all of q1 behind q0's records; q1 ends empty.
void block_queue_transfer(struct block_queue* q0, struct block_queue* q1);
// Puts all of q1 in front of q0's records, in q1's order; q1 ends empty.
void block_queue_transfer_front(struct block_queue* q0, struct block_queue* q1);
// Completes every record with 0 (ok) or -1, in queue order, and returns it.
void block_queue_finish(struct ccb* device, struct block_queue* queue, bool_t ok);
// The same, where order[0..n) names the queue's records in queue order: each
// is fetched into the cache a few records before the walk reaches it, which
// the queue's links alone cannot do (they are found one record at a time).
void block_queue_finish_ordered(struct ccb* device, struct block_queue* queue, bool_t ok,
                                struct ccb_request* const* order, uint32_t n);
// Finishes the device's paranoid_queue: its records were never admitted
// to the byte map, so they complete through their saved completion.
void paranoid_queue_finish(struct ccb* device, bool_t ok);

// ---- the request lock
// Taken through these where the driver's fatal checks run under it (intake
// and flush): a panic there gives it up, so that submitters and teardown
// find the panic flag instead of waiting for ever.
void ccb_request_lock(struct ccb* device);
void ccb_request_unlock(struct ccb* device);
// Releases the request_lock this thread took through ccb_request_lock, if
// it still holds it (the panic hook).
void ccb_request_lock_give_up(void);

// ---- submission and completion

int32_t ovix_ccbMakeRequest(struct ccb* device, int32_t rw, uint64_t sector, uint32_t count, void* buffer,
                            ccb_complete_fn complete, void* context);
int32_t ovix_ccbUnplugDevice(struct ccb* device);
// Wakes the device's task thread; safe in interrupt context (takes no lock).
int32_t ccb_schedule(struct ccb* device, const char* reason);

int master_complete_request(int32_t rw, uint64_t sector, uint32_t count, void* buffer, int32_t status,
                            void* context);
int paranoid_complete_request(int32_t rw, uint64_t sector, uint32_t count, void* buffer, int32_t status,
                              void* context);
void ovix_set_indirect_request(struct ccb_request* request, ccb_complete_fn new_complete);
// Admits paranoid_queue into request_queue, one request per byte-map slot;
// called with request_lock held.
void paranoid_get_buffers(struct ccb* device);

// ---- pool

struct request_pool* pool_create(int32_t n);
int32_t pool_destroy(struct request_pool* pool);
struct ccb_request* pool_borrow(struct request_pool* pool);
// n records at once, linked through chain in borrow order.
struct ccb_request* pool_borrow_chain(struct request_pool* pool, uint32_t n);
int32_t pool_return(struct request_pool* pool, struct ccb_request* request);
// n records linked through next_in_pool, first to last (whose link is none).
int32_t pool_return_list(struct request_pool* pool, struct ccb_request* first, struct ccb_request* last, uint32_t n);
struct ccb_request* pool_borrow_alloc(void);
int32_t pool_return_alloc(struct request_pool* pool, struct ccb_request* request);
// Records on the free list (walks it under the mutex).
uint32_t pool_free_count(struct request_pool* pool);

// Gives a record back to the device's pool, or frees it without one.
void ccb_request_return(struct ccb* device, struct ccb_request* request);
