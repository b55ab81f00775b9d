// End to end: one storage client against the stand-in manager and page
// stores, on one table of scenarios.
#include "tests/support/client_cluster.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "infr/iovec_ops.h"
#include "rpc/rpc_header.h"
#include "tests/infr/iovec_helpers.h"
#include "tests/support/op_box.h"

using cluster::chain_status;

namespace {

constexpr uint64_t vid = 42;
// Half a page: pages start 1 << 18 (0x40000) bytes apart, so half 1 of page 2 begins at 0x80000 +
// 0x20000 = 0xA0000.
constexpr uint32_t run = 0x20000;

// Repeatable contents: the same page, half and salt give the same bytes, so a read can be checked
// without keeping what was written. A scenario changes the salt to tell a later write from an
// earlier one. Salts below 97 keep the seeds of a page's two halves apart.
std::string page_bytes(uint64_t page, uint32_t half, uint8_t salt = 0) {
    std::string s(run, '\0');
    uint32_t x = (uint32_t)(page * 2654435761u + half * 97 + salt + 1);
    for (auto& ch : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of a generator modulo a power of two repeat
        // after a few steps.
        ch = (char)(x >> 16);
    }
    return s;
}

class ClusterTest : public LeakCheck {
  protected:
    void TearDown() override {
        // The client goes first, since it may still hold pointers to the operations and their
        // callback argument in ops. The base class runs last, when both are gone.
        h.reset();
        ops.clear();
        LeakCheck::TearDown();
    }
    // A volume of nstores stores, nregion regions placed round the stores,
    // nreplica replicas; then a client that has accepted it.
    void up(size_t nstores, uint32_t nreplica, uint32_t nregion = 3, uint64_t npages = 16,
            dbd_volume_lock_mode mode = DBD_VOLUME_LOCK_MODE_EXCLUSIVE, bool skip = false,
            std::vector<cluster::layer_record> below = {}, uint64_t top_ltime = 1) {
        cluster::stand_in_config cfg;
        cfg.nstores = nstores;
        cfg.base_port = 9001;
        h = std::make_unique<client_cluster>(cfg);
        std::vector<size_t> regions;
        // With 3 stores and 3 regions, region r begins on store r; with more regions than stores
        // the placement wraps round.
        for (uint32_t r = 0; r < nregion; r++) regions.push_back(r % nstores);
        std::vector<cluster::layer_record> layers = {cl().layer(vid, top_ltime, npages, nreplica, regions)};
        for (auto& l : below) layers.push_back(l);
        cl().add_volume("vol", vid, cl().make_layout(layers));
        h->start("vol", mode, skip);
        h->come_up();
    }
    cluster::stand_in& cl() { return h->cluster(); }
    dbd_client_t* c() { return h->client(); }

    op_box& start(io_kind kind, uint64_t virt, const std::string& bytes, dbd_status expect = DBD_STATUS_OK) {
        ops.push_back(std::make_unique<op_box>());
        op_box& b = *ops.back();
        b.data = iovec_alloc_writable((uint32_t)bytes.size());
        iovec_write(b.data, 0, (uint32_t)bytes.size(), bytes.data());
        EXPECT_EQ(dbd_client_op_flat(&b.op, c(), kind, virt, b.data, {op_box::done, &b}).DBD_OPAQUE_FIELD,
                  expect.DBD_OPAQUE_FIELD);
        return b;
    }
    // An operation issued again on timeout or a lost handle, and after a
    // sync of its page on unsynced_page, as the driver does.
    dbd_status run_op(io_kind kind, uint64_t virt, std::string& bytes) {
        for (int attempt = 0; attempt < 8; attempt++) {
            op_box& b = start(kind, virt, bytes);
            h->settle();
            EXPECT_EQ(b.calls, 1);
            if (kind == IO_READ) bytes = b.bytes();
            if (b.status == DBD_STATUS_UNSYNCED_PAGE) {
                EXPECT_EQ(h->sync_page(virt, kind == IO_WRITE).DBD_OPAQUE_FIELD, 0u);
                continue;
            }
            if (!(b.status == DBD_STATUS_TIMEOUT) && !(b.status == DBD_STATUS_UNKNOWN_HANDLE)) return b.status;
            h->advance(0x100000);
        }
        return DBD_STATUS_TIMEOUT;
    }
    void write_all(uint64_t npages, uint8_t salt = 0) {
        for (uint64_t p = 0; p < npages; p++)
            for (uint32_t half = 0; half < 2; half++) {
                std::string b = page_bytes(p, half, salt);
                ASSERT_EQ(run_op(IO_WRITE, (p << 18) + half * run, b).DBD_OPAQUE_FIELD, 0u) << p;
            }
    }
    void read_all(uint64_t npages, uint8_t salt = 0) {
        for (uint64_t p = 0; p < npages; p++)
            for (uint32_t half = 0; half < 2; half++) {
                std::string b(run, '?');
                ASSERT_EQ(run_op(IO_READ, (p << 18) + half * run, b).DBD_OPAQUE_FIELD, 0u) << p;
                ASSERT_TRUE(b == page_bytes(p, half, salt)) << "page " << p << " half " << half;
            }
    }

