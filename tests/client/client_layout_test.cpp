// The volume layout: order, replica sets and masks, groups, snapshots, the
// checks on malformed messages, and replacing a layout under operations.
#include "client/dbd_client_sync.h"
#include "tests/client/client_test_util.h"

using namespace ct;

// The replica at position p of region r is on the store of region (r + p) % 5. A status set on one
// region entry therefore shows up in three regions, at a different position in each.
TEST_F(ClientTest, LayersTopFirstReplicaSetsAndMasks) {
    std::vector<tstore> st = std_stores(5);
    tlayer top = std_layer(5, 5, 3, 3);
    // Takes store 1 out at region 0 position 0, region 4 position 1 and region 3 position 2. The
    // clean masks lose just that bit: 0b110 for region 0, 0b101 for region 4 and 0b011 for region
    // 3.
    top.regions[0].second = DOWN;
    tlayer mid = std_layer(5, 5, 3, 2), bottom = std_layer(5, 5, 3, 1);
    mid.ro = bottom.ro = true;
    mid.regions[1].second = SYNCING;
    ready_with(st, {top, mid, bottom});
    ASSERT_EQ(c->nvolume, 3u);
    EXPECT_EQ(c->volume[0].vt.ltime, 3u);
    EXPECT_EQ(c->volume[2].vt.ltime, 1u);
    // idx must match the place in the array, counted from the top layer.
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(c->volume[i].idx, i);
    const client_region* r = c->volume[0].regions;
    // Region 4: stores of regions 4, 0, 1 at positions 0, 1, 2.
    EXPECT_EQ(r[4].info[0].store->id, 5u);
    // A replica that is down still keeps its store in the entry; it is left out of nstore and the
    // mask instead.
    EXPECT_EQ(r[4].info[1].store->id, 1u);
    EXPECT_EQ(r[4].info[2].store->id, 2u);
    EXPECT_EQ(r[4].nstore, 2u);
    EXPECT_EQ(r[4].sync_clean.mask, 0x5);
    EXPECT_EQ(r[3].sync_clean.mask, 0x3);
    EXPECT_EQ(r[0].sync_clean.mask, 0x6);
    EXPECT_EQ(r[4].sync_clean.mod, 4);
    EXPECT_EQ(r[4].info[2].sync_dirty.mod, 4);
    // The dirty mask of a position is its own bit: 1 << 2 is 0x4.
    EXPECT_EQ(r[4].info[2].sync_dirty.mask, 0x4);
    // Top and the differing middle layer are groups of one; the bottom is too.
    EXPECT_EQ(c->volume[0].depth, 1u);
    // The middle layer has a SYNCING entry that the bottom lacks, and that difference alone keeps
    // the two from forming a group.
    EXPECT_EQ(c->volume[1].depth, 1u);
}

// Layers with the same placement and the same chain statuses form a group, and depth counts the
// layers from this one to the end of its group. The first two match, giving 2 and 1; the third
// differs in one status and stands alone.
TEST_F(ClientTest, ColocatedLayersGroup) {
    std::vector<tstore> st = std_stores(3);
    tlayer a = std_layer(3, 3, 2, 3), b = std_layer(3, 3, 2, 2), d = std_layer(3, 3, 2, 1);
    b.ro = d.ro = true;
    d.regions[2].second = SYNCING;
    ready_with(st, {a, b, d});
    EXPECT_EQ(c->volume[0].depth, 2u);
    EXPECT_EQ(c->volume[1].depth, 1u);
    EXPECT_EQ(c->volume[2].depth, 1u);
}

