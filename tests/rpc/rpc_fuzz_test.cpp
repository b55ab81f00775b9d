// Hostile store input in bulk: header fields set to random values (resealed
// so that they pass the header check), wrong CRCs, bodies cut anywhere,
// hostile store syncs and conn replies, on the stream in random pieces and
// as datagrams. The client must keep its invariants, run each hook at most
// once, and afterwards still deliver a correct reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "tests/rpc/rpc_test_util.h"

namespace {

class RpcFuzz : public RpcTest {};

uint32_t soak() {
    const char* s = std::getenv("TAVO_SOAK");
    int n = s ? std::atoi(s) : 1;
    return n > 0 ? (uint32_t)n : 1;
}

} // namespace

TEST_F(RpcFuzz, HostileStoreNeverStopsTheClient) {
    const uint32_t seed = 20261219;
    std::mt19937 rng(seed);
    auto rnd = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    make_synced();
    std::vector<test_req*> live;
    int delivered = 0, failed = 0;
    auto top_up = [&] {
        while (live.size() < 20) {
            uint32_t len = 1 + rnd(3 * rpc_frag_len);
            test_req& q = add("req", len);
            submit(q);
            live.push_back(&q);
        }
    };
    const uint32_t steps = 3000 * soak();
    for (uint32_t step = 0; step < steps; step++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        for (size_t i = 0; i < live.size();) {
            ASSERT_LE(live[i]->calls, 1);
            if (live[i]->calls) {
                (live[i]->ok ? delivered : failed)++;
                if (live[i]->ok) {
                    ASSERT_LE(live[i]->reply_len, iovec_len(live[i]->reply));
                }
                live.erase(live.begin() + i);
            } else {
                i++;
            }
        }
        if (!s.synced) {
            rpc_client_heartbeat(&s, ++now);
            on_dgram(conn_reply(s.incarn, s.ltime + 1));
        }
        top_up();
        sent();
        test_req& q = *live[rnd((uint32_t)live.size())];
        std::string f;
        uint32_t tot = iovec_len(q.reply) - rnd(2) * rnd(100);
        std::string reply = pattern(tot, step);
        switch (rnd(4)) {
        case 0:
        case 1: {
            uint32_t nfrag = tot <= rpc_frag_len ? 1 : (tot + rpc_frag_len - 1) / rpc_frag_len;
            f = data(q, rnd(nfrag), reply, rnd(4) != 0);
            break;
        }
        case 2: {
            std::vector<sync_entry> e;
            for (uint32_t i = rnd(5); i; i--) e.push_back({rnd(70), q.r.seqno + rnd(2), rng() | ((uint64_t)rng() << 32)});
            rpc_header_t h = hdr(RPC_SYNC);
            h.client_seqno = s.client_seqno + rnd(3) - 1;
            f = test_trans_frame(h, store_sync_payload(rng(), e));
            break;
        }
        default:
            f = conn_reply(s.incarn + rnd(2), s.ltime + rnd(3) - 1);
            if (rnd(2)) f.resize(60 + rnd(20));
            break;
        }
        // One header field at random, resealed most of the time.
        rpc_header_t h;
        memcpy(&h, f.data(), 60);
        uint8_t* b = (uint8_t*)&h;
        if (rnd(2)) b[12 + rnd(48)] = (uint8_t)rng();
        if (rnd(3)) h.checksum_hdr = rpc_header_checksum(&h);
        if (rnd(8) == 0) h.type = RPC_GOSSIP;
        if (rnd(8) == 0) h.checksum_hdr = rpc_header_checksum(&h);
        f.replace(0, 60, std::string((const char*)&h, 60));
        if (rnd(6) == 0) f.resize(rnd((uint32_t)f.size() + 1));
        if (rnd(2)) {
            on_dgram(f);
        } else {
            if (!trans.stream_open(store)) {
                dbd_trans_xmit(xmit, marsh_create());
                sent();
            }
            trans.peer_send(store, f);
            while (trans.unread(store) && trans.stream_open(store)) trans.deliver(store, 1 + rnd(70000));
            if (rnd(10) == 0) trans.peer_close(store);
        }
        rpc_client_check(&s);
        if (rnd(50) == 0) rpc_client_heartbeat(&s, ++now);
    }
    // The input reached every path: replies, resets and stream closes.
    EXPECT_GT(delivered, 100);
    EXPECT_GT(failed, 10);
    EXPECT_GT(trans.close_reasons.size(), 100u);
    // Clean up what the store left half-sent, then a correct exchange.
    trans.peer_close(store);
    rpc_client_reset(&s);
    for (test_req* q : live) ASSERT_EQ(q->calls, 1);
    if (!s.synced) make_synced();
    std::string reply = pattern(2 * rpc_frag_len + 5, 1);
    test_req& q = add("last", (uint32_t)reply.size());
    submit(q);
    on_stream(data(q, 1, reply) + data(q, 0, reply) + data(q, 2, reply));
    ASSERT_EQ(q.calls, 1) << "seed " << seed;
    EXPECT_TRUE(q.ok);
    EXPECT_TRUE(q.reply_bytes() == reply);
}
