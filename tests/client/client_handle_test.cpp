// Store handles: the background scan, its replies, and their use.
#include <unistd.h>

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

// The layout released without a replacement (as the driver may do, or as
// DONE does) fails the handle request in flight; its reply asks nobody
// again. Each case runs in a child that a hang or a panic fails.
TEST_F(ClientTest, ReleasedLayoutEndsTheHandleRequestInFlight) {
    struct rcase {
        const char* name;
        bool earlier_missing; // a missing entry on a store released before the one in flight
    };
    for (rcase rc : std::vector<rcase>{{"same entry asked again", false}, {"entry on a released store", true}}) {
        SCOPED_TRACE(rc.name);
        if (c) close_client();
        stores.clear();
        ready_with(ready_stores(2), {std_layer(2, 2, 1, ++ltime)});
        pump();
        store_info* r0 = &c->volume[0].regions[0].info[0]; // store 1
        store_info* r1 = &c->volume[0].regions[1].info[0]; // store 2
        ASSERT_NE(r0->handle, 0u);
        ASSERT_NE(r1->handle, 0u);
        r1->handle = 0;
        trans.alarm(tick());
        ASSERT_TRUE(c->handle.active);
        ASSERT_EQ(c->handle.region_ofs, 1u);
        if (rc.earlier_missing) r0->handle = 0; // as an unknown_handle answer leaves it
        EXPECT_EXIT(
            {
                ::alarm(10); // the fault loops for ever
                dbd_client_free_volume_layout(c, FALSE);
                bool ok = !c->handle.active && c->nstore == 0 && c->nvolume == 0 && dbd_client_ready(c);
                trans.alarm(tick()); // a later scan finds no layout to ask for
                ok = ok && !c->handle.active;
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Handle reads reach a whole layer group: a no_such_page passes over the
// group and an ok is checked against the group's layers down to the
// depth the store names; a page read steps one layer.
TEST_F(ClientTest, HandleReadsOfAGroupDeeperThanOne) {
    struct gcase {
        const char* name;
        bool handles;
        uint32_t group;                   // layers in the top group (colocated)
        bool below;                       // one more layer, on another store
        uint64_t short_layer;             // a layer too short for the page (0: none)
        uint32_t depth;                   // the depth the store answers with
        bool top_has;                     // the top layer holds the page
        std::vector<uint64_t> read_ltime; // the layers read, by ltime
        std::string expect;
    };
    // Layer k has ltime 10 - k.
    std::vector<gcase> cases = {
        {"no_such_page passes over the group", true, 2, true, 0, 0, false, {10, 7}, "below"},
        {"no_such_page with the bottom inside the group", true, 2, false, 0, 0, false, {10}, std::string(5, '\0')},
        {"ok with a short layer within the depth", true, 3, false, 2, 2, true, {10}, std::string(5, '\0')},
        {"ok with a short layer beyond the depth", true, 3, false, 2, 1, true, {10}, "top!!"},
        {"page read steps one layer", false, 2, true, 0, 0, false, {10, 9, 7}, "below"},
    };
    for (const gcase& g : cases) {
        SCOPED_TRACE(g.name);
        if (c) close_client();
        stores.clear();
        std::vector<tstore> st = ready_stores(2);
        for (tstore& s : st) s.ready = g.handles;
        std::vector<tlayer> layers;
        for (uint32_t k = 0; k < g.group + (g.below ? 1 : 0); k++) {
            tlayer l = std_layer(1, 1, 1, 10 - k - (k == g.group ? 1 : 0), 8);
            l.ro = k > 0;
            if (k == g.group) l.regions[0].first = 2;
            if (g.short_layer && k == g.short_layer) l.npages = 2;
            layers.push_back(l);
        }
        ready_with(st, layers);
        pump();
        ASSERT_EQ(c->volume[0].depth, g.group);
        ASSERT_EQ(c->volume[0].regions[0].info[0].handle != 0, g.handles);
        const uint64_t virt = 4ull << 18;
        if (g.top_has) stores[0]->pages[{VID, 10, virt}] = "top!!";
        if (g.below) stores[1]->pages[{VID, 7, virt}] = "below";
        stores[0]->depth = g.depth;
        for (auto& s : stores) s->log.clear();
        op_box& r = read(virt, 5);
        pump();
        EXPECT_EQ(r.rec.status.DBD_OPAQUE_FIELD, 0u);
        EXPECT_EQ(r.bytes(), g.expect);
        std::vector<uint64_t> read_ltime;
        for (auto& s : stores)
            for (const store_req& q : s->log)
                if (q.type == 11 || q.type == 19) read_ltime.push_back(q.vt.ltime);
        EXPECT_EQ(read_ltime, g.read_ltime);
    }
}

// A store answers unknown_handle to a request that carried a handle the
// entry no longer holds: the newer handle stays.
TEST_F(ClientTest, UnknownHandleKeepsAHandleStoredMeanwhile) {
    for (io_kind kind : {IO_READ, IO_WRITE}) {
        SCOPED_TRACE(io_kind_to_string(kind));
        if (c) close_client();
        stores.clear();
        ready_with(ready_stores(1), {std_layer(1, 1, 1, ++ltime)});
        pump();
        store_info* e = &c->volume[0].regions[0].info[0];
        store_handle sent = e->handle;
        ASSERT_NE(sent, 0u);
        op_box& o = kind == IO_READ ? read(0, 4) : write(0, "abcd");
        EXPECT_EQ(o.op.req[0].handle, sent);
        e->handle = sent + 1000; // a newer one, stored while the request was out
        stores[0]->script = {8};
        pump();
        EXPECT_EQ(o.rec.calls, 1);
        EXPECT_EQ(o.rec.status.DBD_OPAQUE_FIELD, DBD_STATUS_UNKNOWN_HANDLE.DBD_OPAQUE_FIELD);
        EXPECT_EQ(e->handle, sent + 1000);
    }
}
