// Page syncs: the entry points, request bookkeeping, status exchanges folded
// into the clean state, the loop through the clean rules, the zero, delete,
// store-side copy and chunked clean actions, and completion (held while a
// layout is replaced).
#include "client/dbd_client_sync.h"

#include <cstring>

#include "client/dbd_client_impl.h"
#include "dbd/dbd_store_msg.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_time.h"

namespace {

// Brings one page to a synced state across its replicas and layers, one action at a time.
// op_action runs the action that the clean rules chose; it sends a round of requests, request_done
// gathers the replies, and after_phase leads to the next step, until op_update finds no action
// left or something fails. The op record holds the round's counters, region and request records,
// so one round has to finish before the next begins. Completion goes through op_done, which holds
// the closure back while a layout is replaced, and op_release, which runs it.
const char* const phase_text[DBD_CLIENT_PHASE_MAX] = {"sync_status", "sync_zero", "sync_copy",
                                                      "sync_delete", "sync_read", "sync_write"};

#define SYNC_OP(op, ...) CLIENT_OP((op)->client, (op)->id, __VA_ARGS__)

typedef client_sync_op sop;
typedef client_sync_request sreq;

void op_action(sop* op);
void op_done(sop* op);

const char* tf(bool_t b) { return b ? "true" : "false"; }

uint32_t buf_len(const sop* op) { return iovec_len(op->iovec); }

// Looks a layer up in the installed layout and asserts that this sync covers it. The pointer is
// good just until the layout is released.
client_volume* layer_of(sop* op, uint32_t idx) {
    dbd_client_t* s = op->client;
    sys_assert(idx < op->nlayer);
    sys_assert(idx < s->nvolume);
    sys_assert(op->nlayer <= s->nvolume);
    client_volume* v = &s->volume[idx];
    sys_assert(v->idx == idx);
    sys_assert(!dbd_volume_id_is_zero(v->vt.volume_id));
    sys_assert(dbd_ltime_is_valid(v->vt.ltime));
    return v;
}

// A null accum goes in before the layer has been asked, at the start and before a new probe;
// page_status_done passes the gathered answers.
void op_layer_set(sop* op, uint32_t idx, const dbd_page_status_accum_t* accum) {
    client_volume* v = layer_of(op, idx);
    dbd_clean_layer_set(&op->clean, idx, v->vt, v->deleting, v->read_only, DBD_CHAIN_SYNC_UNKNOWN, accum);
}

dbd_status_count_t* phase_count(sop* op) {
    dbd_client_t* s = op->client;
    switch (op->phase) {
    case DBD_CLIENT_PHASE_STATUS: return &s->status_count;
    case DBD_CLIENT_PHASE_ZERO: return &s->zero_count;
    case DBD_CLIENT_PHASE_COPY: return &s->copy_count;
    case DBD_CLIENT_PHASE_DELETE: return &s->delete_count;
    case DBD_CLIENT_PHASE_READ: return &s->read_count;
    case DBD_CLIENT_PHASE_WRITE: return &s->write_count;
    default: break;
    }
    sys_abort();
}

// Starts a round: the counters restart at 0, and send raises nneed once per request. The region is
// chosen anew for each phase, as the layer read from and the layer written to can differ in region
// count; page 10 is region 2 of 4 but region 1 of 3.
void op_prepare(sop* op, dbd_client_phase phase, const client_volume* v) {
    op->phase = phase;
    op->status = DBD_STATUS_OK;
    op->ndone = 0;
    op->nneed = 0;
    uint64_t mod = (op->ofs >> DBD_PAGE_SHIFT) % v->nregion;
    sys_assert(mod < v->nregion);
    op->region = &v->regions[mod];
}

// Runs on each reply and expects nneed at its final value, which holds because a round's requests
// are all sent before a reply is handled. A reply handled between two sends would see nneed too
// small and fail here.
void op_check(const sop* op) {
    sys_assert(op->ndone <= op->nneed);
    sys_assert(op->iovec);
    dbd_clean_action_check(&op->clean, &op->action);
    uint32_t nstore = op->region->nstore;
    switch (op->phase) {
    case DBD_CLIENT_PHASE_STATUS:
    case DBD_CLIENT_PHASE_ZERO:
    case DBD_CLIENT_PHASE_COPY:
    case DBD_CLIENT_PHASE_DELETE: sys_assert_eq_uint64(op->nneed, nstore); break;
    case DBD_CLIENT_PHASE_READ: sys_assert_eq_uint64(op->nneed, 1); break;
    case DBD_CLIENT_PHASE_WRITE:
        // One less when the replica that was read from is skipped: 3 live replicas give 2 writes
        // within a layer and 3 across layers.
        sys_assert(op->nneed == op->region->nstore || op->nneed + 1 == op->region->nstore);
        break;
    default: sys_abort();
    }
}

// A one-element reply vector over the record's buffer, its status byte preset
// so that a reply too short to carry one never reads as an answer.
void req_setup(sop* op, sreq* rq, store_info* info, uint32_t len, uint32_t status_at) {
    rq->op = op;
    rq->info = info;
    memset(rq->reply.buf, 0, sizeof rq->reply.buf);
    client_flat_reply(&rq->reply.flat, &rq->reply.rbuf, rq->reply.buf, len);
    rq->reply.buf[status_at] = CLIENT_REPLY_STATUS_UNSET;
}

void send(sop* op, sreq* rq, rpc_msg_t msg, rpc_reply_handler_t hook, struct iovec* reply) {
    op->nneed++;
    rpc_request_flat(&rq->request, &rq->info->store->rpc, dbd_client_phase_to_string(op->phase), msg, hook, rq, reply);
}

// The reply carried at least n bytes, so every field a hook reads is this
// reply's own.
bool_t reply_has(const sreq* rq, uint32_t n) { return rpc_request_reply_len(&rq->request) >= n; }

// A status byte from a store: false when it is not one of the known ones.
bool_t status_of(uint8_t byte, dbd_status* status) {
    // The output keeps its earlier value on FALSE, so callers preset it with a timeout.
    if (byte >= DBD_STATUS_MAX) return FALSE;
    *status = dbd_status{byte};
    return TRUE;
}

void change_status(sop* op, dbd_status* status, dbd_status to, const char* reason) {
    SYNC_OP(op, "%s changing status=%s->%s (%s)", dbd_client_phase_to_string(op->phase), dbd_status_to_string(*status),
            dbd_status_to_string(to), reason);
    *status = to;
}

void page_status_done(sop* op);
void page_clean_done(sop* op);
void read_chunk(sop* op);
void write_chunk(sop* op);

// Entered when every request of the round ended with an ok status. A chunked clean alternates
// between read and write: with nchunk=4 it goes through four pairs, chunk 0 to 3, and reports the
// page cleaned after the last write.
void after_phase(sop* op) {
    switch (op->phase) {
    case DBD_CLIENT_PHASE_STATUS: page_status_done(op); return;
    case DBD_CLIENT_PHASE_ZERO:
    case DBD_CLIENT_PHASE_COPY: page_clean_done(op); return;
    case DBD_CLIENT_PHASE_DELETE:
        dbd_clean_deleted(&op->clean, op->action.u.delete_.ofs, &op->action);
        op_action(op);
        return;
    case DBD_CLIENT_PHASE_READ: write_chunk(op); return;
    case DBD_CLIENT_PHASE_WRITE:
        sys_assert(op->chunk < op->nchunk);
        op->chunk++;
        if (op->chunk < op->nchunk) {
            read_chunk(op);
        } else {
            page_clean_done(op);
        }
        return;
    default: break;
    }
    sys_abort();
}

// Ends one request of the round. A failure does not end the round early: the other requests still
// use records inside op, which op_done may free. After replies OK, TIMEOUT and OUT_OF_SPACE the
// sync waits for the third and then fails with TIMEOUT, the first status that was not ok.
void request_done(sreq* rq, dbd_status status) {
    sop* op = rq->op;
    dbd_client_t* s = op->client;
    op_check(op);
    if (status == DBD_STATUS_OUT_OF_SPACE) {
        CLIENT_INFO(s, "store '%s' is out of space (phase=%s)", rq->info->store->name.buf,
                    dbd_client_phase_to_string(op->phase));
    }
    if (!(status == DBD_STATUS_OK) && op->status == DBD_STATUS_OK) op->status = status;
    // Counts the status after the reply hooks changed it, so a converted answer counts as ok.
    client_status_count(phase_count(op), status);
    sys_assert(op->ndone < op->nneed);
    op->ndone++;
    SYNC_OP(op, "request_done ofs=%016llx done=%u/%u phase=%s status=%s", (ull)op->ofs, (unsigned)op->ndone,
            (unsigned)op->nneed, dbd_client_phase_to_string(op->phase), dbd_status_to_string(status));
    if (op->ndone < op->nneed) return;
    if (!(op->status == DBD_STATUS_OK)) {
        // op may be gone after this call, as after after_phase below.
        op_done(op);
        return;
    }
    after_phase(op);
}

// ---- status exchange

struct marsh* page_status_msg(void* ctx) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    const client_volume* v = &op->client->volume[op->action.u.status.ofs];
    dbd_page_status_t ps;
    memset(&ps, 0, sizeof ps);
    // A cleaned report names the whole set of live replicas, an ordinary request just the replica
    // it goes to. For region 5 with 3 live replicas, replica 1 gets {5;0007} or {5;0002}.
    ps.sync = op->set_cleaned ? op->region->sync_clean : rq->info->sync_dirty;
    // Cleaned implies valid here, even if the action sets cleaned alone.
    ps.valid = op->set_valid || op->set_cleaned;
    ps.cleaned = op->set_cleaned;
    sys_assert(!ps.blocked);
    sys_assert(!ps.blocked_global);
    struct marsh* m = marsh_create();
    dbd_marsh_store_page_status_request(m, v->vt, op->ofs, &ps);
    return m;
}

