// A replica that comes back SYNCING after missing writes, with the storage
// client's own sync engine against the stand-in cluster: the store refuses
// the stale copy's ordinary writes, the clean rules copy the page from an UP
// replica, and the copy ends in line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "dbd/dbd_clean.h"
#include "infr/iovec_ops.h"
#include "tests/infr/iovec_helpers.h"
#include "tests/support/client_cluster.h"
#include "tests/support/op_box.h"

using cluster::bytes;
using cluster::chain_status;

namespace {

constexpr uint64_t vid = 42;
constexpr uint32_t half = 0x20000;
const cluster::layer_id top{vid, 1};

std::string bytes_of(uint64_t page, uint32_t h, uint8_t salt) {
    std::string s(half, '\0');
    uint32_t x = (uint32_t)(page * 2654435761u + h * 97 + salt * 7919 + 1);
    for (auto& ch : s) {
        x = x * 1103515245u + 12345u;
        ch = (char)(x >> 16);
    }
    return s;
}

// The client statistics count of a clean rule, as the module prints it.
uint64_t rule_count(const char* name) {
    dbd_clean_stats_global();
    std::string log = klog_text(), key = std::string("client_:") + name;
    while (key.size() < 8 + 7) key += ' ';
    size_t at = log.rfind(key + ":");
    return at == std::string::npos ? ~0ull : std::strtoull(log.c_str() + at + key.size() + 1, nullptr, 10);
}

struct seen {
    size_t store;
    uint32_t type;
    uint8_t kind; // reads and writes: the op kind
};

class StaleCopy : public LeakCheck {
  protected:
    void SetUp() override {
        cluster::stand_in_config cfg;
        cfg.nstores = 3;
        cfg.base_port = 9201;
        cfg.detect_delay = detect;
        h = std::make_unique<client_cluster>(cfg);
        // Page 0 is region 0: store 0 at position 0, store 1 at position 1.
        cl().add_volume("vol", vid, cl().make_layout({cl().layer(vid, 1, 16, 2, {0, 1, 2})}));
        for (size_t i = 0; i < 3; i++)
            cl().store(i).pages->intercept = [this, i](uint32_t type, const bytes& req) -> std::optional<bytes> {
                uint8_t kind = type == 11 && req.size() > 32 ? req[32] : type == 12 && req.size() > 44 ? req[44] : 0;
                log.push_back({i, type, kind});
                return std::nullopt;
            };
        h->start("vol");
        h->come_up();
        ASSERT_TRUE(dbd_client_ready(c()));
    }
    void TearDown() override {
        h.reset();
        boxes.clear();
        LeakCheck::TearDown();
    }
    cluster::stand_in& cl() { return h->cluster(); }
    dbd_client_t* c() { return h->client(); }

    // The record outlives the client: an operation that never completes
    // stays with it until the client closes.
    dbd_status op(io_kind kind, uint64_t virt, std::string* data) {
        boxes.push_back(std::make_unique<op_box>());
        op_box& b = *boxes.back();
        b.data = iovec_alloc_writable((uint32_t)data->size());
        iovec_write(b.data, 0, (uint32_t)data->size(), data->data());
        dbd_status st = dbd_client_op_flat(&b.op, c(), kind, virt, b.data, {op_box::done, &b});
        if (st.DBD_OPAQUE_FIELD) return st;
        h->settle();
        EXPECT_EQ(b.calls, 1);
        if (kind == IO_READ) *data = b.bytes();
        return b.status;
    }
    void write_page(uint64_t page, uint8_t salt) {
        for (uint32_t k = 0; k < 2; k++) {
            std::string d = bytes_of(page, k, salt);
            ASSERT_EQ(op(IO_WRITE, (page << 18) + k * half, &d).DBD_OPAQUE_FIELD, 0u) << page;
        }
    }
    bytes page_image(uint64_t page, uint8_t salt) {
        std::string s = bytes_of(page, 0, salt) + bytes_of(page, 1, salt);
        return bytes(s.begin(), s.end());
    }

    // The manager's clock moves by us, as tavo-cluster's serving loop ticks it.
    void tick(uint64_t us) {
        for (uint64_t left = us; left;) {
            uint64_t d = left < 250000 ? left : 250000;
            kclock_advance_us(d);
            left -= d;
            cl().tick(client_cluster::now());
            h->settle();
        }
    }
    chain_status entry(size_t r) { return cl().mgr().volume_layout("vol").layers[0].regions[r].status; }

