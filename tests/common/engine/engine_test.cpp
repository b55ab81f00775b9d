// The page engine over a storage client on the stand-in cluster: how
// requests become operations, the order of writes to one block, the status
// table, syncs and the shared records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include "tests/common/engine/engine_fixture.h"

namespace {

bool is_write(uint32_t type) { return type == cluster::req_page_write || type == cluster::req_handle_write; }

// 512 bytes that name their sector and version.
std::string sector_bytes(uint64_t sector, uint32_t version) {
    std::string s(CCB_SECTOR_SIZE, '\0');
    uint32_t x = (uint32_t)(sector * 2654435761u) ^ (version * 40503u + 1);
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    return s;
}

// A buffer of count sectors from sector on, of one version.
std::vector<uint8_t> data_of(uint64_t sector, uint32_t count, uint32_t version) {
    std::vector<uint8_t> b;
    for (uint32_t i = 0; i < count; i++) {
        std::string s = sector_bytes(sector + i, version);
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// The operations in flight, as (first block, blocks, kind).
using run = std::tuple<uint32_t, uint32_t, uint32_t>;

class Engine : public EngineTest {
  protected:
    std::vector<run> in_flight() const {
        std::vector<run> r;
        for (const ccb_op& op : recs->ops)
            if (op.page) r.emplace_back(op.first, op.nblock, (uint32_t)op.kind);
        std::sort(r.begin(), r.end());
        return r;
    }
    // Reads count sectors back through the engine.
    std::vector<uint8_t> read_back(uint64_t sector, uint32_t count) {
        std::vector<uint8_t> b(count * CCB_SECTOR_SIZE, 0xEE);
        Completion* c = submit(0, sector, count, b.data());
        EXPECT_TRUE(run_until([&] { return c->calls > 0; }));
        EXPECT_EQ(c->status, 0);
        return b;
    }
    std::deque<std::vector<uint8_t>> bufs; // stable addresses
    std::vector<uint8_t>* buf(std::vector<uint8_t> b) {
        bufs.push_back(std::move(b));
        return &bufs.back();
    }
};

// How one pass turns queued requests of one page into operations.
TEST_F(Engine, RunsOfOnePass) {
    struct Case {
        const char* name;
        std::vector<std::tuple<int32_t, uint32_t, uint32_t>> requests; // rw, first block, count
        std::vector<run> started;
    };
    const Case cases[] = {
        {"300 writes: 256, then the other 44 in the same pass", {{1, 0, 300}}, {{0, 256, 1}, {256, 44, 1}}},
        {"reads then writes: the kind changes at block 10", {{0, 0, 10}, {1, 10, 10}}, {{0, 10, 0}, {10, 10, 1}}},
        {"a block twice: the first alone, the rest waits", {{1, 5, 1}, {1, 5, 1}, {1, 7, 1}}, {{5, 1, 1}}},
        {"at most three operations on a page", {{1, 0, 1}, {1, 2, 1}, {1, 4, 1}, {1, 6, 1}}, {{0, 1, 1}, {2, 1, 1}, {4, 1, 1}}},
        {"a run ends at the page's end", {{1, 500, 20}}, {{0, 8, 1}, {500, 12, 1}}},
    };
    up();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t v = 1;
        for (auto [rw, first, count] : c.requests) {
            // Sector 1024 on: page 2; the last case runs into page 3.
            std::vector<uint8_t>* b = buf(rw ? data_of(1024 + first, count, v++) : std::vector<uint8_t>(count * 512));
            submit(rw, 1024 + first, count, b->data());
        }
        pass();
        EXPECT_EQ(in_flight(), c.started);
        if (std::string(c.name).rfind("at most", 0) == 0) {
            // A request filed while three are in flight starts nothing more.
            std::vector<uint8_t>* b = buf(data_of(1024 + 8, 1, 9));
            submit(1, 1024 + 8, 1, b->data());
            pass();
            EXPECT_EQ(in_flight().size(), 3u);
        }
        ASSERT_TRUE(run_until([&] { return all_done(); }));
        for (auto& comp : comps) EXPECT_EQ(comp->status, 0);
        EXPECT_TRUE(recs->all_home());
        EXPECT_EQ(page_hashtbl_size(&d->page.hash), 0u) << "pages released";
        comps.clear();
    }
    // The last of each block's writes is what the volume holds.
    EXPECT_EQ(read_back(1024 + 5, 1), data_of(1024 + 5, 1, 2));
    EXPECT_EQ(read_back(1024 + 500, 20), data_of(1024 + 500, 20, 1));
}

// A second write to a block waits while an operation holds the block, and a
// first write answered timeout goes out again before it: the volume ends
// with the second.
TEST_F(Engine, WritesToOneBlockTakeEffectInOrder) {
    up();
    int answered = 0;
    h->cluster().store(0).pages->set_answer([&](uint32_t type) -> std::optional<cluster::store_answer> {
        if (is_write(type) && answered++ == 0) return cluster::store_answer{7, true};
        return std::nullopt;
    });
    auto* w1 = buf(data_of(40, 1, 1));
    auto* w2 = buf(data_of(40, 1, 2));
    Completion* c1 = submit(1, 40, 1, w1->data());
    pass();
    ASSERT_EQ(in_flight().size(), 1u);
    Completion* c2 = submit(1, 40, 1, w2->data());
    pass();
    EXPECT_EQ(in_flight().size(), 1u) << "the second write went out beside the first";
    ccb_page_key key = ccb_page_key_of(40);
    ccb_page* p = page_hashtbl_find(&d->page.hash, &key);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->partial) << "a page whose requests cannot start leaves page.ready";
    h->settle(); // the timeout: the first write is kept, at the head
    EXPECT_EQ(c1->calls, 0);
    EXPECT_TRUE(p->partial) << "the completion puts the page back";
    ASSERT_TRUE(run_until([&] { return all_done(); }));
    EXPECT_EQ(c1->status, 0);
    EXPECT_EQ(c2->status, 0);
    EXPECT_EQ(read_back(40, 1), *w2);
    for (size_t i = 0; i < h->cluster().nstores(); i++) {
        const cluster::page* pg = h->cluster().store(i).pages->find({vid, 1}, 0);
        ASSERT_TRUE(pg);
        EXPECT_EQ(0, memcmp(pg->data.data() + 40 * 512, w2->data(), 512)) << "store " << i;
    }
}

// A request submitted earlier that stands behind a later one for the same
// block, one of them a write: three lines, and queue order still holds.
TEST_F(Engine, CorruptionLinesForABlockQueuedOutOfOrder) {
    up();
    auto* a = buf(data_of(3, 1, 1));
    auto* b = buf(data_of(3, 1, 2));
    Completion* ca = submit(1, 3, 1, a->data());
    Completion* cb = submit(1, 3, 1, b->data());
    // Swap the two records' tags: the first now looks submitted later.
    ccb_request* ra = block_queue_peek(&d->request_queue);
    ccb_request* rb = (ccb_request*)ra->next_in_pool.next;
    std::swap(ra->tag, rb->tag);
    pass();
    EXPECT_EQ(klog_count("ERROR: Possible corruption in block queue:\n"), 1);
    EXPECT_EQ(klog_count("   Notice: block 3 in queue twice. tag = " + std::to_string(rb->tag) + " / type 1\n"), 1);
    EXPECT_EQ(klog_count("           1st   3 in queue        tag = " + std::to_string(ra->tag) + " / type 1\n"), 1);
    ASSERT_TRUE(run_until([&] { return all_done(); }));
    EXPECT_EQ(ca->status, 0);
    EXPECT_EQ(cb->status, 0);
    EXPECT_EQ(read_back(3, 1), *b);
}

// Every status of a write's answer: what becomes of the request and the
// page, and the device's status line.
TEST_F(Engine, StatusTable) {
    enum outcome { DONE, FAIL, REISSUE, SYNC, DELAY };
    struct Row {
        uint8_t status;
        outcome out;
        const char* logged; // none: no line
    };
    const Row rows[] = {
        {0, DONE, nullptr},
        {1, DELAY, "unknown_volume"},
        {2, REISSUE, nullptr},
        {3, SYNC, nullptr}, // a write's no_such_page reaches the engine as unsynced_page
        {4, FAIL, "Unknown status"},
        {5, FAIL, "zero_page"},
        {6, SYNC, nullptr},
        {7, REISSUE, nullptr},
        {8, REISSUE, nullptr},
        {9, DELAY, "out_of_space"},
        {10, DELAY, "not_ready"},
        {11, FAIL, "read_only"},
        {12, FAIL, "Unknown status"},
        {13, REISSUE, nullptr},
        {14, FAIL, "Unknown status"},
        {15, SYNC, nullptr},
        {16, FAIL, "Unknown status"},
        {17, FAIL, "Unknown status"},
        {18, FAIL, "bounds"},
        {19, FAIL, "Unknown status"},
    };
    engine_config cfg;
    cfg.nstores = 1;
    cfg.nreplica = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE("status " + std::to_string(row.status));
        up(cfg);
        int n = 0;
        h->cluster().store(0).pages->set_answer([&](uint32_t type) -> std::optional<cluster::store_answer> {
            if (is_write(type) && n++ == 0) return cluster::store_answer{row.status, false};
            return std::nullopt;
        });
        auto* w = buf(data_of(515, 1, row.status + 1));
        Completion* c = submit(1, 515, 1, w->data());
        pass();
        h->settle();
        ccb_page_key key = ccb_page_key_of(515);
        ccb_page* p = page_hashtbl_find(&d->page.hash, &key);
        EXPECT_EQ(d->stats.ops, 1u);
        switch (row.out) {
        case DONE:
        case FAIL:
            EXPECT_EQ(c->calls, 1);
            EXPECT_EQ(c->status, row.out == DONE ? 0 : -1);
            EXPECT_FALSE(p) << "released";
            break;
        case REISSUE:
            EXPECT_EQ(c->calls, 0);
            ASSERT_TRUE(p);
            EXPECT_TRUE(p->partial && queuep_contains<ENGINE_PAGE_LINK>(&d->page.ready, p));
            ASSERT_TRUE(run_until([&] { return c->calls > 0; }));
            EXPECT_EQ(c->status, 0);
            EXPECT_EQ(read_back(515, 1), *w);
            break;
        case SYNC:
        case DELAY:
            EXPECT_EQ(c->calls, 0);
            ASSERT_TRUE(p);
            EXPECT_TRUE(p->need_sync);
            EXPECT_EQ(bool(p->delay), row.out == DELAY);
            EXPECT_FALSE(p->partial);
            EXPECT_TRUE(queuep_contains<ENGINE_PAGE_LINK>(row.out == DELAY ? &d->page.delay : &d->page.sync, p));
            break;
        }
        std::string line = "tavo:Device status [";
        EXPECT_EQ(klog_count(line), row.logged ? 1 : 0);
        if (row.logged) {
            EXPECT_EQ(klog_count(line + row.logged + "] on ( Volume: vol )"), 1);
        }
        if (row.out == SYNC || row.out == DELAY) {
            // The next pass syncs the page (a delayed one after the 10-second
            // move); once the sync has brought it in line, the write is
            // issued again and completes.
            if (row.out == DELAY) {
                pass();
                EXPECT_EQ(d->stats.syncs, 0u);
                kclock_advance_us(10000000);
            }
            ASSERT_TRUE(run_until([&] { return c->calls > 0; }));
            EXPECT_GE(d->stats.syncs, 1u);
            EXPECT_EQ(c->status, 0);
            EXPECT_EQ(read_back(515, 1), *w);
        }
        down();
        klog_clear_all();
    }
}

