/*
 * An in-memory transport that serves the dbd_trans_* calls to a client while the test plays the
 * other end. What the client transmits queues on a stream per endpoint, behind a greeting, until a
 * flush passes it to the sink or, without one, to the inbox. Bytes written by the peer queue on
 * the stream until deliver() cuts them into header and body and runs the client's stream_init and
 * stream_done. Upcalls may close the very stream they run on, so a stream is marked closed first
 * and deleted once its upcall has returned. The client must register its handlers before bytes,
 * datagrams or alarms are delivered.
 */
#include "tests/support/trans/test_trans.h"

#include <cstring>

#include "infr/crc.h"
#include "infr/iovec.h"
#include "infr/marsh.h"
#include "infr/iovec_ops.h"
#include "infr/refbuf.h"
#include "infr/udp_header.h"
#include "linux/kal_byteorder.h"
#include "linux/sys_time.h"
#include "linux/sys_diag.h"
#include "infr/trace.h"
#include "rpc/rpc_header.h"

// The client's handle on a destination, not on a stream: each transmit looks the stream up by
// endpoint. The handle therefore outlives a closed stream, and the next transmit through it opens
// a new one.
struct trans_xmit {
    test_trans_device* device;
    dbd_endpt_t endpt;
    dbd_addr_t addr;
};

// One connection, owned by streams_ through a raw pointer. Its receive side has two states: while
// xfer.iovec is null, bytes fill hdr; once stream_init has bound a destination, they fill the
// body.
struct test_trans_stream {
    uint64_t id;
    dbd_endpt_t endpt;
    bool open = true;          // closed streams stay only while an upcall runs
    std::deque<struct marsh*> out; // greeting first; at most queue_limit behind the pending one
    // Bytes the store wrote, not yet read: shared pieces, the first one read
    // from in_ofs on.
    std::deque<std::shared_ptr<const std::string>> in;
    // in_ofs counts within the front piece, in_len the unread bytes over all pieces.
    size_t in_ofs = 0;
    size_t in_len = 0;

    // Hands the next n written bytes to take(pointer, length), piece by piece.
    template <class F>
    void read(size_t n, F take) {
        // n must not exceed in_len, or front() would run on an empty queue. With pieces of 10 and
        // 20 bytes, in_ofs 4 and n 12, take gets 6 bytes, then 6; in_ofs ends at 6 and in_len at
        // 14.
        while (n) {
            const std::string& b = *in.front();
            size_t k = std::min(n, b.size() - in_ofs);
            take(b.data() + in_ofs, k);
            in_ofs += k;
            in_len -= k;
            n -= k;
            if (in_ofs == b.size()) {
                in.pop_front();
                in_ofs = 0;
            }
        }
    }
    uint8_t hdr[RPC_HEADER_LEN];
    uint32_t hdr_ofs = 0;
    trans_xfer xfer = {};
    uint32_t recv_ofs = 0;     // body bytes read (the transfer may be swapped meanwhile)
    // Above zero while a client upcall for this stream is on the stack; the stream must not be
    // deleted then.
    int in_upcall = 0;
    bool greeted = false; // the greeting was taken
};

namespace {

std::string marsh_string_of(const struct marsh* m) {
    struct iovec* v = marsh_to_iovec_copy(m);
    std::string s(iovec_len(v), '\0');
    if (!s.empty()) iovec_read(v, 0, (uint32_t)s.size(), s.data());
    iovec_free(v);
    return s;
}

// Consumes m, where marsh_string_of works on a copy and leaves m to its caller.
std::string take_marsh(struct marsh* m) {
    std::string s = marsh_string_of(m);
    marsh_free(m);
    return s;
}

} // namespace

TestTrans::TestTrans() {
    // Clearing comes first: dbd_trans_handler takes a null trans_handler to mean that nobody has
    // registered yet.
    memset(&device_, 0, sizeof device_);
    device_.trans = this;
    device_.endpt = endpt_of(7000, 0);
    for (int i = 0; i < 16; i++) device_.system_id.buf[i] = (uint8_t)(0xA0 + i);
}

// Streams left at the end are dropped without stream_done or a word to the sink; a destination
// still bound counts as undetached.
TestTrans::~TestTrans() {
    for (auto& [id, st] : streams_) {
        while (!st->out.empty()) {
            marsh_free(st->out.front());
            st->out.pop_front();
        }
        if (st->xfer.iovec) undetached++;
        delete st;
    }
}

