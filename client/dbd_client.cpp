// The client object: creation, readiness, the transport upcalls, the alarm,
// the statistics and close.
#include <cstring>

#include "client/dbd_client_impl.h"
#include "dbd/dbd_store_msg.h"
#include "infr/marsh.h"
#include "infr/vmstring.h"
#include "rpc/rpc_header.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

namespace {

// Indexed by the status value, so the order must follow the enum; a status added there without a
// text here would read as null.
const char* const client_status_text[DBD_CLIENT_STATUS_MAX] = {"init", "ready", "done"};

// Returns a pointer into the store array, good only while the layout stays installed. Null means
// that the sender is no store of it, as for every sender before a layout arrives; the callers each
// have a path for that.
client_store* store_of_endpt(dbd_client_t* s, const dbd_endpt_t* e) {
    for (uint32_t i = 0; i < s->nstore; i++) {
        if (dbd_endpt_eq(&s->store[i].endpt, e)) return &s->store[i];
    }
    return nullptr;
}

// Takes over the decoder: it is freed here when the client is done and otherwise passed on to the
// RPC layer.
void trans_handler(void* env, const dbd_endpt_t* sender, struct unmarsh* u) {
    dbd_client_t* s = static_cast<dbd_client_t*>(env);
    if (s->status == DBD_CLIENT_STATUS_DONE) {
        CLIENT_PLAIN(s, "client DONE, message ignored");
        unmarsh_free(u);
        return;
    }
    CLIENT_MSG(s, "recv len=%u", (unsigned)unmarsh_length(u));
    client_store* store = store_of_endpt(s, sender);
    // A store's message goes through that store's RPC client, which may hand back gossip; from any
    // other sender only gossip is expected. Null means there is nothing to dispatch.
    struct unmarsh* g = store ? rpc_client_receive(&store->rpc, u) : rpc_ungossip(u);
    if (g) dbd_gossip_dispatcher_dispatch(s->dispatcher, g);
}

int32_t trans_stream_init(void* env, const dbd_endpt_t* peer, const uint8_t* header, struct trans_xfer* xfer) {
    dbd_client_t* s = static_cast<dbd_client_t*>(env);
    client_store* store = store_of_endpt(s, peer);
    if (store) return rpc_client_receive_stream_init(&store->rpc, header, xfer);
    // No RPC client can take this stream, so the transfer is set up to be ignored;
    // trans_stream_done asserts that mark.
    rpc_client_receive_stream_init_ignore_hack(header, xfer);
    return 1;
}

int32_t trans_stream_done(void* env, const dbd_endpt_t* peer, const uint8_t* header, struct trans_xfer* xfer) {
    dbd_client_t* s = static_cast<dbd_client_t*>(env);
    client_store* store = store_of_endpt(s, peer);
    if (store) return rpc_client_receive_stream_done(&store->rpc, header, xfer);
    // A peer without a store here must have had its transfer marked at init. The vector then
    // belongs to this function, and the pointer is cleared so that nobody uses it after the free.
    sys_assert(xfer->ignore);
    iovec_free(xfer->iovec);
    xfer->iovec = nullptr;
    return 1;
}

// Drives everything periodic, as the client has no thread: the stores' heartbeats, the manager
// link, then store handles.
void alarm_handler(void* env, etime now) {
    dbd_client_t* s = static_cast<dbd_client_t*>(env);
    if (s->status == DBD_CLIENT_STATUS_DONE) return;
    char* t = time_to_string_alloc(now);
    CLIENT_MSG(s, "alarm time=%s", t);
    string_free(t);
    for (uint32_t i = 0; i < s->nstore; i++) rpc_client_heartbeat(&s->store[i].rpc, now);
    dbd_client_manager_alarm_handler(s, now);
    // This also resumes handle requests that handle_reply gave up on. FALSE keeps the "no more
    // handles" lines out of the log on each tick.
    handle_request(s, FALSE);
}

void stat_timing(dbd_client_t* s, const char* label, struct timing* t) {
    char* text = timing_summary_to_string_alloc(t);
    CLIENT_STAT(s, "timing %s %s", label, text);
    string_free(text);
}

void stat_count(dbd_client_t* s, const char* label, const dbd_status_count_t* c) {
    char* text = dbd_status_count_to_string_alloc(c);
    CLIENT_STAT(s, "status %s %s", label, text);
    string_free(text);
}

} // namespace

// The bound is checked before the index is used: a value outside the enum aborts instead of
// reading past the table.
const char* dbd_client_status_to_string(uint32_t status) {
    if (status >= DBD_CLIENT_STATUS_MAX) sys_abort();
    return client_status_text[status];
}

