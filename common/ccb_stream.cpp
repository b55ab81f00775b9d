// The stream slots: one TCP stream per peer endpoint, opened on demand with
// the greeting, each message read as an RPC header and a body that goes
// straight into the buffers the stream-init upcall names, the pending send
// with its queue, and the close with a reason.
#include <cstddef>
#include <cstring>
#include <new>

#include "common/ccb_trans.h"
#include "infr/iovec.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "infr/trace.h"
#include "infr/udp_header.h"
#include "infr/vmstring.h"
#include "linux/kal_sock.h"
#include "linux/sys_addr.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_random.h"
#include "linux/sys_sock.h"
#include "rpc/rpc_header.h"

// Outgoing messages enter through do_stream_xmit, which finds or opens the peer's slot and makes
// the message the one pending iovec or queues it behind that; stream_xmit moves the pending bytes
// to the socket. Incoming bytes pass through stream_recv_handler, which alternates between a
// header buffer in the slot and the destination set by the stream_init upcall, then reports the
// body through stream_done. Socket events only schedule the device, and ccb_stream_step does the
// work slot by slot. A send, a receive or an upcall can end in stream_close, so code that goes on
// afterwards looks at gen or status first.
#define stream_trace(...) trace_point("DBD_TRANS", "_STREAM", "CCB", ":STREAM", __VA_ARGS__)

// recv.ofs while an upcall runs on the slot's descriptor: a close from
// inside it leaves the body to the upcall (and never ends it twice), and no
// new stream takes the slot until the upcall has returned, so the
// descriptor stays intact for it.
#define RECV_IN_UPCALL 0xFFFFFFFFu

static_assert(CCB_RPC_HEADER_LEN == RPC_HEADER_LEN, "a stream message starts with an RPC header");
static_assert(DBD_ENDPT_MARSH_LEN == UDP_HEADER_LEN + MD5_LEN + 10, "greeting: header, system id, endpoint");

// A queued message.
struct stream_msg {
    struct queuep1_item_t link;
    // Owned by the entry until stream_xmit turns it into the pending iovec or free_queue frees it.
    struct marsh* m;
};

namespace {

struct stream_stats {
    // An op is a socket call, not a message. A send or body read that would block still counts,
    // with zero bytes, and so lowers the average; a header read counts only when it brought bytes.
    uint64_t recv_ops, recv_bytes, xmit_ops, xmit_bytes, upcall_recv, upcall_xmit, twiddle;
};
// Shared by all devices; the global mutex serialises it.
stream_stats stats;

// Entries for a vector range: on the stack for up to 16 pieces, else in a
// temporary array freed with this record.
struct stream_kvec {
    iovec_kvec stack[MAX_IOV];
    // Points into this very record for short vectors, which is why copying is deleted below.
    iovec_kvec* v = stack;
    int cap = MAX_IOV;
    int count = 0;

