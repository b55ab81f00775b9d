// Page operations: entry checks, the read path down the layers, the write
// to every replica with its tokens, and completion.
#include <cstring>

#include "client/dbd_client_impl.h"
#include "dbd/dbd_store_msg.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "linux/sys_time.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

namespace {

// Marks that read_reply found no deeper layer to ask. Layer indexes stay below s->nvolume, so the
// all-ones value cannot be mistaken for one.
constexpr uint32_t no_layer = ~0u;

uint64_t page_of(const op_t* op) { return op->virt >> DBD_PAGE_SHIFT; }

// Feeds the val= field of the log lines. An empty request has no byte to sample, so it shows 0.
uint8_t first_byte(const op_t* op) { return op->len ? iovec_sample(op->iovec) : 0; }

// Called for operations that ended with DBD_STATUS_OK. The counters are running sums, so lat
// divided by ops gives the mean time from op->start to completion.
void timing_add(struct timing* t, const op_t* op) {
    t->ops += 1;
    t->bytes += op->stat_len;
    t->lat += (uint64_t)sys_gettime() - op->start;
}

// Gives the caller's buffers the answer for a page that has no stored data to send. The byte is 0
// or, with skip_snapshots set, 0xFF; an empty request has nothing to write.
void fill(op_t* op, uint8_t byte) {
    if (!op->len) return;
    if (!byte) {
        iovec_write_zero(op->iovec, 0, op->len);
        return;
    }
    // The pattern buffer is set on first use and then reused, which holds because 0xFF is the one
    // nonzero byte asked for here. A different nonzero byte would need a buffer of its own.
    static uint8_t ones[4096];
    if (!ones[0]) memset(ones, byte, sizeof ones);
    for (uint32_t ofs = 0; ofs < op->len; ofs += sizeof ones) {
        // Each round writes a whole pattern buffer or the rest, whichever is less: a len of 10000
        // goes out as 4096, 4096 and 1808 bytes.
        uint32_t n = op->len - ofs < sizeof ones ? op->len - ofs : (uint32_t)sizeof ones;
        iovec_write(op->iovec, ofs, n, ones);
    }
}

// The entry of the op's region to read from: the least loaded UP replica,
// the earlier position winning a tie.
store_info* choose_store(op_t* op, bool_t skip_errors) {
    // op->region must already belong to op->layer. Both callers look the region up before they
    // come here.
    dbd_client_t* s = op->client;
    const client_volume* v = &s->volume[op->layer];
    store_info* best = nullptr;
    for (uint32_t j = 0; j < v->nreplica; j++) {
        store_info* info = &op->region->info[j];
        if (!(info->status == DBD_CHAIN_STATUS_UP)) continue;
        // The error marks sit in the op's own request records, indexed by replica position, so
        // they follow this op and not the store. Other operations may still read from the same
        // replica.
        if (skip_errors && op->req[info->pos].read_error) {
            CLIENT_INFO(s, "op %s ofs=%08llx len=%05x: store='%s'(%llu) had read error, skipping",
                        io_kind_to_string(op->kind), (ull)op->virt, (unsigned)op->len, info->store->name.buf,
                        (ull)info->store->id);
            continue;
        }
        // nactive is the figure the store sent with its latest read reply, so the choice follows
        // the last known load. With 3, 1 and 1 on three UP replicas, position 1 is taken.
        if (!best || info->store->nactive < best->store->nactive) best = info;
    }
    return best;
}

// ---- read

struct marsh* page_read_msg(void* ctx) {
    // The volume is looked up through op->layer when the message is built, so the same function
    // serves the first request and the ones that go to deeper layers.
    op_request* rq = static_cast<op_request*>(ctx);
    op_t* op = rq->op;
    struct marsh* m = marsh_create();
    dbd_marsh_store_page_read_request(m, op->client->volume[op->layer].vt, op->virt, op->len, DBD_OP_KIND_STRONG);
    return m;
}

struct marsh* handle_read_msg(void* ctx) {
    // No volume is sent here: the handle stands in for it. That is why a store that no longer
    // knows the handle must be answered by dropping it, as read_reply does.
    op_request* rq = static_cast<op_request*>(ctx);
    struct marsh* m = marsh_create();
    dbd_marsh_store_handle_read_request(m, rq->handle, rq->op->virt, rq->op->len);
    return m;
}

void read_reply(void* ctx, bool_t ok, struct iovec* reply);

// Sends one read for op->layer. It runs first from dbd_client_op_flat and again from read_reply
// for each deeper layer, so it resets the status, the counters and the region each time. One
// replica is asked, hence nneed is 1.
void page_read_request(op_t* op) {
    dbd_client_t* s = op->client;
    const client_volume* v = &s->volume[op->layer];
    // Regions are looked up per layer, so the region of the layer before must not be carried over.
    op->region = client_region_of(v, op->virt);
    op->status = DBD_STATUS_OK;
    op->ndone = 0;
    op->nneed = 1;
    // The first pass passes over replicas marked with a read error. If that leaves none, the
    // second ignores the marks, so a page whose UP copies have all failed before is still tried.
    store_info* info = choose_store(op, TRUE);
    if (!info) {
        CLIENT_INFO(s, "Couldn't find error-free copy, trying again!");
        info = choose_store(op, FALSE);
    }
    // With no UP replica the op completes right here, not in an upcall. dbd_client_op_flat rules
    // this out for layer 0 before it starts the op, so it can arise for a deeper layer reached
    // from read_reply.
    if (!info) {
        op->status = DBD_STATUS_NOT_READY;
        op_done(op);
        return;
    }
    op_request* rq = &op->req[info->pos];
    rq->op = op;
    rq->info = info;
    // The handle is copied because info->handle may change while the request is out. read_reply
    // compares the two before it clears anything.
    rq->handle = info->handle;
    client_flat_reply(&rq->reply.flat, &rq->reply.rbuf, rq->reply.hdr, sizeof rq->reply.hdr);
    // The status byte is preset so that a reply too short to reach it leaves the unset mark and
    // not a status from an earlier use of this record.
    rq->reply.hdr[8] = CLIENT_REPLY_STATUS_UNSET;
    // The reply header, then the caller's buffers: the body lands in place.
    struct iovec* vec = client_read_vector(&rq->reply.flat, op->iovec);
    rq->reply.read = vec;
    sys_assert(!op->ndone);
    if (rq->handle) {
        CLIENT_OP(s, op->id, "handle_read_request virt={%llu,%016llx} [%u/%u] store=%s handle=%llu",
                  (ull)v->vt.volume_id, (ull)op->virt, (unsigned)op->layer, (unsigned)s->nvolume,
                  info->store->name.buf, (ull)rq->handle);
        rpc_request_flat(&rq->request, &info->store->rpc, "handle_read", handle_read_msg, read_reply, rq, vec);
    } else {
        CLIENT_OP(s, op->id, "page_read_request virt={%llu,%016llx} [%u/%u] store=%s", (ull)v->vt.volume_id,
                  (ull)op->virt, (unsigned)op->layer, (unsigned)s->nvolume, info->store->name.buf);
        rpc_request_flat(&rq->request, &info->store->rpc, "page_read", page_read_msg, read_reply, rq, vec);
    }
}

// Turns one store's answer into the op's result. A missing page either sends the read on to a
// deeper layer or, at the bottom, becomes filler bytes; a zero page becomes zeros; other failures
// go to the caller as they are.
void read_reply(void* ctx, bool_t ok, struct iovec* reply) {
    op_request* rq = static_cast<op_request*>(ctx);
    op_t* op = rq->op;
    dbd_client_t* s = op->client;
    sys_assert(!ok || reply == rq->reply.read);
    sys_assert(iovec_len(rq->reply.read) == page_read_reply_hdr_len + op->len);
    dbd_status status = DBD_STATUS_TIMEOUT;
    uint32_t layer_next = no_layer;
    // Fewer bytes than the header, or an ok without its whole page run: the
    // rest of the buffer is an earlier reply's, so nothing came.
    if (ok && client_reply_status(&rq->request, rq->reply.hdr, &status) && status == DBD_STATUS_OK &&
        rpc_request_reply_len(&rq->request) != page_read_reply_hdr_len + op->len) {
        // Both are set so that the branch below takes the timeout path and the body is not handed
        // over as good data.
        status = DBD_STATUS_TIMEOUT;
        ok = FALSE;
    }
    if (!ok || status == DBD_STATUS_TIMEOUT) {
        status = DBD_STATUS_TIMEOUT;
        client_status_count(&s->read_count, status);
        CLIENT_OP(s, op->id, "page_read_reply store=%s status=%s", rq->info->store->name.buf,
                  dbd_status_to_string(status));
    } else {
        dbd_marsh_store_page_read_reply_t h;
        memcpy(&h, rq->reply.hdr, sizeof h);
        uint32_t depth = h.handle_depth;
        client_status_count(&s->read_count, status);
        CLIENT_OP(s, op->id, "page_read_reply store=%s status=%s (iov_len=%05x) active=%u depth=%u val='%02x'",
                  rq->info->store->name.buf, dbd_status_to_string(status),
                  (unsigned)rpc_request_reply_len(&rq->request), (unsigned)h.nactive, (unsigned)depth,
                  (unsigned)(status == DBD_STATUS_OK ? first_byte(op) : 0));
        // This is the load figure that choose_store compares on later reads.
        rq->info->store->nactive = h.nactive;
        uint32_t L = op->layer;
        // G is how many layers this one request covered, starting at L: a handle covers the depth
        // kept with the volume, a plain page read just its own layer.
        uint32_t G = rq->handle ? s->volume[L].depth : 1;
        uint64_t page = page_of(op);
        switch (status.DBD_OPAQUE_FIELD) {
        case DBD_STATUS_OK.DBD_OPAQUE_FIELD:
            // The data came from layer handle_depth, below L. If a layer on the way down is too
            // short to hold the page, what lies beneath it must not show through, so the result is
            // zeros. With L=0, depth=2, G=2, page 90 and volume[1].npages 80, M=1 gives 80 <= 90
            // and the buffer is zeroed.
            if (G > 0 && L < depth) {
                for (uint32_t k = 1; k <= G; k++) {
                    uint32_t M = L + k;
                    if (M > depth || M >= s->nvolume) break;
                    if (s->volume[M].npages <= page) {
                        fill(op, 0);
                        break;
                    }
                }
            }
            break;
        case DBD_STATUS_NO_SUCH_PAGE.DBD_OPAQUE_FIELD: {
            // The search ends if a covered layer is the last one, or if the layer beneath it is
            // too short for the page. With 4 volumes, L=0 and G=2, volumes 1 and 2 are checked for
            // length; if both reach the page, the next request starts at layer 2.
            bool_t bottom = FALSE;
            for (uint32_t M = L; M < L + G && M < s->nvolume; M++) {
                if (M == s->nvolume - 1 || page >= s->volume[M + 1].npages) {
                    bottom = TRUE;
                    break;
                }
            }
            if (bottom) {
                // A page found in no layer is a successful read. It gives zeros, or 0xFF bytes
                // when skip_snapshots is set.
                fill(op, s->skip_snapshots ? 0xFF : 0);
            } else {
                layer_next = L + G;
            }
            status = DBD_STATUS_OK;
            break;
        }
        case DBD_STATUS_ZERO_PAGE.DBD_OPAQUE_FIELD:
            fill(op, 0);
            status = DBD_STATUS_OK;
            break;
        case DBD_STATUS_UNKNOWN_HANDLE.DBD_OPAQUE_FIELD:
            // The handle is dropped only if it is still the one this request used, so a newer one
            // set meanwhile survives. The op ends with UNKNOWN_HANDLE, and with the handle at 0 a
            // later read of this replica goes out as page_read.
            if (rq->info->handle == rq->handle) rq->info->handle = 0;
            break;
        case DBD_STATUS_IO.DBD_OPAQUE_FIELD:
            CLIENT_INFO(s, "handle_read_reply completed with IO error:");
            CLIENT_INFO(s, "store=%s op %s ofs=%08llx len=%05x status=%s", rq->info->store->name.buf,
                        io_kind_to_string(op->kind), (ull)op->virt, (unsigned)op->len, dbd_status_to_string(status));
            // The mark outlives this op when the caller keeps the record, since dbd_client_op_flat
            // does not reset it. A second read with the same record then prefers another replica,
            // and a good write clears the mark.
            rq->read_error = TRUE;
            break;
        default:
            break;
        }
    }
    // The vector is released before the op moves on, because page_read_request may build a new one
    // in this same record and op_done may free the record.
    client_read_vector_free(rq->reply.read);
    rq->reply.read = nullptr;
    sys_assert(op->status == DBD_STATUS_OK);
    sys_assert(!op->ndone);
    sys_assert(op->nneed == 1);
    op->status = status;
    if (layer_next != no_layer) {
        sys_assert(layer_next > op->layer);
        sys_assert(layer_next < s->nvolume);
        op->layer = layer_next;
        // The op stays outstanding and keeps its start time, so the latency counted at the end
        // spans all the layers visited.
        page_read_request(op);
        return;
    }
    if (op->status == DBD_STATUS_OK) timing_add(&s->read_timing, op);
    op_done(op);
}

// ---- write

struct marsh* page_write_msg(void* ctx) {
    op_request* rq = static_cast<op_request*>(ctx);
    op_t* op = rq->op;
    const client_volume* v = &op->client->volume[0];
    // Writes go to volume[0] whatever the number of layers. The record is cleared first so that
    // fields not set below go out as zero.
    dbd_marsh_store_page_write_request_t r;
    memset(&r, 0, sizeof r);
    r.volume_id = v->vt.volume_id;
    r.ltime = v->vt.ltime;
    r.virt = op->virt;
    r.token = rq->token;
    // Both sync states travel with the data: the region's clean state and this replica's own dirty
    // state.
    r.sync_clean[0] = op->region->sync_clean;
    r.sync_clean[1] = rq->info->sync_dirty;
    r.kind = (uint8_t)DBD_OP_KIND_STRONG.DBD_OPAQUE_FIELD;
    r.alloc = 0;
    // The message is built on a copy of the vector, so op->iovec itself stays with the op until it
    // is handed back through the closure.
    struct marsh* m = marsh_of_iovec(iovec_copy(op->iovec));
    dbd_marsh_store_page_write_request(m, &r);
    return m;
}

struct marsh* handle_write_msg(void* ctx) {
    op_request* rq = static_cast<op_request*>(ctx);
    dbd_marsh_store_handle_write_request_t r;
    // The write token travels in the field called sync_clean.
    r.sync_clean = rq->token;
    r.handle = rq->handle;
    r.virt = rq->op->virt;
    struct marsh* m = marsh_of_iovec(iovec_copy(rq->op->iovec));
    dbd_marsh_store_handle_write_request(m, &r);
    return m;
}

// Runs once for each replica written. The op finishes when the last reply or timeout is in, even
// if an earlier one failed, because the remaining requests still point into its records.
void write_reply(void* ctx, bool_t ok, struct iovec* reply) {
    op_request* rq = static_cast<op_request*>(ctx);
    op_t* op = rq->op;
    dbd_client_t* s = op->client;
    sys_assert(op->kind == IO_WRITE);
    sys_assert(!ok || reply == &rq->reply.flat);
    sys_assert(op->nneed == op->region->nstore);
    sys_assert(op->ndone < op->nneed);
    op->ndone++;
    dbd_status status = DBD_STATUS_TIMEOUT;
    // Cleared before the reply is looked at, so a timeout leaves no token to be queued at the end.
    rq->reply_token = 0;
    if (ok && client_reply_status(&rq->request, rq->reply.hdr, &status)) {
        dbd_marsh_store_page_write_reply_t h;
        memcpy(&h, rq->reply.hdr, sizeof h);
        rq->reply_token = h.token;
    } else {
        status = DBD_STATUS_TIMEOUT;
    }
    client_status_count(&s->write_count, status);
    CLIENT_OP(s, op->id, "page_write_reply done=%u/%u store=%s status=%s", (unsigned)op->ndone, (unsigned)op->nneed,
              rq->info->store->name.buf, dbd_status_to_string(status));
    // A replica without the page cannot take the write until a sync has dealt with it, so the
    // caller is told UNSYNCED_PAGE.
    if (status == DBD_STATUS_NO_SUCH_PAGE) {
        status = DBD_STATUS_UNSYNCED_PAGE;
    } else if (status == DBD_STATUS_UNKNOWN_HANDLE) {
        if (rq->info->handle == rq->handle) rq->info->handle = 0;
    } else if (status == DBD_STATUS_OUT_OF_SPACE) {
        CLIENT_INFO(s, "store '%s' is out of space", rq->info->store->name.buf);
    }
    // The first failure is kept; later replies cannot replace it.
    if (!(status == DBD_STATUS_OK) && op->status == DBD_STATUS_OK) op->status = status;
    if (op->status == DBD_STATUS_OK && rq->read_error) {
        CLIENT_INFO(s, "overwrote error ofs=%08llx len=%05x store='%s'(%llu)", (ull)op->virt, (unsigned)op->len,
                    rq->info->store->name.buf, (ull)rq->info->store->id);
        rq->read_error = FALSE;
    }
    if (op->ndone < op->nneed) return;
    // Tokens are kept only when all replicas accepted the write. Each goes onto the queue of the
    // store that issued it, where the next write to that store picks it up.
    if (op->status == DBD_STATUS_OK) {
        const client_volume* v = &s->volume[0];
        for (uint32_t j = 0; j < v->nreplica; j++) {
            const store_info* info = &op->region->info[j];
            if (info->status == DBD_CHAIN_STATUS_DOWN || !op->req[j].reply_token) continue;
            client_token* t = static_cast<client_token*>(sys_alloc(sizeof(client_token)));
            t->token = op->req[j].reply_token;
            queuep1_add<&client_token::link>(&info->store->tokens, t);
        }
        timing_add(&s->write_timing, op);
    }
    op_done(op);
}

} // namespace

