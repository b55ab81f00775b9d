#pragma once
// A device whose storage client runs against the stand-in cluster through
// the test transport, with the shared operation, sync and page records the
// device table makes at start, with the page engine's share of the
// device's service pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "common/ccb_engine.h"
#include "tests/common/ccb_fixture.h"
#include "infr/etime.h"
#include "linux/sys_time.h"
#include "tests/support/client_cluster.h"

inline constexpr auto ENGINE_PAGE_LINK = &ccb_page::link;

// The shared records, on the driver's free lists.
struct engine_records {
    std::vector<ccb_op> ops;
    std::vector<ccb_sync> syncs;
    std::vector<std::vector<uint8_t>> sync_data;
    std::vector<ccb_page> pages;

    engine_records(size_t nop, size_t nsync, size_t npage) : ops(nop), syncs(nsync), sync_data(nsync), pages(npage) {
        queuep1_init(&ccb_state.free.op);
        queuep1_init(&ccb_state.free.sync);
        queuepl_init(&ccb_state.free.page);
        for (auto& op : ops) queuep1_add<&ccb_op::link>(&ccb_state.free.op, &op);
        for (size_t i = 0; i < nsync; i++) {
            sync_data[i].assign(CCB_OP_BLOCKS * CCB_SECTOR_SIZE, 0);
            for (uint32_t b = 0; b < CCB_OP_BLOCKS; b++) syncs[i].buffers[b] = &sync_data[i][b * CCB_SECTOR_SIZE];
            queuep1_add<&ccb_sync::link>(&ccb_state.free.sync, &syncs[i]);
        }
        for (auto& p : pages) queuepl_add<ENGINE_PAGE_LINK>(&ccb_state.free.page, &p);
        ccb_state.page_count = (int32_t)npage;
    }
    uint32_t free_ops() const { return queuep1_length(&ccb_state.free.op); }
    uint32_t free_syncs() const { return queuep1_length(&ccb_state.free.sync); }
    uint32_t free_pages() const { return queuep_length(&ccb_state.free.page.q); }
    bool all_home() const { return free_ops() == ops.size() && free_syncs() == syncs.size() && free_pages() == pages.size(); }
};

struct engine_config {
    int32_t pool = 4096;
    size_t nop = DBD_NUM_OP, nsync = DBD_NUM_SYNC, npage = 64;
    size_t nstores = 3;
    uint32_t nreplica = 3;
    uint64_t npages = 64; // of the volume
    uint32_t flags = 0;   // the device's
};

class EngineTest : public DriverTest {
  protected:
    static constexpr uint64_t vid = 42;

    void SetUp() override {}
    void TearDown() override {
        if (d) down();
        DriverTest::TearDown();
    }

    void up(engine_config cfg = {}) {
        cfg_ = cfg;
        if (!ccb_state.pool) start(cfg.pool);
        recs = std::make_unique<engine_records>(cfg.nop, cfg.nsync, cfg.npage);
        cluster::stand_in_config sc;
        sc.nstores = cfg.nstores;
        sc.base_port = 9101;
        h = std::make_unique<client_cluster>(sc);
        std::vector<size_t> regions;
        for (size_t i = 0; i < cfg.nstores; i++) regions.push_back(i);
        h->cluster().add_volume("vol", vid,
                                h->cluster().make_layout({h->cluster().layer(vid, 1, cfg.npages, cfg.nreplica, regions)}));
        h->start("vol");
        h->come_up();
        ASSERT_TRUE(dbd_client_ready(h->client()));
        d = make_device(cfg.flags);
        page_hashtbl_create("DBD", &d->page.hash, 12);
        dbd_name_set(&d->volume_name, "vol", "test");
        d->client = h->client();
        klog_clear_all();
    }

    // What the device's teardown will do: fail what is still queued, give
    // the pages back, close the client; then every record must be home.
    void down() {
        for (queuep* q : {&d->page.waiting, &d->page.ready, &d->page.sync, &d->page.delay}) {
            while (ccb_page* p = page_queue_head(q)) {
                queuep_unlink<ENGINE_PAGE_LINK>(p);
                block_queue_finish(d, &p->block, FALSE);
                p->partial = p->need_sync = p->delay = FALSE;
                EXPECT_EQ(p->nop, 0u);
                ovix_page_release(d, p);
            }
        }
        block_queue_finish(d, &d->request_queue, FALSE);
        h->close();
        EXPECT_TRUE(recs->all_home()) << "ops " << recs->free_ops() << " syncs " << recs->free_syncs() << " pages "
                                      << recs->free_pages();
        EXPECT_EQ(page_hashtbl_size(&d->page.hash), 0u);
        page_hashtbl_free(&d->page.hash);
        free_device(d);
        d = nullptr;
        h.reset();
        comps.clear();
    }

    // The page engine's share of the device's service pass.
    void pass() {
        ccb_intake(d);
        ccb_pages_step(d, time_intern((etime)sys_gettime()));
    }

    // Files what was submitted and takes the one page it went to off
    // page.waiting, so that a test can move it by hand.
    ccb_page* file_one() {
        ccb_intake(d);
        ccb_page* p = page_queue_head(&d->page.waiting);
        EXPECT_TRUE(p);
        if (p) queuep_unlink<ENGINE_PAGE_LINK>(p);
        return p;
    }

    // Passes and message flow until done() holds; the clock moves on while
    // nothing is left to do, so that retransmissions and delays come due.
    template <typename P>
    bool run_until(P done, int max_rounds = 2000) {
        for (int i = 0; i < max_rounds; i++) {
            pass();
            h->settle();
            if (done()) return true;
            pass();
            h->settle();
            if (done()) return true;
            h->advance(0x100000);
        }
        return false;
    }

    // Submits and returns the completion record.
    Completion* submit(int32_t rw, uint64_t sector, uint32_t count, void* buf) {
        comps.push_back(std::make_unique<Completion>());
        Completion* c = comps.back().get();
        EXPECT_EQ(ovix_ccbMakeRequest(d, rw, sector, count, buf, record_completion, c), 0);
        return c;
    }
    bool all_done() const {
        for (auto& c : comps)
            if (c->calls == 0) return false;
        return true;
    }

    // How many of the records are in flight.
    uint32_t ops_in_flight() const { return (uint32_t)recs->ops.size() - recs->free_ops(); }

    engine_config cfg_;
    std::unique_ptr<engine_records> recs;
    std::unique_ptr<client_cluster> h;
    ccb* d = nullptr;
    std::vector<std::unique_ptr<Completion>> comps;
};
