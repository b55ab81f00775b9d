// Requests, slots, fragmented transmission, delivery and reset.
#include <cstring>

#include "infr/crc.h"
#include "infr/marsh.h"
#include "infr/vmstring.h"
#include "rpc/rpc_client_impl.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "infr/trace.h"

namespace {

// bool_t is a 32-bit integer, so a stray value such as 2 can be stored and is caught here.
bool_t bool_ok(bool_t b) { return b == 0 || b == 1; }

void frag_clear(struct rpc_request_t* req) { memset(&req->frag, 0, sizeof req->frag); }

void request_free(struct rpc_request_t* req) { sys_free(req, sizeof *req); }

void request_dump(const struct rpc_request_t* req) {
    sys_eprintf("    request{seqno=%llu;slot=%u;reply_len=%u;frag={mask=0x%llx;nfrag=%u;done=%s}\n",
                (unsigned long long)req->seqno, (unsigned)req->slot,
                (unsigned)(req->iovec ? iovec_len(req->iovec) : 0), (unsigned long long)req->frag.mask,
                (unsigned)req->frag.nfrag, bool_to_string(req->frag.done));
}

// Ends a request that will get no reply: hook with ok 0.
void fail(struct rpc_request_t* req) {
    // Copied out first, because the record may be freed below, before the hook runs.
    rpc_reply_handler_t handler = req->handler;
    void* ctx = req->ctx;
    struct iovec* reply = req->iovec;
    frag_clear(req);
    req->tot_len = 0;
    // The transfer writes into the reply vector, so it is cancelled before that vector can be
    // freed.
    if (req->recv_xfer) {
        dbd_trans_xfer_cancel(req->recv_xfer);
        req->recv_xfer = nullptr;
    }
    // With free_iovec set the hook gets null; otherwise it gets the request's own vector back
    // along with ok 0.
    if (req->free_iovec && reply) {
        iovec_free(reply);
        reply = nullptr;
    }
    if (!req->flat) request_free(req);
    // Runs last, since the hook may submit again and may reuse a flat record.
    handler(ctx, FALSE, reply);
}

} // namespace

void rpc_client_create_flat(struct rpc_client_t* s, const char* name, bool_t checksum, uint32_t incarn, etime timeout,
                            etime retrans, struct trans_xmit* xmit, uint32_t tag) {
    // Zeroing leaves synced at FALSE and the sequence counters at 0, so the first request is
    // queued and starts the connection exchange.
    memset(s, 0, sizeof *s);
    s->tag = tag;
    s->alive = TRUE;
    s->checksum = checksum ? TRUE : FALSE;
    s->retrans = retrans;
    s->timeout = timeout;
    s->incarn = incarn;
    s->xmit = xmit;
    queuep1_init(&s->queue);
    // strncpy writes no terminator when the name fills the space, so the last byte is set by hand;
    // at most 63 characters are kept.
    strncpy(s->name, name, RPC_NAME_LEN - 1);
    s->name[RPC_NAME_LEN - 1] = '\0';
}

void rpc_client_check(const struct rpc_client_t* s) {
    sys_assert(s->alive);
    sys_assert(bool_ok(s->alive) && bool_ok(s->synced) && bool_ok(s->checksum));
    for (uint32_t i = 0; i < RPC_NSLOT; i++) {
        const struct rpc_request_t* req = s->request[i];
        if (!req) continue;
        sys_assert(req->slot == i);
        sys_assert(req->handler);
        sys_assert(req->msg);
        // Numbers are handed out by s->seqno++, so a slotted request lies below the counter. Code
        // that zeroes the counter must empty the slots before this check runs again.
        sys_assert(req->seqno < s->seqno);
        if (req->iovec) iovec_check(req->iovec);
        sys_assert(req->debug);
    }
}

void rpc_reset(struct rpc_client_t* s) {
    bool_t any = FALSE;
    for (uint32_t i = 0; i < RPC_NSLOT; i++) any |= s->request[i] != nullptr;
    if (any) dbd_trans_xmit_kick(s->xmit);
    // Slotted requests in slot order, then the queue: one list, so that hooks
    // that submit anew find a clean client.
    struct queuep1 all;
    queuep1_init(&all);
    for (uint32_t i = 0; i < RPC_NSLOT; i++) {
        if (!s->request[i]) continue;
        queuep1_add<&rpc_request_t::link>(&all, s->request[i]);
        s->request[i] = nullptr;
    }
    queuep1_transfer(&all, &s->queue);
    while (!queuep1_empty(&all)) fail(queuep1_take<&rpc_request_t::link>(&all));
}

void rpc_client_reset(struct rpc_client_t* s) {
    sys_assert(s->alive);
    rpc_reset(s);
}

