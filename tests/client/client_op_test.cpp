// Page reads and writes through the client, against scripted stores.
#include "tests/client/client_test_util.h"

// Sends page reads and writes through a ready client and checks both what the caller gets and what
// the stores were asked. ready_with brings the client up on a layout, read or write issues an
// operation, and it completes in pump, when the stores answer as their script, pages, depth or
// mangle say. The result is then in the op's rec and the requests are in the stores' logs. Tests
// that change the layout send a grant with raised seqno and ltime, then connect, before further
// operations.
TEST_F(ClientTest, WriteThenReadBack) {
    ready_with(std_stores(2), {std_layer(2, 2, 2)});
    std::string data = pattern(0x1000, 3);
    op_box& w = write(0x40000, data);
    pump();
    EXPECT_EQ(w.rec.calls, 1);
    EXPECT_EQ(w.rec.status.DBD_OPAQUE_FIELD, 0u);
    op_box& r = read(0x40000, 0x1000);
    pump();
    EXPECT_EQ(r.rec.calls, 1);
    EXPECT_EQ(r.rec.status.DBD_OPAQUE_FIELD, 0u);
    EXPECT_TRUE(r.bytes() == data);
}

using namespace ct;

TEST_F(ClientTest, EntryChecksAndImmediateResults) {
    ready_with(std_stores(2), {std_layer(2, 2, 2, 1, 4)});
    // 0x3FF00 + 0x100 ends exactly at the page size 0x40000; one byte more crosses into the next
    // page and is fatal.
    read(0x3FF00, 0x100);
    EXPECT_DEATH(read(0x3FF00, 0x101), "");
    read(4 * 0x40000ull, 16, DBD_STATUS_BOUNDS);
    // Only the first read counts: the fatal one ran in the child process of EXPECT_DEATH, and the
    // one past the layer's 4 pages was refused without being counted.
    EXPECT_EQ(c->noutstanding, 1u);
    pump();
}

// A read whose region in the top layer has no UP replica is refused at
// once; a write there goes to the SYNCING replicas.
TEST_F(ClientTest, ReadOfARegionWithoutAnUpReplicaIsRefusedAtOnce) {
    tlayer l = std_layer(2, 2, 1);
    l.regions[1].second = SYNCING;
    ready_with(std_stores(2), {l});
    op_box& r = read(0x40000, 8, DBD_STATUS_NOT_READY);
    EXPECT_EQ(c->noutstanding, 0u);
    pump();
    EXPECT_EQ(r.rec.calls, 0);
    EXPECT_TRUE(stores[1]->log.empty());
    op_box& w = write(0x40000, "abc");
    pump();
    EXPECT_EQ(w.rec.status.DBD_OPAQUE_FIELD, 0u);
    EXPECT_EQ(reqs_of(*stores[1], 12).size(), 1u);
    op_box& ok = read(0, 8);
    pump();
    EXPECT_EQ(ok.rec.calls, 1);
}

TEST_F(ClientTest, ReadChoosesLeastLoadedUpReplica) {
    std::vector<tstore> st = std_stores(2);
    ready_with(st, {std_layer(2, 2, 2)});
    struct load_case {
        uint32_t a, b;
        size_t chosen;
    };
    for (load_case lc : std::vector<load_case>{{3, 3, 0}, {5, 2, 1}}) {
        c->store[0].nactive = lc.a;
        c->store[1].nactive = lc.b;
        size_t before[2] = {stores[0]->log.size(), stores[1]->log.size()};
        read(0, 8);
        pump();
        EXPECT_EQ(stores[lc.chosen]->log.size(), before[lc.chosen] + 1);
        EXPECT_EQ(stores[1 - lc.chosen]->log.size(), before[1 - lc.chosen]);
    }
    // A replica in SYNCING is never read.
    tlayer l = std_layer(2, 2, 2, ltime + 1);
    l.regions[0].second = SYNCING;
    send_grant(++seqno, ++ltime, layout(st, {l}));
    connect();
    size_t n0 = stores[0]->log.size();
    read(0, 8);
    pump();
    EXPECT_EQ(stores[0]->log.size(), n0);
}

