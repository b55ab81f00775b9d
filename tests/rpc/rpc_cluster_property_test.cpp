// The RPC client against the stand-in store through lossy links both ways:
// every hook runs once, an ok reply is exactly what the store sent, and a
// failure comes only from a reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <random>

#include "linux/sys_time.h"
#include "tests/rpc/rpc_test_util.h"
#include "tests/support/trans/store_link.h"

namespace {

using namespace cluster;

constexpr uint32_t max_reply = 63 * ::rpc_frag_len; // 8322048
constexpr etime beat = 0x500000;

struct variant {
    const char* name;
    bool checksum;
    bool datagrams;
    size_t datagram_max; // largest datagram frame the store sends
    bool restart;
    size_t chunk; // stream bytes read per pass, 0: all
};

class RpcClusterProperty : public LeakCheck {
  protected:
    struct req {
        RpcClusterProperty* t = nullptr;
        rpc_request_t r{};
        iovec* payload = nullptr;
        iovec* reply = nullptr;
        uint32_t size = 0, seed = 0;
        uint32_t incarn = 0; // the client's pair when it was submitted
        uint64_t ltime = 0;
        int calls = 0;
        bool ok = false;
        ~req() {
            iovec_free(payload);
            iovec_free(reply);
        }
        static marsh* msg(void* ctx) { return marsh_of_iovec(iovec_copy(static_cast<req*>(ctx)->payload)); }
        static void hook(void* ctx, bool_t ok, iovec* reply) { static_cast<req*>(ctx)->t->on_reply(*static_cast<req*>(ctx), ok, reply); }
    };

    // What the reply should be travels in the request: size and seed, then filler.
    static bytes reply_for(const bytes& request) {
        uint32_t size = 0, seed = 0;
        if (request.size() >= 8) {
            memcpy(&size, request.data(), 4);
            memcpy(&seed, request.data() + 4, 4);
        }
        std::string p = pattern(size, seed);
        return bytes(p.begin(), p.end());
    }

    uint32_t draw_reply_size() {
        uint32_t k = rng() % 100;
        if (k < 2) return max_reply;
        if (k < 4) return ::rpc_frag_len * 20 + rng() % (::rpc_frag_len * 20);
        if (k < 25) return ::rpc_frag_len * (1 + rng() % 4) + rng() % 3 - 1; // a few fragments, edges included
        return rng() % 5000;
    }
    size_t draw_request_size() {
        uint32_t k = rng() % 100;
        if (k < 8) return ::rpc_frag_len + rng() % (2 * ::rpc_frag_len);
        return 8 + rng() % 600;
    }

    void submit() {
        reqs.push_back(std::make_unique<req>());
        req& q = *reqs.back();
        q.t = this;
        q.size = draw_reply_size();
        q.seed = (uint32_t)rng();
        std::string body = le32(q.size) + le32(q.seed);
        body += pattern(draw_request_size() - 8, q.seed ^ 0x5a5a);
        q.payload = make_vec({body});
        q.reply = iovec_alloc_writable(std::max<uint32_t>(q.size, 1));
        q.incarn = s.incarn;
        q.ltime = s.ltime;
        rpc_request_flat(&q.r, &s, "prop", req::msg, req::hook, &q, q.reply);
        uint32_t slots, qlen;
        uint64_t nretrans;
        rpc_client_stats(&s, &slots, &nretrans, &qlen);
        max_slots = std::max(max_slots, slots);
        max_queue = std::max(max_queue, qlen);
    }

    void on_reply(req& q, bool_t ok, iovec* reply) {
        q.calls++;
        q.ok = ok;
        EXPECT_EQ(q.calls, 1) << "a hook ran twice";
        if (ok) {
            oks++;
            EXPECT_EQ(reply, q.reply);
            ASSERT_EQ(rpc_request_reply_len(&q.r), q.size);
            EXPECT_TRUE(vec_str(reply).substr(0, q.size) == pattern(q.size, q.seed)) << "reply bytes differ";
        } else {
            // Every reset moves the client to a newer pair before it fails
            // the requests (conn reply, new incarnation, out of sync), except
            // the release, which marks the client releasing.
            fails++;
            EXPECT_TRUE(s.releasing || s.incarn != q.incarn || s.ltime != q.ltime)
                << "failed without a reset: seqno " << q.r.seqno;
        }
        if (reqs.size() < hook_total && rng() % 3 == 0) submit();
    }

    static void dgram_up(void* env, const dbd_endpt_t*, unmarsh* u) {
        unmarsh* g = rpc_client_receive(&static_cast<RpcClusterProperty*>(env)->s, u);
        if (g) unmarsh_free(g);
    }
    static int32_t init_up(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
        return rpc_client_receive_stream_init(&static_cast<RpcClusterProperty*>(env)->s, h, x);
    }
    static int32_t done_up(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
        return rpc_client_receive_stream_done(&static_cast<RpcClusterProperty*>(env)->s, h, x);
    }
    static void alarm_up(void* env, etime now) { rpc_client_heartbeat(&static_cast<RpcClusterProperty*>(env)->s, now); }

    void run(uint64_t seed, const variant& v);