    // Covers n bytes from byte ofs of the vector. The array is sized by the pieces of the whole
    // vector, an upper bound for any range within it.
    stream_kvec(const struct iovec* iovec, uint32_t ofs, uint32_t n) {
        sys_assert(iovec->len <= CCB_STREAM_MAX_PIECES);
        if ((int)iovec->len > cap) {
            cap = (int)iovec->len;
            v = static_cast<iovec_kvec*>(sys_alloc(sizeof(iovec_kvec) * (size_t)cap));
        }
        struct iovec_loc loc;
        iovec_loc_init(&loc);
        // Goes in as the room in v and comes back as the entries filled, which the socket calls
        // take as their vector length.
        count = cap;
        iovec_fill_sub(iovec, &loc, ofs, n, v, &count);
    }
    ~stream_kvec() {
        if (v != stack) sys_free(v, sizeof(iovec_kvec) * (size_t)cap);
    }
    stream_kvec(const stream_kvec&) = delete;
    stream_kvec& operator=(const stream_kvec&) = delete;
};

void trace_endpt(const char* fmt_text, const dbd_endpt_t* e) {
    char* s = dbd_endpt_to_string_alloc(e);
    stream_trace(fmt_text, s);
    string_free(s);
}

void dump(const struct trans_stream* str) {
    sys_eprintf("STREAM_DUMP loc=%08lx sock=%u status=%u\n", (unsigned long)(uintptr_t)str,
                (unsigned)(uintptr_t)str->sock, (unsigned)str->status);
    sys_eprintf("  recv:iovec(len)=%u ofs=%u len=%u\n", str->recv.xfer.iovec ? iovec_len(str->recv.xfer.iovec) : 0,
                (unsigned)str->recv.xfer.ofs, (unsigned)str->recv.xfer.len);
    sys_eprintf("  recv:ofs=%u\n", (unsigned)str->recv.ofs);
}

// new_pending: a new message has just become the pending send, and the
// send step is about to set backlog for it.
void stream_check(const struct trans_stream* str, bool new_pending = false) {
    if (str->status > STREAM_CONNECTED) sys_abort();
    if (str->status == STREAM_UNUSED) return;
    // Skipped for a new message because do_stream_xmit sets the iovec while backlog is still
    // FALSE; stream_xmit brings the two back in line before its closing check.
    if (!new_pending) sys_assert(str->xmit.backlog == (str->xmit.iovec || !queuep1l_empty(&str->xmit.queue)));
    sys_assert(str->xmit.iovec || queuep1l_empty(&str->xmit.queue));
    if (str->recv.ofs == RECV_IN_UPCALL) return; // inside the done upcall
    if (!str->recv.xfer.iovec) {
        sys_assert(str->recv.ofs < CCB_RPC_HEADER_LEN);
    } else if (str->status == STREAM_CONNECTED) {
        if (str->recv.ofs >= str->recv.xfer.len) {
            dump(str);
            sys_assert(str->recv.ofs < str->recv.xfer.len);
        }
        iovec_bounds(str->recv.xfer.iovec, str->recv.xfer.ofs, str->recv.xfer.len);
    }
}

// The descriptor without a destination, as after each message.
void xfer_reset(struct trans_stream* str) {
    // A null iovec is what tells stream_recv_handler that the next bytes belong to a header.
    memset(&str->recv.xfer, 0, sizeof str->recv.xfer);
    str->recv.ofs = 0;
}

// Runs the stream-init or stream-done upcall with the slot marked. False
// when the upcall closed the stream.
bool upcall(struct ccb* d, struct trans_stream* str, dbd_trans_stream_t fn, int32_t* result) {
    str->recv.ofs = RECV_IN_UPCALL;
    // stream_close raises gen, so a changed value after the call shows that the upcall closed this
    // stream.
    uint32_t gen = str->gen;
    *result = fn(d->env, &str->endpt, str->recv.buf, &str->recv.xfer);
    return str->gen == gen;
}

// The stream-done upcall of a complete body. False when the upcall closed
// the stream.
bool done_upcall(struct ccb* d, struct trans_stream* str, int32_t* result) {
    str->recv.xfer.ok = TRUE;
    // The reset after this call also lifts the in-upcall mark, which makes a closed slot available
    // to stream_connect again.
    bool open = upcall(d, str, d->stream_done, result);
    // ignore and ok too: the next body must not be taken as discarded. A
    // slot closed meanwhile is unused and was not reopened.
    xfer_reset(str);
    return open;
}

void free_queue(struct queuep1l* q) {
    while (!queuep1l_empty(q)) {
        struct stream_msg* e = queuep1l_take<&stream_msg::link>(q);
        marsh_free(e->m);
        sys_free(e, sizeof *e);
    }
}

} // namespace

