// The test transport keeps the stream transport's promises that the RPC
// client relies on.
#include "tests/support/trans/test_trans.h"

#include <gtest/gtest.h>

#include <functional>

#include "rpc/rpc_header.h"
#include "infr/iovec_ops.h"
#include "tests/rpc/rpc_test_util.h"

namespace {

// The upcalls call both functions without checking them, and an empty std::function throws, so
// they must be set before any stream bytes are delivered.
struct upcall_log {
    std::vector<std::string> events;
    std::function<int32_t(trans_xfer*)> on_init;
    std::function<int32_t(trans_xfer*)> on_done;
};

void dgram(void*, const dbd_endpt_t*, unmarsh* u) { unmarsh_free(u); }
void alarm(void*, etime) {}
int32_t init(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
    upcall_log* l = static_cast<upcall_log*>(env);
    // Logged before the test's own function runs, so an init that refuses or kicks the stream
    // still shows up in events.
    l->events.push_back("init");
    return l->on_init(x);
}
int32_t done(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
    upcall_log* l = static_cast<upcall_log*>(env);
    l->events.push_back(std::string("done ok=") + (x->ok ? "1" : "0"));
    return l->on_done(x);
}

class TestTransTest : public LeakCheck {
  protected:
    void SetUp() override {
        LeakCheck::SetUp();
        x = trans.connect(9100);
        e = TestTrans::endpt_of(9100);
        dbd_trans_handler(trans.device(), dgram, nullptr, init, done, alarm, &log);
        // body_len is read when the upcall runs, not here, so a test can change it after SetUp.
        // dst keeps the vector within reach once the transfer has moved on.
        log.on_init = [&](trans_xfer* t) {
            t->iovec = dst = iovec_alloc_writable(body_len);
            t->ofs = 0;
            t->len = body_len;
            return 0;
        };
        // The destination must be both freed and cleared from the transfer. TearDown checks
        // through undetached that no done upcall left one behind.
        log.on_done = [&](trans_xfer* t) {
            iovec_free(t->iovec);
            t->iovec = nullptr;
            return 0;
        };
    }
    void TearDown() override {
        dbd_trans_xmit_free(x);
        EXPECT_EQ(trans.undetached, 0u);
        LeakCheck::TearDown();
    }
    void send(const std::string& bytes) { dbd_trans_xmit(x, marsh_of_iovec(make_vec({bytes}))); }
    // The transport passes these bytes to the upcalls without reading them, so any filler of the
    // right length will do.
    std::string header() const { return std::string(RPC_HEADER_LEN, 'h'); }

    TestTrans trans;
    trans_xmit* x = nullptr;
    dbd_endpt_t e;
    upcall_log log;
    uint32_t body_len = 10;
    iovec* dst = nullptr;
};

} // namespace

TEST_F(TestTransTest, GreetingFirstAndTheQueueLimit) {
    for (int i = 0; i < 70; i++) send(std::to_string(i));
    // The greeting is pending, 64 wait behind it, the rest were dropped.
    EXPECT_EQ(trans.queued(e), 65u);
    // 70 sends less the 64 that fit leaves 6.
    EXPECT_EQ(trans.dropped(), 6u);
    trans.flush();
    std::vector<test_trans_msg> m = trans.take_sent();
    ASSERT_EQ(m.size(), 65u);
    EXPECT_EQ(m[0].kind, test_trans_msg::OPEN);
    EXPECT_EQ(m[0].bytes.size(), 38u);
    EXPECT_EQ(m[1].bytes, "0");
    // Messages "0" to "63" survive in order, so a full queue turns away the newest sends and keeps
    // the oldest.
    EXPECT_EQ(m[64].bytes, "63");
}