TEST_F(ClientTest, SkipSnapshotsKeepsTopAndDeletingRun) {
    std::vector<tstore> st = std_stores(2);
    // Builds a layout from one letter per layer, top first: 'l' is writable, 'd' is being deleted
    // and 's' is a plain snapshot. The ltimes fall from 10, so upper layers are newer.
    auto lay = [&](std::vector<char> kinds) {
        std::vector<tlayer> v;
        uint64_t lt = 10;
        for (char k : kinds) {
            tlayer l = std_layer(2, 2, 1, lt--);
            l.deleting = k == 'd';
            // Deleting layers are made read-only as well, since a writable one would be refused
            // for that reason.
            l.ro = k != 'l';
            v.push_back(l);
        }
        return v;
    };
    ready_with(st, lay({'l', 'd', 'd', 's'}), DBD_VOLUME_LOCK_MODE_EXCLUSIVE, true);
    // The top layer and the two deleting ones right under it stay; the snapshot ends the run.
    EXPECT_EQ(c->nvolume, 3u);
    std::vector<tlayer> v = lay({'l', 's', 'd'});
    // Makes these newer layers than those already installed: 10, 9, 8 become 110, 109, 108.
    for (tlayer& l : v) l.ltime += 100;
    send_grant(++seqno, ++ltime, layout(st, v));
    // The snapshot directly under the top ends the run at once, so the deleting layer below it is
    // dropped too.
    EXPECT_EQ(c->nvolume, 1u);
    // A deleting top layer is refused with skip_snapshots.
    v = lay({'d', 's'});
    v[0].ro = true;
    send_grant(++seqno, ++ltime, layout(st, v));
    EXPECT_EQ(c->nvolume, 1u);
    // nvolume was 1 before as well, so the ltime is what shows the refusal: the master still has
    // the one from the previous grant.
    EXPECT_EQ(c->master.vt.ltime, ltime - 1);
}

TEST_F(ClientTest, StoreNamedTwiceInOneRegionIsAccepted) {
    std::vector<tstore> st = std_stores(1);
    tlayer l = std_layer(1, 3, 2);
    // One store and two replicas, so both positions can name nothing but that store.
    ready_with(st, {l});
    EXPECT_EQ(c->volume[0].regions[0].info[0].store, c->volume[0].regions[0].info[1].store);
}