dbd_endpt_t TestTrans::endpt_of(uint16_t port, uint32_t salt) {
    dbd_endpt_t e;
    memset(&e, 0, sizeof e);
    e.addr.inet = kal_htonl(0x7F000001);
    e.addr.port = kal_htons(port);
    e.salt = salt;
    return e;
}

// Goes through the same dbd_trans_connect as the client. The caller ends the handle with
// dbd_trans_xmit_free.
trans_xmit* TestTrans::connect(uint16_t port, uint32_t salt) {
    dbd_endpt_t e = endpt_of(port, salt);
    dbd_addr_t a;
    memset(&a, 0, sizeof a);
    a.addr = e.addr;
    a.tcp[0] = e.addr;
    a.tcp[1] = e.addr;
    return dbd_trans_connect(device(), &e, &a);
}

// Closed streams that linger for an upcall are skipped, so a transmit from inside that upcall
// opens a fresh stream.
test_trans_stream* TestTrans::find(const dbd_endpt_t& endpt) const {
    for (auto& [id, st] : streams_) {
        if (st->open && dbd_endpt_eq(&st->endpt, &endpt)) return st;
    }
    return nullptr;
}

test_trans_stream* TestTrans::open(const dbd_endpt_t& endpt) {
    test_trans_stream* st = new test_trans_stream;
    st->id = next_id_++;
    st->endpt = endpt;
    struct marsh* g = marsh_create();
    marsh_dbd_endpt(g, &device_.endpt);
    marsh_md5(g, &device_.system_id);
    marsh_udp_header(g, udp_protocol_type(1));
    sys_assert(marsh_length(g) == 38);
    st->out.push_back(g);
    streams_[st->id] = st;
    return st;
}

// Takes over m, which is either queued or freed here.
void TestTrans::xmit(trans_xmit* x, struct marsh* m) {
    test_trans_stream* st = find(x->endpt);
    if (!st) st = open(x->endpt);
    // The greeting or an earlier message is always pending in front.
    if (st->out.size() > queue_limit) {
        // With a queue_limit of 2, a new stream holds the greeting and two messages; the third
        // message finds 3 entries, is freed and counts in dropped_.
        marsh_free(m);
        dropped_++;
        return;
    }
    st->out.push_back(m);
    if (autoflush_) flush_stream(st);
}

// A sink sees the message during this call and nothing is kept; otherwise it waits in the inbox
// for take_sent.
void TestTrans::record(test_trans_msg msg) {
    if (sink_) {
        sink_->client_msg(*this, msg);
    } else {
        inbox_.push_back(std::move(msg));
    }
}

size_t TestTrans::flush_stream(test_trans_stream* st) {
    size_t n = 0;
    while (st->open && !st->out.empty()) {
        struct marsh* m = st->out.front();
        st->out.pop_front();
        test_trans_msg msg;
        // The first entry out is the greeting that open() queued, so it is reported as OPEN and
        // the later ones as MESSAGE.
        msg.kind = st->greeted ? test_trans_msg::MESSAGE : test_trans_msg::OPEN;
        st->greeted = true;
        msg.stream = st->id;
        msg.endpt = st->endpt;
        msg.bytes = take_marsh(m);
        n++;
        record(std::move(msg));
    }
    return n;
}

size_t TestTrans::flush() {
    size_t n = 0;
    // Ids are collected first because a sink that opens or closes streams changes the map. A
    // stream opened meanwhile is not part of this pass.
    std::vector<uint64_t> ids;
    for (auto& [id, st] : streams_) ids.push_back(id);
    // A sink may close streams meanwhile: look each one up again.
    for (uint64_t id : ids) {
        auto it = streams_.find(id);
        if (it != streams_.end()) n += flush_stream(it->second);
    }
    return n;
}

size_t TestTrans::flush(const dbd_endpt_t& endpt) {
    test_trans_stream* st = find(endpt);
    return st ? flush_stream(st) : 0;
}

std::vector<test_trans_msg> TestTrans::take_sent() {
    std::vector<test_trans_msg> v(inbox_.begin(), inbox_.end());
    inbox_.clear();
    return v;
}

// Both halves keep their order. Datagrams to the endpoint are taken along with its stream
// messages; gossip is recorded under a zeroed endpoint.
std::vector<test_trans_msg> TestTrans::take_sent(const dbd_endpt_t& endpt) {
    std::vector<test_trans_msg> v;
    std::deque<test_trans_msg> rest;
    for (test_trans_msg& m : inbox_) {
        if (dbd_endpt_eq(&m.endpt, &endpt)) {
            v.push_back(std::move(m));
        } else {
            rest.push_back(std::move(m));
        }
    }
    inbox_.swap(rest);
    return v;
}