TEST_F(TestTransTest, KickClosesAndTheNextSendReopens) {
    send("a");
    uint64_t first = trans.stream_id(e);
    dbd_trans_xmit_kick(x);
    EXPECT_FALSE(trans.stream_open(e));
    EXPECT_EQ(trans.close_reasons, std::vector<std::string>{"xmit_free"});
    send("b");
    EXPECT_NE(trans.stream_id(e), first);
    trans.flush();
    std::vector<test_trans_msg> m = trans.take_sent();
    ASSERT_EQ(m.size(), 2u); // the first stream's sends were dropped with it
    EXPECT_EQ(m[0].kind, test_trans_msg::OPEN);
    EXPECT_EQ(m[1].bytes, "b");
}

TEST_F(TestTransTest, CancelHalfWayKeepsTheStreamInStep) {
    // Only the device opens streams, so a test must send something before the peer can write.
    send("open");
    // Kept from the init upcall because the cancel below needs the transfer itself.
    trans_xfer* bound = nullptr;
    log.on_init = [&](trans_xfer* t) {
        bound = t;
        t->iovec = dst = iovec_alloc_writable(body_len);
        t->ofs = 0;
        t->len = body_len;
        return 0;
    };
    std::vector<bool> ignored;
    std::string last;
    log.on_done = [&](trans_xfer* t) {
        // A cancelled transfer still gets its done upcall, marked ignore, and what is bound by
        // then is no longer the test's vector. Its bytes are therefore not read, but it is still
        // released.
        ignored.push_back(t->ignore);
        if (!t->ignore) last = vec_str(t->iovec);
        iovec_free(t->iovec);
        t->iovec = nullptr;
        return 0;
    };
    trans.peer_send(e, header() + "0123456789" + header() + "abcdefghij");
    // 65 bytes are the 60-byte header and the first 5 of the 10 body bytes, so the cancel falls in
    // the middle of the body.
    trans.deliver(e, 65);
    EXPECT_EQ(vec_str(dst).substr(0, 5), "01234");
    // The second message's init overwrites dst. After the cancel the first vector belongs to the
    // test, which frees it below.
    iovec* mine = dst;
    dbd_trans_xfer_cancel(bound);
    trans.deliver(e);
    EXPECT_EQ(vec_str(mine).substr(0, 5), "01234"); // the rest went to scratch
    iovec_free(mine);
    EXPECT_EQ(last, "abcdefghij"); // the next message is read in step
    EXPECT_EQ(ignored, (std::vector<bool>{true, false}));
}

TEST_F(TestTransTest, EmptyBodyEndsAtOnce) {
    send("open");
    // With a length of zero no body byte will ever arrive to trigger done, so it has to follow
    // init directly.
    body_len = 0;
    trans.peer_send(e, header());
    trans.deliver(e);
    EXPECT_EQ(log.events, (std::vector<std::string>{"init", "done ok=1"}));
}

TEST_F(TestTransTest, InitRefusingAfterBindingGetsOneDoneWithOk0) {
    send("open");
    log.on_init = [&](trans_xfer* t) {
        t->iovec = iovec_scratch(10);
        t->len = 10;
        t->ignore = TRUE;
        // A nonzero return refuses the message and closes the stream. Since a vector is already
        // bound, done must still run once to release it, and the close reason carries the returned
        // value in brackets.
        return 1;
    };
    trans.peer_send(e, header() + "0123456789");
    trans.deliver(e);
    EXPECT_EQ(log.events, (std::vector<std::string>{"init", "done ok=0"}));
    EXPECT_EQ(trans.close_reasons.back(), "handler_requested_close[1]");
}