// Every rejected volume message leaves the previous layout serving, while
// what came before the drop stays done: seqno, manager, digest, callback.
TEST_F(ClientTest, MalformedVolumeMessagesKeepTheLayout) {
    std::vector<tstore> st = std_stores(2);
    tlayer good = std_layer(2, 2, 2);
    // The body is a function because seqno and ltime are known only when the case runs.
    struct bad {
        const char* name;
        std::function<std::string(uint64_t seq, uint64_t lt)> body;
    };
    // Edits copies of the good stores and layer, so a case carries its own defect and nothing from
    // the cases before it.
    auto lay_of = [&](std::function<void(std::vector<tstore>&, std::vector<tlayer>&)> edit) {
        std::vector<tstore> s2 = st;
        std::vector<tlayer> l2 = {good};
        edit(s2, l2);
        return layout(s2, l2);
    };
    auto layout_case = [&](std::string lay) {
        // The layout is captured by value, as the string passed in is gone by the time the case
        // runs. Lock ltime 5 is the one the client is checked to hold below.
        return [this, lay](uint64_t seq, uint64_t lt) { return grant(seq, lt, lay, 5); };
    };
    std::string g = layout(st, {good});
    std::vector<bad> cases = {
        {"nvolume 0", layout_case(u32(0) + u32(2) + store_record(st[0]) + store_record(st[1]))},
        {"nstore 0", layout_case(u32(1) + u32(0) + layer_record(good))},
        {"store id 0", layout_case(lay_of([](auto& s, auto&) { s[1].id = 0; }))},
        {"two stores, one id", layout_case(lay_of([](auto& s, auto& l) {
             // Region 1 is pointed at id 1 too; otherwise it would name the missing id 2 and the
             // case would test an unknown store instead.
             s[1].id = 1;
             l[0].regions[1].first = 1;
         }))},
        {"two stores, one endpoint", layout_case(lay_of([](auto& s, auto&) { s[1].port = s[0].port; }))},
        {"volume id 0", layout_case(lay_of([](auto&, auto& l) { l[0].vid = 0; }))},
        {"layer ltime 0", layout_case(lay_of([](auto&, auto& l) { l[0].ltime = 0; }))},
        {"deleting, writable", layout_case(lay_of([](auto&, auto& l) { l[0].deleting = true; }))},
        {"no replica", layout_case(lay_of([](auto&, auto& l) { l[0].nreplica = 0; }))},
        {"5 replicas", layout_case(lay_of([](auto&, auto& l) {
             l[0].nreplica = 5;
             // Grown to five regions, so that the replica count is not also larger than the region
             // count.
             l[0].regions.resize(5, {1, UP});
         }))},
        {"no region", layout_case(lay_of([](auto&, auto& l) { l[0].regions.clear(); l[0].nreplica = 1; }))},
        {"more replicas than regions", layout_case(lay_of([](auto&, auto& l) { l[0].nreplica = 3; }))},
        {"unknown store id", layout_case(lay_of([](auto&, auto& l) { l[0].regions[1].first = 9; }))},
        {"region all down", layout_case(lay_of([](auto&, auto& l) {
             // With two regions and two replicas, both entries must be down to leave a region
             // without a copy.
             l[0].regions[0].second = DOWN;
             l[0].regions[1].second = DOWN;
         }))},
        {"chain status 3", layout_case(lay_of([](auto&, auto& l) { l[0].regions[0].second = 3; }))},
        {"store status 2", layout_case(lay_of([](auto& s, auto&) { s[0].status = 2; }))},
        {"two layers, one voltime", layout_case(lay_of([&](auto&, auto& l) {
             // Read-only as a lower layer should be, so what remains to refuse is the id and ltime
             // it shares with the top.
             tlayer b = good;
             b.ro = true;
             l.push_back(b);
         }))},
        {"bytes left over", layout_case(g + "x")},
        {"cut short", layout_case(g.substr(0, g.size() - 3))},
        {"nstore beyond the message", layout_case(u32(1) + u32(0xFFFFFFFF) + store_record(st[0]))},
        {"nvolume beyond the message", layout_case(u32(0x10000000) + u32(2) + store_record(st[0]) + store_record(st[1]))},
        {"nregion beyond the message", layout_case(u32(1) + u32(2) + store_record(st[0]) + store_record(st[1]) +
                                                   layer_record(good).substr(0, 51 - 9) + u32(65535) + u8(0) +
                                                   u32(1) + u64(1) + u8(UP))},
        {"version 3", [this, g](uint64_t seq, uint64_t lt) { return volume_head(seq, 0, 3) + u64(VID) + u64(lt) + g; }},
        {"version 1", [this, g](uint64_t seq, uint64_t lt) { return volume_head(seq, 0, 1) + u64(VID) + u64(lt) + g; }},
        {"volume id 0 in head", [this, g](uint64_t seq, uint64_t lt) {
             // The head is put together by hand here, since grant() takes no volume id.
             return volume_head(seq) + u64(0) + u64(lt) + lock_bytes(5, 0, sig) + u8(0) + u64(0) + g;
         }},
        {"old ltime", [this, g](uint64_t seq, uint64_t) { return grant(seq, ltime, g, 5); }},
        {"other volume id", [this, g](uint64_t seq, uint64_t lt) {
             return volume_head(seq) + u64(VID + 1) + u64(lt) + lock_bytes(5, 0, sig) + u8(0) + u64(0) + g;
         }},
        {"other lock ltime", [this, g](uint64_t seq, uint64_t lt) { return grant(seq, lt, g, 4); }},
        {"lock of another owner", [this, g](uint64_t seq, uint64_t lt) {
             dbd_signature_t other = sig;
             // One inverted bit is enough to make it another owner's signature.
             other.md5.buf[0] ^= 1;
             return volume_head(seq) + u64(VID) + u64(lt) + lock_bytes(5, 0, other) + u8(0) + u64(0) + g;
         }},
        {"lock cut short", [this](uint64_t seq, uint64_t lt) {
             // The message ends inside the lock, before any layout.
             return volume_head(seq) + u64(VID) + u64(lt) + lock_bytes(5, 0, sig).substr(0, 40);
         }},
    };
    ready_with(st, {good});
    // The ltime of the layout that must still be serving after each case.
    uint64_t serving = c->master.vt.ltime;
    md5_t digest;
    md5("system", 6, &digest);
    uint16_t mport = 8500;
    for (const bad& b : cases) {
        SCOPED_TRACE(b.name);
        // Silence makes the client forget its manager; a new one speaks.
        kclock_advance_us(DBD_CLIENT_MANAGER_FORGET + 1);
        // Advancing the clock does nothing by itself; the alarm is what makes the client look at
        // it.
        trans.alarm((etime)sys_gettime());
        ASSERT_EQ(c->manager_xmit, nullptr);
        // Resets the digest, so the check below shows that this case's message set it and not an
        // earlier one.
        dbd_gossip_dispatcher_set_system_md5(c->dispatcher, dbd_system_id_zero());
        // A new port for each case, 8501 for the first, so the endpoint check cannot pass on a
        // manager left from the case before.
        manager = TestTrans::endpt_of(++mport, 1);
        size_t ncalls = calls.size();
        seqno += 3;
        // Sends ltime + 1 without storing it, so the refused messages leave ltime alone and the
        // closing grant can use that value.
        from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, b.body(seqno, ltime + 1), &digest);
        // The sequence number counts as seen although the layout is refused; gaps of 3 are
        // accepted.
        EXPECT_EQ(c->manager_seqno, seqno);
        ASSERT_NE(c->manager_xmit, nullptr);
        EXPECT_TRUE(dbd_endpt_eq(dbd_trans_xmit_endpt(c->manager_xmit), &manager));
        EXPECT_TRUE(md5_eq(dbd_gossip_dispatcher_get_system_md5(c->dispatcher), &digest));
        // One callback for the new manager, and none for the refused layout.
        ASSERT_EQ(calls.size(), ncalls + 1);
        EXPECT_TRUE(calls.back().manager_known);
        EXPECT_TRUE(calls.back().ready);
        EXPECT_EQ(c->status, DBD_CLIENT_STATUS_READY);
        EXPECT_EQ(c->master.vt.ltime, serving);
        EXPECT_EQ(c->nstore, 2u);
        EXPECT_EQ(c->lock.ltime, 5u);
        // A write that completes with status 0 shows that the old layout still works and is not
        // merely still in place.
        op_box& w = write(0, "abc");
        pump();
        EXPECT_EQ(w.rec.calls, 1);
        EXPECT_EQ(w.rec.status.DBD_OPAQUE_FIELD, 0u);
    }
    // The same layout, well formed, is still taken.
    send_grant(++seqno, ++ltime, g, 5);
    // Nothing left behind by the refused messages stands in the way of a good one.
    EXPECT_EQ(c->master.vt.ltime, ltime);
}