// Returns the open stream to the endpoint, or opens one if allowed. Null means that none is open
// and allow_new is FALSE, that no slot is free, or that the connect failed at once. A new stream
// comes back with its greeting pending, so nothing else can be sent ahead of it.
struct trans_stream* stream_connect(struct ccb* d, struct trans_xmit* xmit, bool_t allow_new) {
    // All slots are searched before a free one is taken; this keeps the streams at one per
    // endpoint.
    for (uint32_t i = 0; i < CCB_MAX_STREAMS; i++) {
        struct trans_stream* s = &d->stream[i];
        if ((s->status == STREAM_CONNECTING || s->status == STREAM_CONNECTED) && dbd_endpt_eq(&s->endpt, &xmit->endpt))
            return s;
    }
    if (!allow_new) return nullptr;
    struct trans_stream* str = nullptr;
    for (uint32_t i = 0; i < CCB_MAX_STREAMS && !str; i++) {
        struct trans_stream* s = &d->stream[i];
        if (s->status == STREAM_UNUSED && s->recv.ofs != RECV_IN_UPCALL) str = s;
    }
    if (!str) {
        stream_trace("no unused slots");
        return nullptr;
    }
    str->status = STREAM_CONNECTING;
    str->endpt = xmit->endpt;
    str->state = d;
    str->gen++;
    // A null socket is handled further down, together with the case of no usable address, after
    // the slot's fields have been reset.
    str->sock = sys_sock_stream();
    xfer_reset(str);
    str->xmit.ofs = 0;
    str->xmit.iovec = nullptr;
    queuep1l_init(&str->xmit.queue);
    str->xmit.backlog = FALSE;

    // Needs as many places as addr.tcp has entries. Entries with a zero inet are skipped, and one
    // of the rest is picked at random.
    const struct sys_addr* usable[2];
    uint32_t n = 0;
    for (const struct sys_addr& a : xmit->addr.tcp) {
        if (a.inet) usable[n++] = &a;
    }
    bool failed = !str->sock || n == 0;
    if (!failed) {
        const struct sys_addr* to = usable[sys_random(n)];
        char* text = sys_addr_to_string_alloc(to);
        stream_trace("connecting addr=%s", text);
        string_free(text);
        int done = 0;
        failed = sys_connect_nonblock(str->sock, to, &done) != 0;
        stream_trace("connect done (err=%s, complete=%s)", failed ? "TRUE" : "FALSE", done ? "TRUE" : "FALSE");
        // A connect that is still under way leaves the slot CONNECTING; stream_xmit completes it
        // on a later send event.
        if (!failed && done) str->status = STREAM_CONNECTED;
    }
    if (failed) {
        // stream_close is not needed here: no handler is installed, no message is pending and no
        // body has been started.
        if (str->sock) sys_sock_close(str->sock);
        str->sock = nullptr;
        str->status = STREAM_UNUSED;
        return nullptr;
    }
    // The parts are added back to front: the header goes in last and is the first on the wire.
    struct marsh* msg = marsh_create();
    marsh_dbd_endpt(msg, &d->endpt);
    marsh_md5(msg, &d->system_id);
    marsh_udp_header(msg, udp_protocol_type(1));
    sys_assert_eq_uint64(marsh_length(msg), DBD_ENDPT_MARSH_LEN);
    str->xmit.iovec = marsh_to_iovec(msg);
    // Makes do_stream_xmit queue the message that caused the connect, so it follows the greeting.
    str->xmit.backlog = TRUE;
    stream_trace("connected via AF_TCP");
    // The handlers get the device, not the slot, so the pass they schedule has to look at every
    // slot.
    kal_sock_setHandler(str->sock, KAL_SOCK_RECV, ovix_sock_event_receive, d);
    kal_sock_setHandler(str->sock, KAL_SOCK_SEND, ovix_sock_event_send, d);
    return str;
}

