// Store handles: the background scan, its replies, and their use.
#include "tests/client/client_test_util.h"

using namespace ct;

namespace {
std::vector<tstore> ready_stores(int n) {
    std::vector<tstore> v;
    for (int i = 0; i < n; i++) {
        tstore s{(uint64_t)i + 1, "store-" + std::to_string(i + 1), (uint16_t)(9001 + i)};
        s.ready = true;
        v.push_back(s);
    }
    return v;
}
} // namespace

TEST_F(ClientTest, HandlesForEveryEntryOfAGroup) {
    client_trace tr;
    std::vector<tstore> st = ready_stores(3);
    tlayer a = std_layer(3, 3, 2, 2), b = std_layer(3, 3, 2, 1);
    b.ro = true;
    ready_with(st, {a, b});
    pump();
    size_t n = 0;
    for (auto& s : stores) {
        for (const store_req& q : reqs_of(*s, 18)) {
            n++;
            EXPECT_EQ(q.nitem, 2u);
            EXPECT_TRUE(q.top);
            EXPECT_TRUE(q.bottom);
            EXPECT_EQ(q.vt.ltime, 2u);
        }
    }
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(tr.count("got 6 handles"), 1);
    EXPECT_EQ(c->handle.count, 0u);
    for (uint32_t r = 0; r < 3; r++)
        for (uint32_t p = 0; p < 2; p++) EXPECT_NE(c->volume[0].regions[r].info[p].handle, 0u);
    // Reads and writes now use them.
    op_box& w = write(0, "hw");
    pump();
    EXPECT_EQ(w.rec.status.DBD_OPAQUE_FIELD, 0u);
    EXPECT_EQ(reqs_of(*stores[0], 20).size(), 1u);
    EXPECT_EQ(reqs_of(*stores[0], 12).size(), 0u);
    op_box& r = read(0, 2);
    pump();
    EXPECT_EQ(r.bytes(), "hw");
    // unknown_handle: the entry forgets it and the next scan asks again.
    stores[0]->script = {8};
    store_handle old = c->volume[0].regions[0].info[0].handle;
    op_box& u = read(0, 2);
    pump();
    EXPECT_EQ(u.rec.status.DBD_OPAQUE_FIELD, 8u);
    EXPECT_EQ(c->volume[0].regions[0].info[0].handle, 0u);
    trans.alarm(tick());
    pump();
    EXPECT_NE(c->volume[0].regions[0].info[0].handle, 0u);
    EXPECT_NE(c->volume[0].regions[0].info[0].handle, old);
}

TEST_F(ClientTest, HandleScanSkipsStoresNotReadyAndDownEntries) {
    std::vector<tstore> st = ready_stores(2);
    st[1].ready = false;
    tlayer l = std_layer(2, 2, 2);
    l.regions[0].second = DOWN; // region 0 position 0, region 1 position 1
    ready_with(st, {l});
    pump();
    EXPECT_EQ(reqs_of(*stores[1], 18).size(), 0u);
    // Region 0 has nstore 1 and looks only at its DOWN position 0; region 1
    // asks store 2 (not ready) at 0 and nothing more: nobody is asked.
    EXPECT_EQ(reqs_of(*stores[0], 18).size(), 0u);
}

TEST_F(ClientTest, HandleRepliesThatEndTheChain) {
    client_trace tr;
    std::vector<tstore> st = ready_stores(1);
    struct hcase {
        const char* name;
        int status;
        std::function<std::string(std::string)> mangle;
        size_t asked; // requests before the chain ends
    };
    std::vector<hcase> cases = {
        {"stale_ltime", 2, nullptr, 1},
        {"unknown_volume", 1, nullptr, 1},
        // ok with handle 0 means none: asking again would never end.
        {"ok with handle 0", 0, [](std::string r) { return std::string(8, '\0') + r.substr(8); }, 1},
        {"busy, then ok", 12, nullptr, 2},
    };
    for (const hcase& hc : cases) {
        SCOPED_TRACE(hc.name);
        if (c) close_client();
        stores.clear();
        add_store(9001).script = {hc.status};
        bool first = true;
        stores[0]->mangle = [&](const store_req&, std::string r) {
            bool m = first && hc.mangle;
            first = false;
            return m ? hc.mangle(r) : r;
        };
        ready_with(st, {std_layer(1, 1, 1, ++ltime)});
        pump();
        EXPECT_EQ(reqs_of(*stores[0], 18).size(), hc.asked);
        EXPECT_FALSE(c->handle.active);
    }
    // The next alarm asks again, silently when nothing is missing.
    close_client();
    stores.clear();
    add_store(9001).script = {2};
    ready_with(st, {std_layer(1, 1, 1, ++ltime)});
    pump();
    trans.alarm(tick());
    pump();
    EXPECT_EQ(reqs_of(*stores[0], 18).size(), 2u);
    int lines = tr.count("got 1 handles");
    trans.alarm(tick());
    pump();
    EXPECT_EQ(reqs_of(*stores[0], 18).size(), 2u);
    EXPECT_EQ(tr.count("got 1 handles"), lines);
}