// One line per device, whatever follows.
TEST_F(Engine, OneStatusLinePerDevice) {
    up();
    std::vector<uint8_t> answers = {12, 11, 18};
    size_t n = 0;
    for (size_t i = 0; i < h->cluster().nstores(); i++)
        h->cluster().store(i).pages->set_answer([&](uint32_t type) -> std::optional<cluster::store_answer> {
            if (!is_write(type) || n >= 3 * answers.size()) return std::nullopt;
            return cluster::store_answer{answers[n++ / 3], false};
        });
    for (uint32_t i = 0; i < answers.size(); i++) {
        auto* w = buf(data_of(i, 1, 1));
        Completion* c = submit(1, i, 1, w->data());
        ASSERT_TRUE(run_until([&] { return c->calls > 0; }));
        EXPECT_EQ(c->status, -1);
    }
    EXPECT_EQ(klog_count("tavo:Device status ["), 1);
    EXPECT_EQ(klog_count("tavo:Device status [Unknown status] on ( Volume: vol )"), 1);
    EXPECT_EQ(d->logged_status, 12);
}

// Where a sync's outcome sends its page.
TEST_F(Engine, SyncOutcomes) {
    enum where { READY, SYNC, DELAY };
    const where of[DBD_STATUS_MAX] = {READY, SYNC,  SYNC,  DELAY, READY, READY, READY, SYNC,  SYNC,  DELAY,
                                      DELAY, READY, READY, READY, READY, READY, READY, READY, READY, READY};
    up();
    auto* w = buf(data_of(2000, 1, 1));
    Completion* c = submit(1, 2000, 1, w->data());
    ccb_page* p = file_one();
    ASSERT_TRUE(p);
    for (uint32_t st = 0; st < DBD_STATUS_MAX; st++) {
        SCOPED_TRACE(dbd_status_to_string(dbd_status{st}));
        p->need_sync = p->delay = TRUE;
        ccb_sync* s = ccb_sync_take();
        ASSERT_TRUE(s);
        s->state = d;
        s->page = p;
        sync_handler(s, dbd_status{st}, p->ofs.i, 0x20000, &s->iovec.head);
        EXPECT_EQ(recs->free_syncs(), recs->syncs.size()) << "the record went home";
        queuep* q = of[st] == READY ? &d->page.ready : of[st] == SYNC ? &d->page.sync : &d->page.delay;
        EXPECT_TRUE(queuep_contains<ENGINE_PAGE_LINK>(q, p));
        EXPECT_EQ(bool(p->partial), of[st] == READY);
        EXPECT_EQ(bool(p->need_sync || p->delay), of[st] != READY);
        queuep_unlink<ENGINE_PAGE_LINK>(p);
        p->partial = FALSE;
    }
    // Done with syncing: its request goes out.
    p->need_sync = p->delay = FALSE;
    p->partial = TRUE;
    queuep_add<ENGINE_PAGE_LINK>(&d->page.ready, p);
    ASSERT_TRUE(run_until([&] { return c->calls > 0; }));
    EXPECT_EQ(c->status, 0);
    EXPECT_EQ(read_back(2000, 1), *w);
}