// Takes over m on every path: it is sent, queued or freed. The caller is not told of a drop.
void do_stream_xmit(struct ccb* d, struct trans_xmit* xmit, struct marsh* m) {
    trace_endpt("xmit endpt=%s", &xmit->endpt);
    struct trans_stream* str = stream_connect(d, xmit, TRUE);
    if (!str) {
        stream_trace("dropping (no connection)");
        marsh_free(m);
        return;
    }
    if (str->xmit.backlog) {
        // The pending message is not counted, so a stream holds up to 65 messages: one pending and
        // 64 queued. The next one is dropped.
        if (str->xmit.queue.len < CCB_STREAM_QUEUE_MAX) {
            struct stream_msg* e = new (sys_alloc(sizeof(struct stream_msg))) stream_msg;
            e->m = m;
            queuep1l_add<&stream_msg::link>(&str->xmit.queue, e);
        } else {
            char* s = dbd_endpt_to_string_alloc(&xmit->endpt);
            stream_trace("DBD_TRANS_STREAM:warning long queue len=%u endpt=%s\n", (unsigned)str->xmit.queue.len, s);
            string_free(s);
            marsh_free(m);
        }
        return;
    }
    // Without a backlog the stream is connected and its greeting is out, as both a connecting slot
    // and an unsent greeting keep backlog set.
    str->xmit.iovec = marsh_to_iovec(m);
    str->xmit.ofs = 0;
    // The result is not needed: whatever remains is sent by ccb_stream_step. The call may have
    // closed the stream, so str must not be used after it.
    stream_xmit(d, str, FALSE);
}

// Makes one send call for the pending message. TRUE asks for another call at once: bytes went out,
// fewer than the per-call limit, and something is still pending. After a full 0x11000 bytes it
// returns FALSE, so one large message cannot hold up the other slots. With 100000 bytes pending,
// 69632 go now and 30368 in a later sweep.
bool_t stream_xmit(struct ccb* d, struct trans_stream* str, bool_t event) {
    stream_check(str, !event);
    if (str->status == STREAM_CONNECTING) {
        sys_assert(str->xmit.iovec);
        sys_assert(str->xmit.backlog);
        // Only a send event can complete the connect; until then the greeting stays pending.
        if (!event) return FALSE;
        stream_trace("connect completing");
        bool failed = sys_connect_nonblock_complete(str->sock) != 0;
        stream_trace("connect done err=%s", failed ? "TRUE" : "FALSE");
        if (failed) {
            stream_close(d, str, "connect");
            return FALSE;
        }
        str->status = STREAM_CONNECTED;
    }
    uint32_t total = iovec_len(str->xmit.iovec);
    // A pending message has at least one unsent byte, so an empty message must never be handed in.
    if (!(total > str->xmit.ofs)) {
        sys_eprintf("DBD_TRANS_STREAM: %u < %u", (unsigned)total, (unsigned)str->xmit.ofs);
        sys_assert_fail("iovec_len(str->xmit.iovec) > str->xmit.ofs", SYS_FILE, __LINE__, __func__);
    }
    uint32_t remaining = total - str->xmit.ofs;
    uint32_t n = remaining < CCB_STREAM_XMIT_MAX ? remaining : CCB_STREAM_XMIT_MAX;
    kal_error sent;
    {
        // The block ends the entries' life before the error path below can free the iovec they
        // describe.
        stream_kvec kv(str->xmit.iovec, str->xmit.ofs, n);
        stream_trace("sending fd=%u len=%u", (unsigned)(uintptr_t)str->sock, (unsigned)remaining);
        sent = kal_sock_iovec_sendto(str->sock, kv.v, kv.count, (int)n, MSG_DONTWAIT, nullptr);
    }
    if (sent < 0) {
        // Errors that do not break the stream, such as a full socket, count as zero bytes sent,
        // and the message stays pending.
        if (sys_stream_error(-sent)) {
            stream_close(d, str, "DBD_TRANS_STREAM:connection_broken");
            return FALSE;
        }
        sent = 0;
    }
    sys_assert((uint32_t)sent <= n);
    stream_trace("sending data (done)");
    stats.xmit_ops++;
    stats.xmit_bytes += (uint32_t)sent;
    // Compared with remaining, not n: a full send of a capped piece does not finish the message.
    if ((uint32_t)sent == remaining) {
        iovec_free(str->xmit.iovec);
        str->xmit.iovec = nullptr;
        str->xmit.ofs = 0;
    } else {
        str->xmit.ofs += (uint32_t)sent;
    }
    if (!str->xmit.iovec && !queuep1l_empty(&str->xmit.queue)) {
        struct stream_msg* e = queuep1l_take<&stream_msg::link>(&str->xmit.queue);
        // The iovec takes the message over, so only the queue record is freed here.
        str->xmit.iovec = marsh_to_iovec(e->m);
        sys_free(e, sizeof *e);
    }
    // Only the flag changes here; the socket's send handler stays installed from stream_connect
    // on.
    if (!str->xmit.backlog && str->xmit.iovec) {
        str->xmit.backlog = TRUE;
        stream_trace("backlog of %u bytes, adding xmit handler", (unsigned)iovec_len(str->xmit.iovec));
    } else if (str->xmit.backlog && !str->xmit.iovec) {
        str->xmit.backlog = FALSE;
        stream_trace("backlog sent, removing xmit handler");
    }
    stream_check(str);
    return sent > 0 && (uint32_t)sent < CCB_STREAM_XMIT_MAX && str->xmit.iovec;
}

