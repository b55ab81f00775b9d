// The connection and sync exchanges, the heartbeat and the receive paths of
// the RPC client (datagrams and both stream upcalls).
#include <cstring>

#include "infr/marsh.h"
#include "infr/iovec_ops.h"
#include "infr/vmstring.h"
#include "rpc/rpc_client_impl.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "infr/trace.h"

// Separate trace channels for retransmission, connection, stream and general client events.
#define RETRANS(...) trace_point("RPC", "_RETRANS", "RPC_CLIENT", ":RETRANS", __VA_ARGS__)
#define CONN(...) trace_point("RPC", "_CONN", "RPC_CLIENT", ":CONN", __VA_ARGS__)
#define ASYNC(...) trace_point("RPC", "_ASYNC", "RPC_CLIENT", ":ASYNC", __VA_ARGS__)
#define CLIENT(...) trace_point("RPC_CLIENT", "", "RPC_CLIENT", "", __VA_ARGS__)

namespace {

typedef unsigned long long ull;

// Bytes of a client sync message beyond which no entry is added (13 entries).
constexpr uint32_t sync_entries_len = 255;
// One entry is a 4-byte slot, an 8-byte seqno and an 8-byte fragment mask.
constexpr uint32_t sync_entry_len = 20;

// Orders pairs by incarn first and ltime second: (3, 1) is newer than (2, 9). Equal pairs are not
// newer, which lets callers treat a repeated message as no change.
bool_t pair_newer(uint32_t incarn, uint64_t ltime, uint32_t than_incarn, uint64_t than_ltime) {
    return incarn > than_incarn || (incarn == than_incarn && ltime > than_ltime);
}

bool_t pair_eq(const struct rpc_client_t* s, const rpc_header_t* h) {
    return h->incarn == s->incarn && h->ltime == s->ltime;
}

// Slotted requests keep their old numbers, so rpc_reset has to follow before rpc_client_check sees
// them against the restarted seqno.
void counters_zero(struct rpc_client_t* s) {
    s->seqno = 0;
    s->client_seqno = 0;
    s->server_seqno = 0;
    s->sync_seqno = 0;
}

// Keeps the highest value seen, so a message that arrives late cannot move the counter back.
void raise_server_seqno(struct rpc_client_t* s, const rpc_header_t* h) {
    if (h->server_seqno > s->server_seqno) s->server_seqno = h->server_seqno;
}

void out_of_sync(struct rpc_client_t* s, uint32_t incarn, uint64_t ltime) {
    if (!pair_newer(incarn, ltime, s->incarn, s->ltime)) return;
    CONN("server=%s incarn=%u->%u ltime=%llu->%llu out_of_sync", s->name, (unsigned)s->incarn, (unsigned)incarn,
         (ull)s->ltime, (ull)ltime);
    s->incarn = incarn;
    s->ltime = ltime;
    s->synced = FALSE;
    counters_zero(s);
    // Reset before the conn so the reset's kick cannot drop it: with a
    // request slotted the kick closes the stream the conn would wait on.
    rpc_reset(s);
    rpc_xmit_conn(s);
}

// Takes u.
void handle_conn(struct rpc_client_t* s, struct unmarsh* u) {
    uint32_t incarn;
    uint64_t ltime;
    unmarsh_uint32(u, &incarn);
    unmarsh_uint64(u, &ltime);
    if (!unmarsh_done(u)) return;
    if (pair_newer(s->incarn, s->ltime, incarn, ltime)) return;
    // Not older and not newer means equal: a repeated answer is traced and dropped, since
    // resetting again would fail requests already running under this pair.
    bool_t ok = pair_newer(incarn, ltime, s->incarn, s->ltime);
    CONN("recv server=%s synced=%s incarn=%u->%u ltime=%llu->%llu ok=%s", s->name, bool_to_string(s->synced),
         (unsigned)s->incarn, (unsigned)incarn, (ull)s->ltime, (ull)ltime, bool_to_string(ok));
    if (!ok) return;
    s->incarn = incarn;
    s->ltime = ltime;
    // Set before the reset, so requests submitted by its hooks go straight into slots. Requests
    // that were queued while unsynced are failed by that reset with ok 0, not transmitted.
    s->synced = TRUE;
    counters_zero(s);
    rpc_reset(s);
}

// Takes u.
void handle_sync(struct rpc_client_t* s, struct unmarsh* u, uint64_t client_seqno) {
    uint64_t mask;
    unmarsh_uint64(u, &mask);
    RETRANS("sync server=%s mask=%016llx", s->name, (ull)mask);
    // A store cannot have seen a transmission the client never made.
    if (unmarsh_failed(u) || client_seqno > s->client_seqno) {
        unmarsh_free(u);
        return;
    }
    // Bit i is set once slot i has been resent for this message, so a second entry for the slot is
    // skipped.
    uint64_t resent = 0;
    while (unmarsh_length(u)) {
        uint32_t slot;
        uint64_t seqno, frags;
        unmarsh_uint32(u, &slot);
        unmarsh_uint64(u, &seqno);
        unmarsh_uint64(u, &frags);
        // A cut-off entry or a slot out of range ends the message, and entries already handled
        // stand. An entry for a finished request is merely skipped below.
        if (unmarsh_failed(u) || slot >= RPC_NSLOT) break;
        struct rpc_request_t* req = s->request[slot];
        if (!s->synced || !req || req->seqno != seqno) continue;
        // log is one less than the number the last transmission carried. If client_seqno has not
        // passed it, the store had not yet seen that transmission when it wrote this sync, and
        // resending would be premature.
        if (req->log >= client_seqno || (resent >> slot) & 1) continue;
        RETRANS("sync seqno=%llu log=%llu<%llu mask=%016llx retrans", (ull)seqno, (ull)req->log, (ull)client_seqno,
                (ull)frags);
        resent |= 1ull << slot;
        // frags marks what the store already holds, and those fragments are left out.
        rpc_xmit_data(s, req, frags);
        s->nretrans++;
    }
    unmarsh_free(u);
}

// The mask sent to the store: a set bit means the fragment is not needed. For a three-fragment
// reply with only fragment 1 in, the low bits are 1010, with bit 3 and above set because those
// fragments do not exist.
uint64_t reply_mask(const struct rpc_request_t* req) {
    if (req->frag.done) return ~0ull;
    return req->frag.nfrag ? req->frag.mask : 0;
}

// Tells the store which slots are in use and, for some of them, which reply fragments have
// arrived. A server_mask of 0 means no filter; otherwise entries are limited to the slots it
// names.
void xmit_sync_full(struct rpc_client_t* s, uint64_t server_mask, bool_t hb) {
    uint64_t slots = 0;
    for (uint32_t i = 0; i < RPC_NSLOT; i++) {
        if (s->request[i]) slots |= 1ull << i;
    }
    if (!slots) return;
    // Which requests get entries: the first that fit, counting from the slot
    // after the last one named by the previous message, so that under load
    // every slotted request is named in turn.
    uint64_t carry = 0;
    // With slots 0 to 19 in use and sync_first 0, the first message names 0 to 12, and the next
    // starts at 13 and wraps round to name 13 to 19 and 0 to 5.
    uint32_t len = 0, next = s->sync_first;
    for (uint32_t k = 0; k < RPC_NSLOT; k++) {
        uint32_t i = (s->sync_first + k) % RPC_NSLOT;
        if (!((slots >> i) & 1) || (server_mask && !((server_mask >> i) & 1))) continue;
        if (len > sync_entries_len) break;
        carry |= 1ull << i;
        len += sync_entry_len;
        next = (i + 1) % RPC_NSLOT;
    }
    s->sync_first = next;
    struct marsh* m = marsh_create();
    // Prepended lowest first: the highest slot leads on the wire.
    for (uint32_t i = 0; i < RPC_NSLOT; i++) {
        if (!((carry >> i) & 1)) continue;
        struct rpc_request_t* req = s->request[i];
        uint64_t frags = reply_mask(req);
        RETRANS("sync_full seqno=%llu mask=%016llx", (ull)req->seqno, (ull)frags);
        // Written back to front, because the marsh grows at its head: the reader meets slot,
        // seqno, then mask.
        marsh_uint64(m, frags);
        marsh_uint64(m, req->seqno);
        marsh_uint32(m, i);
    }
    RETRANS("sync_full seqno=%llu mask={client=%016llx,server=%016llx} hb=%u", (ull)s->seqno, (ull)slots,
            (ull)server_mask, (unsigned)hb);
    RETRANS("xmit:sync:server=%s seqno=%llu mask=%016llx", s->name, (ull)s->seqno, (ull)slots);
    s->client_seqno++;
    // slots covers the requests that got no entry too, so the store still learns that they are
    // outstanding.
    marsh_uint64(m, slots);
    marsh_uint64(m, s->seqno);
    marsh_rpc_header_ctrl(m, RPC_SYNC, s->incarn, s->ltime, s->client_seqno, s->server_seqno);
    dbd_trans_xmit(s->xmit, m);
}

// Fragment acceptance of a data header for req; len is the payload the
// fragment carries. Commits the reply's fragment state when accepted.
bool_t frag_accept(struct rpc_request_t* req, const rpc_header_t* h, uint32_t len) {
    if (h->fragn < 1 || h->fragn > MAX_NFRAG || h->fragi >= h->fragn) return FALSE;
    if (req->frag.done) return FALSE;
    // Fragment count and length follow from tot_len alone; anything else
    // would mark stale bytes as received or block the right fragments.
    uint64_t tot = h->tot_len;
    // Computed in 64 bits, so rounding up cannot overflow. With F for rpc_frag_len, a total of 2F
    // + 1 needs 3 fragments, the last carrying 1 byte; a total of 0 needs one empty fragment.
    uint64_t want_fragn = tot <= rpc_frag_len ? 1 : (tot + rpc_frag_len - 1) / rpc_frag_len;
    if (h->fragn != want_fragn) return FALSE;
    uint64_t ofs = (uint64_t)h->fragi * rpc_frag_len;
    uint64_t want_len = tot - ofs < rpc_frag_len ? tot - ofs : rpc_frag_len;
    if (len != want_len) return FALSE;
    // Later fragments must agree with the first accepted one, and one already marked is refused so
    // that its bytes are not written twice.
    if (req->frag.nfrag) {
        if (h->fragn != req->frag.nfrag || h->tot_len != req->tot_len) return FALSE;
        if ((req->frag.mask >> h->fragi) & 1) return FALSE;
    }
    sys_assert(req->iovec); // "req->iovec"
    uint32_t have = iovec_len(req->iovec);
    // A reply larger than the caller's vector is refused whole, which leaves the request waiting
    // until it times out or is reset.
    if (h->tot_len > have || ofs + len > have) return FALSE;
    if (!req->frag.nfrag) {
        req->frag.nfrag = h->fragn;
        // Bits of fragments that do not exist start out set, so a full reply is all ones whatever
        // its count; 3 fragments start with the low three bits clear. Shifting a 64-bit value by
        // 64 is undefined, hence the separate case. The fragment's own bit stays clear until its
        // bytes are in place.
        req->frag.mask = h->fragn == 64 ? 0 : ~0ull << h->fragn;
        req->tot_len = h->tot_len;
    }
    return TRUE;
}

// Marks a fragment whose bytes are already in the reply vector and delivers on the last one.
// Delivery may free req and runs the hook, so callers must not touch req afterwards.
void frag_complete(struct rpc_client_t* s, struct rpc_request_t* req, uint32_t fragi) {
    req->frag.mask |= 1ull << fragi;
    if (req->frag.mask != ~0ull) return;
    req->frag.done = TRUE;
    CLIENT("deliver server=%s debug=%s len=%u frag=%02u/%02u", s->name, req->debug, (unsigned)iovec_len(req->iovec),
           (unsigned)fragi, (unsigned)req->frag.nfrag);
    // rpc_deliver asserts that no partial reply is left, so the count is cleared after the trace
    // has used it.
    req->frag.nfrag = 0;
    rpc_deliver(s, req, req->iovec);
}

// The request a data header names, or null when it is an old reply.
struct rpc_request_t* data_request(struct rpc_client_t* s, const rpc_header_t* h) {
    if (h->slot >= RPC_NSLOT) return nullptr;
    struct rpc_request_t* req = s->request[h->slot];
    // A slot is reused as soon as its request ends, so the slot number alone could match a late
    // reply to the wrong request; seqno tells them apart.
    if (!s->synced || !req || req->seqno != h->seqno) {
        RETRANS("old reply server=%s seqno=%llu", s->name, (ull)h->seqno);
        return nullptr;
    }
    return req;
}

void trace_receive(struct rpc_client_t* s, const rpc_header_t* h, uint32_t len) {
    if (h->type == RPC_DATA) {
        CLIENT("receive server=%s type=%s len=%u seqno=%llu frag=%u/%u", s->name, rpc_type_to_string(h->type),
               (unsigned)h->frag_len, (ull)h->seqno, (unsigned)h->fragi, (unsigned)h->fragn);
    } else {
        CLIENT("receive server=%s type=%s len=%u", s->name, rpc_type_to_string(h->type), (unsigned)len);
    }
}

// The body still has to be read off the stream for the next frame to start in the right place, so
// it goes into a scratch vector.
void xfer_ignore(struct trans_xfer* xfer, uint32_t len) {
    xfer->ignore = TRUE;
    xfer->ofs = 0;
    xfer->len = len;
    xfer->iovec = iovec_scratch(len);
}

void xfer_into(struct trans_xfer* xfer, struct iovec* iovec, uint32_t ofs, uint32_t len) {
    xfer->ignore = FALSE;
    xfer->iovec = iovec;
    xfer->ofs = ofs;
    xfer->len = len;
}

// Takes the body vector off the transfer.
struct iovec* xfer_detach(struct trans_xfer* xfer) {
    struct iovec* v = xfer->iovec;
    xfer->iovec = nullptr;
    return v;
}

} // namespace