// An operation or sync record whose buffers a message still references
// when it completes (a retransmission queued before the reply came) is not
// taken again until the reference drops.
TEST_F(Engine, RecordsStillReferencedAreNotReused) {
    engine_config cfg;
    cfg.nop = 1;
    cfg.nsync = 1;
    up(cfg);
    auto* w1 = buf(data_of(0, 2, 1));
    Completion* c1 = submit(1, 0, 2, w1->data());
    pass();
    ccb_op* op = &recs->ops[0];
    ASSERT_EQ(op->page != nullptr, true);
    refbuf_ref(&op->bufs[1].rbuf); // as a message queued for sending holds it
    h->settle();
    ASSERT_EQ(c1->calls, 1);
    EXPECT_EQ(c1->status, 0);
    EXPECT_EQ(recs->free_ops(), 1u);
    EXPECT_FALSE(ccb_op_available());
    auto* w2 = buf(data_of(0, 1, 2));
    Completion* c2 = submit(1, 0, 1, w2->data());
    pass();
    EXPECT_EQ(in_flight().size(), 0u);
    EXPECT_EQ(op->bufs[1].rbuf.count, 2) << "the buffers were set up again under the message";
    refbuf_free_apply(&op->bufs[1].rbuf); // the message is sent
    EXPECT_TRUE(ccb_op_available());
    ASSERT_TRUE(run_until([&] { return all_done(); }));
    EXPECT_EQ(c2->status, 0);
    EXPECT_EQ(read_back(0, 1), *w2);

    // A sync record the same way, on a page waiting for its sync.
    auto* w3 = buf(data_of(700, 1, 1));
    Completion* c3 = submit(1, 700, 1, w3->data());
    ccb_page* p = file_one();
    ASSERT_TRUE(p);
    p->need_sync = TRUE;
    ccb_sync* s = ccb_sync_take();
    ASSERT_EQ(s, &recs->syncs[0]);
    s->state = d;
    s->page = p;
    for (uint32_t i = 0; i < CCB_OP_BLOCKS; i++) refbuf_flat_init(&s->bufs[i], s->buffers[i], CCB_SECTOR_SIZE);
    refbuf_ref(&s->bufs[200].rbuf);
    sync_handler(s, DBD_STATUS_OK, p->ofs.i, 0x20000, &s->iovec.head);
    EXPECT_EQ(recs->free_syncs(), 1u);
    EXPECT_FALSE(ccb_sync_available());
    EXPECT_EQ(ccb_sync_take(), nullptr);
    refbuf_free_apply(&s->bufs[200].rbuf);
    EXPECT_TRUE(ccb_sync_available());
    ASSERT_TRUE(run_until([&] { return c3->calls > 0; }));
    EXPECT_EQ(c3->status, 0);
}

// A write the client refuses at once (no write access) is answered by the
// engine itself: read_only, a failure.
TEST_F(Engine, RefusedAtOnceByTheClient) {
    up();
    auto* w = buf(data_of(9, 1, 1));
    Completion* c = submit(1, 9, 1, w->data());
    d->client->write_access = 0;
    pass();
    EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(c->status, -1);
    EXPECT_EQ(klog_count("tavo:Device status [read_only] on ( Volume: vol )"), 1);
    d->client->write_access = 1;
    EXPECT_TRUE(recs->all_home());
}

} // namespace