void rpc_client_free_flat(struct rpc_client_t* s) {
    sys_assert(s->alive);
    // While releasing is set, rpc_request_flat and rpc_deliver put nothing into a slot, so new
    // submissions land in the queue alone. alive stays TRUE until the end because rpc_request_flat
    // asserts it.
    s->releasing = TRUE;
    rpc_reset(s);
    // Hooks may have submitted again; those requests were only queued. Fail
    // them until no hook submits any more.
    while (!queuep1_empty(&s->queue)) {
        struct queuep1 late;
        queuep1_init(&late);
        queuep1_transfer(&late, &s->queue);
        while (!queuep1_empty(&late)) fail(queuep1_take<&rpc_request_t::link>(&late));
    }
    for (uint32_t i = 0; i < RPC_NSLOT; i++) sys_assert(!s->request[i]);
    s->alive = FALSE;
    s->releasing = FALSE;
}

// Takes the lowest free slot and transmits at once when synced; otherwise the request waits in the
// queue until rpc_deliver passes it a slot or a reset fails it. The caller must keep the record
// and the reply vector alive until the hook has been called.
void rpc_request_flat(struct rpc_request_t* req, struct rpc_client_t* s, const char* debug, rpc_msg_t msg,
                      rpc_reply_handler_t handler, void* ctx, struct iovec* iovec) {
    sys_assert(s->alive);
    sys_assert(req);
    rpc_client_check(s);
    req->debug = debug;
    req->msg = msg;
    req->handler = handler;
    req->ctx = ctx;
    req->iovec = iovec;
    req->seqno = s->seqno++;
    // This is the time of the last heartbeat, not a fresh clock reading. The timeout runs from
    // here, so waiting in the queue counts towards it.
    req->time = s->time;
    req->flat = TRUE;
    req->recv_xfer = nullptr;
    req->free_iovec = FALSE;
    req->tot_len = 0;
    req->recv_fragi = 0;
    frag_clear(req);
    trace_point("RPC_CLIENT", "", "RPC_CLIENT", "", "request server=%s debug=%s incarn=%u ltime=%llu seqno=%llu",
                s->name, debug, (unsigned)s->incarn, (unsigned long long)s->ltime, (unsigned long long)req->seqno);
    uint32_t slot = RPC_NSLOT;
    for (uint32_t i = 0; i < RPC_NSLOT; i++) {
        if (!s->request[i]) {
            slot = i;
            break;
        }
    }
    if (s->synced && slot < RPC_NSLOT && !s->releasing) {
        s->request[slot] = req;
        req->slot = slot;
        rpc_xmit_data(s, req, 0);
    } else {
        queuep1_add<&rpc_request_t::link>(&s->queue, req);
        // Only seqno 0, the first request since the counters were zeroed, sends a connect. Later
        // ones rely on it and on rpc_client_heartbeat, which repeats the connect while the client
        // is unsynced.
        if (!s->synced && req->seqno == 0 && !s->releasing) rpc_xmit_conn(s);
    }
    rpc_client_check(s);
}

// Sends the request's fragments except those whose bit is set in mask: of four fragments, mask 5
// skips 0 and 2. A first transmission passes 0. The payload is built anew by msg on each call and
// not stored in the request.
void rpc_xmit_data(struct rpc_client_t* s, struct rpc_request_t* req, uint64_t mask) {
    struct marsh* m = req->msg(req->ctx);
    // The header carries the number after the increment, one above log. If client_seqno was 7, log
    // is 7 and the header says 8, so handle_sync resends once a store's sync reports 8 but not
    // while it reports 7.
    req->log = s->client_seqno;
    s->client_seqno++;
    sys_assert(s->synced);
    if (!m) return;
    uint32_t len = marsh_length(m);
    rpc_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.type = RPC_DATA;
    sys_assert(req->slot < 256); // "hdr.slot"
    hdr.slot = (uint8_t)req->slot;
    hdr.incarn = s->incarn;
    hdr.ltime = s->ltime;
    hdr.seqno = req->seqno;
    hdr.client_seqno = s->client_seqno;
    hdr.server_seqno = s->server_seqno;
    hdr.tot_len = len;
    // An empty payload still takes one fragment. With F for rpc_frag_len, a length of 2F gives 2
    // fragments and 2F + 1 gives 3.
    uint32_t fragn = len <= rpc_frag_len ? 1 : len / rpc_frag_len + (len % rpc_frag_len ? 1 : 0);
    sys_assert(fragn <= MAX_NFRAG);
    hdr.fragn = (uint8_t)fragn;
    // Fragments are slices of one vector; no byte is copied.
    struct iovec* whole = fragn == 1 ? nullptr : marsh_to_iovec(m);
    for (uint32_t i = 0; i < fragn; i++) {
        // A request of one fragment is sent whatever mask says.
        if (fragn > 1 && (mask >> i) & 1) continue;
        uint32_t ofs = i * rpc_frag_len;
        uint32_t n = fragn == 1 ? len : (len - ofs < rpc_frag_len ? len - ofs : rpc_frag_len);
        struct marsh* frame = fragn == 1 ? m : marsh_of_iovec(iovec_sub(whole, ofs, n));
        hdr.fragi = (uint8_t)i;
        hdr.frag_len = n;
        hdr.checksum_pay = 0;
        // The sum covers the payload alone, so it is taken before the header is added. It also
        // comes before the deliberate corruption below; taken afterwards, it would match the
        // damaged bytes and the receiver would not notice them.
        if (s->checksum) {
            uint32_t crc = 0;
            marsh_checksum_calc(frame, &crc);
            hdr.checksum_pay = checksum_done(crc);
        }
        if (rpc_error_draw()) rpc_corrupt_payload(frame);
        marsh_rpc_header(frame, &hdr);
        dbd_trans_xmit(s->xmit, frame);
    }
    if (whole) iovec_free(whole);
}