// The closure is passed by value, so the handler can still run if the record it came from is
// reused meanwhile.
void dbd_client_apply(dbd_client_closure closure, dbd_status status, uint64_t virt, uint32_t len,
                      struct iovec* data) {
    sys_assert(closure.handler);
    closure.handler(closure.env, status, virt, len, data);
}

// Builds a one-element vector over the caller's memory without allocating. The free flag is FALSE
// and the buffer's release is a no-op, so the caller keeps flat, rbuf and buf in place until the
// request has completed.
void client_flat_reply(struct iovec* flat, struct refbuf* rbuf, uint8_t* buf, uint32_t len) {
    rbuf->count = 1;
    rbuf->buf = buf;
    rbuf->len = len;
    rbuf->closure.handler = refbuf_free_nop;
    rbuf->closure.env = nullptr;
    rbuf->writable = TRUE;
    rbuf->opaque = 0;
    flat->len = 1;
    flat->free = FALSE;
    flat->body[0].rbuf = rbuf;
    flat->body[0].buf = buf;
    flat->body[0].len = len;
}

// Puts the reply header's element in front of the data elements, so one reply fills the header
// first and then the pages: three data elements give a vector of four. Elements are copied without
// touching reference counts, so flat and buf must outlive the result.
struct iovec* client_read_vector(const struct iovec* flat, const struct iovec* buf) {
    uint32_t n = buf->len;
    struct iovec* vec = static_cast<struct iovec*>(sys_alloc(iovec_header_size(1 + n)));
    vec->len = 1 + n;
    vec->free = TRUE;
    vec->body[0] = flat->body[0];
    for (uint32_t i = 0; i < n; i++) vec->body[1 + i] = buf->body[i];
    return vec;
}

// The size is worked out again from len, so len must not change between allocation and free.
void client_read_vector_free(struct iovec* vec) { sys_free(vec, iovec_header_size(vec->len)); }

void client_status_count(dbd_status_count_t* counts, dbd_status status) {
    // The status is used as an index, so one that dbd_status_ok rejects is counted under timeout.
    counts->count[dbd_status_ok(status) ? status.DBD_OPAQUE_FIELD : DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD]++;
}

// The status is the byte at index 8, so a reply shorter than 9 bytes does not contain it. That, or
// a value outside the enum, gives FALSE and a timeout status.
bool_t client_reply_status(const rpc_request_t* req, const uint8_t* hdr, dbd_status* status) {
    if (rpc_request_reply_len(req) < 9 || hdr[8] >= DBD_STATUS_MAX) {
        *status = DBD_STATUS_TIMEOUT;
        return FALSE;
    }
    *status = dbd_status{hdr[8]};
    return TRUE;
}

dbd_client_t* dbd_client_create(struct ccb* trans, const dbd_signature_t* signature, const dbd_name_t* authgroup,
                                const dbd_name_t* volume, dbd_volume_lock_mode mode, const dbd_name_t* system_name,
                                dbd_client_status_handler handler, void* env, bool_t skip_snapshots) {
    check_align();
    // Zeroed memory matters: closing, nstore, noutstanding, delay.enabled and the counters are not
    // set below and must start at zero.
    dbd_client_t* s = static_cast<dbd_client_t*>(sys_alloc_zero(sizeof *s));
    sys_assert(dbd_name_ok(&signature->name));
    sys_assert(dbd_name_ok(volume));
    sys_assert(dbd_name_ok(system_name));
    s->system_name = *system_name;
    s->authgroup = *authgroup;
    s->data_checksum = 0;
    s->next_gossip = 0;
    s->manager_seqno = 0;
    s->lock.ltime = 0;
    s->lock.mode = mode;
    s->lock.owner = *signature;
    s->lock.dlm_time = 0;
    s->skip_snapshots = skip_snapshots ? TRUE : FALSE;
    // Turns the lock mode into access bits; those not set stay zero. Shared may only read, DLM may
    // read and write beside others, and exclusive has all three bits.
    switch (mode.DBD_OPAQUE_FIELD) {
    case DBD_VOLUME_LOCK_MODE_EXCLUSIVE.DBD_OPAQUE_FIELD:
        s->read_access = 1;
        s->write_access = 1;
        s->exclusive = 1;
        break;
    case DBD_VOLUME_LOCK_MODE_SHARED.DBD_OPAQUE_FIELD:
        s->read_access = 1;
        break;
    case DBD_VOLUME_LOCK_MODE_DLM.DBD_OPAQUE_FIELD:
        s->read_access = 1;
        s->write_access = 1;
        break;
    default:
        sys_abort();
    }
    s->master.name = *volume;
    // Together with the INIT status below, this keeps dbd_client_ready false until the manager has
    // answered.
    s->master.status = DBD_VOLUME_STATUS_UNKNOWN;
    s->status_callback = {handler, env};
    s->trans = trans;
    s->manager_xmit = nullptr;
    s->status = DBD_CLIENT_STATUS_INIT;
    queuep1_init(&s->delay.queue_rw);
    queuep1_init(&s->delay.queue_sync);
    s->volume = nullptr;
    s->store = nullptr;
    // The transport now holds s as its env, so the object must stay at this address until
    // dbd_trans_close.
    dbd_trans_handler(trans, trans_handler, nullptr, trans_stream_init, trans_stream_done, alarm_handler, s);
    {
        char* sig = dbd_signature_to_string_alloc(signature);
        CLIENT_INFO(s, "client %s initialized for volume '%s' lock_mode=%s", sig, volume->buf,
                    dbd_volume_lock_mode_to_string(mode));
        string_free(sig);
    }
    s->dispatcher = dbd_gossip_dispatcher_alloc();
    for (dbd_gossip_type t : {DBD_GOSSIP_TYPE_MANAGER_UNI, DBD_GOSSIP_TYPE_MANAGER_MULTI,
                              DBD_GOSSIP_TYPE_MANAGER_HEARTBEAT}) {
        dbd_gossip_dispatcher_register(s->dispatcher, t, dbd_client_manager_recv_handler, s);
    }
    return s;
}