void rpc_xmit_conn(struct rpc_client_t* s) {
    RETRANS("xmit:conn:server=%s", s->name);
    CONN("xmit server=%s synced=%s incarn=%u ltime=%llu", s->name, bool_to_string(s->synced), (unsigned)s->incarn,
         (ull)s->ltime);
    sys_assert(s->xmit);
    s->client_seqno++;
    struct marsh* m = marsh_create();
    marsh_rpc_header_ctrl(m, RPC_CONN, s->incarn, s->ltime, s->client_seqno, s->server_seqno);
    dbd_trans_xmit(s->xmit, m);
}

void rpc_client_heartbeat(struct rpc_client_t* s, etime now) {
    sys_assert(s->alive);
    rpc_client_check(s);
    // A clock that stands still or steps back does nothing, not even a sync.
    if (now <= s->time) return;
    s->time = now;
    if (s->timeout) {
        for (uint32_t i = 0; i < RPC_NSLOT; i++) {
            struct rpc_request_t* req = s->request[i];
            // With time 100 and timeout 30, 129 still waits and 130 expires. A timeout of 0 turns
            // expiry off.
            if (!req || now < req->time + s->timeout) continue;
            char* now_text = time_to_string_alloc(now);
            char* req_text = time_to_string_alloc(req->time);
            CLIENT("timed out server=%s incarn=%u ltime=%llu seqno=%llu now=%s req=%s", s->name, (unsigned)s->incarn,
                   (ull)s->ltime, (ull)req->seqno, now_text, req_text);
            string_free(now_text);
            string_free(req_text);
            // rpc_deliver asserts that frag.nfrag is 0, so a partial reply is dropped first.
            memset(&req->frag, 0, sizeof req->frag);
            req->tot_len = 0;
            // Cancelled before the vector is freed, since the transfer writes into it.
            if (req->recv_xfer) {
                dbd_trans_xfer_cancel(req->recv_xfer);
                req->recv_xfer = nullptr;
            }
            if (req->free_iovec && req->iovec) {
                iovec_free(req->iovec);
                req->iovec = nullptr;
            }
            // This may put a queued request into slot i, and that one is first checked for expiry
            // at the next heartbeat.
            rpc_deliver(s, req, nullptr);
        }
    }
    if (s->synced) {
        s->sync_seqno = s->client_seqno;
        xmit_sync_full(s, 0, TRUE);
    } else {
        rpc_xmit_conn(s);
    }
}

