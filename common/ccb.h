// The device control block (ccb), one per configured device, and the
// driver's one global table (ccb_state) with the records all devices share.
#pragma once
#include <atomic>

#include "common/ccb_page.h"
#include "common/ccb_request.h"
#include "dbd/dbd_enum.h"
#include "dbd/dbd_trans.h"
#include "dbd/dbd_types.h"
#include "infr/etime.h"
#include "infr/md5.h"
#include "infr/queuep.h"
#include "linux/sys_addr.h"
#include "linux/sys_types.h"

struct dbd_client_t; // the storage client
struct iovec;
struct kal_mutex;
struct kal_semaphore;
struct kal_sock;
struct kal_spinlock;
struct kal_thread;
struct kal_timer;

#define CCB_MAX_DEVICES 64
#define CCB_MAX_STREAMS 64
#define CCB_MAX_UNICAST 16
#define DBD_NUM_SYNC 8
#define DBD_NUM_OP 64
#define CCB_RPC_HEADER_LEN 60
#define CCB_BLOCK_HASH_SIZE 0x8000

// ccb.flags
#define CCB_FLAG_PARANOID 0x1u
#define CCB_FLAG_COLLISION_MSG 0x2u

// ---- stream slots

enum : uint32_t {
    STREAM_UNUSED = 0,
    STREAM_ADDRESS = 1, // a stream accepted from a peer; never happens here
    STREAM_CONNECTING = 2,
    STREAM_CONNECTED = 3,
};

struct trans_stream {
    uint32_t status;
    struct kal_sock* sock; // none while unused
    dbd_endpt_t endpt;     // the peer; the stream's key
    struct {
        struct trans_xfer xfer;
        uint8_t buf[CCB_RPC_HEADER_LEN];
        uint32_t ofs; // bytes of the current header, or body, read so far
    } recv;
    struct {
        uint32_t ofs;         // bytes of the pending vector already sent
        struct iovec* iovec;  // the pending send; none when nothing is pending
        struct queuep1l queue; // waiting messages, oldest first
        bool_t backlog;       // something pending: a new message must queue
    } xmit;
    struct ccb* state; // the owning device
    // Opens and closes of the slot: an upcall that closed or reopened its
    // own stream is told by it, and nothing of the new state is touched.
    uint32_t gen;
};

// ---- device counters

struct ovix_device_stats {
    uint64_t read_requests;
    uint64_t write_requests;
    uint64_t read_bytes;
    uint64_t write_bytes;
    uint64_t syncs;
    uint64_t ops;
    uint64_t cycles;
    uint64_t multi_requests;
    uint64_t reserved[3];
};
static_assert(sizeof(ovix_device_stats) == 11 * 8, "11 counters");

// Submitters, the device's pass and the control and status readers reach
// the counters at once: each is read and written whole.
inline void ccb_stat_add(uint64_t& counter, uint64_t n) {
    std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
}

// ---- the device

struct ccb {
    int32_t plugged; // under request_lock
    int32_t slot;
    struct sys_addr mc_addr; // multicast group address
    struct kal_sock* sock;
    struct kal_sock* mc_sock;
    dbd_endpt_t endpt;
    dbd_addr_t addr;
    struct dbd_client_t* client; // none while stopped
    void* env;                 // upcall argument
    struct trans_stream stream[CCB_MAX_STREAMS];
    dbd_trans_handler_t trans_handler;
    dbd_trans_spare_t spare;
    dbd_trans_stream_t stream_init;
    dbd_trans_stream_t stream_done;
    dbd_trans_alarm_t alarm_handler;
    etime alarm_time;
    struct kal_timer* timer;
    struct block_queue request_queue;
    struct block_queue defer_queue;
    struct block_queue spare_queue; // made and never used
    struct block_queue paranoid_queue;
    struct kal_spinlock* request_lock;
    struct kal_semaphore* start_sem;
    struct {
        struct queuep waiting;
        struct queuep ready;
        struct queuep sync;
        struct queuep delay;
        page_hashtbl hash;
        etime delay_time;
    } page;
    struct ccb_request* block_slots[DBD_PAGE_BLOCKS];
    struct ovix_device_stats stats;
    dbd_signature_t signature;
    dbd_name_t mgmt_group_name;
    md5_t system_id;
    dbd_name_t client_name;
    dbd_name_t auth_group_name;
    dbd_name_t volume_name;
    std::atomic<uint64_t> npages; // read by the front ends and /proc
    int32_t client_ready;
    int32_t use_multicast;
    dbd_volume_lock_mode lock_mode;
    uint32_t unicast_list[CCB_MAX_UNICAST];
    int32_t unicast_count;
    uint32_t ip_bind; // network byte order
    char* mgmt_group;
    char* auth_group;
    char* host_name;
    char* volume;
    uint32_t flags;
    // Written under request_lock by its owner; read lock-free by wake-ups.
    std::atomic<struct kal_thread*> thread;
    struct request_pool* pool;
    std::atomic<int32_t> stop;
    std::atomic<int32_t> running;
    int32_t logged_status;
    std::atomic<int32_t> read_only; // read by submitters
    int32_t manager_known;
    std::atomic<int32_t> state; // read by commands and /proc
    int32_t reserved;
    void* extension;
    uint32_t block_hash_size;
    uint8_t* block_hash;
    // Raised by the enabling command once thread holds the new handle.
    struct kal_semaphore* thread_sem;
};

// ---- the global table

// Plug-and-play events.
#define OVIX_PNP_PLUGIN 1
#define OVIX_PNP_UNPLUG 2
#define OVIX_PNP_RESIZE 3
#define OVIX_PNP_ADDED 6
#define OVIX_PNP_ENABLING 7
#define OVIX_PNP_DISABLING 8
#define OVIX_PNP_DELETING 9
#define OVIX_PNP_REMOVED 10

typedef int32_t (*tavo_pnp_handler_t)(struct ccb* device, int32_t event, void* context);

struct ccb_state {
    int32_t initialized;
    struct {
        void* context;
        tavo_pnp_handler_t callback;
    } pnp;
    struct kal_mutex* global_lock_mutex;
    struct kal_mutex* ioctl_lock_mutex;
    struct ccb* devices[CCB_MAX_DEVICES];
    struct request_pool* pool;
    int32_t panic;
    void* jump;
    int32_t pool_size;
    struct {
        struct queuep1 sync;
        struct queuep1 op;
        // Counted: every task pass compares its length, and walking
        // thousands of links twice a pass under the global mutex was most
        // of a busy device's time.
        struct queuepl page;
    } free;
    int32_t page_count;
};

extern struct ccb_state ccb_state;

// Set once by a panic and never cleared; read by every thread of the driver.
inline bool_t ccb_panicked(void) { return std::atomic_ref<int32_t>(ccb_state.panic).load() != 0; }