TEST_F(ClientTest, ReadErrorPassesToAnotherReplicaThenRetriesIt) {
    client_trace tr;
    std::vector<tstore> st = std_stores(2);
    ready_with(st, {std_layer(2, 2, 2)});
    stores[0]->script = {13};
    op_box& r = read(0, 8);
    pump();
    EXPECT_EQ(r.rec.status.DBD_OPAQUE_FIELD, 13u);
    // The flag stays on the op's request record, so reusing the same record is what makes the next
    // read skip this replica.
    EXPECT_TRUE(r.op.req[0].read_error);
    // Reissued on the same record: the other replica.
    EXPECT_EQ(dbd_client_op_flat(&r.op, c, IO_READ, 0, r.data, r.rec.closure()).DBD_OPAQUE_FIELD, 0u);
    pump();
    EXPECT_EQ(reqs_of(*stores[1], 11).size(), 1u);
    EXPECT_EQ(tr.count("had read error, skipping"), 1);
    // The erring replica as the only one UP is read again.
    tlayer l = std_layer(2, 2, 2, ltime + 1);
    l.regions[1].second = DOWN;
    send_grant(++seqno, ++ltime, layout(st, {l}));
    connect();
    // Only store 0 is UP now, and its one scripted error is used up, so the read succeeds.
    EXPECT_EQ(dbd_client_op_flat(&r.op, c, IO_READ, 0, r.data, r.rec.closure()).DBD_OPAQUE_FIELD, 0u);
    pump();
    EXPECT_EQ(tr.count("Couldn't find error-free copy, trying again!"), 1);
    EXPECT_EQ(r.rec.status.DBD_OPAQUE_FIELD, 0u);
    // A successful write on the record clears the flag.
    EXPECT_EQ(dbd_client_op_flat(&r.op, c, IO_WRITE, 0, r.data, r.rec.closure()).DBD_OPAQUE_FIELD, 0u);
    pump();
    EXPECT_EQ(tr.count("overwrote error"), 1);
    EXPECT_FALSE(r.op.req[0].read_error);
}

TEST_F(ClientTest, ReadFallsThroughLayers) {
    tlayer a = std_layer(1, 1, 1, 30), b = std_layer(1, 1, 1, 20), d = std_layer(1, 1, 1, 10);
    b.ro = d.ro = true;
    // Different stores make each layer its own group.
    std::vector<tstore> three = std_stores(3);
    a.regions[0].first = 1;
    b.regions[0].first = 2;
    d.regions[0].first = 3;
    ready_with(three, {a, b, d});
    op_box& r = read(0x40000, 16);
    pump();
    EXPECT_EQ(r.rec.status.DBD_OPAQUE_FIELD, 0u);
    EXPECT_EQ(r.bytes(), std::string(16, '\0'));
    // No layer holds the page: one request per layer, ending at the bottom one with ltime 10, and
    // then zeros.
    EXPECT_EQ(stores[0]->log.size() + stores[1]->log.size() + stores[2]->log.size(), 3u);
    EXPECT_EQ(stores[2]->log.at(0).vt.ltime, 10u);
    // Found in the middle layer.
    stores[1]->pages[{VID, 20, 0x40000}] = std::string(16, 'm');
    op_box& r2 = read(0x40000, 16);
    pump();
    EXPECT_EQ(r2.bytes(), std::string(16, 'm'));
    // zero_page gives zeros at once; ok with depth 1 above a shorter layer gives zeros.
    stores[0]->script = {5};
    // The middle layer still holds the 'm' bytes, so zeros here show that status 5 from the top
    // layer ends the search.
    op_box& z = read(0x40000, 16);
    pump();
    EXPECT_EQ(z.bytes(), std::string(16, '\0'));
    EXPECT_EQ(z.rec.status.DBD_OPAQUE_FIELD, 0u);
}

TEST_F(ClientTest, ShortSnapshotAndSkipSnapshots) {
    std::vector<tstore> st = std_stores(2);
    tlayer a = std_layer(2, 1, 1, 30, 8), b = std_layer(2, 1, 1, 20, 2);
    b.ro = true;
    b.regions[0].first = 2;
    ready_with(st, {a, b});
    stores[0]->pages[{VID, 30, 4 * 0x40000ull}] = std::string(8, 'x');
    stores[0]->depth = 1;
    // Page 4 is inside a's 8 pages but past b's 2, so the stored 'x' bytes must not come back.
    op_box& r = read(4 * 0x40000ull, 8);
    pump();
    EXPECT_EQ(r.bytes(), std::string(8, '\0'));
    // skip_snapshots: no kept layer holds the page: 0xFF bytes.
    close_client();
    ready_with(st, {a, b}, DBD_VOLUME_LOCK_MODE_EXCLUSIVE, true);
    // The read-only layer b is left out, and the remaining one lacks page 1, so the fill is 0xFF
    // rather than the zeros of ReadFallsThroughLayers.
    EXPECT_EQ(c->nvolume, 1u);
    op_box& f = read(0x40000, 8);
    pump();
    EXPECT_EQ(f.bytes(), std::string(8, '\xFF'));
}

TEST_F(ClientTest, WriteGoesToEveryReplicaNotDown) {
    std::vector<tstore> st = std_stores(3);
    tlayer l = std_layer(3, 3, 3);
    l.regions[1].second = DOWN; // region 0's position 1
    ready_with(st, {l});
    op_box& w = write(0, "abc");
    EXPECT_EQ(w.op.nneed, 2u);
    pump();
    EXPECT_EQ(w.rec.calls, 1);
    EXPECT_EQ(w.rec.status.DBD_OPAQUE_FIELD, 0u);
    EXPECT_EQ(reqs_of(*stores[1], 12).size(), 0u);
    auto q = reqs_of(*stores[2], 12);
    ASSERT_EQ(q.size(), 1u);
    // Position 1 is DOWN, so clean covers positions 0 and 2 (0x1 | 0x4), and dirty holds the
    // receiving store's own position 2.
    EXPECT_EQ(q[0].sync_clean.mask, 0x5);
    EXPECT_EQ(q[0].sync_dirty.mask, 0x4);
    EXPECT_EQ(q[0].data, "abc");
}