// Takes u except for gossip, which goes back to the caller with the decoder still open. A data
// payload is copied into the reply vector, and only then is its fragment marked.
struct unmarsh* rpc_client_receive(struct rpc_client_t* s, struct unmarsh* u) {
    sys_assert(s->alive);
    rpc_header_t h;
    if (!unmarsh_rpc_header(u, &h)) {
        unmarsh_free(u);
        return nullptr;
    }
    uint32_t calc;
    // Control payloads always carry a CRC; unchecked gossip is refused.
    if ((h.checksum_pay || h.type == RPC_GOSSIP) && !rpc_payload_check(u, h.checksum_pay, &calc)) {
        unmarsh_free(u);
        return nullptr;
    }
    uint32_t len = unmarsh_length(u);
    trace_receive(s, &h, len);
    if (h.type == RPC_GOSSIP) return u;
    // Checked before the counters and the payload are used, because sequence numbers mean nothing
    // under another pair.
    if (!pair_eq(s, &h)) {
        unmarsh_free(u);
        out_of_sync(s, h.incarn, h.ltime);
        return nullptr;
    }
    raise_server_seqno(s, &h);
    switch (h.type) {
    case RPC_SYNC:
        handle_sync(s, u, h.client_seqno);
        return nullptr;
    case RPC_CONN:
        handle_conn(s, u);
        return nullptr;
    case RPC_DATA: {
        struct rpc_request_t* req = data_request(s, &h);
        // While the stream writes fragment j, a datagram copy of j could be
        // marked and then be overwritten by a body that fails its CRC.
        if (!req || (req->recv_xfer && req->recv_fragi == h.fragi) || !frag_accept(req, &h, len)) {
            unmarsh_free(u);
            return nullptr;
        }
        if (len) iovec_xfer(req->iovec, (uint32_t)h.fragi * rpc_frag_len, u->iov, u->ofs, len);
        unmarsh_free(u);
        frag_complete(s, req, h.fragi);
        return nullptr;
    }
    default: // nak
        unmarsh_free(u);
        return nullptr;
    }
}