// A stream closed from inside its own upcall ends the body once.
TEST_F(TestTransTest, KickFromInsideAnUpcallEndsTheBodyOnce) {
    struct Case {
        const char* what;
        bool kick_in_init;
        std::vector<std::string> events;
    } cases[] = {
        {"kick in init", true, {"init", "done ok=0"}},
        {"kick in done", false, {"init", "done ok=1"}},
    };
    for (const Case& c : cases) {
        log.events.clear();
        // Each case ends with the stream closed, so every round needs a new one.
        send("open");
        log.on_init = [&](trans_xfer* t) {
            t->iovec = iovec_alloc_writable(10);
            t->len = 10;
            t->ofs = 0;
            // The kick comes after the destination is bound, so the close has a body to end: one
            // done with ok=0, although init then returns 0.
            if (c.kick_in_init) dbd_trans_xmit_kick(x);
            return 0;
        };
        log.on_done = [&](trans_xfer* t) {
            // Kicks before it lets go of the destination.
            if (!c.kick_in_init) dbd_trans_xmit_kick(x);
            iovec_free(t->iovec);
            t->iovec = nullptr;
            return 0;
        };
        trans.peer_send(e, header() + "0123456789");
        trans.deliver(e);
        EXPECT_EQ(log.events, c.events) << c.what;
        EXPECT_FALSE(trans.stream_open(e)) << c.what;
    }
}

TEST_F(TestTransTest, PeerCloseAbortsABodyButNotAHalfHeader) {
    send("open");
    // Only 5 of the 10 body bytes follow the header, so a destination is bound and waiting when
    // the peer closes.
    trans.peer_send(e, header() + "01234");
    trans.deliver(e);
    trans.peer_close(e);
    EXPECT_EQ(log.events, (std::vector<std::string>{"init", "done ok=0"}));
    log.events.clear();
    send("again");
    // 30 of the 60 header bytes are too few for init to run. Nothing is bound, so the close has no
    // upcall to make.
    trans.peer_send(e, header().substr(0, 30));
    trans.deliver(e);
    trans.peer_close(e);
    EXPECT_TRUE(log.events.empty());
}

namespace {

// A store model in a few lines: answers the conn exchange on the stream and
// every data request with its own bytes as a datagram.
struct echo_store : test_trans_sink {
    void client_msg(TestTrans& t, const test_trans_msg& m) override {
        if (m.kind != test_trans_msg::MESSAGE || m.bytes.size() < RPC_HEADER_LEN) return;
        rpc_header_t h;
        memcpy(&h, m.bytes.data(), RPC_HEADER_LEN);
        rpc_header_t r;
        memset(&r, 0, sizeof r);
        // The reply repeats the pair from the request, so it matches whatever the client was using
        // when it sent.
        r.incarn = h.incarn;
        r.ltime = h.ltime;
        if (h.type == RPC_CONN) {
            r.type = RPC_CONN;
            // The granted ltime is one above the client's and goes in the payload, while the
            // header keeps the old one.
            t.peer_send(m.endpt, test_trans_frame(r, le32(h.incarn) + le64(h.ltime + 1)));
        } else if (h.type == RPC_DATA) {
            r.type = RPC_DATA;
            // The whole answer is fragment 0 of 1, so this model suits only requests that fit in
            // one fragment. tot_len can be copied because the reply is the request's own bytes.
            r.fragn = 1;
            r.slot = h.slot;
            r.seqno = h.seqno;
            r.tot_len = h.tot_len;
            t.peer_datagram_later(m.endpt, test_trans_frame(r, m.bytes.substr(RPC_HEADER_LEN)));
        }
    }
};

} // namespace

TEST_F(RpcTest, PumpRunsAStoreModelOnTheSink) {
    echo_store store_model;
    trans.set_sink(&store_model);
    test_req& q = add("echo me");
    // The client is not synced yet, and this submit is what sets off the conn exchange during the
    // pump. The request is used up by it, so the echo is tested with a second one.
    submit(q);
    trans.pump();
    EXPECT_TRUE(s.synced);
    EXPECT_EQ(q.calls, 1); // failed by the conn exchange, as a queued request is
    test_req& r = add("echo me");
    submit(r);
    trans.pump();
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.reply_bytes(), "echo me");
    // The model is a local that is gone before TearDown, which still uses the transport, so the
    // sink must be unset here.
    trans.set_sink(nullptr);
}
