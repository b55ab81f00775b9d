// Page syncs: brings one page of the volume in line across the replicas of
// each layer and across the layers of the snapshot stack, steered by the
// page clean rule engine. The driver's page engine starts a sync with a
// buffer of its own and retries its operations once the closure has run.
#pragma once
#include "client/dbd_client.h"
#include "dbd/dbd_clean.h"
#include "dbd/dbd_page_status.h"

// The phase of a sync's requests in flight; its text is also the debug name
// of every RPC request of the phase.
enum dbd_client_phase : uint32_t {
    DBD_CLIENT_PHASE_STATUS = 0,
    DBD_CLIENT_PHASE_ZERO = 1,
    DBD_CLIENT_PHASE_COPY = 2,
    DBD_CLIENT_PHASE_DELETE = 3,
    DBD_CLIENT_PHASE_READ = 4,
    DBD_CLIENT_PHASE_WRITE = 5,
    DBD_CLIENT_PHASE_MAX = 6,
};
const char* dbd_client_phase_to_string(dbd_client_phase phase);
inline bool_t dbd_client_phase_eq(dbd_client_phase a, dbd_client_phase b) { return a == b; }

// Length of a page status reply, the largest reply a sync keeps in its records.
#define DBD_CLIENT_SYNC_REPLY_LEN 35u

struct client_sync_op;

// One request of a sync, serving the replica at one position of the current
// region; the record is the RPC request's context.
struct client_sync_request {
    struct client_sync_op* op;
    struct store_info* info;
    struct rpc_request_t request;
    struct {
        struct iovec flat; // one element over buf
        struct refbuf rbuf;
        uint8_t buf[DBD_CLIENT_SYNC_REPLY_LEN];
    } reply;
};

// One sync, in caller memory (or made by dbd_client_sync).
struct client_sync_op {
    uint32_t id;
    dbd_client_phase phase;
    struct dbd_client_t* client;
    dbd_status status;
    bool_t allocated;
    uint32_t ndone;
    uint32_t nneed;
    uint64_t ofs;
    struct iovec* iovec; // borrowed; the copy buffer of a chunked clean
    uint32_t chunk;
    uint32_t nchunk;
    bool_t unsynced;
    struct client_region* region;
    uint32_t nlayer;
    dbd_clean_t clean;
    dbd_clean_action_t action;
    dbd_page_status_accum_t accum;
    uint32_t for_write : 1;
    uint32_t set_valid : 1;
    uint32_t set_cleaned : 1;
    dbd_client_closure closure;
    struct queuep1_item_t delay_link;
    uint64_t start;
    uint32_t stat_len;
    uint32_t nactions; // actions carried out, against the sync's bound
    struct client_sync_request req[DBD_MAX_REPLICA];
};

// Actions one sync may carry out before it gives up with not_ready: well
// above what any legal page situation needs.
uint32_t dbd_client_sync_bound(uint32_t nlayer);

// Starts a sync of the page at virt (page-aligned) with a buffer whose length
// divides the page and is at most DBD_OPER_LEN. 0: started, and the closure
// runs exactly once with (status, virt, the buffer's length, iovec).
// not_ready or bounds: refused at once, the closure is never called.
dbd_status dbd_client_sync_flat(client_sync_op* op, dbd_client_t* s, uint64_t virt, struct iovec* iovec,
                                dbd_client_closure closure, bool_t for_write);
// The same on a record it allocates and frees at completion.
dbd_status dbd_client_sync(dbd_client_t* s, uint64_t virt, struct iovec* iovec, dbd_client_closure closure,
                           bool_t for_write);