bool TestTrans::stream_open(const dbd_endpt_t& endpt) const { return find(endpt) != nullptr; }

// 0 means that no stream is open; datagrams and gossip are recorded with stream 0 too.
uint64_t TestTrans::stream_id(const dbd_endpt_t& endpt) const {
    test_trans_stream* st = find(endpt);
    return st ? st->id : 0;
}

// The greeting counts: one transmit on a new stream without a flush gives 2.
size_t TestTrans::queued(const dbd_endpt_t& endpt) const {
    test_trans_stream* st = find(endpt);
    return st ? st->out.size() : 0;
}

size_t TestTrans::unread(const dbd_endpt_t& endpt) const {
    test_trans_stream* st = find(endpt);
    return st ? st->in_len : 0;
}

// True from the moment stream_init binds a destination until the body ends; a partly read header
// does not count.
bool TestTrans::body_in_progress(const dbd_endpt_t& endpt) const {
    test_trans_stream* st = find(endpt);
    return st && st->xfer.iovec;
}

bool TestTrans::peer_send(const dbd_endpt_t& endpt, const std::string& bytes) {
    return peer_send(endpt, std::make_shared<const std::string>(bytes));
}

// Queues without copying, so one large buffer can be sent many times. No upcall runs until
// deliver() or pump(); false means no open stream.
bool TestTrans::peer_send(const dbd_endpt_t& endpt, std::shared_ptr<const std::string> bytes) {
    test_trans_stream* st = find(endpt);
    if (!st) return false;
    if (bytes->empty()) return true;
    st->in_len += bytes->size();
    st->in.push_back(std::move(bytes));
    return true;
}

// Ends the current body, with ok FALSE when it was cut short. The upcall must take the iovec out
// of the transfer, or it counts as undetached. Clearing xfer sends the next bytes back to header
// parsing. The upcall may have closed the stream, so deliver() checks st->open before acting on
// the result.
int32_t TestTrans::call_done(test_trans_stream* st, bool_t ok) {
    st->xfer.ok = ok;
    st->in_upcall++;
    int32_t r = device_.stream_done(device_.env, &st->endpt, st->hdr, &st->xfer);
    st->in_upcall--;
    done_calls++;
    if (st->xfer.iovec) undetached++;
    st->xfer = trans_xfer{};
    st->recv_ofs = 0;
    return r;
}

void TestTrans::release(test_trans_stream* st) {
    streams_.erase(st->id);
    delete st;
}

// The part of a close that may wait for the stream's upcall to return.
void TestTrans::finish_close(test_trans_stream* st) {
    // Deliver() calls this again once the upcall is back and it finds the stream closed.
    if (st->in_upcall) return;
    // A destination bound by an init upcall that closed its own stream.
    if (st->xfer.iovec) call_done(st, FALSE);
    release(st);
}

void TestTrans::close(test_trans_stream* st, const char* reason) {
    if (!st->open) return;
    close_reasons.push_back(reason);
    // Cleared before stream_done can run below, so that a transmit from that upcall gets a new
    // stream instead of queueing on this one.
    st->open = false;
    while (!st->out.empty()) {
        marsh_free(st->out.front());
        st->out.pop_front();
    }
    // Unread bytes are lost with the stream; a test that wants them seen must deliver them before
    // closing.
    st->in.clear();
    st->in_ofs = st->in_len = 0;
    // Ended with ok 0 here unless an upcall of this stream runs: then the
    // upcall itself ends the body (once).
    if (!st->in_upcall && st->xfer.iovec) call_done(st, FALSE);
    // Copied because finish_close may delete st, and the sink is told after that.
    uint64_t id = st->id;
    dbd_endpt_t endpt = st->endpt;
    finish_close(st);
    if (sink_) sink_->stream_closed(*this, id, endpt, reason);
}

void TestTrans::kick(const dbd_endpt_t& endpt) {
    test_trans_stream* st = find(endpt);
    if (st) close(st, "xmit_free");
}

void TestTrans::peer_close(const dbd_endpt_t& endpt) {
    test_trans_stream* st = find(endpt);
    if (st) close(st, "EOF");
}