// A client that is still INIT when its first grant's layout is refused
// takes a later grant with a newer lock, and the same grant again.
TEST_F(ClientTest, RefusedFirstLayoutLeavesTheLockUnset) {
    make();
    add_store(9001);
    std::vector<tstore> st = std_stores(1);
    tlayer l = std_layer(1, 1, 1);
    tlayer broken = l;
    // No store in the message has id 7, so the layout is refused while the lock in the same grant
    // is well formed.
    broken.regions[0].first = 7;
    send_grant(1, 1, layout(st, {broken}), 10);
    EXPECT_EQ(c->status, DBD_CLIENT_STATUS_INIT);
    // The lock is kept only together with an accepted layout; a stored 10 here would clash with
    // the newer lock below.
    EXPECT_EQ(c->lock.ltime, 0u);
    send_grant(2, 2, layout(st, {broken}), 10); // again: no INIT assertion
    send_grant(3, 3, layout(st, {l}), 20);
    EXPECT_EQ(c->status, DBD_CLIENT_STATUS_READY);
    EXPECT_EQ(c->lock.ltime, 20u);
}

TEST_F(ClientTest, ReadOnlyClientRefusesWritableLayers) {
    std::vector<tstore> st = std_stores(1);
    make(DBD_VOLUME_LOCK_MODE_SHARED);
    add_store(9001);
    tlayer l = std_layer(1, 1, 1);
    // The layer is writable unless ro is set, so a shared-lock client refuses it and stays INIT.
    send_grant(1, 1, layout(st, {l}));
    EXPECT_EQ(c->status, DBD_CLIENT_STATUS_INIT);
    l.ro = true;
    // The same layer marked read-only is accepted, which ties the first refusal to that flag.
    send_grant(2, 2, layout(st, {l}));
    EXPECT_EQ(c->status, DBD_CLIENT_STATUS_READY);
    write(0, "x", DBD_STATUS_READ_ONLY);
}