// One call reads at most the rest of one header and one stretch of its body. A partial read stays
// in recv.ofs, and the next call goes on from there.
void stream_recv_handler(struct trans_stream* str) {
    struct ccb* d = str->state;
    stats.upcall_recv++;
    stream_check(str);
    int peek = sys_recv_peek(str->sock);
    // With no byte count to go by, one byte is still asked for, so that the read itself finds an
    // end of stream or an error.
    uint32_t avail = peek > 0 ? (uint32_t)peek : 1;
    if (!str->recv.xfer.iovec) {
        // Never reads past the header, because the bytes after it must land in the buffers that
        // stream_init has yet to name.
        uint32_t want = CCB_RPC_HEADER_LEN - str->recv.ofs;
        if (want > avail) want = avail;
        stream_trace("reading len=%u (RPC header)", (unsigned)want);
        int broken = 0;
        int got = sys_recv_stream(str->sock, str->recv.buf + str->recv.ofs, (int)want, &broken);
        stream_trace("done reading len=%u eof=%u (RPC header)", (unsigned)got, (unsigned)broken);
        // Without broken set, nothing could be read just now and the partial header is kept for
        // the next call.
        if (got <= 0) {
            if (broken) stream_close(d, str, "receive EOF (RPC)");
            return;
        }
        sys_assert((uint32_t)got <= want);
        stats.recv_ops++;
        stats.recv_bytes += (uint32_t)got;
        str->recv.ofs += (uint32_t)got;
        avail -= (uint32_t)got;
        if (str->recv.ofs < CCB_RPC_HEADER_LEN) return;
        str->recv.ofs = 0;
        // The length comes from the peer: no frame carries more than one
        // fragment, and a larger one must not size any scratch space.
        uint32_t frag_len;
        // Copied bytewise, so the field's alignment in the buffer does not matter; the value is
        // taken in host byte order.
        memcpy(&frag_len, str->recv.buf + offsetof(rpc_header_t, frag_len), sizeof frag_len);
        if (frag_len > rpc_frag_len) {
            stream_close(d, str, "frag_len too long");
            return;
        }
        int32_t r;
        if (!upcall(d, str, d->stream_init, &r)) {
            // The upcall closed its own stream: a destination it set is
            // ended here, once.
            if (str->recv.xfer.iovec) {
                str->recv.xfer.ok = FALSE;
                // Called directly, with the mark from upcall still in recv.ofs, so a close from
                // inside this call does not end the body again.
                d->stream_done(d->env, &str->endpt, str->recv.buf, &str->recv.xfer);
            }
            xfer_reset(str);
            return;
        }
        // The mark must go before any close below: stream_close would otherwise skip the
        // stream_done call for a destination that was set.
        str->recv.ofs = 0;
        if (r) {
            stream_close(d, str, "handler_requested_close[1]");
            return;
        }
        sys_assert(str->recv.xfer.iovec);
        iovec_bounds(str->recv.xfer.iovec, str->recv.xfer.ofs, str->recv.xfer.len);
        sys_assert(str->recv.xfer.iovec->len <= CCB_STREAM_MAX_PIECES);
        stream_trace("after init ofs=%u len=%u (iovec_len=%u)", (unsigned)str->recv.xfer.ofs,
                     (unsigned)str->recv.xfer.len, (unsigned)iovec_len(str->recv.xfer.iovec));
        // An empty body is finished at once. A read of zero bytes would return 0 and be taken for
        // the end of the stream.
        if (str->recv.xfer.len == 0) {
            // The result counts only while the stream is open; after a close from inside the
            // upcall there is nothing left to close.
            if (done_upcall(d, str, &r) && r) stream_close(d, str, "handler_requested_close[2]");
            return;
        }
        if (!avail) return;
    }

    uint32_t n = str->recv.xfer.len - str->recv.ofs;
    if (n > avail) n = avail;
    kal_error got;
    {
        // Two offsets add up: where the body starts in the vector and how much of it has arrived.
        // With xfer.ofs 4096, len 8192 and 1000 bytes received, reading goes on at 5096 for at
        // most 7192 bytes.
        stream_kvec kv(str->recv.xfer.iovec, str->recv.xfer.ofs + str->recv.ofs, n);
        stream_trace("reading (body) ofs=%u+%u len=%u", (unsigned)str->recv.ofs, (unsigned)str->recv.xfer.ofs,
                     (unsigned)n);
        got = kal_sock_iovec_recvfrom(str->sock, kv.v, kv.count, (int)n, MSG_DONTWAIT, nullptr);
        stream_trace("done reading len=%u (body)", (unsigned)got);
    }
    // n is at least 1 here, so zero can only mean that the peer has ended the stream. The close
    // reports the unfinished body with ok FALSE.
    if (got == 0) {
        stream_close(d, str, "EOF");
        return;
    }
    if (got < 0) {
        if (sys_stream_error(-got)) {
            stream_close(d, str, "DBD_TRANS_STREAM:connection_broken");
            return;
        }
        got = 0;
    }
    sys_assert((uint32_t)got <= n);
    stats.recv_ops++;
    stats.recv_bytes += (uint32_t)got;
    str->recv.ofs += (uint32_t)got;
    if (str->recv.ofs == str->recv.xfer.len) {
        int32_t r;
        if (done_upcall(d, str, &r) && r) stream_close(d, str, "handler_requested_close");
        return;
    }
    stream_check(str);
}

