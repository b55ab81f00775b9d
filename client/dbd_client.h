// The storage client of one device: the volume layout a manager sent, the
// lock asked for and granted, the manager link, page reads and writes on the
// stores' RPC clients, store handles and the statistics. It has no thread
// and no lock: the driver calls it from the device thread under the global
// mutex, through its entry points and the transport upcalls.
#pragma once
#include "dbd/dbd_enum.h"
#include "dbd/dbd_gossip.h"
#include "dbd/dbd_trans.h"
#include "dbd/dbd_types.h"
#include "dbd/dbd_volume_lock.h"
#include "dbd/dbd_window.h"
#include "infr/etime.h"
#include "infr/iovec.h"
#include "infr/queuep.h"
#include "infr/refbuf.h"
#include "io/io.h"
#include "rpc/rpc_client.h"
#include "linux/sys_types.h"

struct unmarsh;

// Longest run of one operation, and the bits of a byte address inside a page.
#define DBD_OPER_LEN 0x20000u
#define DBD_PAGE_MASK_LO ((uint64_t)DBD_PAGE_LEN - 1)
#define DBD_PAGE_SHIFT 18
struct dbd_oper_len_t {
    uint32_t i;
};
inline dbd_oper_len_t dbd_oper_len(void) { return {DBD_OPER_LEN}; }

// Retransmission interval of the stores' RPC clients; their requests never time out.
#define DBD_CLIENT_RETRANS 0x100000u
// Manager silence: forgotten after the first, reported lost after the second.
#define DBD_CLIENT_MANAGER_FORGET 0xF00000u
#define DBD_CLIENT_MANAGER_LOST 0x1E00000u
#define DBD_CLIENT_GOSSIP_GAP 4000000u
#define DBD_CLIENT_MSG_VERSION 2u

typedef uint64_t dbd_token;
typedef uint64_t store_handle;

enum dbd_client_status : uint32_t {
    DBD_CLIENT_STATUS_INIT = 0,
    DBD_CLIENT_STATUS_READY = 1,
    DBD_CLIENT_STATUS_DONE = 2,
    DBD_CLIENT_STATUS_MAX = 3,
};
const char* dbd_client_status_to_string(uint32_t status);

// handler(env, client status, volume status, ready, manager known, voltime,
// read_only, npages, dlm_time); the result is ignored.
typedef int32_t (*dbd_client_status_handler)(void* env, dbd_client_status status, dbd_volume_status vstatus,
                                             bool_t ready, bool_t manager_known, const voltime* vt,
                                             bool_t read_only, uint64_t npages, uint64_t dlm_time);
struct dbd_client_status_callback {
    dbd_client_status_handler handler;
    void* env;
};

// Completion of a read, write or sync: handler(env, status, virt, len, data).
typedef void (*dbd_client_closure_handler)(void* env, dbd_status status, uint64_t virt, uint32_t len,
                                           struct iovec* data);
struct dbd_client_closure {
    dbd_client_closure_handler handler;
    void* env;
};
inline bool_t dbd_client_closure_is_none(const dbd_client_closure* c) { return c->handler == nullptr; }
void dbd_client_apply(dbd_client_closure closure, dbd_status status, uint64_t virt, uint32_t len,
                      struct iovec* data);

// ---- layout records

struct client_token {
    struct queuep1_item_t link;
    dbd_token token;
};

struct client_store {
    uint64_t id;
    dbd_name_t name;
    uint32_t incarn;
    dbd_addr_t addr;
    dbd_endpt_t endpt;
    struct trans_xmit* xmit;
    dbd_store_status status;
    uint32_t nactive; // load from the last page read reply
    uint32_t rpc_tag;
    struct queuep1 tokens; // client_token, oldest first
    struct rpc_client_t rpc;
    uint32_t ready : 1;
};

struct store_info {
    store_handle handle; // 0: none
    struct client_store* store;
    dbd_sync sync_dirty;
    uint32_t pos;
    dbd_chain_status status;
};

struct client_region {
    struct store_info info[DBD_MAX_REPLICA];
    uint32_t nstore; // positions not DOWN
    dbd_sync sync_clean;
};

struct client_volume {
    uint32_t idx;
    voltime vt;
    dbd_layout layout;
    uint64_t npages;
    uint32_t nregion;
    uint32_t nreplica;
    struct client_region* regions;
    dbd_window_t window[2];
    uint32_t depth; // size of a colocated group on its first layer, else 1
    uint32_t deleting : 1;
    uint32_t read_only : 1;
};

// ---- the operation record

struct dbd_client_t;

struct op_t;
struct op_request {
    dbd_token token;
    dbd_token reply_token;
    struct op_t* op;
    struct store_info* info;
    struct rpc_request_t request;
    store_handle handle;
    struct {
        struct iovec flat; // one element over hdr (writes)
        uint8_t hdr[9];    // page read or page write reply header
        struct refbuf rbuf;
        struct iovec* read; // heap header of a read's reply vector, or null
    } reply;
    bool_t read_error;
};