void page_status_reply(void* ctx, bool_t ok, struct iovec* reply) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    sys_assert(reply == &rq->reply.flat);
    sys_assert(dbd_client_phase_eq(op->phase, DBD_CLIENT_PHASE_STATUS));
    const client_volume* v = &op->client->volume[op->action.u.status.ofs];
    const char* name = rq->info->store->name.buf;
    // The whole record has to be there before it is copied and its fields read.
    if (!ok || !reply_has(rq, sizeof(dbd_marsh_store_page_status_reply_t))) {
        SYNC_OP(op, "page_status_reply store=%s (timeout)", name);
        request_done(rq, DBD_STATUS_TIMEOUT);
        return;
    }
    dbd_marsh_store_page_status_reply_t r;
    memcpy(&r, rq->reply.buf, sizeof r);
    dbd_status status = DBD_STATUS_TIMEOUT;
    dbd_page_status_t ps;
    memset(&ps, 0, sizeof ps);
    // Only an ok answer's copy must be of the region asked about; any other
    // answer stands for no copy, whatever region its bits name.
    bool_t good = r.nstatus == 1 && r.volume_sync < DBD_CHAIN_SYNC_MAX && status_of(r.status, &status) &&
                  dbd_page_status_of_bits(r.sync, r.bits,
                                          status == DBD_STATUS_OK ? op->region->sync_clean.mod : r.sync.mod, &ps);
    // An exchange sent with set_valid has to bring back a valid copy; otherwise the answer is
    // handled like no reply.
    if (good && status == DBD_STATUS_OK && op->set_valid && !ps.valid) good = FALSE;
    // A deleted page does not fit a layer that is not deleting, so the answer counts as no reply.
    if (good && status == DBD_STATUS_PAGE_DELETED && !v->deleting) good = FALSE;
    if (!good) {
        SYNC_OP(op, "page_status_reply store=%s (timeout)", name);
        request_done(rq, DBD_STATUS_TIMEOUT);
        return;
    }
    if (!(status == DBD_STATUS_OK)) memset(&ps, 0, sizeof ps);
    dbd_chain_sync csync{r.volume_sync};
    {
        char* t = dbd_page_status_to_string_alloc(ps);
        SYNC_OP(op, "page_status_reply store=%s ps=%s status=%s", name, t, dbd_status_to_string(status));
        string_free(t);
    }
    store_info* info = rq->info;
    switch (status.DBD_OPAQUE_FIELD) {
    case DBD_STATUS_OK.DBD_OPAQUE_FIELD:
        dbd_page_status_accum_ok(&op->accum, &ps, csync, op->region->sync_clean, info->status, info->pos,
                                 info->store->id);
        break;
    case DBD_STATUS_NO_SUCH_PAGE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_PAGE_DELETED.DBD_OPAQUE_FIELD: {
        bool_t deleted = status == DBD_STATUS_PAGE_DELETED;
        // A missing or deleted page is a finding about this replica, not a failure of the
        // exchange. It goes into accum, and the request ends ok so that the round can go on.
        change_status(op, &status, DBD_STATUS_OK, "accum_error");
        dbd_page_status_accum_error(&op->accum, deleted, op->region->sync_clean, info->status, info->pos,
                                    info->store->id);
        break;
    }
    default: break;
    }
    request_done(rq, status);
}

