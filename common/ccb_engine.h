// The page engine: files a device's sector requests into its pages, starts
// page operations (runs of at most 256 blocks of one kind) and page syncs
// on the storage client, and turns their outcomes back into completed
// requests. Everything here runs in the device's task thread under the
// global mutex; filing also holds request_lock.
#pragma once
#include "client/dbd_client.h"
#include "client/dbd_client_sync.h"
#include "common/ccb_page.h"
#include "common/ccb_request.h"
#include "infr/iovec.h"
#include "infr/queuep.h"
#include "infr/refbuf.h"
#include "io/io.h"

struct ccb;

#define CCB_OP_BLOCKS 256u // blocks of one operation: DBD_OPER_LEN bytes

// A flat vector of 256 elements.
struct ccb_iovec256 {
    struct iovec head; // free 0
    struct iovec_elem more[CCB_OP_BLOCKS - 1];
};
static_assert(offsetof(ccb_iovec256, more) == sizeof(struct iovec), "elements follow the header's one");

// One page operation; DBD_NUM_OP of them for the whole driver.
struct ccb_op {
    struct ccb* device;
    struct ccb_page* page; // none while on the free list
    io_kind kind;
    uint32_t first;  // block index of the run's first block
    uint32_t nblock; // 1 to 256
    queuep1_item_t link;
    struct block_queue requests; // the run's requests, in block order
    struct ccb_request* order[CCB_OP_BLOCKS]; // the same, while the operation is in flight
    struct ccb_iovec256 iovec;
    struct refbuf_flat bufs[CCB_OP_BLOCKS]; // over the requests' own buffers
    op_t dbd_op;
    bool_t referenced; // a message still held buffers when it completed
};

// One page sync; DBD_NUM_SYNC of them, each with its own 0x20000 bytes.
struct ccb_sync {
    struct ccb* state; // the device holding it
    struct ccb_page* page;
    uint8_t* buffers[CCB_OP_BLOCKS];
    queuep1_item_t link;
    struct ccb_iovec256 iovec;
    struct refbuf_flat bufs[CCB_OP_BLOCKS];
    client_sync_op sync_op;
    bool_t referenced; // a message still held buffers when it completed
};

// ---- records
// A record on its free list whose buffers a message still references (a
// write queued for sending when its reply came) is not free: taking it would
// re-initialise buffers in use. These test and take only records whose
// references have all dropped; the rest stay on the list in their order.
bool_t ccb_op_available(void);
bool_t ccb_sync_available(void);
struct ccb_sync* ccb_sync_take(void);
// How many records of each free list can be taken now: a record whose last
// reference drops counts as given back.
uint32_t ccb_op_usable(void);
uint32_t ccb_sync_usable(void);

// ---- the engine's share of a service pass
// Intake: files the submitted requests into their pages (takes request_lock).
void ccb_intake(struct ccb* device);
// Moves the delayed pages back to page.sync when their time has come, then,
// with the client ready, starts operations and syncs while records last.
void ccb_pages_step(struct ccb* device, etime now);

// ---- the engine
void get_buffers(struct ccb* device);
int32_t add_bh_try(struct ccb* device, struct ccb_request* request);
void page_start(struct ccb* device, struct ccb_page* page);
struct ccb_op* op_create(struct ccb* device, struct ccb_page* page, struct ccb_request** slots, uint32_t* nblock,
                         uint64_t* virt);
void op_handler(void* env, dbd_status status, uint64_t virt, uint32_t len, struct iovec* iovec);
void sync_start(struct ccb* device, struct ccb_page* page, struct ccb_sync* sync);
void sync_handler(void* env, dbd_status status, uint64_t virt, uint32_t len, struct iovec* iovec);
bool_t page_is_writing(const struct ccb_page* page);
void ccb_logError(struct ccb* device, dbd_status status);
