// Random page reads and writes, with mangled requests mixed in, against a
// model of the page bytes: the store never fails, every reply has the shape
// of its kind, and reads return what the model holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "cluster/manager_wire.h"
#include "cluster/manager.h"
#include "cluster/page_store.h"
#include "tests/cluster/store_requests.h"

using namespace cluster;

namespace {

const layer_id lay{3, 1};

// Region 1 of two replicas, written at position 0.
bytes write_req(uint64_t virt, const bytes& data, uint64_t token) {
    return page_write(lay, virt, data, token, {1, 3}, {1, 1});
}

void run(uint64_t seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 g(seed);
    page_store s(1);
    s.add_layer(lay);
    std::map<uint64_t, bytes> model;  // page index -> bytes
    uint64_t token = 0;
    auto pick = [&](uint64_t n) { return g() % n; };
    for (int step = 0; step < 400; step++) {
        uint64_t index = pick(4);
        uint32_t len = uint32_t(1 + pick(2048));
        uint64_t ofs = pick(page_len - len + 1);
        uint64_t virt = index * page_len + ofs;
        bool write = pick(2);
        bytes req;
        bytes data(len);
        for (uint8_t& b : data) b = uint8_t(g());
        req = write ? write_req(virt, data, token) : page_read(lay, virt, len);
        bool mangled = pick(4) == 0;
        if (mangled) {
            switch (pick(3)) {
            case 0: req[pick(req.size())] ^= uint8_t(1 + pick(255)); break;
            case 1: req.resize(pick(req.size())); break;
            default: req.push_back(uint8_t(g())); break;
            }
        }
        bytes r = s.handle(1, req);
        if (mangled) {
            // A mangled request that still decodes may have written
            // anywhere: the model takes the pages it reads from the store.
            if (!r.empty()) {
                ASSERT_GE(r.size(), 9u);
            }
            for (uint64_t i = 0; i < 4; i++) {
                if (const page* p = s.find(lay, i)) model[i] = p->data;
            }
            continue;
        }
        ASSERT_GE(r.size(), 9u);
        if (write) {
            ASSERT_EQ(r.size(), 9u);
            ASSERT_EQ(r[8], 0);
            token = get_u64(r.data());
            bytes& m = model[index];
            m.resize(page_len, 0);
            std::copy(data.begin(), data.end(), m.begin() + ofs);
        } else if (!model.count(index)) {
            ASSERT_EQ(r.size(), 9u);
            EXPECT_EQ(r[8], uint8_t(store_status::no_such_page));
        } else {
            ASSERT_EQ(r.size(), 9u + len);
            ASSERT_EQ(r[8], 0);
            const bytes& m = model[index];
            ASSERT_TRUE(std::equal(r.begin() + 9, r.end(), m.begin() + ofs));
        }
    }
}

}  // namespace

TEST(PageStoreProperty, ModelThroughMangledRequests) {
    int seeds = 8;
    if (const char* v = std::getenv("TAVO_SOAK")) seeds *= std::max(1, std::atoi(v));
    for (int i = 0; i < seeds; i++) run(0x5170 + i);
}

// Client gossip with mangled bodies, the RPC wrap made good again so that
// the body reader meets them: the manager never fails, and what it sends
// is a well-formed gossip message.
TEST(ManagerProperty, MangledGossip) {
    int rounds = 300;
    if (const char* v = std::getenv("TAVO_SOAK")) rounds *= std::max(1, std::atoi(v));
    std::mt19937_64 g(0x6055);
    manager m;
    layout l;
    l.stores.push_back(store_record{});
    l.stores[0].id = 1;
    layer_record top;
    top.volume_id = 2;
    top.ltime = 1;
    top.npages = 1;
    top.regions = {{1, chain_status::up}};
    l.layers = {top};
    m.add_volume("vol", 2, l);
    gossip_header h;
    h.type = gossip_type::client_multi;
    h.sender = {"c", {1}};
    writer body;
    body.name("group");
    body.name("vol");
    body.u64(0);
    body.u64(0);
    body.boolean(true);
    body.boolean(true);
    body.boolean(true);
    body.lock({0, lock_mode::exclusive, h.sender, 0});
    writer w;
    put_gossip_header(w, h);
    w.raw(body.b);
    for (int i = 0; i < rounds; i++) {
        bytes pay = w.b;
        int flips = 1 + int(g() % 3);
        for (int k = 0; k < flips; k++) pay[g() % pay.size()] ^= uint8_t(1 + g() % 255);
        if (g() % 4 == 0) pay.resize(g() % pay.size());
        m.receive(rpc_control(cluster::rpc_type::gossip, {}, 0, 0, pay));
        for (const datagram_out& d : m.drain()) ASSERT_TRUE(open_gossip(d.payload)) << "round " << i;
    }
    EXPECT_GT(m.stats().dropped, 0u);
}