// Asks each replica that is not DOWN about the page in one layer. The flags are copied out of the
// action because they decide both what page_status_msg sends and what page_status_reply accepts.
void op_page_status(sop* op) {
    sys_assert(!op->action.u.status.ps.blocked);
    sys_assert(!op->action.u.status.ps.blocked_global);
    op->set_valid = op->action.u.status.ps.valid;
    op->set_cleaned = op->action.u.status.ps.cleaned;
    uint32_t L = op->action.u.status.ofs;
    client_volume* v = layer_of(op, L);
    op_prepare(op, DBD_CLIENT_PHASE_STATUS, v);
    dbd_page_status_accum_init(&op->accum, v->nreplica);
    SYNC_OP(op, "page_status_request virt={%llu,%016llx} [%u/%u] {v=%s;c=%s}", (ull)v->vt.volume_id, (ull)op->ofs,
            (unsigned)L, (unsigned)op->nlayer, tf(op->set_valid), tf(op->set_cleaned));
    // Walks the positions up to nreplica, because a DOWN one can lie between live ones; with
    // position 0 of 3 DOWN the requests use req[1] and req[2].
    for (uint32_t p = 0; p < v->nreplica; p++) {
        store_info* info = &op->region->info[p];
        if (info->status == DBD_CHAIN_STATUS_DOWN) continue;
        sreq* rq = &op->req[p];
        req_setup(op, rq, info, sizeof(dbd_marsh_store_page_status_reply_t),
                  offsetof(dbd_marsh_store_page_status_reply_t, status));
        send(op, rq, page_status_msg, page_status_reply, &rq->reply.flat);
    }
    sys_assert_eq_uint64(op->nneed, op->region->nstore);
}

// Asks the clean rules in order: first for an action that the known state already calls for, then
// for a probe of a layer to learn more. When neither has anything, the sync ends as ok.
void op_update(sop* op) {
    if (dbd_clean_action(&op->clean, &op->action)) {
        op_action(op);
        return;
    }
    if (dbd_clean_probe(&op->clean, &op->action)) {
        sys_assert(dbd_clean_action_type_eqc(op->action.type, STATUS));
        op_layer_set(op, op->action.u.status.ofs, nullptr);
        op_action(op);
        return;
    }
    op->status = DBD_STATUS_OK;
    op_done(op);
}

void page_status_done(sop* op) {
    uint32_t L = op->action.u.status.ofs;
    const client_volume* v = layer_of(op, L);
    char* a = dbd_page_status_accum_to_string_alloc(&op->accum);
    SYNC_OP(op, "page_status_done virt={%llu,%016llx} [%u/%u] {sfw=%s;v=%s;%s}", (ull)v->vt.volume_id, (ull)op->ofs,
            (unsigned)L, (unsigned)op->nlayer, tf(op->for_write), tf(op->set_valid), a);
    string_free(a);
    op_layer_set(op, L, &op->accum);
    memset(&op->accum, 0, sizeof op->accum);
    op_update(op);
}

// ---- the unsynced rule and the cleaned report