// Sends the write to each replica that is not DOWN. nneed is taken from region->nstore beforehand,
// so nstore must equal the number of replicas the loop does not skip; otherwise the op would
// finish early or never.
void page_write_request(op_t* op) {
    dbd_client_t* s = op->client;
    sys_assert(!op->layer);
    const client_volume* v = &s->volume[0];
    op->region = client_region_of(v, op->virt);
    op->status = DBD_STATUS_OK;
    op->ndone = 0;
    op->nneed = op->region->nstore;
    sys_assert(op->nneed);
    CLIENT_OP(s, op->id, "page_write_request virt={%llu,%016llx} [0/%u] val='%02x'", (ull)v->vt.volume_id,
              (ull)op->virt, (unsigned)s->nvolume, (unsigned)first_byte(op));
    for (uint32_t j = 0; j < v->nreplica; j++) {
        store_info* info = &op->region->info[j];
        if (info->status == DBD_CHAIN_STATUS_DOWN) continue;
        op_request* rq = &op->req[j];
        rq->op = op;
        rq->info = info;
        rq->reply_token = 0;
        rq->handle = 0;
        client_flat_reply(&rq->reply.flat, &rq->reply.rbuf, rq->reply.hdr, sizeof rq->reply.hdr);
        rq->reply.hdr[8] = CLIENT_REPLY_STATUS_UNSET;
        rq->token = 0;
        // A token is used once: it leaves the store's queue here and is freed. With an empty queue
        // the write carries token 0.
        if (!queuep1_empty(&info->store->tokens)) {
            client_token* t = queuep1_take<&client_token::link>(&info->store->tokens);
            rq->token = t->token;
            sys_free(t, sizeof *t);
        }
        rq->handle = info->handle;
        // No reply may be handled while requests are still being sent, since write_reply could
        // finish and free the op under this loop.
        sys_assert(!op->ndone);
        if (rq->handle) {
            CLIENT_OP(s, op->id, "handle_write_request store=%s sync={%u;%04x} handle=%llu", info->store->name.buf,
                      (unsigned)info->sync_dirty.mod, (unsigned)info->sync_dirty.mask, (ull)rq->handle);
            rpc_request_flat(&rq->request, &info->store->rpc, "handle_write", handle_write_msg, write_reply, rq,
                             &rq->reply.flat);
        } else {
            CLIENT_OP(s, op->id, "page_write_request store=%s sync={%u;%04x}", info->store->name.buf,
                      (unsigned)info->sync_dirty.mod, (unsigned)info->sync_dirty.mask);
            rpc_request_flat(&rq->request, &info->store->rpc, "page_write", page_write_msg, write_reply, rq,
                             &rq->reply.flat);
        }
    }
}