    std::unique_ptr<client_cluster> h;
    std::vector<std::unique_ptr<op_box>> ops;
};

} // namespace

// Requests of the given types a store has handled.
uint64_t requests_at(cluster::stand_in& cl, size_t store, std::initializer_list<uint32_t> types) {
    // Looks up with find, so a type the store has not handled counts as 0 and adds no entry to the
    // statistics.
    auto& t = cl.store(store).pages->stats().by_type;
    uint64_t n = 0;
    for (uint32_t type : types) {
        auto it = t.find(type);
        if (it != t.end()) n += it->second;
    }
    return n;
}
// Counts both forms of a write: the handle test expects type 20 once the client has a handle, and
// type 12 is the other one. Reads are paired in the same way, so the counts do not depend on
// whether handles have arrived.
uint64_t writes_at(cluster::stand_in& cl, size_t store) { return requests_at(cl, store, {12u, 20u}); }
uint64_t reads_at(cluster::stand_in& cl, size_t store) { return requests_at(cl, store, {11u, 19u}); }

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct scenario {
    const char* name;
    std::function<void(ClusterTest&)> body;
};

class ClusterScenario : public ClusterTest, public ::testing::WithParamInterface<scenario> {};

// Each row runs as a test of its own, with a new fixture and its own teardown.
TEST_P(ClusterScenario, Runs) { GetParam().body(*this); }

// Scenario bodies reach the fixture through this shim.
struct S : ClusterTest {
    using ClusterTest::c;
    using ClusterTest::cl;
    using ClusterTest::h;
    using ClusterTest::ops;
    using ClusterTest::read_all;
    using ClusterTest::run_op;
    using ClusterTest::start;
    using ClusterTest::up;
    using ClusterTest::write_all;
};
S& s(ClusterTest& t) { return static_cast<S&>(t); }