void op_handle_unsynced_page(sop* op, dbd_status* status) {
    switch (op->phase) {
    case DBD_CLIENT_PHASE_ZERO:
    case DBD_CLIENT_PHASE_COPY:
    case DBD_CLIENT_PHASE_WRITE: break;
    default: sys_abort();
    }
    if (!(*status == DBD_STATUS_UNSYNCED_PAGE)) return;
    bool_t convert;
    if (dbd_clean_action_type_eqc(op->action.type, ZERO)) {
        convert = TRUE;
    } else if (dbd_clean_action_type_eqc(op->action.type, CLEAN)) {
        // A copy between layers may meet an unsynced page and carry on; within one layer the
        // status stays and fails the sync.
        convert = op->action.u.clean.above != op->action.u.clean.below;
    } else {
        sys_abort();
    }
    if (!convert) return;
    change_status(op, status, DBD_STATUS_OK, "converting_unsynced_page");
    // Kept for page_clean_done, which passes it on to the clean state; one such reply in any chunk
    // marks the whole action.
    op->unsynced = TRUE;
}

// Reports a finished zero or clean on its target layer and runs the action that the clean state
// puts in op->action. The target is the zeroed layer, or the upper one of a clean; the two ids
// serve the trace line.
void page_clean_done(sop* op) {
    dbd_client_t* s = op->client;
    uint32_t target;
    uint64_t below_id, above_id;
    if (dbd_clean_action_type_eqc(op->action.type, ZERO)) {
        target = op->action.u.zero.ofs;
        // A zero names one layer; the second field of the record reads as layer 0.
        below_id = s->volume[target].vt.volume_id;
        above_id = s->volume[0].vt.volume_id;
    } else {
        sys_assert(dbd_clean_action_type_eqc(op->action.type, CLEAN));
        target = op->action.u.clean.above;
        below_id = s->volume[op->action.u.clean.below].vt.volume_id;
        above_id = s->volume[target].vt.volume_id;
    }
    SYNC_OP(op, "cleaned->page_status virt={%llu->%llu;%016llx}", (ull)below_id, (ull)above_id, (ull)op->ofs);
    dbd_clean_cleaned(&op->clean, target, !op->unsynced, &op->action);
    op_action(op);
}

// ---- zero

struct marsh* page_zero_msg(void* ctx) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    struct marsh* m = marsh_create();
    dbd_marsh_store_page_zero_request(m, op->client->volume[op->action.u.zero.ofs].vt, op->ofs, rq->info->sync_dirty);
    return m;
}

// The status byte of a one-byte reply; false when none came, it is short, or
// it is not a known status.
bool_t one_byte_status(const sreq* rq, bool_t ok, dbd_status* status) {
    *status = DBD_STATUS_TIMEOUT;
    if (!ok || !reply_has(rq, 1)) return FALSE;
    if (!status_of(rq->reply.buf[0], status)) {
        *status = DBD_STATUS_TIMEOUT;
        return FALSE;
    }
    return TRUE;
}

void page_zero_reply(void* ctx, bool_t ok, struct iovec* reply) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    sys_assert(reply == &rq->reply.flat);
    sys_assert(dbd_client_phase_eq(op->phase, DBD_CLIENT_PHASE_ZERO));
    dbd_status status;
    // A deleted page is believed just from a deleting layer. If one_byte_status fails, status is
    // already a timeout.
    if (one_byte_status(rq, ok, &status) && status == DBD_STATUS_PAGE_DELETED &&
        !op->client->volume[op->action.u.zero.ofs].deleting) {
        status = DBD_STATUS_TIMEOUT;
    }
    SYNC_OP(op, "zero_reply store=%s status=%s", rq->info->store->name.buf, dbd_status_to_string(status));
    // Comes before request_done, which would record the unsynced status as the sync's failure.
    op_handle_unsynced_page(op, &status);
    request_done(rq, status);
}

// Sends one request with a one-byte reply to every non-DOWN replica of v's region.
void send_all_one_byte(sop* op, const client_volume* v, const char* what, rpc_msg_t msg, rpc_reply_handler_t hook) {
    for (uint32_t p = 0; p < v->nreplica; p++) {
        store_info* info = &op->region->info[p];
        if (info->status == DBD_CHAIN_STATUS_DOWN) continue;
        sys_assert(info->sync_dirty.mod < v->nregion);
        sreq* rq = &op->req[p];
        req_setup(op, rq, info, 1, 0);
        SYNC_OP(op, "%s store=%s sync={%u;%04x}", what, info->store->name.buf, (unsigned)info->sync_dirty.mod,
                (unsigned)info->sync_dirty.mask);
        send(op, rq, msg, hook, &rq->reply.flat);
    }
    sys_assert_eq_uint64(op->nneed, op->region->nstore);
}

void op_zero(sop* op) {
    const client_volume* v = layer_of(op, op->action.u.zero.ofs);
    // Has to come before the sends, as it clears nneed and sets the region they walk.
    op_prepare(op, DBD_CLIENT_PHASE_ZERO, v);
    send_all_one_byte(op, v, "page_zero_request", page_zero_msg, page_zero_reply);
}

// ---- delete

struct marsh* page_delete_msg(void* ctx) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    struct marsh* m = marsh_create();
    dbd_marsh_store_page_delete_request(m, op->client->volume[op->action.u.delete_.ofs].vt, op->ofs);
    return m;
}

void page_delete_reply(void* ctx, bool_t ok, struct iovec* reply) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    sys_assert(reply == &rq->reply.flat);
    sys_assert(dbd_client_phase_eq(op->phase, DBD_CLIENT_PHASE_DELETE));
    dbd_status status;
    one_byte_status(rq, ok, &status);
    SYNC_OP(op, "delete_reply store=%s status=%s", rq->info->store->name.buf, dbd_status_to_string(status));
    // A replica that had deleted the page already fails the sync like any
    // other status: the driver takes the page as synced and its operations
    // ask again, and the next sync finds the page deleted everywhere.
    request_done(rq, status);
}