struct op_t {
    uint32_t id;
    io_kind kind;
    struct dbd_client_t* client;
    dbd_status status;
    bool_t allocated;
    uint32_t ndone;
    uint32_t nneed;
    uint64_t virt;
    uint32_t len;
    struct iovec* iovec;
    struct client_region* region;
    uint32_t layer;
    dbd_client_closure closure;
    struct queuep1_item_t delay_link;
    uint64_t start;
    uint32_t stat_len;
    struct op_request req[DBD_MAX_REPLICA];
};

// ---- the client

struct dbd_client_master {
    dbd_name_t name;
    voltime vt;
    dbd_volume_lock_t lock;
    bool_t data_checksum;
    dbd_volume_status status;
};

struct dbd_client_t {
    dbd_name_t system_name;
    etime next_gossip;
    etime last_heartbeat;
    uint64_t manager_seqno;
    bool_t closing;
    struct client_store* store;
    uint32_t nstore;
    uint32_t noutstanding;
    dbd_volume_lock_t lock;
    dbd_client_status_callback status_callback;
    struct ccb* trans;
    dbd_client_master master;
    bool_t skip_snapshots;
    struct client_volume* volume;
    dbd_name_t authgroup;
    uint32_t nvolume;
    uint32_t read_access : 1;
    uint32_t write_access : 1;
    uint32_t exclusive : 1;
    uint32_t data_checksum : 1;
    struct {
        bool_t enabled;
        struct queuep1 queue_rw;
        struct queuep1 queue_sync;
    } delay;
    bool_t releasing; // the layout is being released: failed requests start nothing new
    struct {
        struct rpc_request_t request;
        uint32_t count;
        uint32_t volume_ofs;
        uint32_t region_ofs;
        uint32_t info_ofs;
        bool_t active;
        struct iovec reply; // one element over buf
        uint8_t buf[9];
        struct refbuf rbuf;
    } handle;
    struct timing write_timing;
    struct timing read_timing;
    struct timing sync_timing;
    dbd_status_count_t read_count;
    dbd_status_count_t write_count;
    dbd_status_count_t status_count;
    dbd_status_count_t zero_count;
    dbd_status_count_t delete_count;
    dbd_status_count_t copy_count;
    dbd_client_status status;
    struct trans_xmit* manager_xmit;
    dbd_gossip_dispatcher_t* dispatcher;
};

// ---- object (creation, upcalls, statistics, close)

dbd_client_t* dbd_client_create(struct ccb* trans, const dbd_signature_t* signature, const dbd_name_t* authgroup,
                                const dbd_name_t* volume, dbd_volume_lock_mode mode, const dbd_name_t* system_name,
                                dbd_client_status_handler handler, void* env, bool_t skip_snapshots);
void dbd_client_close(dbd_client_t* s);
bool_t dbd_client_ready(const dbd_client_t* s);
void dbd_client_stats(dbd_client_t* s, uint64_t now);

// ---- layout

// A layout read and checked, not yet installed.
struct client_layout {
    struct client_store* store;
    uint32_t nstore;
    struct client_volume* volume;
    uint32_t nvolume;
};
// Reads and checks the layout at the decoder's position and consumes the
// decoder; false (nothing kept) when any check fails.
// vt and granted are the volume message's, for the trace lines.
bool_t dbd_client_unmarsh_volume_layout(dbd_client_t* s, struct unmarsh* u, voltime vt,
                                        const dbd_volume_lock_t* granted, client_layout* out);
// Installs a checked layout once the previous one is released.
void dbd_client_install_volume_layout(dbd_client_t* s, client_layout* layout);
void dbd_client_free_volume_layout(dbd_client_t* s, bool_t delay);
void dbd_client_complete_delayed_requests(dbd_client_t* s);
// Completes the syncs held while a layout was replaced.
void dbd_client_complete_delayed_sync_requests(dbd_client_t* s);
bool_t dbd_client_volume_colocated(const dbd_client_t* s, const client_volume* a, const client_volume* b);
void dbd_client_volume_dump(dbd_client_t* s);

// ---- operations

dbd_status dbd_client_op_flat(op_t* op, dbd_client_t* s, io_kind kind, uint64_t virt, struct iovec* iovec,
                              dbd_client_closure closure);
dbd_status dbd_client_op(dbd_client_t* s, io_kind kind, uint64_t virt, struct iovec* iovec,
                         dbd_client_closure closure);

// ---- store handles

void dbd_client_handle_request(dbd_client_t* s);

// ---- manager link

void dbd_client_manager_xmit(dbd_client_t* s, const char* reason);
void dbd_client_manager_alarm_handler(dbd_client_t* s, uint64_t now);
void dbd_client_manager_recv_handler(void* env, const dbd_gossip_header_t* header, struct unmarsh* m);
dbd_client_status status_transition(dbd_client_status status, dbd_volume_status vstatus);
void dbd_client_locks(dbd_client_t* s, uint64_t dlm_time);