const std::vector<scenario> scenarios = {
    {"replicated_volume", [](ClusterTest& t) {
         s(t).up(3, 2);
         s(t).write_all(16);
         s(t).read_all(16);
     }},
    {"down_then_back_through_syncing", [](ClusterTest& t) {
         S& x = s(t);
         x.up(3, 2);
         x.write_all(6);
         // Store 0 holds region 0 at position 0 and region 2 at position 1.
         ASSERT_TRUE(x.cl().mgr().set_chain_status("vol", 0, 0, chain_status::down));
         x.h->settle();
         EXPECT_EQ(x.c()->volume[0].regions[0].nstore, 1u);
         uint64_t w0 = writes_at(x.cl(), 0), r0 = reads_at(x.cl(), 0);
         x.write_all(6, 1); // pages 0 and 3 are region 0, pages 2 and 5 region 2
         x.read_all(6, 1);
         EXPECT_EQ(reads_at(x.cl(), 0), r0);
         // Pages 1 and 4 (region 1) are on stores 1 and 2 only.
         EXPECT_EQ(writes_at(x.cl(), 0), w0);
         // Back: SYNCING first, which gets the writes but serves no reads.
         EXPECT_FALSE(x.cl().mgr().set_chain_status("vol", 0, 0, chain_status::up));
         ASSERT_TRUE(x.cl().mgr().set_chain_status("vol", 0, 0, chain_status::syncing));
         x.h->settle();
         x.write_all(6, 2);
         EXPECT_GT(writes_at(x.cl(), 0), w0);
         x.read_all(6, 2);
         EXPECT_EQ(reads_at(x.cl(), 0), r0);
         ASSERT_TRUE(x.cl().mgr().set_chain_status("vol", 0, 0, chain_status::up));
         x.h->settle();
         x.read_all(6, 2);
     }},
    {"layout_replaced_under_operations", [](ClusterTest& t) {
         S& x = s(t);
         x.up(3, 2);
         x.write_all(4);
         std::vector<op_box*> inflight;
         for (uint64_t p = 0; p < 4; p++) inflight.push_back(&x.start(IO_READ, p << 18, std::string(run, '?')));
         inflight.push_back(&x.start(IO_WRITE, 1ull << 18, page_bytes(1, 0, 5)));
         x.cl().set_layout("vol", x.cl().mgr().volume_layout("vol"));
         x.h->manager_news();
         for (op_box* b : inflight) {
             EXPECT_EQ(b->calls, 1);
             EXPECT_EQ(b->status.DBD_OPAQUE_FIELD, DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD);
         }
         x.h->settle();
         for (op_box* b : inflight) EXPECT_EQ(b->calls, 1);
         // Issued again: the write first, then every read sees the right data.
         std::string w = page_bytes(1, 0, 5);
         ASSERT_EQ(x.run_op(IO_WRITE, 1ull << 18, w).DBD_OPAQUE_FIELD, 0u);
         for (uint64_t p = 0; p < 4; p++) {
             std::string b(run, '?');
             ASSERT_EQ(x.run_op(IO_READ, p << 18, b).DBD_OPAQUE_FIELD, 0u);
             EXPECT_TRUE(b == page_bytes(p, 0, p == 1 ? 5 : 0)) << p;
         }
     }},
    {"snapshot_fall_through_and_skip_snapshots", [](ClusterTest& t) {
         S& x = s(t);
         x.up(3, 1);
         x.write_all(4);
         // The volume's layer becomes a snapshot beneath a new top layer.
         cluster::layer_record snap = x.cl().mgr().volume_layout("vol").layers[0];
         snap.read_only = true;
         cluster::layer_record top = x.cl().layer(vid, 2, 16, 1, {0, 1, 2});
         x.cl().set_layout("vol", x.cl().make_layout({top, snap}));
         x.h->settle();
         ASSERT_EQ(x.c()->nvolume, 2u);
         // A write to the new top layer answers unsynced_page: the page is
         // synced first (the sync engine's work), then the write goes
         // through. Page 2 is only in the snapshot; page 8 in no layer.
         std::string fresh = page_bytes(0, 0, 9);
         op_box& w = x.start(IO_WRITE, 0, fresh);
         x.h->settle();
         EXPECT_EQ(w.status.DBD_OPAQUE_FIELD, DBD_STATUS_UNSYNCED_PAGE.DBD_OPAQUE_FIELD);
         EXPECT_EQ(x.run_op(IO_WRITE, 0, fresh).DBD_OPAQUE_FIELD, 0u);
         std::string b(run, '?');
         ASSERT_EQ(x.run_op(IO_READ, 0, b).DBD_OPAQUE_FIELD, 0u);
         EXPECT_TRUE(b == fresh);
         b.assign(run, '?');
         ASSERT_EQ(x.run_op(IO_READ, 2ull << 18, b).DBD_OPAQUE_FIELD, 0u);
         EXPECT_TRUE(b == page_bytes(2, 0));
         b.assign(run, '?');
         ASSERT_EQ(x.run_op(IO_READ, 8ull << 18, b).DBD_OPAQUE_FIELD, 0u);
         EXPECT_TRUE(b == std::string(run, '\0'));
         // A client that skips snapshots, on such a volume, reads what the
         // top layer lacks as 0xFF bytes.
         x.h.reset();
         x.ops.clear();
         x.up(3, 1, 3, 16, DBD_VOLUME_LOCK_MODE_EXCLUSIVE, true, {snap}, 2);
         ASSERT_TRUE(dbd_client_ready(x.c()));
         EXPECT_EQ(x.c()->nvolume, 1u);
         b.assign(run, '?');
         ASSERT_EQ(x.run_op(IO_READ, 2ull << 18, b).DBD_OPAQUE_FIELD, 0u);
         EXPECT_TRUE(b == std::string(run, '\xFF'));
     }},
    {"store_restarts_mid_write", [](ClusterTest& t) {
         S& x = s(t);
         x.up(3, 2);
         x.write_all(3);
         std::vector<op_box*> inflight;
         for (uint64_t p = 0; p < 3; p++) inflight.push_back(&x.start(IO_WRITE, p << 18, page_bytes(p, 0, 7)));
         x.cl().restart(1);
         x.h->settle();
         x.h->advance(0x500000);
         for (op_box* b : inflight) EXPECT_EQ(b->calls, 1);
         for (uint64_t p = 0; p < 3; p++) {
             std::string w = page_bytes(p, 0, 7);
             ASSERT_EQ(x.run_op(IO_WRITE, p << 18, w).DBD_OPAQUE_FIELD, 0u);
         }
         for (uint64_t p = 0; p < 3; p++) {
             std::string b(run, '?');
             ASSERT_EQ(x.run_op(IO_READ, p << 18, b).DBD_OPAQUE_FIELD, 0u);
             EXPECT_TRUE(b == page_bytes(p, 0, 7)) << p;
         }
     }},
    // Datagrams are not authenticated: a nak under a pair the store never
    // reaches, sent with the group's system id from anywhere, stalls the
    // store's channel; the next layout makes new RPC clients and ends it.
    {"forged_nak_stalls_a_store_until_the_next_layout", [](ClusterTest& t) {
         S& x = s(t);
         x.up(3, 1);
         x.write_all(3);
         struct { uint32_t incarn; uint64_t ltime; } forged[] = {
             {0xFFFFFFFFu, ~0ull},
             {x.c()->volume[0].regions[0].info[0].store->incarn + 1, 0}, // one incarnation ahead
         };
         for (auto& f : forged) {
             SCOPED_TRACE(f.incarn);
             client_store* st = x.c()->volume[0].regions[0].info[0].store;
             rpc_header_t nak{};
             nak.type = RPC_NAK;
             nak.incarn = f.incarn;
             nak.ltime = f.ltime;
             x.h->trans().peer_datagram(st->endpt, test_trans_frame(nak, ""));
             ASSERT_FALSE(st->rpc.synced);
             op_box& r = x.start(IO_READ, 0, std::string(run, '?'));
             x.h->advance(4 * client_cluster::alarm_interval);
             EXPECT_EQ(r.calls, 0) << "the channel recovered on its own";
             EXPECT_FALSE(st->rpc.synced);
             x.cl().set_layout("vol", x.cl().mgr().volume_layout("vol"));
             x.h->settle();
             EXPECT_EQ(r.calls, 1);
             EXPECT_EQ(r.status.DBD_OPAQUE_FIELD, DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD);
             std::string b(run, '?');
             ASSERT_EQ(x.run_op(IO_READ, 0, b).DBD_OPAQUE_FIELD, 0u);
             EXPECT_TRUE(b == page_bytes(0, 0));
             EXPECT_TRUE(x.c()->volume[0].regions[0].info[0].store->rpc.synced);
         }
     }},
    {"manager_falls_silent", [](ClusterTest& t) {
         S& x = s(t);
         x.up(3, 2);
         x.h->advance(0x200000);
         ASSERT_NE(x.c()->manager_xmit, nullptr);
         uint64_t last = x.c()->last_heartbeat;
         x.cl().mgr().set_silent(true);
         x.h->calls.clear();
         uint64_t forgotten = 0, first_lost = 0;
         int lost = 0;
         for (int i = 0; i < 60; i++) {
             size_t n = x.h->calls.size();
             x.h->advance(0x100000);
             if (!forgotten && !x.c()->manager_xmit) forgotten = client_cluster::now();
             for (size_t k = n; k < x.h->calls.size(); k++) {
                 if (x.h->calls[k].manager_known) continue;
                 if (!first_lost) first_lost = client_cluster::now();
                 lost++;
             }
         }
         ASSERT_NE(forgotten, 0u);
         EXPECT_GE(forgotten, last + 0xF00000);
         EXPECT_LT(forgotten, last + 0xF00000 + 0x500000 + 0x100000);
         ASSERT_NE(first_lost, 0u);
         EXPECT_GE(first_lost, last + 0x1E00000);
         EXPECT_LT(first_lost, last + 0x1E00000 + 0x500000 + 0x100000);
         EXPECT_GE(lost, 3); // at every alarm from then on
         // The last layout keeps serving.
         std::string w = page_bytes(0, 0);
         ASSERT_EQ(x.run_op(IO_WRITE, 0, w).DBD_OPAQUE_FIELD, 0u);
         // The manager speaks again: known, no longer reported lost.
         x.cl().mgr().set_silent(false);
         x.h->advance(0x600000);
         EXPECT_NE(x.c()->manager_xmit, nullptr);
     }},
    {"volume_deleted", [](ClusterTest& t) {
         S& x = s(t);
         x.up(3, 2);
         op_box& r = x.start(IO_READ, 0, std::string(run, '?'));
         x.cl().mgr().delete_volume("vol");
         x.h->manager_news();
         EXPECT_EQ(x.c()->status, DBD_CLIENT_STATUS_DONE);
         EXPECT_EQ(x.c()->nvolume, 0u);
         EXPECT_EQ(r.calls, 1);
         EXPECT_EQ(r.status.DBD_OPAQUE_FIELD, DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD);
         x.start(IO_READ, 0, std::string(16, '?'), DBD_STATUS_NOT_READY);
         ASSERT_FALSE(x.h->calls.empty());
         EXPECT_EQ(x.h->calls.back().status, DBD_CLIENT_STATUS_DONE);
         EXPECT_EQ(x.h->calls.back().vstatus, DBD_VOLUME_STATUS_DELETED);
     }},
    {"lock_refused", [](ClusterTest& t) {
         S& x = s(t);
         cluster::stand_in_config cfg;
         cfg.base_port = 9001;
         x.h = std::make_unique<client_cluster>(cfg);
         x.cl().add_volume("vol", vid, x.cl().make_layout({x.cl().layer(vid, 1, 16, 2, {0, 1, 2})}));
         x.cl().mgr().refuse("vol");
         x.h->start("vol");
         x.h->come_up();
         EXPECT_EQ(x.c()->status, DBD_CLIENT_STATUS_INIT);
         EXPECT_FALSE(dbd_client_ready(x.c()));
         x.start(IO_READ, 0, std::string(16, '?'), DBD_STATUS_NOT_READY);
         x.cl().mgr().allow("vol");
         x.h->advance(0x500000);
         EXPECT_TRUE(dbd_client_ready(x.c()));
     }},
    {"read_only_client", [](ClusterTest& t) {
         S& x = s(t);
         x.up(3, 2, 3, 16, DBD_VOLUME_LOCK_MODE_SHARED);
         ASSERT_TRUE(dbd_client_ready(x.c()));
         EXPECT_TRUE(x.h->calls.back().read_only);
         x.start(IO_WRITE, 0, "x", DBD_STATUS_READ_ONLY);
         std::string b(16, '?');
         EXPECT_EQ(x.run_op(IO_READ, 0, b).DBD_OPAQUE_FIELD, 0u);
     }},
};