void op_delete(sop* op) {
    const client_volume* v = layer_of(op, op->action.u.delete_.ofs);
    sys_assert(v->deleting);
    op_prepare(op, DBD_CLIENT_PHASE_DELETE, v);
    send_all_one_byte(op, v, "page_delete_request", page_delete_msg, page_delete_reply);
}

// ---- clean: store-side copy

struct marsh* page_copy_msg(void* ctx) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    const client_volume* above = &op->client->volume[op->action.u.clean.above];
    const client_volume* below = &op->client->volume[op->action.u.clean.below];
    struct marsh* m = marsh_create();
    // The dirty mark belongs to the upper layer although op->region is the lower one's: colocated
    // layers have equal region and replica counts, so region 3, position 1 gives {3;0002} in both.
    dbd_marsh_store_page_copy_request(m, below->vt, DBD_OP_KIND_STRONG, above->vt, rq->info->sync_dirty, op->ofs,
                                      below->deleting);
    return m;
}

void page_copy_reply(void* ctx, bool_t ok, struct iovec* reply) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    sys_assert(reply == &rq->reply.flat);
    sys_assert(dbd_client_phase_eq(op->phase, DBD_CLIENT_PHASE_COPY));
    dbd_status status;
    const client_volume* above = &op->client->volume[op->action.u.clean.above];
    const client_volume* below = &op->client->volume[op->action.u.clean.below];
    // Either layer can be the one where the page is gone, so the status is accepted if one of them
    // is deleting. Accepted means that it is passed on as it is, and still fails the sync.
    if (one_byte_status(rq, ok, &status) && status == DBD_STATUS_PAGE_DELETED && !above->deleting && !below->deleting) {
        status = DBD_STATUS_TIMEOUT;
    }
    SYNC_OP(op, "page_copy_reply store=%s status=%s", rq->info->store->name.buf, dbd_status_to_string(status));
    op_handle_unsynced_page(op, &status);
    request_done(rq, status);
}

// ---- clean through the buffer

uint64_t op_read_write_ofs(const sop* op) {
    // Gives the offset of the current chunk: chunk 0 starts at the page, chunk 2 two buffer
    // lengths further on. The asserts keep the chunks covering the page exactly, with no chunk
    // past its end.
    uint32_t len = buf_len(op);
    sys_assert(op->chunk < op->nchunk);
    sys_assert_eq_uint64(op->nchunk * len, (uint64_t)DBD_PAGE_LEN);
    uint64_t ofs = op->ofs + (uint64_t)op->chunk * len;
    sys_assert((ofs & DBD_PAGE_MASK_LO) + len <= DBD_PAGE_LEN);
    return ofs;
}

// True when a replica serves the others of its own layer, false when a page is copied up from a
// lower layer.
bool_t within_layer(const sop* op) { return op->action.u.clean.above == op->action.u.clean.below; }

struct marsh* page_read_msg(void* ctx) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    const client_volume* below = &op->client->volume[op->action.u.clean.below];
    struct marsh* m = marsh_create();
    dbd_marsh_store_page_read_request(m, below->vt, op_read_write_ofs(op), buf_len(op),
                                      within_layer(op) ? DBD_OP_KIND_WEAK : DBD_OP_KIND_STRONG);
    return m;
}

void page_read_reply(void* ctx, bool_t ok, struct iovec* reply) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    sys_assert(dbd_client_phase_eq(op->phase, DBD_CLIENT_PHASE_READ));
    // Taken from the request because reply can be null, and the vector has to be freed in that
    // case too.
    struct iovec* vec = rq->request.iovec;
    sys_assert(!reply || reply == vec);
    uint32_t len = buf_len(op);
    sys_assert_eq_uint64(iovec_len(vec), page_read_reply_hdr_len + len);
    const client_volume* below = &op->client->volume[op->action.u.clean.below];
    dbd_status status = DBD_STATUS_TIMEOUT;
    bool_t good = ok && reply_has(rq, page_read_reply_hdr_len) &&
                  status_of(rq->reply.buf[offsetof(dbd_marsh_store_page_read_reply_t, status)], &status);
    // An ok must bring the whole chunk: the buffer still holds the previous one.
    if (good && status == DBD_STATUS_OK && rpc_request_reply_len(&rq->request) != page_read_reply_hdr_len + len)
        good = FALSE;
    if (good && status == DBD_STATUS_PAGE_DELETED && !below->deleting) good = FALSE;
    if (!good) {
        status = DBD_STATUS_TIMEOUT;
        SYNC_OP(op, "page_read_reply store=%s status=%s (iov_len=%05x) active=%u val='%02x'", rq->info->store->name.buf,
                dbd_status_to_string(status), (unsigned)rpc_request_reply_len(&rq->request), 0u, 0u);
    } else {
        dbd_marsh_store_page_read_reply_t h;
        memcpy(&h, rq->reply.buf, sizeof h);
        SYNC_OP(op, "page_read_reply store=%s status=%s (iov_len=%05x) active=%u val='%02x'", rq->info->store->name.buf,
                dbd_status_to_string(status), (unsigned)rpc_request_reply_len(&rq->request), (unsigned)h.nactive,
                (unsigned)(status == DBD_STATUS_OK ? iovec_sample(op->iovec) : 0));
        rq->info->store->nactive = h.nactive;
        // The length check above applies to an ok alone. For a zero page the buffer may still hold
        // older data, so it is filled here, and write_chunk goes on as after an ordinary read.
        if (status == DBD_STATUS_ZERO_PAGE) {
            iovec_write_zero(op->iovec, 0, len);
            status = DBD_STATUS_OK;
        }
    }
    // Freed and cleared before request_done, which can start the next phase or complete the sync
    // and free op.
    client_read_vector_free(vec);
    rq->request.iovec = nullptr;
    request_done(rq, status);
}