    static constexpr uint64_t detect = 3000000;
    std::unique_ptr<client_cluster> h;
    std::vector<std::unique_ptr<op_box>> boxes;
    std::vector<seen> log;
};

uint32_t st(dbd_status s) { return s.DBD_OPAQUE_FIELD; }

} // namespace

TEST_F(StaleCopy, CleanedFromAnUpCopyNotInferredClean) {
    write_page(0, 1);
    ASSERT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::down));
    h->settle();
    write_page(0, 2);
    cluster::page_store& back = *cl().store(0).pages;
    cluster::page_store& up = *cl().store(1).pages;
    EXPECT_TRUE(back.stale(top, 0));
    EXPECT_EQ(up.find(top, 0)->data, page_image(0, 2));
    ASSERT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::syncing));
    h->settle();
    // The write reaches the stale copy, which refuses it.
    std::string d = bytes_of(0, 0, 2);
    EXPECT_EQ(st(op(IO_WRITE, 0, &d)), st(DBD_STATUS_UNSYNCED_PAGE));
    EXPECT_TRUE(back.stale(top, 0));
    EXPECT_EQ(back.find(top, 0)->bits, 0);

    uint64_t clean0 = rule_count("clean0"), status0 = rule_count("status0");
    log.clear();
    ASSERT_EQ(st(h->sync_page(0, true)), 0u);
    EXPECT_EQ(rule_count("clean0"), clean0 + 1);
    // The probe's status exchange, then the clean's read from the UP copy:
    // no copy was recorded cleaned before the stale one was filled.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].type, 13u);
    EXPECT_EQ(log[1].type, 13u);
    EXPECT_EQ(log[2].type, 11u);
    EXPECT_EQ(log[2].store, 1u);
    EXPECT_EQ(log[2].kind, 1u); // weak: within the layer
    for (const seen& s : log) {
        if (s.type == 11) {
            EXPECT_EQ(s.store, 1u);
        }
        if (s.type == 12) {
            EXPECT_EQ(s.store, 0u);
        }
    }
    EXPECT_LE(rule_count("status0"), status0 + 1); // at most the final marking of both copies
    EXPECT_FALSE(back.stale(top, 0));
    EXPECT_EQ(back.find(top, 0)->data, up.find(top, 0)->data);
    EXPECT_EQ(back.find(top, 0)->data, page_image(0, 2));
    // The write goes through now, on both copies.
    d = bytes_of(0, 0, 3);
    ASSERT_EQ(st(op(IO_WRITE, 0, &d)), 0u);
    EXPECT_EQ(back.find(top, 0)->data, up.find(top, 0)->data);
}

// Half a page written while the entry is SYNCING, as the driver does it
// (synced first when a copy answers unsynced_page): the other half of the
// copy that missed writes is not left as it was before the entry went DOWN,
// even once the writes' tokens have come back and a sync has been asked.
TEST_F(StaleCopy, HalfPageWrittenWhileSyncingLeavesNoStaleHalf) {
    write_page(3, 1); // region 0 as well
    ASSERT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::down));
    h->settle();
    write_page(3, 2);
    ASSERT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::syncing));
    h->settle();
    std::string d = bytes_of(3, 0, 3);
    dbd_status w = op(IO_WRITE, 3 << 18, &d);
    if (st(w) == st(DBD_STATUS_UNSYNCED_PAGE)) {
        ASSERT_EQ(st(h->sync_page(3 << 18, true)), 0u);
        w = op(IO_WRITE, 3 << 18, &d);
    }
    ASSERT_EQ(st(w), 0u);
    // More writes hand the tokens back; then the page is synced.
    write_page(0, 4);
    write_page(6, 4);
    ASSERT_EQ(st(h->sync_page(3 << 18, false)), 0u);
    bytes want = page_image(3, 2);
    std::copy(d.begin(), d.end(), want.begin());
    EXPECT_TRUE(cl().store(1).pages->find(top, 3)->data == want);
    EXPECT_TRUE(cl().store(0).pages->find(top, 3)->data == want);
}