// Operations and a sync in flight when the layout is replaced complete once
// each, with timeout, only after the new layout is in and reported: the
// reads and writes first, in the order they were held (the stores' requests
// fail store by store; the write once both of its have), then the sync.
// Then they read right.
TEST_F(ClientTest, ReplacedLayoutHoldsCompletionsUntilInstalled) {
    std::vector<tstore> st = std_stores(2);
    ready_with(st, {std_layer(2, 2, 2)});
    stores[0]->pages[{VID, ltime, 0}] = "page-zero";
    stores[1]->pages[{VID, ltime, 0}] = "page-zero";
    // What each completion saw of the client when it ran.
    struct seen_at {
        dbd_client_t* const* client;
        const std::vector<status_call>* status_seen;
        std::string name;
        int calls = 0;
        dbd_status status{99};
        size_t status_calls = 0;
        uint64_t ltime = 0;
        std::vector<std::string>* order;
        static void done(void* env, dbd_status status, uint64_t, uint32_t, iovec*) {
            seen_at* a = static_cast<seen_at*>(env);
            a->calls++;
            a->status = status;
            const dbd_client_t* s = *a->client;
            a->status_calls = a->status_seen->size();
            a->ltime = s->nvolume ? s->volume[0].vt.ltime : 0;
            a->order->push_back(a->name);
        }
    };
    std::vector<std::string> order;
    std::vector<std::unique_ptr<seen_at>> seen;
    auto closure = [&](const char* name) {
        seen.push_back(std::make_unique<seen_at>(seen_at{&c, &calls, name, 0, {99}, 0, 0, &order}));
        return dbd_client_closure{seen_at::done, seen.back().get()};
    };
    op_box& r1 = read(0, 9);
    op_box& r2 = read(0x40000, 9);
    op_box& r3 = read(0x80000, 9);
    op_box& w = write(0x40000, "zzz");
    const char* names[] = {"r1", "r2", "r3", "w"};
    op_box* held[] = {&r1, &r2, &r3, &w};
    for (int i = 0; i < 4; i++) held[i]->op.closure = closure(names[i]);
    client_sync_op sync{};
    iovec* sbuf = iovec_alloc_writable(0x20000);
    ASSERT_EQ(dbd_client_sync_flat(&sync, c, 0xC0000, sbuf, closure("sync"), FALSE).DBD_OPAQUE_FIELD, 0u);
    EXPECT_EQ(c->noutstanding, 5u);
    calls.clear();
    // The acceptance call comes after the install and before the completions.
    uint64_t next = ltime + 1;
    send_grant(++seqno, ++ltime, layout(st, {std_layer(2, 2, 2, next)}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].noutstanding, 5u);
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r3", "r2", "w", "sync"}));
    for (auto& a : seen) {
        SCOPED_TRACE(a->name);
        EXPECT_EQ(a->calls, 1);
        EXPECT_EQ(a->status.DBD_OPAQUE_FIELD, DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD);
        EXPECT_EQ(a->status_calls, 1u);
        EXPECT_EQ(a->ltime, next);
    }
    iovec_free(sbuf);
    EXPECT_EQ(c->noutstanding, 0u);
    connect();
    stores[0]->pages[{VID, c->volume[0].vt.ltime, 0}] = "page-zero";
    stores[1]->pages[{VID, c->volume[0].vt.ltime, 0}] = "page-zero";
    op_box& again = read(0, 9);
    pump();
    EXPECT_EQ(again.rec.calls, 1);
    EXPECT_EQ(again.bytes(), "page-zero");
}