// Feeds the client up to max_bytes and returns how many were used. Progress is kept in the stream,
// so input may be split at any byte. For a 100-byte body and a limit of the header length plus 40,
// the first call runs stream_init and stops at recv_ofs 40; the next reads the other 60 and runs
// stream_done.
size_t TestTrans::deliver(const dbd_endpt_t& endpt, size_t max_bytes) {
    test_trans_stream* st = find(endpt);
    size_t used = 0;
    while (st && st->open && st->in_len && used < max_bytes) {
        size_t avail = std::min(st->in_len, max_bytes - used);
        if (!st->xfer.iovec) {
            size_t n = std::min<size_t>(RPC_HEADER_LEN - st->hdr_ofs, avail);
            st->read(n, [&](const char* p, size_t k) {
                memcpy(st->hdr + st->hdr_ofs, p, k);
                st->hdr_ofs += (uint32_t)k;
            });
            used += n;
            if (st->hdr_ofs < RPC_HEADER_LEN) break;
            // Only the offset is reset: hdr itself must stay intact until stream_done, which is
            // given the same header.
            st->hdr_ofs = 0;
            st->xfer = trans_xfer{};
            st->recv_ofs = 0;
            st->in_upcall++;
            int32_t r = device_.stream_init(device_.env, &st->endpt, st->hdr, &st->xfer);
            st->in_upcall--;
            // Checked before r: close() returns at once on a closed stream, so finish_close has to
            // do the deferred delete here.
            if (!st->open) {
                finish_close(st);
                break;
            }
            // A nonzero result asks for a close. If init had bound a destination already, close()
            // still ends it through stream_done with ok FALSE.
            if (r) {
                close(st, "handler_requested_close[1]");
                break;
            }
            sys_assert(st->xfer.iovec);
            iovec_bounds(st->xfer.iovec, st->xfer.ofs, st->xfer.len);
            sys_assert(st->xfer.iovec->len <= 2048);
            // An empty body is finished right away. The loop stops when no input is left, so
            // otherwise its stream_done would wait for the next frame's bytes.
            if (st->xfer.len == 0) {
                r = call_done(st, TRUE);
                if (!st->open) {
                    finish_close(st);
                    break;
                }
                if (r) {
                    close(st, "handler_requested_close[2]");
                    break;
                }
            }
            continue;
        }
        // Bounded by what is left of this body, so that bytes of the next frame stay queued for
        // the header branch.
        size_t n = std::min<size_t>(st->xfer.len - st->recv_ofs, avail);
        // The one copy a socket read makes: straight into the destination.
        st->read(n, [&](const char* p, size_t k) {
            iovec_write(st->xfer.iovec, st->xfer.ofs + st->recv_ofs, (uint32_t)k, p);
            st->recv_ofs += (uint32_t)k;
        });
        used += n;
        if (st->recv_ofs == st->xfer.len) {
            int32_t r = call_done(st, TRUE);
            if (!st->open) {
                finish_close(st);
                break;
            }
            if (r) {
                // The break must follow, since close() may have deleted st and the loop condition
                // reads it.
                close(st, "handler_requested_close");
                break;
            }
        }
    }
    return used;
}

void TestTrans::peer_datagram(const dbd_endpt_t& from, const std::string& bytes) {
    // The frame lies in the socket's receive buffer, reused by the next one.
    std::vector<uint8_t> buf(bytes.begin(), bytes.end());
    // Keeps buf from being empty for a zero-length datagram; the lengths passed on leave this byte
    // out.
    buf.push_back(0);
    struct refbuf_flat flat;
    refbuf_flat_init(&flat, buf.data(), (uint32_t)bytes.size());
    struct unmarsh* u = unmarsh_of_iovec(iovec_alloc(&flat.rbuf, buf.data(), 0, (uint32_t)bytes.size()));
    // The handler takes u over, and must be done with the frame when it returns because buf ends
    // with this call.
    device_.trans_handler(device_.env, &from, u);
    refbuf_flat_check_free(&flat);
}

// For use from inside an upcall, where peer_datagram would re-enter the client; pump() hands the
// datagram over later.
void TestTrans::peer_datagram_later(const dbd_endpt_t& from, const std::string& bytes) {
    later_.emplace_back(from, bytes);
}

// Repeats client messages, postponed datagrams and stream bytes until a whole pass moves nothing,
// so answers to answers are carried too. It does not return while the two sides keep replying to
// each other.
bool TestTrans::pump() {
    bool moved = false;
    for (;;) {
        size_t n = flush();
        while (!later_.empty()) {
            auto d = std::move(later_.front());
            // Removed before the handler runs, which may postpone further datagrams; this same
            // loop picks those up.
            later_.pop_front();
            peer_datagram(d.first, d.second);
            n++;
        }
        // Endpoints are copied out because upcalls may add or delete streams; deliver() looks each
        // one up again.
        std::vector<dbd_endpt_t> eps;
        for (auto& [id, st] : streams_) {
            if (st->open && st->in_len) eps.push_back(st->endpt);
        }
        for (const dbd_endpt_t& e : eps) n += deliver(e);
        if (!n) return moved;
        moved = true;
    }
}