// Stands below the table in the same file, so scenarios is already initialized when its rows are
// used.
INSTANTIATE_TEST_SUITE_P(Table, ClusterScenario, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<scenario>& i) { return std::string(i.param.name); });


// A manager that answers every datagram of the client with a heartbeat,
// which the client answers in turn: messages that never stop moving fail
// the test instead of leaving settle() quietly.
namespace {
struct echoing_cluster : client_cluster {
    using client_cluster::client_cluster;
    bool echo = false;
    uint64_t beat = 0;
    void client_msg(TestTrans& t, const test_trans_msg& m) override {
        client_cluster::client_msg(t, m);
        if (echo && m.kind == test_trans_msg::DATAGRAM) cluster().mgr().tick(beat += 1ull << 40);
    }
};
echoing_cluster* livelocked;
} // namespace

TEST_F(ClusterTest, SettleFailsOnALivelock) {
    cluster::stand_in_config cfg;
    cfg.nstores = 1;
    cfg.base_port = 9001;
    auto e = std::make_unique<echoing_cluster>(cfg);
    livelocked = e.get();
    h = std::move(e);
    cl().add_volume("vol", vid, cl().make_layout({cl().layer(vid, 1, 4, 1, {0})}));
    h->start("vol");
    h->come_up();
    ASSERT_TRUE(dbd_client_ready(c()));
    EXPECT_TRUE(h->settle());
    livelocked->echo = true;
    livelocked->beat = client_cluster::now();
    cl().mgr().tick(livelocked->beat += 1ull << 40);
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(livelocked->settle()), "messages still moving after 10000 rounds");
    livelocked->echo = false;
    EXPECT_TRUE(h->settle());
}