// Copies no client touched while the entry was SYNCING are brought in line
// by the cluster before the entry goes UP: every read then returns the
// newest bytes, whichever replica serves it.
TEST_F(StaleCopy, UpOnlyOnceTheUntouchedCopiesAreInLine) {
    for (uint64_t p = 0; p < 6; p++) write_page(p, 1);
    ASSERT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::down));
    h->settle();
    for (uint64_t p = 0; p < 6; p++) write_page(p, 2);
    // Store 0 is position 0 of region 0 (pages 0, 3) and 1 of region 2 (2, 5).
    cluster::page_store& back = *cl().store(0).pages;
    EXPECT_EQ(back.stale_pages(top), (std::vector<uint64_t>{0, 2, 3, 5}));
    ASSERT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::syncing));
    h->settle();
    std::string why;
    ASSERT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::up, &why)) << why;
    h->settle();
    EXPECT_TRUE(back.stale_pages(top).empty());
    for (uint64_t p = 0; p < 6; p++) {
        for (size_t i = 0; i < 3; i++) {
            const cluster::page* pg = cl().store(i).pages->find(top, p);
            if (pg) {
                EXPECT_TRUE(pg->data == page_image(p, 2)) << "page " << p << " store " << i;
            }
        }
        for (uint32_t k = 0; k < 2; k++) {
            std::string d(half, '?');
            ASSERT_EQ(st(op(IO_READ, (p << 18) + k * half, &d)), 0u);
            EXPECT_TRUE(d == bytes_of(p, k, 2)) << "page " << p;
        }
    }
}

// No live replica holds what a stale copy lacks: the entry stays SYNCING,
// and goes UP once that replica is back.
TEST_F(StaleCopy, UpRefusedWhileNoLiveReplicaHasTheData) {
    write_page(0, 1);
    ASSERT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::down));
    h->settle();
    write_page(0, 2);
    ASSERT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::syncing));
    cl().kill(1);
    std::string why;
    EXPECT_FALSE(cl().set_chain_status("vol", 0, 0, chain_status::up, &why));
    EXPECT_EQ(why, "store1 holds 1 pages that missed writes and no live replica has them");
    EXPECT_EQ(cl().mgr().volume_layout("vol").layers[0].regions[0].status, chain_status::syncing);
    // A layout that names it UP takes it SYNCING.
    cluster::layout l = cl().mgr().volume_layout("vol");
    l.layers[0].regions[0].status = chain_status::up;
    cl().set_layout("vol", l);
    EXPECT_EQ(cl().mgr().volume_layout("vol").layers[0].regions[0].status, chain_status::syncing);
    cl().restart(1);
    EXPECT_TRUE(cl().set_chain_status("vol", 0, 0, chain_status::up, &why)) << why;
    EXPECT_TRUE(cl().store(0).pages->find(top, 0)->data == page_image(0, 2));
}

// A killed store is marked DOWN after the detection delay, but a region
// keeps its last entry that is not DOWN; after the restart its entries come
// back SYNCING and, the delay later, UP in line.
TEST_F(StaleCopy, DeadStoreMarkedDownAndBroughtBack) {
    for (uint64_t p = 0; p < 6; p++) write_page(p, 1);
    tick(1);
    cl().kill(0);
    tick(detect - 250000);
    EXPECT_EQ(entry(0), chain_status::up);
    tick(250000);
    EXPECT_EQ(entry(0), chain_status::down);
    EXPECT_EQ(c()->volume[0].regions[0].nstore, 1u); // the client has the news
    for (uint64_t p = 0; p < 6; p++) write_page(p, 2);
    EXPECT_EQ(cl().store(0).pages->stale_pages(top), (std::vector<uint64_t>{0, 2, 3, 5}));
    // Store 1 dies too: entry 1 is region 0's last one not DOWN.
    cl().kill(1);
    tick(2 * detect);
    EXPECT_EQ(entry(1), chain_status::up);
    cl().restart(1);
    cl().restart(0);
    EXPECT_EQ(entry(0), chain_status::syncing);
    h->settle();
    // A write meanwhile meets a stale copy and is synced first.
    std::string d = bytes_of(0, 0, 2);
    EXPECT_EQ(st(op(IO_WRITE, 0, &d)), st(DBD_STATUS_UNSYNCED_PAGE));
    ASSERT_EQ(st(h->sync_page(0, true)), 0u);
    EXPECT_FALSE(cl().store(0).pages->stale(top, 0));
    tick(detect);
    EXPECT_EQ(entry(0), chain_status::up);
    EXPECT_TRUE(cl().store(0).pages->stale_pages(top).empty());
    for (uint64_t p = 0; p < 6; p++)
        for (uint32_t k = 0; k < 2; k++) {
            std::string r(half, '?');
            ASSERT_EQ(st(op(IO_READ, (p << 18) + k * half, &r)), 0u);
            EXPECT_TRUE(r == bytes_of(p, k, 2)) << "page " << p;
        }
}