// The source replica: the lowest UP position of the store named by mvu_id.
store_info* source_replica(sop* op, const client_volume* below) {
    uint64_t id = op->action.u.clean.mvu_id;
    if (!id) return nullptr;
    for (uint32_t p = 0; p < below->nreplica; p++) {
        // Looks in op->region, so that has to be the page's region in below before the call.
        store_info* info = &op->region->info[p];
        if (info->status == DBD_CHAIN_STATUS_UP && info->store->id == id) return info;
    }
    return nullptr;
}

// Reads the current chunk from one replica of the lower layer into the caller's buffer;
// page_read_reply leads on to write_chunk. The source is looked up for each chunk, and without one
// the sync ends as not ready.
void read_chunk(sop* op) {
    const client_volume* above = layer_of(op, op->action.u.clean.above);
    const client_volume* below = layer_of(op, op->action.u.clean.below);
    op_prepare(op, DBD_CLIENT_PHASE_READ, below);
    // Within a layer a lone replica would leave nothing to write; op_clean handles that case
    // before it gets here.
    dbd_assert_implies(above->idx == below->idx, op->region->nstore > 1);
    store_info* info = source_replica(op, below);
    if (!info) {
        op->status = DBD_STATUS_NOT_READY;
        op_done(op);
        return;
    }
    SYNC_OP(op, "page_read_request virt={%llu->%llu,%016llx} [%u/%u] store=%s chunk=%u/%u", (ull)below->vt.volume_id,
            (ull)above->vt.volume_id, (ull)op->ofs, (unsigned)below->idx, (unsigned)op->nlayer, info->store->name.buf,
            (unsigned)op->chunk, (unsigned)op->nchunk);
    sreq* rq = &op->req[info->pos];
    req_setup(op, rq, info, page_read_reply_hdr_len, offsetof(dbd_marsh_store_page_read_reply_t, status));
    // The header lands in the record, the chunk straight in the caller's buffer.
    send(op, rq, page_read_msg, page_read_reply, client_read_vector(&rq->reply.flat, op->iovec));
}

struct marsh* page_write_msg(void* ctx) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    const client_volume* above = &op->client->volume[op->action.u.clean.above];
    dbd_marsh_store_page_write_request_t r;
    memset(&r, 0, sizeof r);
    r.volume_id = above->vt.volume_id;
    r.ltime = above->vt.ltime;
    r.virt = op_read_write_ofs(op);
    r.token = 0;
    r.sync_clean[0] = op->region->sync_clean;
    r.sync_clean[1] = rq->info->sync_dirty;
    r.kind = (uint8_t)DBD_OP_KIND_WEAK.DBD_OPAQUE_FIELD;
    r.alloc = 1;
    // Each message gets its own copy of the vector, as op->iovec serves the other replicas and the
    // next chunk.
    struct marsh* m = marsh_of_iovec(iovec_copy(op->iovec));
    dbd_marsh_store_page_write_request(m, &r);
    return m;
}

void page_write_reply(void* ctx, bool_t ok, struct iovec* reply) {
    sreq* rq = static_cast<sreq*>(ctx);
    sop* op = rq->op;
    sys_assert(reply == &rq->reply.flat);
    sys_assert(dbd_client_phase_eq(op->phase, DBD_CLIENT_PHASE_WRITE));
    const client_volume* above = &op->client->volume[op->action.u.clean.above];
    dbd_status status = DBD_STATUS_TIMEOUT;
    bool_t good = ok && reply_has(rq, sizeof(dbd_marsh_store_page_write_reply_t)) &&
                  status_of(rq->reply.buf[offsetof(dbd_marsh_store_page_write_reply_t, status)], &status);
    if (good) {
        dbd_marsh_store_page_write_reply_t h;
        memcpy(&h, rq->reply.buf, sizeof h);
        // The request was sent with token 0, so a reply with another value is not taken as its
        // answer.
        if (h.token != 0) good = FALSE;
        if (status == DBD_STATUS_PAGE_DELETED && !above->deleting) good = FALSE;
    }
    if (!good) status = DBD_STATUS_TIMEOUT;
    SYNC_OP(op, "page_write_reply store=%s status=%s", rq->info->store->name.buf, dbd_status_to_string(status));
    op_handle_unsynced_page(op, &status);
    request_done(rq, status);
}

// Writes the chunk that was just read to the replicas of the upper layer. op_prepare switches
// op->region to that layer's region, so source_replica searches there.
void write_chunk(sop* op) {
    const client_volume* above = layer_of(op, op->action.u.clean.above);
    op_prepare(op, DBD_CLIENT_PHASE_WRITE, above);
    SYNC_OP(op, "page_write_request virt={%llu,%016llx} [%u/%u] chunk=%u/%u val='%02x'", (ull)above->vt.volume_id,
            (ull)op->ofs, (unsigned)above->idx, (unsigned)op->nlayer, (unsigned)op->chunk, (unsigned)op->nchunk,
            (unsigned)iovec_sample(op->iovec));
    // Within one layer the position read from holds the data already; only
    // that one is skipped, even when its store holds another position too.
    const store_info* source = within_layer(op) ? source_replica(op, above) : nullptr;
    sys_assert(!within_layer(op) || source);
    bool_t skipped = FALSE;
    for (uint32_t p = 0; p < above->nreplica; p++) {
        store_info* info = &op->region->info[p];
        if (info == source) {
            sys_assert(info->status == DBD_CHAIN_STATUS_UP);
            SYNC_OP(op, "page_write_request store=%s (skipping reader)", info->store->name.buf);
            skipped = TRUE;
            continue;
        }
        if (info->status == DBD_CHAIN_STATUS_DOWN) continue;
        sys_assert(info->sync_dirty.mod < above->nregion);
        sreq* rq = &op->req[p];
        req_setup(op, rq, info, sizeof(dbd_marsh_store_page_write_reply_t),
                  offsetof(dbd_marsh_store_page_write_reply_t, status));
        SYNC_OP(op, "page_write_request store=%s sync={%u;%04x}", info->store->name.buf, (unsigned)info->sync_dirty.mod,
                (unsigned)info->sync_dirty.mask);
        send(op, rq, page_write_msg, page_write_reply, &rq->reply.flat);
    }
    sys_assert_eq_uint64(op->nneed + (skipped ? 1 : 0), op->region->nstore);
}