// Takes an open slot only. Pending and queued messages are dropped, and an unfinished body is
// reported through stream_done with ok FALSE.
void stream_close(struct ccb* d, struct trans_stream* str, const char* reason) {
    stream_trace("closing reason=%s", reason);
    trace_point(trace_info, "", "CCB", "", "closing stream reason='%s'", reason);
    sys_assert(str->state == d);
    // Detached first: a send from an upcall below opens a new stream, and a
    // close from it finds nothing left to close here.
    struct kal_sock* sock = str->sock;
    struct iovec* pending = str->xmit.iovec;
    struct queuep1l queue = str->xmit.queue;
    str->sock = nullptr;
    str->status = STREAM_UNUSED;
    // Tells an upcall still running further up the stack that its stream is gone.
    str->gen++;
    str->xmit.iovec = nullptr;
    str->xmit.ofs = 0;
    queuep1l_init(&str->xmit.queue);
    str->xmit.backlog = FALSE;
    if (str->recv.xfer.iovec && str->recv.ofs != RECV_IN_UPCALL) {
        str->recv.xfer.ok = FALSE;
        int32_t ignored;
        // The slot is marked again meanwhile, so a send from this upcall, even to the same peer,
        // gets another slot.
        upcall(d, str, d->stream_done, &ignored);
        xfer_reset(str);
    } else if (str->recv.ofs != RECV_IN_UPCALL) {
        xfer_reset(str); // a partial header is dropped unreported
    }
    // Released from the local copies, as the slot no longer refers to any of them.
    free_queue(&queue);
    if (pending) iovec_free(pending);
    sys_sock_close(sock);
}