// Chooses where a frame's body will be written before it arrives. Answers 1 with xfer untouched
// when the frame is refused, and 0 once xfer has a vector, either a real target or scratch.
int32_t rpc_client_receive_stream_init(struct rpc_client_t* s, const uint8_t* header, struct trans_xfer* xfer) {
    sys_assert(s->alive);
    sys_assert(!xfer->iovec);
    rpc_header_t h;
    if (!rpc_header_check(header, &h)) return 1;
    // No frame carries more; the length must not size anything first.
    if (h.frag_len > rpc_frag_len) return 1;
    trace_receive(s, &h, h.frag_len);
    if (h.type == RPC_GOSSIP) return 1;
    if (!pair_eq(s, &h)) {
        // A different pair is acted on in rpc_client_receive_stream_done, once the body has been
        // read.
        xfer_ignore(xfer, h.frag_len);
        return 0;
    }
    raise_server_seqno(s, &h);
    ASYNC("init type=%s len=%u", rpc_type_to_string(h.type), (unsigned)h.frag_len);
    switch (h.type) {
    case RPC_SYNC:
    case RPC_CONN:
        // An oversized control body is discarded, so no buffer is allocated for it.
        if (h.frag_len > RPC_CTRL_MAX_LEN) {
            xfer_ignore(xfer, h.frag_len);
        } else {
            xfer_into(xfer, iovec_alloc_writable(h.frag_len), 0, h.frag_len);
        }
        return 0;
    case RPC_DATA: {
        struct rpc_request_t* req = data_request(s, &h);
        // A request has at most one stream transfer at a time, as recv_xfer and recv_fragi can
        // describe only one.
        if (!req || req->recv_xfer || !frag_accept(req, &h, h.frag_len)) {
            xfer_ignore(xfer, h.frag_len);
            return 0;
        }
        req->recv_xfer = xfer;
        req->recv_fragi = h.fragi;
        // The body lands directly in the reply vector before its CRC is known, so the fragment is
        // not marked here.
        xfer_into(xfer, req->iovec, (uint32_t)h.fragi * rpc_frag_len, h.frag_len);
        return 0;
    }
    default: // nak
        xfer_ignore(xfer, h.frag_len);
        return 0;
    }
}