// Ends a read or a write. The checks hold the caller to leaving the vector's length alone while
// the op was running.
void op_done(op_t* op) {
    dbd_client_t* s = op->client;
    sys_assert((op->virt & DBD_PAGE_MASK_LO) + op->len <= DBD_PAGE_LEN);
    sys_assert(op->iovec);
    sys_assert(iovec_len(op->iovec) == op->len);
    dbd_assert_implies(op->kind == IO_WRITE, op->layer == 0);
    // While completion is held, the op is parked and stays counted in noutstanding. The info
    // pointers are cleared because they point into the layout, which may be replaced before the op
    // is released.
    if (s->delay.enabled) {
        sys_assert(!s->closing);
        for (uint32_t j = 0; j < DBD_MAX_REPLICA; j++) op->req[j].info = nullptr;
        queuep1_add<&op_t::delay_link>(&s->delay.queue_rw, op);
        return;
    }
    sys_assert(s->noutstanding);
    s->noutstanding--;
    CLIENT_OP(s, op->id, "done kind=%s status=%s", io_kind_to_string(op->kind), dbd_status_to_string(op->status));
    // All that the closure needs is copied out first, because the record may be freed before the
    // call. noutstanding has gone down by then too, so the closure sees this op as finished.
    dbd_client_closure closure = op->closure;
    dbd_status status = op->status;
    uint64_t virt = op->virt;
    uint32_t len = op->len;
    struct iovec* iovec = op->iovec;
    sys_assert(iovec);
    if (op->allocated) sys_free(op, sizeof *op);
    dbd_client_apply(closure, status, virt, len, iovec);
}