// Touches no slot: the slots belong to the task thread under the global mutex, so an event only
// asks for a pass.
void ovix_sock_event_receive(struct kal_sock*, int, void* device) {
    ccb_schedule(static_cast<struct ccb*>(device), "sock_recv");
}

void ovix_sock_event_send(struct kal_sock*, int, void* device) {
    ccb_schedule(static_cast<struct ccb*>(device), "sock_send_complete");
}

bool_t ccb_stream_step(struct ccb* d, uint32_t slot) {
    struct trans_stream* str = &d->stream[slot];
    if (str->status == STREAM_UNUSED) return FALSE;
    if (!kal_sock_connected(str->sock)) {
        stream_close(d, str, "TCP_state_change");
        return FALSE;
    }
    bool_t traffic = FALSE;
    if (kal_sock_peek(str->sock, KAL_SOCK_PEEK_RECV) != 0) {
        stream_recv_handler(str);
        traffic = TRUE;
    }
    // The receive above may have closed the slot, hence the second look at status. A connecting
    // slot has its greeting pending, so this is also where its connect is completed.
    if (str->status != STREAM_UNUSED && str->xmit.iovec && sys_send_ready(str->sock)) {
        traffic = TRUE;
        while (stream_xmit(d, str, TRUE) && str->status != STREAM_UNUSED) {
        }
    }
    return traffic;
}

// Must agree with the send condition in ccb_stream_step: a looser test would keep the task
// sweeping over a slot that the step does not send on.
bool_t ccb_stream_send_waiting(struct ccb* d) {
    for (uint32_t i = 0; i < CCB_MAX_STREAMS; i++) {
        struct trans_stream* str = &d->stream[i];
        if (str->status != STREAM_UNUSED && str->xmit.iovec && kal_sock_connected(str->sock) &&
            sys_send_ready(str->sock))
            return TRUE;
    }
    return FALSE;
}

void dbd_trans_stream_stats(void) {
    // Whole bytes per call, rounded down, and 0 before the first call: 5000 bytes in 3 calls give
    // 1666.
    auto avg = [](uint64_t bytes, uint64_t ops) { return (unsigned)(uint32_t)(ops ? bytes / ops : 0); };
    trace_point(trace_stat, "", "CCB", ":STAT", "xmit ops=%llu len=%llu avg=%u", (unsigned long long)stats.xmit_ops,
                (unsigned long long)stats.xmit_bytes, avg(stats.xmit_bytes, stats.xmit_ops));
    trace_point(trace_stat, "", "CCB", ":STAT", "recv ops=%llu len=%llu avg=%u", (unsigned long long)stats.recv_ops,
                (unsigned long long)stats.recv_bytes, avg(stats.recv_bytes, stats.recv_ops));
    trace_point(trace_stat, "", "CCB", ":STAT", "upcall recv=%llu xmit=%llu (twiddle=%llu)",
                (unsigned long long)stats.upcall_recv, (unsigned long long)stats.upcall_xmit,
                (unsigned long long)stats.twiddle);
}