// Chooses among three ways. Layers on the same stores let each store copy the page by itself; a
// lone replica within one layer needs no transfer; all else goes through the caller's buffer, read
// from one replica and written to the target's replicas chunk by chunk.
void op_clean(sop* op) {
    dbd_client_t* s = op->client;
    uint32_t T = op->action.u.clean.above, S = op->action.u.clean.below;
    sys_assert(T <= S);
    const client_volume* above = layer_of(op, T);
    const client_volume* below = layer_of(op, S);
    if (T == S) {
        // One replica left to read from: the source is either the region's
        // only copy, which needs no copy to itself, or missing.
        const client_region* region = client_region_of(below, op->ofs);
        if (region->nstore <= 1) {
            // op_prepare does not run on this path, yet source_replica reads op->region.
            op->region = const_cast<client_region*>(region);
            if (!op->action.u.clean.mvu_id || !source_replica(op, below)) {
                op->status = DBD_STATUS_NOT_READY;
                op_done(op);
                return;
            }
            op->unsynced = FALSE;
            // Reported as cleaned without a request being sent; the next action starts from within
            // this call.
            page_clean_done(op);
            return;
        }
    } else if (dbd_client_volume_colocated(s, above, below)) {
        op_prepare(op, DBD_CLIENT_PHASE_COPY, below);
        send_all_one_byte(op, below, "page_copy_request", page_copy_msg, page_copy_reply);
        return;
    }
    op->chunk = 0;
    // Divides without remainder, as dbd_client_sync_flat asserts: a buffer of half a page gives
    // nchunk=2.
    op->nchunk = DBD_PAGE_LEN / buf_len(op);
    sys_assert_eq_uint64(op_read_write_ofs(op), op->ofs);
    read_chunk(op);
}

// Runs op->action: it sends requests and goes on from their replies, or ends the sync at once.
// Callers return right after it, because op may be freed by then.
void op_action(sop* op) {
    dbd_client_t* s = op->client;
    // Belongs to one action and spans its chunks; left set, it would make a later clean be
    // reported as unsynced.
    op->unsynced = FALSE;
    // A store that keeps answering what the last action should have changed
    // would hold the sync record for ever.
    if (++op->nactions > dbd_client_sync_bound(op->nlayer)) {
        sys_eprintf("DBD_CLIENT:%s:sync virt=%016llx gave up after %u actions (nlayer=%u)\n", CLIENT_NAME(s),
                    (ull)op->ofs, (unsigned)(op->nactions - 1), (unsigned)op->nlayer);
        op->status = DBD_STATUS_NOT_READY;
        op_done(op);
        return;
    }
    dbd_clean_action_add(&op->clean, &op->action);
    dbd_clean_dump(&op->clean, "client");
    switch (op->action.type.DBD_OPAQUE_FIELD) {
    case DBD_CLEAN_ACTION_TYPE_STATUS.DBD_OPAQUE_FIELD: op_page_status(op); return;
    case DBD_CLEAN_ACTION_TYPE_ZERO.DBD_OPAQUE_FIELD: op_zero(op); return;
    case DBD_CLEAN_ACTION_TYPE_DELETE.DBD_OPAQUE_FIELD: op_delete(op); return;
    case DBD_CLEAN_ACTION_TYPE_CLEAN.DBD_OPAQUE_FIELD: op_clean(op); return;
    default: break;
    }
    sys_abort();
}

// ---- completion

void op_release(sop* op) {
    dbd_client_t* s = op->client;
    dbd_clean_dump(&op->clean, "client(done)");
    dbd_clean_free(&op->clean);
    sys_assert(s->noutstanding);
    s->noutstanding--;
    SYNC_OP(op, "op_done op=%s status=%s", dbd_client_phase_to_string(op->phase), dbd_status_to_string(op->status));
    // Copied out because op may be freed below. The closure runs last, after the record and its
    // place in noutstanding are given up.
    dbd_client_closure closure = op->closure;
    dbd_status status = op->status;
    uint64_t ofs = op->ofs;
    struct iovec* iovec = op->iovec;
    if (op->allocated) sys_free(op, sizeof *op);
    sys_assert(closure.handler);
    dbd_client_apply(closure, status, ofs, iovec_len(iovec), iovec);
}

