// An RPC client on the test transport, a store's hand-built frames and
// requests whose hooks record what they got.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infr/crc.h"
#include "infr/iovec_ops.h"
#include "infr/trace.h"
#include "rpc/rpc_client.h"
#include "tests/infr/iovec_helpers.h"
#include "tests/support/test_support.h"
#include "tests/support/trans/test_trans.h"

// Little-endian byte strings.
inline std::string le32(uint32_t v) { return std::string((const char*)&v, 4); }
// Copies the value's own bytes, so the result is little-endian only on a little-endian host, as
// with le32.
inline std::string le64(uint64_t v) { return std::string((const char*)&v, 8); }

// One entry takes 4 + 8 + 8 = 20 bytes in a frame. It is written field by field because the struct
// in memory may hold padding after slot.
struct sync_entry {
    uint32_t slot;
    uint64_t seqno;
    uint64_t mask;
};
// No entry count is written, so a reader has to work it out from the length: two entries give 8 +
// 2 * 20 = 48 bytes.
inline std::string store_sync_payload(uint64_t mask, const std::vector<sync_entry>& entries) {
    std::string s = le64(mask);
    for (const sync_entry& e : entries) s += le32(e.slot) + le64(e.seqno) + le64(e.mask);
    return s;
}

// A trace client that keeps "prefix+suffix|message" of the RPC points.
struct trace_capture {
    std::vector<std::string> lines;
    trace_client_t* c = nullptr;
    static void handler(void* env, trace_line* p, const char*, uint64_t, const char* message) {
        static_cast<trace_capture*>(env)->lines.push_back(std::string(p->prefix) + p->suffix + "|" + message);
    }
    // The trace client keeps this object's address as its env, so a capture must stay where it was
    // built and must not be copied or moved.
    trace_capture() {
        c = trace_client(handler, this);
        for (const char* n : {"RPC_CLIENT", "RPC_RETRANS", "RPC_CONN", "RPC_ASYNC", "RPC_INTERNAL"})
            trace_client_add(c, n);
    }
    ~trace_capture() {
        // The list has to match the one in the constructor, so that each added point is removed
        // before the client is freed.
        for (const char* n : {"RPC_CLIENT", "RPC_RETRANS", "RPC_CONN", "RPC_ASYNC", "RPC_INTERNAL"})
            trace_client_remove(c, n);
        trace_client_free(c);
    }
    // Counts lines, not occurrences: a line that holds part twice adds one.
    int count(const std::string& part) const {
        int n = 0;
        for (const std::string& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

// A request whose payload is a fixed vector (sent as slices of it) and whose
// reply lands in its own vector.
struct test_req {
    rpc_request_t r{};
    iovec* payload = nullptr; // null: the message hook gives none
    iovec* reply = nullptr;
    int calls = 0;
    bool ok = false;
    // The vector as the hook received it, kept for comparison only. The destructor frees payload
    // and reply, not this.
    iovec* got = nullptr;
    uint32_t reply_len = 0;
    std::function<void(test_req&)> on_reply;
    int* order_log = nullptr; // appends id to the vector below
    // Several requests can share one vector, which then shows the order in which their hooks ran.
    // Null records nothing.
    std::vector<int>* order = nullptr;
    int id = 0;

    // The reply buffer is zeroed so that bytes no fragment has filled read as zero and not as
    // leftovers.
    test_req(const std::string& bytes, uint32_t reply_size) {
        payload = make_vec({bytes});
        reply = iovec_alloc_writable(reply_size);
        iovec_write_zero(reply, 0, reply_size);
    }
    ~test_req() {
        if (payload) iovec_free(payload);
        if (reply) iovec_free(reply);
    }
    // reply_len is set by the hook, so this is an empty string until the request has ended.
    std::string reply_bytes() const { return vec_str(reply).substr(0, reply_len); }

    // Hands out a copy of the vector, so payload stays with the request and a repeated call gives
    // the same bytes.
    static marsh* msg(void* ctx) {
        test_req* q = static_cast<test_req*>(ctx);
        return q->payload ? marsh_of_iovec(iovec_copy(q->payload)) : nullptr;
    }
    // The fields are filled in before on_reply runs, so a callback already sees this call counted
    // and its result in place.
    static void hook(void* ctx, bool_t ok, iovec* reply) {
        test_req* q = static_cast<test_req*>(ctx);
        q->calls++;
        q->ok = ok;
        q->got = reply;
        q->reply_len = rpc_request_reply_len(&q->r);
        if (q->order) q->order->push_back(q->id);
        if (q->on_reply) q->on_reply(*q);
    }
};

// A frame the client sent, split.
struct sent_frame {
    rpc_header_t h;
    std::string payload;
};

class RpcTest : public LeakCheck {
  protected:
    static constexpr uint32_t incarn0 = 5;

    // The upcalls are installed last because they go straight to s, which must have been created
    // by then.
    void SetUp() override {
        LeakCheck::SetUp();
        klog_clear_all();
        xmit = trans.connect(9000);
        store = TestTrans::endpt_of(9000);
        rpc_client_create_flat(&s, "store-a", checksum, incarn0, 0, 0x100000, xmit, 7);
        dbd_trans_handler(trans.device(), dgram_up, nullptr, init_up, done_up, alarm_up, this);
    }
    // The order matters: the client goes before the requests, since it was given pointers into
    // them, and everything is released before LeakCheck::TearDown looks. A test may free the
    // client itself, hence the check of s.alive.
    void TearDown() override {
        if (s.alive) rpc_client_free_flat(&s);
        dbd_trans_xmit_free(xmit);
        reqs.clear();
        EXPECT_EQ(trans.undetached, 0u) << "a done upcall left its destination";
        trans.take_sent();
        LeakCheck::TearDown();
    }

    static void dgram_up(void* env, const dbd_endpt_t*, unmarsh* u) {
        RpcTest* t = static_cast<RpcTest*>(env);
        // A non-null result is a message the client did not take for itself. It counts as gossip
        // and has to be freed here.
        unmarsh* g = rpc_client_receive(&t->s, u);
        if (g) {
            t->gossip++;
            unmarsh_free(g);
        }
    }
    static int32_t init_up(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
        RpcTest* t = static_cast<RpcTest*>(env);
        // Runs before the client sees the transfer, so a test can act at the moment a body is
        // about to be bound.
        if (t->init_hook) t->init_hook(x);
        return rpc_client_receive_stream_init(&t->s, h, x);
    }
    static int32_t done_up(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
        return rpc_client_receive_stream_done(&static_cast<RpcTest*>(env)->s, h, x);
    }
    static void alarm_up(void* env, etime now) { rpc_client_heartbeat(&static_cast<RpcTest*>(env)->s, now); }

    // A header from the store under the client's current pair.
    rpc_header_t hdr(uint8_t type) const {
        rpc_header_t h;
        memset(&h, 0, sizeof h);
        h.type = type;
        // The pair is read at the time of the call. A frame built before a conn exchange keeps the
        // old pair, which is how a test can make a stale one.
        h.incarn = s.incarn;
        h.ltime = s.ltime;
        h.client_seqno = s.client_seqno;
        h.server_seqno = 1;
        return h;
    }
    std::string ctrl(uint8_t type, const std::string& payload) const {
        return test_trans_frame(hdr(type), payload);
    }
    // The header carries the client's current pair, while the pair being granted travels in the
    // 12-byte payload.
    std::string conn_reply(uint32_t incarn, uint64_t ltime) const {
        return ctrl(RPC_CONN, le32(incarn) + le64(ltime));
    }
    // Fragment fragi of reply bytes for q, as a correct store sends it.
    std::string data(const test_req& q, uint32_t fragi, const std::string& reply, bool crc = true) const {
        rpc_header_t h = hdr(RPC_DATA);
        uint32_t tot = (uint32_t)reply.size();
        // Rounds up, so 2 * rpc_frag_len + 1 bytes make 3 fragments. An empty reply still makes
        // one. The count must fit in 8 bits.
        h.fragn = (uint8_t)(tot <= rpc_frag_len ? 1 : (tot + rpc_frag_len - 1) / rpc_frag_len);
        h.fragi = (uint8_t)fragi;
        h.slot = (uint8_t)q.r.slot;
        h.seqno = q.r.seqno;
        h.tot_len = tot;
        // The last fragment carries only what remains. fragi must lie within the reply, as substr
        // throws once ofs is past its end.
        size_t ofs = (size_t)fragi * rpc_frag_len;
        return test_trans_frame(h, reply.substr(ofs, std::min<size_t>(rpc_frag_len, tot - ofs)), crc);
    }

    // Stream and datagram input from the store.
    void on_stream(const std::string& bytes, size_t chunk = TestTrans::all) {
        if (!trans.stream_open(store)) {
            // Only the device opens streams: any send to the store does.
            dbd_trans_xmit(xmit, marsh_create());
            trans.flush(store);
            // This drops every send recorded so far, not just the greeting and the empty message,
            // so call sent() first if earlier frames matter.
            trans.take_sent();
        }
        ASSERT_TRUE(trans.peer_send(store, bytes));
        // With a chunk size the bytes arrive piecemeal, which splits headers and bodies at odd
        // places. The loop also ends if the client closes the stream on the way.
        if (chunk == TestTrans::all) {
            trans.deliver(store);
        } else {
            while (trans.unread(store) && trans.stream_open(store)) trans.deliver(store, chunk);
        }
    }
    void on_dgram(const std::string& bytes) { trans.peer_datagram(store, bytes); }

    // Everything the client sent since the last call, greetings left out.
    std::vector<sent_frame> sent() {
        trans.flush();
        std::vector<sent_frame> out;
        for (const test_trans_msg& m : trans.take_sent()) {
            // Greetings, and the empty sends that open a stream for a test.
            if (m.kind != test_trans_msg::MESSAGE || m.bytes.empty()) continue;
            sent_frame f;
            EXPECT_GE(m.bytes.size(), (size_t)RPC_HEADER_LEN);
            memcpy(&f.h, m.bytes.data(), RPC_HEADER_LEN);
            f.payload = m.bytes.substr(RPC_HEADER_LEN);
            out.push_back(f);
        }
        return out;
    }
    static int count_type(const std::vector<sent_frame>& v, uint8_t type) {
        int n = 0;
        for (const sent_frame& f : v) n += f.h.type == type;
        return n;
    }

    // The conn exchange, done: the client is synced with ltime 1.
    void make_synced() {
        // The heartbeat gets the client to ask for a connection, and the reply keeps its
        // incarnation and raises ltime by one. The final sent() throws away the exchange's frames,
        // so a test sees only what follows.
        rpc_client_heartbeat(&s, ++now);
        on_stream(conn_reply(s.incarn, s.ltime + 1));
        ASSERT_TRUE(s.synced);
        sent();
    }

    // Each request has its own allocation, so the reference, and the pointers the client holds
    // into it, survive growth of the vector.
    test_req& add(const std::string& payload, uint32_t reply_size = 4096) {
        reqs.push_back(std::make_unique<test_req>(payload, reply_size));
        return *reqs.back();
    }
    void submit(test_req& q, const char* debug = "test") {
        rpc_request_flat(&q.r, &s, debug, test_req::msg, test_req::hook, &q, q.reply);
    }

    // SetUp passes this to the client, so a derived fixture has to change it before SetUp runs.
    bool_t checksum = TRUE;
    TestTrans trans;
    trans_xmit* xmit = nullptr;
    dbd_endpt_t store;
    rpc_client_t s;
    // Time moves only when a test changes this and passes it to a heartbeat.
    etime now = 1000;
    int gossip = 0;
    std::function<void(trans_xfer*)> init_hook;
    std::vector<std::unique_ptr<test_req>> reqs;
};