// Ends a slotted request, with ok 1 when reply is given and ok 0 when it is null. Callers clear
// frag.nfrag first.
void rpc_deliver(struct rpc_client_t* s, struct rpc_request_t* req, struct iovec* reply) {
    sys_assert(req->handler);
    sys_assert(req->slot < RPC_NSLOT);
    sys_assert(s->request[req->slot] == req);
    sys_assert(!req->frag.nfrag);
    if (req->recv_xfer) {
        dbd_trans_xfer_cancel(req->recv_xfer);
        req->recv_xfer = nullptr;
    }
    rpc_reply_handler_t handler = req->handler;
    void* ctx = req->ctx;
    uint32_t slot = req->slot;
    if (!req->flat) request_free(req);
    // The slot goes to the oldest queued request before the hook runs, so a request the hook
    // submits cannot overtake those already waiting.
    if (!queuep1_empty(&s->queue) && s->synced && !s->releasing) {
        struct rpc_request_t* next = queuep1_take<&rpc_request_t::link>(&s->queue);
        s->request[slot] = next;
        next->slot = slot;
        rpc_xmit_data(s, next, 0);
    } else {
        s->request[slot] = nullptr;
    }
    handler(ctx, reply ? TRUE : FALSE, reply);
}

uint32_t rpc_client_stats(struct rpc_client_t* s, uint32_t* slots, uint64_t* nretrans, uint32_t* queue_len) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < RPC_NSLOT; i++) n += s->request[i] != nullptr;
    *slots = n;
    *nretrans = s->nretrans;
    *queue_len = queuep1_length(&s->queue);
    return *queue_len;
}

void rpc_client_dump(const struct rpc_client_t* s) {
    sys_eprintf("RPC_CLIENT:dump:%s\n", s->name);
    sys_eprintf("  name='%s'\n", s->name);
    sys_eprintf("  alive=%s\n", bool_to_string(s->alive));
    sys_eprintf("  synced=%s\n", bool_to_string(s->synced));
    sys_eprintf("  checksum=%s\n", bool_to_string(s->checksum));
    sys_eprintf("  time=%llu usec\n", (unsigned long long)time_to_usecs(s->time));
    sys_eprintf("  retrans=%llu usec\n", (unsigned long long)time_to_usecs(s->retrans));
    sys_eprintf("  timeout=%llu usec\n", (unsigned long long)time_to_usecs(s->timeout));
    sys_eprintf("  incarn=%u\n", (unsigned)s->incarn);
    sys_eprintf("  ltime=%llu\n", (unsigned long long)s->ltime);
    sys_eprintf("  seqno=%llu\n", (unsigned long long)s->seqno);
    sys_eprintf("  nretrans=%llu\n", (unsigned long long)s->nretrans);
    sys_eprintf("  client_seqno=%llu\n", (unsigned long long)s->client_seqno);
    sys_eprintf("  server_seqno=%llu\n", (unsigned long long)s->server_seqno);
    sys_eprintf("  sync_seqno=%llu\n", (unsigned long long)s->sync_seqno);
    sys_eprintf("  xmit=%08lx\n", (unsigned long)(uintptr_t)s->xmit);
    sys_eprintf("  slots={\n");
    for (uint32_t i = 0; i < RPC_NSLOT; i++) {
        if (s->request[i]) request_dump(s->request[i]);
    }
    sys_eprintf("  }\n");
    sys_eprintf("  queue={\n");
    if (!queuep1_empty(&s->queue)) {
        // The queue is circular and keeps only its tail, whose next is the head; the walk stops on
        // coming back to the head.
        const struct queuep1_item_t* head = s->queue.tail->next;
        const struct queuep1_item_t* i = head;
        do {
            request_dump(queue_link<&rpc_request_t::link>::owner(const_cast<queuep1_item_t*>(i)));
            i = i->next;
        } while (i != head);
    }
    sys_eprintf("  }\n");
}