void op_done(sop* op) {
    dbd_client_t* s = op->client;
    sys_assert(op->iovec);
    // Failures such as a timeout pass here too, so this checks the value and not success.
    sys_assert(dbd_status_ok(op->status));
    // Timing counts successful syncs, and bytes are the buffer's length rather than the page's.
    // Time spent waiting in the queue below is left out, since the latency is taken first.
    if (op->status == DBD_STATUS_OK) {
        s->sync_timing.ops += 1;
        s->sync_timing.bytes += op->stat_len;
        s->sync_timing.lat += (uint64_t)sys_gettime() - op->start;
    }
    if (s->delay.enabled) {
        sys_assert(!s->closing);
        // These point into the layout that is being released and must not outlive it.
        for (uint32_t j = 0; j < DBD_MAX_REPLICA; j++) op->req[j].info = nullptr;
        op->region = nullptr;
        // The op stays counted in noutstanding while it waits;
        // dbd_client_complete_delayed_sync_requests releases it.
        queuep1_add<&client_sync_op::delay_link>(&s->delay.queue_sync, op);
        return;
    }
    op_release(op);
}

} // namespace

const char* dbd_client_phase_to_string(dbd_client_phase phase) {
    if ((uint32_t)phase >= DBD_CLIENT_PHASE_MAX) sys_abort();
    return phase_text[phase];
}

// With 3 layers the bound is 16 * 4 = 64 actions; the 65th ends the sync as not ready.
uint32_t dbd_client_sync_bound(uint32_t nlayer) { return 16u * (nlayer + 1u); }

// Starts a sync in a record that the caller provides. On DBD_STATUS_OK the op and iovec have to
// stay in place until the closure has run; on another status the closure is not called and nothing
// is left to release. The iovec's length has to divide the page length and stay within
// DBD_OPER_LEN.
dbd_status dbd_client_sync_flat(client_sync_op* op, dbd_client_t* s, uint64_t virt, struct iovec* iovec,
                                dbd_client_closure closure, bool_t for_write) {
    uint32_t len = iovec_len(iovec);
    sys_assert(dbd_page_aligned(virt));
    sys_assert(len != 0);
    sys_assert_eq_uint64(DBD_PAGE_LEN % len, 0);
    sys_assert(!dbd_client_closure_is_none(&closure));
    if (!dbd_client_ready(s)) return DBD_STATUS_NOT_READY;
    sys_assert((virt & DBD_PAGE_MASK_LO) + len <= DBD_PAGE_LEN);
    sys_assert(!s->closing);
    sys_assert(s->nvolume);
    op->status = DBD_STATUS_OK;
    op->phase = DBD_CLIENT_PHASE_STATUS;
    op->client = s;
    op->ofs = virt;
    op->closure = closure;
    op->iovec = iovec;
    op->allocated = FALSE;
    op->for_write = for_write ? 1 : 0;
    op->set_valid = 0;
    op->set_cleaned = 0;
    op->region = nullptr;
    op->ndone = op->nneed = 0;
    op->chunk = op->nchunk = 0;
    op->unsynced = FALSE;
    op->nactions = 0;
    op->id = dbd_op_id_client();
    uint64_t page = virt >> DBD_PAGE_SHIFT;
    // Refused before the clean state exists and before noutstanding is raised, so there is nothing
    // to undo.
    if (page >= s->volume[0].npages) return DBD_STATUS_BOUNDS;
    // The sync covers the layers from the top down to the first one too short for the page. With
    // npages 100, 100, 50 and 100, page 60 gives nlayer=2; the last layer is left out although it
    // is long enough.
    uint32_t nlayer = 0;
    while (nlayer < s->nvolume && s->volume[nlayer].npages > page) nlayer++;
    op->nlayer = nlayer;
    memset(&op->action, 0, sizeof op->action);
    memset(&op->accum, 0, sizeof op->accum);
    dbd_clean_create_client(&op->clean, virt, nlayer, op->for_write);
    for (uint32_t k = 0; k < nlayer; k++) op_layer_set(op, k, nullptr);
    dbd_clean_dump(&op->clean, "client(start)");
    // From here on op_release has to run, as it lowers this again and frees the clean state.
    s->noutstanding++;
    op->start = (uint64_t)sys_gettime();
    op->stat_len = len;
    if (len > DBD_OPER_LEN)
        sys_do_panic("DBD_CLIENT:operation length too large (%u>%lu)", (unsigned)len, (unsigned long)DBD_OPER_LEN);
    SYNC_OP(op, "sync virt={%llu,%016llx} for_write=%s", (ull)s->master.vt.volume_id, (ull)virt, tf(for_write));
    if (!dbd_clean_probe(&op->clean, &op->action))
        sys_do_panic("%s:should always be able to do initial probe", "DBD_CLIENT");
    op_action(op);
    return DBD_STATUS_OK;
}

dbd_status dbd_client_sync(dbd_client_t* s, uint64_t virt, struct iovec* iovec, dbd_client_closure closure,
                           bool_t for_write) {
    client_sync_op* op = static_cast<client_sync_op*>(sys_alloc_zero(sizeof(client_sync_op)));
    dbd_status status = dbd_client_sync_flat(op, s, virt, iovec, closure, for_write);
    if (!(status == DBD_STATUS_OK)) {
        // A refused sync does not reach op_release, so the record is freed here.
        sys_free(op, sizeof *op);
        return status;
    }
    // No sync completes inside its start: replies come in upcalls.
    op->allocated = TRUE;
    return status;
}

// Completes the held syncs with op_release and not op_done: their timing was counted when they
// were queued, and op_done would queue them again if a closure had started another release.
void dbd_client_complete_delayed_sync_requests(dbd_client_t* s) {
    sys_assert(!s->delay.enabled);
    struct queuep1 held;
    queuep1_init(&held);
    // Taken over whole, so a sync that is queued while a closure runs stays in delay.queue_sync.
    queuep1_transfer(&held, &s->delay.queue_sync);
    while (!queuep1_empty(&held)) op_release(queuep1_take<&client_sync_op::delay_link>(&held));
}