TEST_F(ClientTest, WriteStatusIsTheFirstError) {
    client_trace tr;
    std::vector<tstore> st = std_stores(3);
    ready_with(st, {std_layer(3, 3, 3)});
    struct wcase {
        std::vector<int> statuses; // replies of stores 1, 2, 3 in that order
        uint32_t expect;
    };
    // 7 arrives before 9 and wins, later successes do not clear an error, and a store's 3 is
    // reported to the caller as 6.
    for (wcase wc : std::vector<wcase>{{{0, 13, 0}, 13}, {{7, 9, 0}, 7}, {{3, 0, 0}, 6}, {{0, 0, 8}, 8}}) {
        SCOPED_TRACE(wc.expect);
        for (int i = 0; i < 3; i++) stores[i]->script = {wc.statuses[i]};
        op_box& w = write(0, "abc");
        for (int i = 0; i < 3; i++) {
            // Stores are released one at a time with a pump after each, which fixes the order of
            // replies; the first error depends on it.
            trans.flush(TestTrans::endpt_of(9001 + i));
            pump();
        }
        EXPECT_EQ(w.rec.calls, 1);
        EXPECT_EQ(w.rec.status.DBD_OPAQUE_FIELD, wc.expect);
    }
    // The counter goes by the status the store sent, 3, and not by the 6 given to the caller.
    EXPECT_EQ(c->write_count.count[3], 1u);
    EXPECT_EQ(c->write_count.count[6], 0u);
    EXPECT_EQ(tr.count("is out of space"), 1);
}

TEST_F(ClientTest, WriteTokensGoBackOnlyAfterSuccess) {
    ready_with(std_stores(1), {std_layer(1, 1, 1)});
    write(0, "a");
    pump();
    write(0, "b");
    pump();
    auto q = reqs_of(*stores[0], 12);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].token, 0u);
    EXPECT_EQ(q[1].token, 100u);
    stores[0]->script = {13};
    write(0, "c");
    pump();
    write(0, "d");
    pump();
    q = reqs_of(*stores[0], 12);
    // The write of "c" still carries 101 from the success before it; its own failure leaves no
    // token, so "d" goes out with 0.
    EXPECT_EQ(q[2].token, 101u);
    EXPECT_EQ(q[3].token, 0u);
}

// Replies are read from a buffer that may hold an earlier reply's bytes:
// too short a reply is no reply at all.
TEST_F(ClientTest, ShortRepliesAreNoReplies) {
    ready_with(std_stores(1), {std_layer(1, 1, 1)});
    stores[0]->pages[{VID, ltime, 0}] = std::string(16, 'p');
    op_box& good = read(0, 16);
    pump();
    ASSERT_EQ(good.bytes(), std::string(16, 'p'));
    struct scase {
        const char* name;
        uint32_t type;
        std::function<std::string(std::string)> mangle;
    };
    // The status is byte 8 of a 9-byte header: cutting at 8 loses it, and 9 + 8 leaves half of the
    // 16 data bytes.
    std::vector<scase> cases = {
        {"read ok without its data", 11, [](std::string r) { return r.substr(0, 9 + 8); }},
        {"read of 8 bytes", 11, [](std::string r) { return r.substr(0, 8); }},
        {"read of nothing", 11, [](std::string) { return std::string(); }},
        {"write of 8 bytes", 12, [](std::string r) { return r.substr(0, 8); }},
        {"write status 20", 12, [](std::string r) {
             r[8] = 20;
             return r;
         }},
    };
    for (const scase& sc : cases) {
        SCOPED_TRACE(sc.name);
        stores[0]->mangle = [&](const store_req& q, std::string r) { return q.type == sc.type ? sc.mangle(r) : r; };
        // The buffer of the op still holds the previous reply: status ok, data.
        op_box& o = sc.type == 11 ? read(0, 16) : write(0, std::string(16, 'w'));
        if (sc.type == 11) iovec_write(o.data, 0, 16, std::string(16, 'p').data());
        // Sent with the status preset to no status; then, as if an earlier
        // ok reply were still in the buffer, the header reads ok.
        EXPECT_EQ(o.op.req[0].reply.hdr[8], 0xFF);
        // Turns the preset 0xFF into 0, which is ok, so for the short replies a client that did
        // not check the length would report success.
        memset(o.op.req[0].reply.hdr, 0, 9);
        pump();
        EXPECT_EQ(o.rec.calls, 1);
        EXPECT_EQ(o.rec.status.DBD_OPAQUE_FIELD, DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD);
    }
}

TEST_F(ClientTest, CloseCompletesOperationsInFlight) {
    ready_with(std_stores(2), {std_layer(2, 2, 2)});
    op_box& r = read(0, 8);
    op_box& w = write(0x40000, "abc");
    // Neither operation was pumped, so close itself must complete them, each exactly once.
    close_client();
    for (op_box* b : {&r, &w}) {
        EXPECT_EQ(b->rec.calls, 1);
        EXPECT_EQ(b->rec.status.DBD_OPAQUE_FIELD, DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD);
    }
}
