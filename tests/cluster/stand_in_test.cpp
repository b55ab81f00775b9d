// The cluster object: stores reached by endpoint through their RPC side,
// layers followed from the layouts, and the store faults.
#include "cluster/stand_in.h"

#include <gtest/gtest.h>

#include "tests/cluster/client_frames.h"
#include "tests/cluster/store_requests.h"

using namespace cluster;
namespace cf = client_frames;

namespace {

constexpr peer_id kClient = 3;

struct fixture {
    stand_in c;
    // Conn to the store and take its offer.
    cf::pair_t connect(size_t i, uint32_t incarn) {
        c.stream_opened(c.store(i).endpt, kClient);
        c.to_store(c.store(i).endpt, kClient, cf::conn({incarn, 0}, 1));
        auto out = c.drain_stores();
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) return {};
        EXPECT_EQ(out[0].from, c.store(i).endpt);
        return cf::conn_offer(cf::parse(out[0].out.msg));
    }
    // One request; the reply's payload, or nothing.
    std::vector<cf::parsed> request(size_t i, cf::pair_t p, uint64_t seqno, const bytes& body) {
        for (const bytes& f : cf::request(p, 0, seqno, body, seqno + 1)) c.to_store(c.store(i).endpt, kClient, f);
        std::vector<cf::parsed> v;
        for (store_out& o : c.drain_stores()) {
            EXPECT_EQ(o.from, c.store(i).endpt);
            EXPECT_EQ(o.out.peer, kClient);
            v.push_back(cf::parse(o.out.msg));
        }
        return v;
    }
};

}  // namespace

TEST(StandIn, StoresFollowTheLayouts) {
    fixture f;
    ASSERT_EQ(f.c.nstores(), 3u);
    EXPECT_EQ(f.c.store(1).endpt, (endpoint{{0x7F000001, 9001}, 0}));
    EXPECT_EQ(f.c.store_at(f.c.store(2).endpt), &f.c.store(2));
    EXPECT_EQ(f.c.store_at(endpoint{{0x7F000001, 9001}, 1}), nullptr);
    // Regions on stores 0 and 1 only.
    layout l = f.c.make_layout({f.c.layer(5, 1, 4, 1, {0, 1})});
    EXPECT_EQ(l.stores[2].id, 3u);
    EXPECT_EQ(l.stores[2].name, "store3");
    f.c.add_volume("vol", 5, l);
    EXPECT_TRUE(f.c.store(0).pages->has_layer({5, 1}));
    EXPECT_TRUE(f.c.store(1).pages->has_layer({5, 1}));
    EXPECT_FALSE(f.c.store(2).pages->has_layer({5, 1}));
    // A snapshot: the old layer is read-only beneath a new top layer, which
    // has something beneath it now.
    layer_record snap = f.c.layer(5, 1, 4, 1, {0, 1});
    snap.read_only = true;
    f.c.set_layout("vol", f.c.make_layout({f.c.layer(5, 2, 4, 1, {2, 0}), snap}));
    EXPECT_EQ(f.c.mgr().volume_ltime("vol"), 2u);
    EXPECT_TRUE(f.c.store(2).pages->has_layer({5, 2}));
    page_store& s0 = *f.c.store(0).pages;
    EXPECT_EQ(s0.handle(kClient, page_write({5, 1}, 0, bytes(4, 1), 0, {0, 1}, {0, 1}))[8], uint8_t(store_status::read_only));
    EXPECT_EQ(s0.handle(kClient, page_write({5, 2}, 0, bytes(4, 1), 0, {0, 1}, {0, 1}))[8], uint8_t(store_status::no_such_page));
}

TEST(StandIn, KillAndRestart) {
    fixture f;
    f.c.add_volume("vol", 5, f.c.make_layout({f.c.layer(5, 1, 4, 1, {0, 1, 2})}));
    cf::pair_t p = f.connect(1, 1);
    auto r = f.request(1, p, 1, page_write({5, 1}, 0x10, bytes(8, 0xAB), 0, {0, 1}, {0, 1}));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].pay.size(), 9u);
    EXPECT_EQ(r[0].pay[8], 0);
    // Killed: nothing reaches it and nothing comes out.
    f.c.kill(1);
    EXPECT_TRUE(f.request(1, p, 2, page_write({5, 1}, 0x10, bytes(8, 0xCD), 0, {0, 1}, {0, 1})).empty());
    EXPECT_EQ(f.c.store(1).pages->find({5, 1}, 0)->data[0x10], 0xAB);
    // Restarted with the next incarnation, its pages kept; the old pair is
    // answered with a nak naming the new one; the catalogue knows it.
    f.c.restart(1);
    EXPECT_EQ(f.c.store(1).rpc->incarn(), 2u);
    EXPECT_EQ(f.c.mgr().volume_layout("vol").stores[1].incarn, 2u);
    EXPECT_EQ(f.c.record(1).incarn, 2u);
    r = f.request(1, p, 3, page_write({5, 1}, 0x10, bytes(8, 0xEF), 0, {0, 1}, {0, 1}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, cf::NAK);
    EXPECT_EQ(r[0].incarn, 2u);
    EXPECT_EQ(f.c.store(1).pages->find({5, 1}, 0)->data[0x10], 0xAB);
    p = f.connect(1, 2);
    r = f.request(1, p, 4, page_write({5, 1}, 0x10, bytes(8, 0xEF), 0, {0, 1}, {0, 1}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, cf::DATA);
    EXPECT_EQ(f.c.store(1).pages->find({5, 1}, 0)->data[0x10], 0xEF);
}

// A replica that leaves UP loses the cleaned marks of its copies in that
// layer; other layers and stores keep theirs.
TEST(StandIn, LeavingUpDropsCleanedMarks) {
    fixture f;
    f.c.add_volume("vol", 5, f.c.make_layout({f.c.layer(5, 1, 4, 1, {0, 1}), f.c.layer(6, 1, 4, 1, {0, 1})}));
    for (size_t i = 0; i < 2; i++) {
        f.c.store(i).pages->put_page({5, 1}, 0, {}, {0, 1}, ps_valid | ps_cleaned);
        f.c.store(i).pages->put_page({6, 1}, 0, {}, {0, 1}, ps_valid | ps_cleaned);
    }
    ASSERT_TRUE(f.c.set_chain_status("vol", 0, 0, chain_status::syncing));
    EXPECT_EQ(f.c.store(0).pages->find({5, 1}, 0)->bits, ps_valid);
    EXPECT_EQ(f.c.store(0).pages->find({6, 1}, 0)->bits, ps_valid | ps_cleaned);
    EXPECT_EQ(f.c.store(1).pages->find({5, 1}, 0)->bits, ps_valid | ps_cleaned);
    EXPECT_EQ(f.c.mgr().volume_layout("vol").layers[0].regions[0].status, chain_status::syncing);
}
