// The RPC client over the real stream transport to stores of the stand-in
// cluster on loopback, and bad input from a store on the wire.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "cluster/net_config.h"
#include "rpc/rpc_client.h"
#include "tests/cluster/store_requests.h"
#include "tests/common/trans_fixture.h"

namespace {

using cluster::bytes;

std::atomic<int> g_cluster_seq{0};

// A cluster of its own for each test: manager on a loopback address no
// other test uses, stores on free ports, a group named for the test.
cluster::cluster_spec spec_for(const std::string& group, size_t nstores = 2) {
    std::istringstream in("group " + group + "-" + std::to_string(getpid()) +
                          "\nmanager 127.0.0.1 0\nmulticast off\nstores " + std::to_string(nstores) +
                          "\nvolume vol 1\nlayer vol 1 4 1 1,2\n");
    return cluster::parse_cluster_spec(in);
}

md5_t md5_of(const cluster::md5_bytes& b) {
    md5_t m;
    std::copy(b.begin(), b.end(), m.buf);
    return m;
}

// A request with its payload and the vector its reply goes into.
struct request {
    rpc_request_t r{};
    bytes payload;
    iovec* reply = nullptr;
    int calls = 0;
    bool ok = false;
    iovec* got = nullptr;
    uint32_t len = 0;
    explicit request(bytes p, uint32_t reply_len) : payload(std::move(p)) {
        reply = iovec_alloc_writable(reply_len);
        iovec_write_zero(reply, 0, reply_len);
    }
    ~request() { iovec_free(reply); }
    static marsh* msg(void* ctx) {
        auto* q = static_cast<request*>(ctx);
        return marsh_of_iovec(iovec_of_buf_copy(q->payload.data(), 0, (uint32_t)q->payload.size()));
    }
    static void done(void* ctx, bool_t ok, iovec* reply) {
        auto* q = static_cast<request*>(ctx);
        q->calls++;
        q->ok = ok;
        q->got = reply;
        q->len = rpc_request_reply_len(&q->r);
    }
    std::string reply_bytes() const { return iovec_string(reply, 0, len); }
};

// The RPC client of one store on the fixture's device.
class RpcOverStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        spec = spec_for("rpc-loop");
        net = cluster::start_cluster(spec);
        md5_t id = md5_of(spec.net.core.manager.system_id);
        t = std::make_unique<TransDevice>(false, std::vector<uint32_t>{}, &id);
        ASSERT_EQ(t->opened, 0);
        t->on_init = [this](const uint8_t* h, trans_xfer* x) { return rpc_client_receive_stream_init(&s, h, x); };
        t->on_done = [this](const uint8_t* h, trans_xfer* x) { return rpc_client_receive_stream_done(&s, h, x); };
        t->on_datagram = [this](const dbd_endpt_t*, unmarsh* u) {
            if (unmarsh* g = rpc_client_receive(&s, u)) unmarsh_free(g);
        };
        cluster::endpoint e = net->store_endpoint(0);
        xmit = t->connect(kal_htons(e.addr.port));
        rpc_client_create_flat(&s, "store1", TRUE, 1, 20000000, 200000, xmit, 0);
    }
    void TearDown() override {
        t->locked([&] {
            rpc_client_free_flat(&s);
            dbd_trans_xmit_free(xmit);
        });
        t.reset();
        net.reset();
    }
    // Passes with the client's heartbeat, as the alarm would give it.
    template <typename P>
    bool serve_until(P pred, int ms = 10000) {
        return t->run_until(
            [&] {
                t->locked([&] { rpc_client_heartbeat(&s, dbd_trans_xmit_time()); });
                return pred();
            },
            ms);
    }
    // Requests made before the conn exchange fail when it moves the pair
    // on: the storage client retries those; here the test waits.
    void submit(request& q) {
        ASSERT_TRUE(serve_until([&] { return s.synced != 0; }, 20000));
        t->locked([&] {
            // Requests are timed from the client's last heartbeat.
            rpc_client_heartbeat(&s, dbd_trans_xmit_time());
            rpc_request_flat(&q.r, &s, "test", &request::msg, &request::done, &q, q.reply);
        });
    }

    cluster::cluster_spec spec;
    std::unique_ptr<cluster::net_cluster> net;
    std::unique_ptr<TransDevice> t;
    rpc_client_t s;
    trans_xmit* xmit = nullptr;
};