    std::mt19937_64 rng;
    rpc_client_t s;
    std::deque<std::unique_ptr<req>> reqs;
    size_t total = 0;      // requests in the run
    size_t hook_total = 0; // of which hooks may submit up to this many
    uint32_t max_slots = 0, max_queue = 0; // the queue fills once all 64 slots are busy
    uint64_t oks = 0, fails = 0;
};

void RpcClusterProperty::run(uint64_t seed, const variant& v) {
    SCOPED_TRACE(testing::Message() << v.name << " seed " << seed);
    rng.seed(seed);
    reqs.clear();
    max_slots = max_queue = 0;
    oks = fails = 0;
    total = hook_total = 72 + rng() % 16; // the first load overfills the 64 slots
    kclock_manual(true);

    rpc_store_config cfg;
    cfg.incarn = 3;
    cfg.checksum = v.checksum;
    cfg.datagram_replies = v.datagrams;
    cfg.datagram_max = v.datagram_max;
    std::map<uint64_t, int> handled; // by reply seed
    rpc_store store(cfg, [&](peer_id, const bytes& b) {
        uint32_t sd = 0;
        if (b.size() >= 8) memcpy(&sd, b.data() + 4, 4);
        handled[sd]++;
        return reply_for(b);
    });
    fault_config fc{0.15, 0.1, 0.15, 0.08};
    fc.scope = v.checksum ? corrupt_scope::any : corrupt_scope::headers_and_control;

    {
        TestTrans trans;
        trans_xmit* xmit = trans.connect(9300);
        store_link link(trans, store, TestTrans::endpt_of(9300), seed, fc, fc);
        link.set_stream_chunk(v.chunk);
        rpc_client_create_flat(&s, "store-p", v.checksum, 3, 0, beat, xmit, 7);
        dbd_trans_handler(trans.device(), dgram_up, nullptr, init_up, done_up, alarm_up, this);

        auto in_flight = [&] {
            size_t n = 0;
            for (auto& q : reqs) n += q->calls == 0;
            return n;
        };
        bool restarted = false, reloaded = false;
        int round = 0;
        for (; round < 4000; round++) {
            // Requests queued before the conn exchange completes fail by it:
            // the main load waits for a synced client, hooks submit at any time.
            while (s.synced && reqs.size() < total && in_flight() < 70) submit();
            for (int pass = 0; pass < 3; pass++) link.step();
            if (round % 3 == 2) link.release_held();
            if (v.restart && !restarted && oks > total / 3) {
                link.restart(store.incarn() + 1);
                restarted = true;
            }
            if (restarted && !reloaded && s.synced && s.incarn == store.incarn()) {
                reloaded = true;
                total += 40; // a load under the new incarnation, from the main loop alone
            }
            kclock_advance_us(beat);
            trans.alarm((etime)sys_gettime());
            if (HasFatalFailure()) break;
            if (reqs.size() >= total && in_flight() == 0 && restarted == reloaded) break;
        }
        EXPECT_EQ(in_flight(), 0u) << "stuck after " << round << " rounds";
        // With the store's incarnation kept, the conn exchange ran before the
        // load: nothing may fail before the release.
        if (!v.restart) {
            EXPECT_EQ(fails, 0u);
        }
        // The release fails what is still outstanding, and what hooks submit then.
        total += 6;
        hook_total = total;
        for (int i = 0; i < 3; i++) submit();
        if (v.restart) {
            EXPECT_EQ(s.incarn, 4u) << "the client never took up the new incarnation";
            size_t served = 0;
            for (auto& q : reqs) served += q->ok && q->incarn == 4;
            EXPECT_GE(served, 10u) << "little served under the new incarnation";
        }
        rpc_client_free_flat(&s);
        for (auto& q : reqs) EXPECT_EQ(q->calls, 1) << "seqno " << q->r.seqno;
        EXPECT_GT(max_slots, 13u);
        EXPECT_GT(max_queue, 0u);
        if (v.datagrams) {
            EXPECT_GT(link.datagrams(), 0u);
        }
        EXPECT_GT(link.stream_frames(), 0u);
        EXPECT_EQ(trans.undetached, 0u);
        dbd_trans_xmit_free(xmit);
    }
    for (auto& [sd, n] : handled) EXPECT_EQ(n, 1) << "reply seed " << sd;
    kclock_manual(false);
    reqs.clear();
}

TEST_F(RpcClusterProperty, EveryHookOnceThroughFaults) {
    const variant vs[] = {
        {"stream, checksum", true, false, 0, false, 0},
        {"stream read in pieces, checksum", true, false, 0, false, 300000},
        {"datagrams, checksum", true, true, SIZE_MAX, false, 0},
        {"stream, no checksum", false, false, 0, false, 0},
        {"datagrams up to 64 KiB, no checksum", false, true, 65536, false, 100000},
        {"restart", true, true, 65536, true, 300000},
    };
    int seeds = 2;
    if (const char* e = std::getenv("TAVO_SOAK")) seeds *= std::max(1, std::atoi(e));
    for (size_t k = 0; k < std::size(vs); k++)
        for (int i = 0; i < seeds; i++) {
            run(7000 + 100 * k + i, vs[k]);
            if (HasFatalFailure()) return;
        }
}

} // namespace