int32_t rpc_client_receive_stream_done(struct rpc_client_t* s, const uint8_t* header, struct trans_xfer* xfer) {
    rpc_header_t h;
    memcpy(&h, header, sizeof h);
    if (xfer->ignore) {
        ASYNC("ignored rest of message");
        // Released before out of sync, whose reset kicks this very stream.
        iovec_free(xfer_detach(xfer));
        if (xfer->ok && !pair_eq(s, &h)) out_of_sync(s, h.incarn, h.ltime);
        return 0;
    }
    struct rpc_request_t* req = nullptr;
    if (h.type == RPC_DATA) {
        req = h.slot < RPC_NSLOT ? s->request[h.slot] : nullptr;
        sys_assert(req);
        sys_assert(req->recv_xfer);
        sys_assert(req->recv_xfer->iovec);
        sys_assert(req->recv_xfer == xfer);
    }
    if (xfer->ok && !dbd_trans_xfer_checksum(xfer, h.checksum_pay)) {
        if (req) {
            sys_eprintf("receive server=%s type=%s seqno=%llu frag=%u/%u done\n", s->name, rpc_type_to_string(h.type),
                        (ull)h.seqno, (unsigned)h.fragi, (unsigned)h.fragn);
            // The bytes written stay; the store's retransmission overwrites them.
            xfer_detach(xfer);
            req->recv_xfer = nullptr;
        } else {
            sys_eprintf("receive server=%s type=%s done\n", s->name, rpc_type_to_string(h.type));
            iovec_free(xfer_detach(xfer));
        }
        return 1;
    }
    if (!xfer->ok) {
        if (req) {
            xfer_detach(xfer);
            req->recv_xfer = nullptr;
        } else {
            iovec_free(xfer_detach(xfer));
        }
        ASYNC("not ok");
        return 0;
    }
    if (req) {
        CLIENT("receive server=%s type=%s seqno=%llu frag=%u/%u done", s->name, rpc_type_to_string(h.type),
               (ull)h.seqno, (unsigned)h.fragi, (unsigned)h.fragn);
    } else {
        CLIENT("receive server=%s type=%s done", s->name, rpc_type_to_string(h.type));
    }
    ASYNC("type=%s done", rpc_type_to_string(h.type));
    // A datagram read while the body arrived may have moved the client on:
    // the body is then no longer under the client's pair. A data body cannot
    // be, as that move resets its request and so ends the body.
    if (!req && !pair_eq(s, &h)) {
        iovec_free(xfer_detach(xfer));
        out_of_sync(s, h.incarn, h.ltime);
        return 0;
    }
    switch (h.type) {
    case RPC_SYNC:
        handle_sync(s, unmarsh_of_iovec(xfer_detach(xfer)), h.client_seqno);
        return 0;
    case RPC_CONN:
        handle_conn(s, unmarsh_of_iovec(xfer_detach(xfer)));
        return 0;
    default:
        sys_assert(h.type == RPC_DATA);
        xfer_detach(xfer);
        req->recv_xfer = nullptr;
        if (!((req->frag.mask >> h.fragi) & 1)) frag_complete(s, req, h.fragi);
        return 0;
    }
}

// Sets up a discard without consulting a client: a length up to rpc_frag_len goes to scratch, and
// a larger one becomes an empty transfer.
void rpc_client_receive_stream_init_ignore_hack(const uint8_t* header, struct trans_xfer* xfer) {
    rpc_header_t h;
    rpc_header_check(header, &h);
    // An absurd length is not discarded byte by byte: the caller closes.
    xfer_ignore(xfer, h.frag_len <= rpc_frag_len ? h.frag_len : 0);
}