TEST_F(RpcOverStreams, RequestsAndRepliesLandInTheRequestsBuffers) {
    const cluster::layer_id layer{1, 1};
    bytes data(0x20000);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
    request w(cluster::page_write(layer, 0x40000, data, 0, {1, 1}, {1, 1}), 64);
    submit(w);
    ASSERT_TRUE(serve_until([&] { return w.calls == 1; }));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.got, w.reply);
    ASSERT_EQ(w.len, 9u);
    EXPECT_EQ(w.reply_bytes()[8], 0); // ok

    request r(cluster::page_read(layer, 0x40000, 0x20000), 9 + 0x20000);
    iovec* dest = r.reply;
    submit(r);
    ASSERT_TRUE(serve_until([&] { return r.calls == 1; }));
    ASSERT_TRUE(r.ok);
    // The body went straight into the request's own vector.
    EXPECT_EQ(r.got, dest);
    ASSERT_EQ(r.len, 9u + 0x20000);
    std::string got = r.reply_bytes();
    EXPECT_EQ(got[8], 0);
    EXPECT_TRUE(got.substr(9) == std::string(data.begin(), data.end()));
    EXPECT_EQ(t->open_streams(), 1);
    EXPECT_EQ(net->streams_accepted(), 1u);
}

TEST_F(RpcOverStreams, AKilledStoreResetsTheStreamAndTheRestartedOneServes) {
    const cluster::layer_id layer{1, 1};
    request w(cluster::page_write(layer, 0, bytes(512, 9), 0, {1, 1}, {1, 1}), 64);
    submit(w);
    ASSERT_TRUE(serve_until([&] { return w.calls == 1; }));
    net->kill(0);
    ASSERT_TRUE(serve_until([&] { return t->open_streams() == 0; }));
    net->restart(0);
    // The first request after the restart meets the new incarnation (the
    // store naks it, the client fails it and conns again), as the storage
    // client would, the test asks again; the stream is opened anew.
    std::string got;
    for (int attempt = 0; attempt < 5 && got.empty(); attempt++) {
        request r(cluster::page_read(layer, 0, 512), 9 + 512);
        submit(r);
        ASSERT_TRUE(serve_until([&] { return r.calls == 1; }, 20000));
        if (r.ok) got = r.reply_bytes();
    }
    ASSERT_EQ(got.size(), 9u + 512);
    EXPECT_EQ(got.substr(9), std::string(512, 9));
    EXPECT_EQ(s.incarn, 2u);
    EXPECT_GE(net->streams_accepted(), 2u); // the reset after the nak kicks one more
}

// A store that writes damage on the stream: each case closes that stream
// as the transport or the RPC client decides, and the next request goes
// through a new stream to a good store.
TEST(StreamInput, BadInputClosesTheStreamAndTheChannelServesOn) {
    stream_lines lines;
    struct {
        const char* what;
        std::function<std::string()> bytes;
        const char* reason;
    } cases[] = {
        {"wrong version", [] { std::string h = stream_header(0); h[0] = 9; return h; }, "handler_requested_close[1]"},
        {"wrong header checksum",
         [] {
             rpc_header_t h{};
             h.version = RPC_VERSION;
             h.checksum_hdr = 1;
             return std::string((const char*)&h, sizeof h);
         },
         "handler_requested_close[1]"},
        {"huge frag_len", [] { return stream_header(0x7FFFFFFF); }, "frag_len too long"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TransDevice t;
        rpc_client_t s;
        StreamPeer p;
        trans_xmit* x = t.connect(p.port);
        rpc_client_create_flat(&s, "bad", TRUE, 1, 20000000, 200000, x, 0);
        t.on_init = [&](const uint8_t* h, trans_xfer* xf) { return rpc_client_receive_stream_init(&s, h, xf); };
        t.on_done = [&](const uint8_t* h, trans_xfer* xf) { return rpc_client_receive_stream_done(&s, h, xf); };
        t.locked([&] { rpc_client_heartbeat(&s, dbd_trans_xmit_time()); }); // a conn opens the stream
        ASSERT_TRUE(p.accept(t));
        p.read(t, 38 + 60); // greeting and conn header at least
        int before = lines.count(std::string("closing reason=") + c.reason);
        p.write(c.bytes());
        EXPECT_TRUE(t.run_until([&] { return t.stream_of(x) == nullptr; }));
        EXPECT_EQ(lines.count(std::string("closing reason=") + c.reason), before + 1);
        // The channel serves on: the next conn opens a new stream.
        t.locked([&] { rpc_client_heartbeat(&s, dbd_trans_xmit_time() + 10000000); });
        EXPECT_TRUE(p.accept(t));
        t.locked([&] {
            rpc_client_free_flat(&s);
            dbd_trans_xmit_free(x);
        });
    }
}

}  // namespace