// Starts an op in a record the caller owns. A status other than OK means nothing was started and
// the closure will not run; OK means the result comes through the closure. A request must stay
// within one page, and breaking that is an assertion, not an error status.
dbd_status dbd_client_op_flat(op_t* op, dbd_client_t* s, io_kind kind, uint64_t virt, struct iovec* iovec,
                              dbd_client_closure closure) {
    uint32_t len = iovec_len(iovec);
    sys_assert(iovec_len(iovec) <= dbd_oper_len().i);
    sys_assert((virt & DBD_PAGE_MASK_LO) + len <= DBD_PAGE_LEN);
    sys_assert(kind == IO_READ || kind == IO_WRITE);
    sys_assert(!dbd_client_closure_is_none(&closure));
    if (!dbd_client_ready(s)) return DBD_STATUS_NOT_READY;
    if (kind == IO_WRITE && !s->write_access) return DBD_STATUS_READ_ONLY;
    CLIENT_OPS(s, "%s virt={%llu,%016llx} len=%05x val='%02x'", io_kind_to_string(kind),
               (ull)(s->nvolume ? s->volume[0].vt.volume_id : 0), (ull)virt, (unsigned)len,
               (unsigned)(kind == IO_WRITE && len ? iovec_sample(iovec) : 0));
    sys_assert(!s->closing);
    sys_assert(s->nvolume >= 1);
    op->client = s;
    op->status = DBD_STATUS_OK;
    op->kind = kind;
    op->virt = virt;
    op->len = len;
    op->layer = 0;
    op->closure = closure;
    op->iovec = iovec;
    op->allocated = FALSE;
    op->region = nullptr;
    op->id = dbd_op_id_client();
    // The check is against the top volume alone. Layers too short for the page are handled as the
    // read goes down.
    if (page_of(op) >= s->volume[0].npages) return DBD_STATUS_BOUNDS;
    if (kind == IO_READ) {
        op->region = client_region_of(&s->volume[0], virt);
        // Checked before the op is counted, so a read with no UP replica fails by return value and
        // not by a closure call from inside the start.
        if (!choose_store(op, FALSE)) return DBD_STATUS_NOT_READY;
    }
    s->noutstanding++;
    op->start = (uint64_t)sys_gettime();
    op->stat_len = op->len;
    if (kind == IO_READ) {
        page_read_request(op);
    } else {
        page_write_request(op);
    }
    return DBD_STATUS_OK;
}

dbd_status dbd_client_op(dbd_client_t* s, io_kind kind, uint64_t virt, struct iovec* iovec,
                         dbd_client_closure closure) {
    // The record must start zeroed, since dbd_client_op_flat leaves the error marks in it as they
    // are.
    op_t* op = static_cast<op_t*>(sys_alloc_zero(sizeof(op_t)));
    dbd_status status = dbd_client_op_flat(op, s, kind, virt, iovec, closure);
    if (!(status == DBD_STATUS_OK)) {
        sys_free(op, sizeof *op);
        return status;
    }
    // No operation completes inside its start: replies come in upcalls.
    op->allocated = TRUE;
    return status;
}