// Ready means that the lock asked for (lock) is the one granted (master.lock), on a volume that is
// OK and a client that is not closing.
bool_t dbd_client_ready(const dbd_client_t* s) {
    sys_assert(s->status < DBD_CLIENT_STATUS_MAX);
    // The checks come before the early returns, so a bad value is noticed on every call, ready or
    // not.
    dbd_volume_status_check(s->master.status);
    dbd_volume_lock_mode_check(s->lock.mode);
    dbd_volume_lock_mode_check(s->master.lock.mode);
    if (s->status != DBD_CLIENT_STATUS_READY) return FALSE;
    if (!(s->master.status == DBD_VOLUME_STATUS_OK)) return FALSE;
    if (s->closing) return FALSE;
    if (!(s->lock.mode == s->master.lock.mode)) return FALSE;
    switch (s->lock.mode.DBD_OPAQUE_FIELD) {
    case DBD_VOLUME_LOCK_MODE_SHARED.DBD_OPAQUE_FIELD:
    case DBD_VOLUME_LOCK_MODE_DLM.DBD_OPAQUE_FIELD:
        return TRUE;
    case DBD_VOLUME_LOCK_MODE_EXCLUSIVE.DBD_OPAQUE_FIELD:
        // A matching mode is not enough for exclusive: the grant may belong to another client, so
        // the owners must agree too.
        return dbd_signature_eq(&s->lock.owner, &s->master.lock.owner);
    default:
        sys_abort();
    }
}

void dbd_client_stats(dbd_client_t* s, uint64_t now) {
    stat_timing(s, "read ", &s->read_timing);
    stat_timing(s, "write", &s->write_timing);
    stat_timing(s, "sync ", &s->sync_timing);
    stat_count(s, "read  ", &s->read_count);
    stat_count(s, "write ", &s->write_count);
    stat_count(s, "status", &s->status_count);
    dbd_trans_stream_stats();
    // The totals above are reported in any state; the lines per store only while the client is
    // ready.
    if (!dbd_client_ready(s)) return;
    for (uint32_t i = 0; i < s->nstore; i++) {
        client_store* st = &s->store[i];
        uint32_t slots, queued;
        uint64_t nretrans;
        rpc_client_stats(&st->rpc, &slots, &nretrans, &queued);
        CLIENT_STAT(s, "rpc name=%s outstanding=%02u queued=%02u retrans=%llu", st->name.buf, (unsigned)slots,
                    (unsigned)queued, (ull)nretrans);
    }
}

// The caller must have drained the client: held requests or a second close trip the assertions.
// The object is gone on return.
void dbd_client_close(dbd_client_t* s) {
    CLIENT_OPS(s, "close");
    CLIENT_INFO(s, "close");
    sys_assert(!s->closing);
    // Set before the teardown, so a handle_reply that runs during it returns at once and
    // handle_request starts nothing new.
    s->closing = TRUE;
    sys_assert(!s->delay.enabled);
    sys_assert(queuep1_empty(&s->delay.queue_rw));
    sys_assert(queuep1_empty(&s->delay.queue_sync));
    dbd_client_free_volume_layout(s, FALSE);
    // Checked after the layout is released: an operation still outstanding would hold a pointer to
    // the memory freed below.
    sys_assert_eq_uint64(s->noutstanding, 0);
    if (s->manager_xmit) dbd_trans_xmit_free(s->manager_xmit);
    s->manager_xmit = nullptr;
    dbd_gossip_dispatcher_free(s->dispatcher);
    // Comes before the free because the transport's upcalls carry s as their env.
    dbd_trans_close();
    sys_free(s, sizeof *s);
}