void TestTrans::alarm(etime now) { device_.alarm_handler(device_.env, now); }

// Builds a frame from a copy of hdr. Without pay_crc the caller's checksum_pay stays as given,
// which lets a test send one that does not match. The header checksum is computed last, over the
// finished fields.
std::string test_trans_frame(rpc_header_t hdr, const std::string& payload, bool pay_crc) {
    hdr.version = RPC_VERSION;
    hdr.frag_len = (uint32_t)payload.size();
    if (pay_crc) hdr.checksum_pay = checksum_done(checksum_update(0, payload.data(), payload.size()));
    hdr.checksum_hdr = rpc_header_checksum(&hdr);
    std::string s((const char*)&hdr, sizeof hdr);
    return s + payload;
}

// ---- the contract, served

struct trans_xmit* dbd_trans_connect(struct ccb* device, const dbd_endpt_t* endpt, const dbd_addr_t* addr) {
    sys_assert(addr);
    // No stream is opened yet; the first transmit does that.
    trans_xmit* x = new trans_xmit;
    x->device = test_trans_record(device);
    x->endpt = *endpt;
    x->addr = *addr;
    return x;
}

void dbd_trans_xmit(struct trans_xmit* xmit, struct marsh* m) { xmit->device->trans->xmit(xmit, m); }

void dbd_trans_datagram_xmit(struct trans_xmit* xmit, struct marsh* m) {
    // Recorded at once, past the stream queue: no greeting, no queue_limit, and possibly ahead of
    // stream messages sent earlier.
    xmit->device->trans->record({test_trans_msg::DATAGRAM, 0, xmit->endpt, take_marsh(m)});
}

const dbd_endpt_t* dbd_trans_xmit_endpt(struct trans_xmit* xmit) { return &xmit->endpt; }

void dbd_trans_xmit_kick(struct trans_xmit* xmit) {
    trace_point("CCB", "", "CCB", "", "trans_xmit_kick");
    xmit->device->trans->kick(xmit->endpt);
}

void dbd_trans_xmit_free(struct trans_xmit* xmit) {
    trace_point("CCB", "", "CCB", "", "trans_xmit_free");
    // Must precede the delete, as the endpoint lives in xmit. It closes the endpoint's stream even
    // if another handle uses it.
    xmit->device->trans->kick(xmit->endpt);
    delete xmit;
}

void dbd_trans_gossip(struct ccb* handle, struct marsh* m) {
    test_trans_device* device = test_trans_record(handle);
    dbd_endpt_t none;
    memset(&none, 0, sizeof none);
    device->trans->record({test_trans_msg::GOSSIP, 0, none, take_marsh(m)});
}

dbd_endpt_t dbd_trans_endpt(struct ccb* handle) { return test_trans_record(handle)->endpt; }

dbd_addr_t dbd_trans_addr(struct ccb* handle) {
    test_trans_device* device = test_trans_record(handle);
    trace_point("CCB", "", "CCB", "", "trans_addr");
    dbd_addr_t a;
    memset(&a, 0, sizeof a);
    // The tcp addresses stay zero, unlike those that TestTrans::connect fills in.
    a.addr = device->endpt.addr;
    return a;
}

void dbd_trans_handler(struct ccb* handle, dbd_trans_handler_t trans_handler, dbd_trans_spare_t spare,
                       dbd_trans_stream_t stream_init, dbd_trans_stream_t stream_done,
                       dbd_trans_alarm_t alarm_handler, void* env) {
    test_trans_device* device = test_trans_record(handle);
    trace_point("CCB", "", "CCB", "", "trans_handler");
    // One registration per device: a second one stops here.
    sys_assert(!device->trans_handler);
    sys_assert(trans_handler);
    sys_assert(alarm_handler);
    device->trans_handler = trans_handler;
    device->stream_init = stream_init;
    device->stream_done = stream_done;
    device->alarm_handler = alarm_handler;
    device->env = env;
}

void dbd_trans_close(void) {}

etime dbd_trans_xmit_time(void) {
    trace_point("CCB", "", "CCB", "", "trans_xmit_time");
    // Reads the same clock that tests can switch to manual, so transmit times follow a clock
    // driven by the test.
    return (etime)sys_gettime();
}

void dbd_trans_stream_stats(void) {}
