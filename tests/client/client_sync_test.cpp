// Page syncs end to end: the storage client's sync engine against the
// stand-in manager and page stores, with page situations put on the stores
// directly as a crash or an outage leaves them.
#include "client/dbd_client_sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "infr/iovec_ops.h"
#include "tests/infr/iovec_helpers.h"
#include "tests/support/client_cluster.h"

using cluster::bytes;
using cluster::chain_status;
using cluster::layer_id;
using cluster::sync_value;

namespace {

constexpr uint64_t vid = 42;
constexpr uint32_t buf_len = 0x20000;
constexpr uint32_t plen = cluster::page_len;
constexpr uint32_t T_STATUS = 13, T_READ = 11, T_WRITE = 12, T_DELETE = 14, T_COPY = 15, T_ZERO = 16;

bytes page_of(uint32_t seed) {
    bytes b(plen);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

// One layer of a volume: its region entries (store index and chain status)
// and flags.
struct layer_spec {
    uint32_t nreplica = 3;
    std::vector<size_t> stores = {0, 1, 2, 3};
    std::vector<chain_status> status; // empty: all UP
    bool deleting = false;
    uint64_t npages = 8;
};

struct sync_box {
    client_sync_op op{};
    iovec* buf = nullptr;
    int calls = 0;
    dbd_status status{99};
    uint64_t virt = ~0ull;
    uint32_t len = 0;
    iovec* got = nullptr;
    static void done(void* env, dbd_status st, uint64_t virt, uint32_t len, iovec* data) {
        sync_box* b = static_cast<sync_box*>(env);
        b->calls++;
        b->status = st;
        b->virt = virt;
        b->len = len;
        b->got = data;
    }
    ~sync_box() {
        if (buf) iovec_free(buf);
    }
};

// A request as a store saw it.
struct seen {
    size_t store;
    uint32_t type;
    uint64_t virt;   // page reads and writes: the chunk's offset
    uint8_t kind;    // page reads and writes: the op kind
    uint64_t volume; // the first layer the request names
};

class SyncTest : public LeakCheck {
  protected:
    void TearDown() override {
        h.reset();
        boxes.clear();
        LeakCheck::TearDown();
    }

    // A volume over 4 stores whose layers (top first) are as given.
    void up(const std::vector<layer_spec>& specs) {
        cluster::stand_in_config cfg;
        cfg.nstores = 4;
        cfg.base_port = 9101;
        h = std::make_unique<client_cluster>(cfg);
        spec = specs;
        std::vector<cluster::layer_record> layers;
        for (size_t k = 0; k < specs.size(); k++) {
            cluster::layer_record l = cl().layer(vid + k, 1, specs[k].npages, specs[k].nreplica, specs[k].stores);
            for (size_t e = 0; e < specs[k].status.size(); e++) l.regions[e].status = specs[k].status[e];
            l.read_only = k > 0 || specs[k].deleting;
            l.deleting = specs[k].deleting;
            layers.push_back(l);
        }
        cl().add_volume("vol", vid, cl().make_layout(layers));
        for (size_t i = 0; i < cl().nstores(); i++) {
            cl().store(i).pages->intercept = [this, i](uint32_t type, const bytes& req) -> std::optional<bytes> {
                seen s{i, type, 0, 0, req.size() >= 12 ? cluster::get_u64(req.data() + 4) : 0};
                if ((type == T_READ && req.size() >= 4 + 28) || (type == T_WRITE && req.size() >= 4 + 42)) {
                    s.virt = cluster::get_u64(req.data() + 4 + 16);
                    s.kind = type == T_READ ? req[4 + 28] : req[4 + 40];
                }
                log.push_back(s);
                if (inject) {
                    if (std::optional<bytes> r = inject(i, type, req)) return r;
                }
                if (!rewrite) return std::nullopt;
                // Served as usual, then answered otherwise.
                cluster::page_store& ps = *cl().store(i).pages;
                auto self = std::move(ps.intercept);
                ps.intercept = nullptr;
                bytes r = ps.handle(client_cluster::client_peer, req);
                ps.intercept = std::move(self);
                rewrite(i, type, req, r);
                return r;
            };
        }
        h->start("vol");
        h->come_up();
        ASSERT_TRUE(dbd_client_ready(c()));
        log.clear();
    }
    cluster::stand_in& cl() { return h->cluster(); }
    dbd_client_t* c() { return h->client(); }
    layer_id lid(size_t k) const { return {vid + k, 1}; }
    // The store index at replica position pos of the page's region in layer k.
    size_t store_at(size_t k, uint64_t page, uint32_t pos) const {
        const auto& st = spec[k].stores;
        return st[(page % st.size() + pos) % st.size()];
    }
    cluster::page_store& pages(size_t k, uint64_t page, uint32_t pos) {
        return *cl().store(store_at(k, page, pos)).pages;
    }
    sync_value clean_sync(size_t k, uint64_t page) const {
        const auto& st = spec[k].stores;
        uint16_t mask = 0;
        for (uint32_t j = 0; j < spec[k].nreplica; j++) {
            size_t e = (page % st.size() + j) % st.size();
            if (spec[k].status.empty() || spec[k].status[e] != chain_status::down) mask |= uint16_t(1u << j);
        }
        return {uint16_t(page % st.size()), mask};
    }
    chain_status status_at(size_t k, uint64_t page, uint32_t pos) const {
        const auto& st = spec[k].stores;
        size_t e = (page % st.size() + pos) % st.size();
        return spec[k].status.empty() ? chain_status::up : spec[k].status[e];
    }
    // A valid copy on every non-DOWN replica of layer k.
    void put_all(size_t k, uint64_t page, const bytes& data, uint8_t bits = cluster::ps_valid | cluster::ps_cleaned) {
        for (uint32_t j = 0; j < spec[k].nreplica; j++)
            if (status_at(k, page, j) != chain_status::down)
                pages(k, page, j).put_page(lid(k), page, data, clean_sync(k, page), bits);
    }

    sync_box& start(uint64_t page, bool for_write, dbd_status expect = DBD_STATUS_OK, uint32_t len = buf_len) {
        boxes.push_back(std::make_unique<sync_box>());
        sync_box& b = *boxes.back();
        b.buf = iovec_alloc_writable(len);
        EXPECT_EQ(dbd_client_sync_flat(&b.op, c(), page << 18, b.buf, {sync_box::done, &b}, for_write).DBD_OPAQUE_FIELD,
                  expect.DBD_OPAQUE_FIELD);
        return b;
    }
    dbd_status run(uint64_t page, bool for_write, uint32_t len = buf_len) {
        sync_box& b = start(page, for_write, DBD_STATUS_OK, len);
        h->settle();
        EXPECT_EQ(b.calls, 1);
        return b.status;
    }
    std::vector<uint32_t> types() const {
        std::vector<uint32_t> t;
        for (const seen& s : log) t.push_back(s.type);
        return t;
    }

    // Every non-DOWN replica of layer k holds the same thing: no copy, or a
    // valid copy of the same bytes. The copy, empty for none; false with why.
    bool agreed(size_t k, uint64_t page, bytes* copy, std::string* why) {
        bool first = true;
        copy->clear();
        for (uint32_t j = 0; j < spec[k].nreplica; j++) {
            if (status_at(k, page, j) == chain_status::down) continue;
            const cluster::page* pg = pages(k, page, j).find(lid(k), page);
            bytes here = pg && (pg->bits & cluster::ps_valid) ? pg->data : bytes{};
            if (first) {
                *copy = here;
                first = false;
            } else if (here != *copy) {
                *why = "layer " + std::to_string(k) + " position " + std::to_string(j) + " differs";
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<client_cluster> h;
    std::vector<layer_spec> spec;
    std::vector<std::unique_ptr<sync_box>> boxes;
    std::vector<seen> log;
    // A reply in the store's place, or none to serve the request.
    std::function<std::optional<bytes>(size_t store, uint32_t type, const bytes& req)> inject;
    // Changes a served reply.
    std::function<void(size_t store, uint32_t type, const bytes& req, bytes& reply)> rewrite;
};

uint32_t st(dbd_status s) { return s.DBD_OPAQUE_FIELD; }

} // namespace

TEST_F(SyncTest, RefusedAtOnce) {
    up({layer_spec{}});
    uint32_t before = c()->noutstanding;
    sync_box& b = start(8, false, DBD_STATUS_BOUNDS);
    h->close();
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(c(), nullptr);
    // A client that is not ready yet.
    cluster::stand_in_config cfg;
    cfg.nstores = 4;
    cfg.base_port = 9101;
    h = std::make_unique<client_cluster>(cfg);
    h->start("vol");
    sync_box& n = start(0, false, DBD_STATUS_NOT_READY);
    EXPECT_EQ(n.calls, 0);
    EXPECT_EQ(c()->noutstanding, before);
}

TEST_F(SyncTest, CleanedLayerIsOneExchange) {
    up({layer_spec{}});
    put_all(0, 1, page_of(1));
    sync_box& b = start(1, true);
    h->settle();
    ASSERT_EQ(b.calls, 1);
    EXPECT_EQ(st(b.status), 0u);
    EXPECT_EQ(b.virt, 1ull << 18);
    EXPECT_EQ(b.len, buf_len);
    EXPECT_EQ(b.got, b.buf);
    EXPECT_EQ(types(), std::vector<uint32_t>(3, T_STATUS));
    EXPECT_EQ(c()->sync_timing.ops, 1u);
    EXPECT_EQ(c()->noutstanding, 0u);
}

TEST_F(SyncTest, ShortLayersBelowAreLeftOut) {
    layer_spec a, b, s;
    b.npages = 8;
    s.npages = 2;
    up({a, b, s});
    put_all(1, 3, page_of(3));
    EXPECT_EQ(st(run(3, false)), 0u);
    ASSERT_FALSE(log.empty());
    // The first exchange goes to layer 1, the bottom of the two that hold page 3.
    EXPECT_EQ(log[0].type, T_STATUS);
    EXPECT_EQ(log[0].volume, vid + 1);
    EXPECT_EQ(boxes.back()->op.nlayer, 2u);
    for (const seen& x : log) EXPECT_NE(x.volume, vid + 2);
}

// Layer 1 holds the page cleaned everywhere, layer 0 lacks it: a read sync
// leaves it there; a write sync copies it up and reports layer 0 cleaned.
TEST_F(SyncTest, CopyUpThroughTheBufferInChunkOrder) {
    layer_spec top, snap;
    snap.stores = {1, 2, 3, 0}; // not colocated
    up({top, snap});
    bytes data = page_of(7);
    put_all(1, 2, data);
    EXPECT_EQ(st(run(2, false)), 0u);
    EXPECT_EQ(types(), std::vector<uint32_t>(6, T_STATUS));
    bytes copy;
    std::string why;
    ASSERT_TRUE(agreed(0, 2, &copy, &why)) << why;
    EXPECT_TRUE(copy.empty());
    log.clear();
    EXPECT_EQ(st(run(2, true)), 0u);
    std::vector<seen> rw;
    for (const seen& x : log)
        if (x.type == T_READ || x.type == T_WRITE) rw.push_back(x);
    ASSERT_EQ(rw.size(), 2u + 2u * 3u);
    const uint64_t ofs = 2ull << 18;
    EXPECT_EQ(rw[0].type, T_READ);
    EXPECT_EQ(rw[0].virt, ofs);
    EXPECT_EQ(rw[0].kind, 0u); // strong across layers
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(rw[i].type, T_WRITE);
        EXPECT_EQ(rw[i].virt, ofs);
        EXPECT_EQ(rw[i].kind, 1u);
    }
    EXPECT_EQ(rw[4].type, T_READ);
    EXPECT_EQ(rw[4].virt, ofs + buf_len);
    for (int i = 5; i <= 7; i++) EXPECT_EQ(rw[i].virt, ofs + buf_len);
    EXPECT_EQ(log.back().type, T_STATUS);
    ASSERT_TRUE(agreed(0, 2, &copy, &why)) << why;
    EXPECT_EQ(copy, data);
    for (uint32_t j = 0; j < 3; j++)
        EXPECT_EQ(pages(0, 2, j).find(lid(0), 2)->bits, cluster::ps_valid | cluster::ps_cleaned);
    EXPECT_EQ(boxes.back()->op.nactions, 4u);
}

TEST_F(SyncTest, ColocatedLayersCopyOnTheStores) {
    up({layer_spec{}, layer_spec{}});
    bytes data = page_of(9);
    put_all(1, 0, data);
    EXPECT_EQ(st(run(0, true)), 0u);
    size_t copies = 0;
    for (const seen& x : log) {
        EXPECT_NE(x.type, T_READ);
        EXPECT_NE(x.type, T_WRITE);
        copies += x.type == T_COPY;
    }
    EXPECT_EQ(copies, 3u);
    bytes copy;
    std::string why;
    ASSERT_TRUE(agreed(0, 0, &copy, &why)) << why;
    EXPECT_EQ(copy, data);
}

// Three UP replicas of which one holds a dirty copy: the layer is cleaned
// from the lowest valid UP copy, read weak, written to the other two.
TEST_F(SyncTest, CleanWithinOneLayer) {
    up({layer_spec{}});
    bytes data = page_of(4), stale = page_of(5);
    put_all(0, 1, data, cluster::ps_valid);
    pages(0, 1, 2).put_page(lid(0), 1, stale, {1, 0x4}, cluster::ps_valid);
    EXPECT_EQ(st(run(1, false)), 0u);
    std::vector<seen> rw;
    for (const seen& x : log)
        if (x.type == T_READ || x.type == T_WRITE) rw.push_back(x);
    ASSERT_EQ(rw.size(), 6u);
    EXPECT_EQ(rw[0].store, store_at(0, 1, 0));
    EXPECT_EQ(rw[0].kind, 1u); // weak within a layer
    EXPECT_NE(rw[1].store, rw[0].store);
    EXPECT_NE(rw[2].store, rw[0].store);
    bytes copy;
    std::string why;
    ASSERT_TRUE(agreed(0, 1, &copy, &why)) << why;
    EXPECT_EQ(copy, data);
}

// A write sync of a page no layer holds zeros it. A zero answered
// unsynced_page is reported valid, not cleaned, and the layer is then
// cleaned within itself.
TEST_F(SyncTest, ZeroOfAPageNoLayerHolds) {
    for (bool unsynced : {false, true}) {
        SCOPED_TRACE(unsynced);
        up({layer_spec{}});
        if (unsynced)
            rewrite = [](size_t, uint32_t type, const bytes&, bytes& r) {
                if (type == T_ZERO && r == bytes{0}) r = {6};
            };
        EXPECT_EQ(st(run(3, true)), 0u);
        std::vector<uint32_t> want = {T_STATUS, T_STATUS, T_STATUS, T_ZERO,  T_ZERO,
                                      T_ZERO,   T_STATUS, T_STATUS, T_STATUS};
        if (unsynced) {
            for (uint32_t t : {T_READ, T_WRITE, T_WRITE, T_READ, T_WRITE, T_WRITE, T_STATUS, T_STATUS, T_STATUS})
                want.push_back(t);
        }
        EXPECT_EQ(types(), want);
        bytes copy;
        std::string why;
        ASSERT_TRUE(agreed(0, 3, &copy, &why)) << why;
        EXPECT_EQ(copy, bytes(plen, 0));
        EXPECT_EQ(pages(0, 3, 0).find(lid(0), 3)->bits, cluster::ps_valid | cluster::ps_cleaned);
        rewrite = nullptr;
        h.reset();
        boxes.clear();
    }
}

// ---- replies a store gets wrong, on one table

namespace {

enum class setup { one_layer, copy_up, colocated, zero, delete_below };

struct reply_case {
    const char* name;
    setup where;
    uint32_t type;                               // the request whose reply is changed (its first match)
    size_t store;                                // the store answering it; any when ~0
    std::function<bool(const bytes& req)> which; // null: any of the type
    std::function<void(bytes& reply)> change;
    dbd_status expect;
};

constexpr size_t any = ~size_t(0);
constexpr uint64_t pg = 1; // the page of every case; region 1

// Status reply fields.
void set_u32(bytes& r, size_t at, uint32_t v) { cluster::put_u32(r.data() + at, v); }

bool names_layer(const bytes& req, uint64_t volume) { return cluster::get_u64(req.data() + 4) == volume; }
bool asks_valid(const bytes& req) { return req.back() == 1; }
bool chunk1(const bytes& req) { return cluster::get_u64(req.data() + 4 + 16) == (pg << 18) + buf_len; }

const dbd_status TO = DBD_STATUS_TIMEOUT, OK = DBD_STATUS_OK;

std::vector<reply_case> reply_cases() {
    auto status = [](uint8_t v) { return [v](bytes& r) { r.back() = v; }; };
    auto cut = [](size_t n) { return [n](bytes& r) { r.resize(std::min(r.size(), n)); }; };
    return {
        // page status
        {"status_empty", setup::one_layer, T_STATUS, any, nullptr, cut(0), TO},
        {"status_short", setup::one_layer, T_STATUS, any, nullptr, cut(34), TO},
        {"status_nstatus_2", setup::one_layer, T_STATUS, any, nullptr, [](bytes& r) { set_u32(r, 0, 2); }, TO},
        {"status_mask_0x10", setup::one_layer, T_STATUS, any, nullptr,
         [](bytes& r) {
             r[30] = 0x10;
             r[31] = 0;
         },
         TO},
        {"status_cleaned_not_valid", setup::one_layer, T_STATUS, any, nullptr, [](bytes& r) { r[33] = 2; }, TO},
        {"status_chain_sync_3", setup::one_layer, T_STATUS, any, nullptr, [](bytes& r) { r[32] = 3; }, TO},
        {"status_unknown_status", setup::one_layer, T_STATUS, any, nullptr, status(20), TO},
        {"status_other_region", setup::one_layer, T_STATUS, any, nullptr, [](bytes& r) { r[28] = 2; }, TO},
        {"status_deleted_not_deleting", setup::one_layer, T_STATUS, any, nullptr, status(15), TO},
        {"status_busy", setup::one_layer, T_STATUS, any, nullptr, status(12), DBD_STATUS_BUSY},
        {"status_no_such_page_is_an_answer", setup::one_layer, T_STATUS, any, nullptr, status(3), OK},
        // Bits of another region beside an answer that is not ok stand for no copy.
        {"status_no_such_page_other_region", setup::one_layer, T_STATUS, any, nullptr,
         [](bytes& r) {
             r.back() = 3;
             r[28] = 2;
         },
         OK},
        {"status_no_such_page_cleaned_not_valid", setup::one_layer, T_STATUS, any, nullptr,
         [](bytes& r) {
             r.back() = 3;
             r[33] = 2;
         },
         TO},
        // An empty status reply on the layer after another one: the record's
        // buffer held layer 1's "ok, valid, cleaned".
        {"status_empty_after_other_layer", setup::copy_up, T_STATUS, any,
         [](const bytes& q) { return names_layer(q, vid); }, cut(0), TO},
        {"status_report_not_valid", setup::copy_up, T_STATUS, any, asks_valid, [](bytes& r) { r[33] = 0; }, TO},
        {"status_io_then_timeout", setup::one_layer, T_STATUS, 1, nullptr, status(13), DBD_STATUS_IO},
        {"status_io_after_timeout", setup::one_layer, T_STATUS, 2, nullptr, status(13), TO},
        // page zero
        {"zero_empty", setup::zero, T_ZERO, any, nullptr, cut(0), TO},
        {"zero_unknown_status", setup::zero, T_ZERO, any, nullptr, status(0xFF), TO},
        {"zero_deleted_not_deleting", setup::zero, T_ZERO, any, nullptr, status(15), TO},
        // page copy
        {"copy_empty", setup::colocated, T_COPY, any, nullptr, cut(0), TO},
        {"copy_unknown_status", setup::colocated, T_COPY, any, nullptr, status(20), TO},
        {"copy_deleted_neither_deleting", setup::colocated, T_COPY, any, nullptr, status(15), TO},
        // page delete
        {"delete_empty", setup::delete_below, T_DELETE, any, nullptr, cut(0), TO},
        {"delete_unknown_status", setup::delete_below, T_DELETE, any, nullptr, status(20), TO},
        {"delete_already_deleted", setup::delete_below, T_DELETE, any, nullptr, status(15), DBD_STATUS_PAGE_DELETED},
        // page read of a chunk
        {"read_empty", setup::copy_up, T_READ, any, nullptr, cut(0), TO},
        {"read_short_header", setup::copy_up, T_READ, any, nullptr, cut(8), TO},
        {"read_ok_header_only", setup::copy_up, T_READ, any, chunk1, cut(9), TO},
        {"read_ok_part_of_chunk", setup::copy_up, T_READ, any, chunk1, cut(9 + buf_len - 1), TO},
        {"read_unknown_status", setup::copy_up, T_READ, any, nullptr,
         [](bytes& r) {
             r.resize(9);
             r[8] = 20;
         },
         TO},
        {"read_deleted_not_deleting", setup::copy_up, T_READ, any, nullptr,
         [](bytes& r) {
             r.resize(9);
             r[8] = 15;
         },
         TO},
        // page write of a chunk
        {"write_empty", setup::copy_up, T_WRITE, any, nullptr, cut(0), TO},
        {"write_short", setup::copy_up, T_WRITE, any, nullptr, cut(8), TO},
        {"write_with_token", setup::copy_up, T_WRITE, any, nullptr, [](bytes& r) { r[0] = 1; }, TO},
        {"write_unknown_status", setup::copy_up, T_WRITE, any, nullptr, status(20), TO},
        {"write_deleted_not_deleting", setup::copy_up, T_WRITE, any, nullptr, status(15), TO},
    };
}

bool asks_valid_case(const reply_case& rc) { return std::string(rc.name) == "status_report_not_valid"; }
void PrintTo(const reply_case& rc, std::ostream* os) { *os << rc.name; }

class SyncReplies : public SyncTest, public ::testing::WithParamInterface<reply_case> {};

} // namespace

TEST_P(SyncReplies, AsTheTableSays) {
    const reply_case& rc = GetParam();
    layer_spec top, below;
    bool for_write = true;
    switch (rc.where) {
    case setup::one_layer:
        up({top});
        put_all(0, pg, page_of(1));
        for_write = false;
        break;
    case setup::copy_up:
        below.stores = {1, 2, 3, 0};
        up({top, below});
        put_all(1, pg, page_of(2));
        break;
    case setup::colocated:
        up({top, below});
        put_all(1, pg, page_of(2));
        break;
    case setup::zero: up({top}); break;
    case setup::delete_below:
        below.deleting = true;
        up({top, below});
        put_all(0, pg, page_of(1));
        put_all(1, pg, page_of(2));
        for_write = false;
        break;
    }
    int hits = 0;
    rewrite = [&](size_t i, uint32_t type, const bytes& req, bytes& r) {
        if (type != rc.type || (rc.store != any && i != rc.store) || (rc.which && !rc.which(req))) return;
        if (hits++ == 0) rc.change(r);
    };
    if (std::string(rc.name).rfind("status_io_", 0) == 0) {
        // One store answers io, another nothing: the reply processed first
        // (the stores answer in store order here) decides.
        size_t silent = rc.store == 1 ? 2 : 1;
        inject = [silent](size_t i, uint32_t type, const bytes&) -> std::optional<bytes> {
            if (type == T_STATUS && i == silent) return bytes{};
            return std::nullopt;
        };
    }
    dbd_status got = run(pg, for_write);
    EXPECT_EQ(hits >= 1, true) << "the case's reply never came";
    EXPECT_EQ(st(got), st(rc.expect)) << rc.name;
    EXPECT_EQ(c()->noutstanding, 0u);
    if (rc.where == setup::copy_up && (rc.type != T_STATUS || !rc.which || !asks_valid_case(rc))) {
        // A failed clean leaves layer 0 without a copy, and nothing written
        // after the failing reply.
        bytes copy;
        std::string why;
        ASSERT_TRUE(agreed(0, pg, &copy, &why)) << why;
        EXPECT_TRUE(copy.empty());
        if (rc.type == T_READ) {
            for (const seen& x : log) EXPECT_FALSE(x.type == T_WRITE && x.virt == (pg << 18) + buf_len);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SyncReplies, ::testing::ValuesIn(reply_cases()),
                         [](const ::testing::TestParamInfo<reply_case>& i) { return std::string(i.param.name); });

// ---- what the rules may ask for that the sync must survive

// A store that keeps answering what the last action should have changed:
// the sync gives up at its bound with not_ready, which the driver retries.
TEST_F(SyncTest, EndlessRulesStopAtTheBound) {
    up({layer_spec{}});
    put_all(0, pg, page_of(1), cluster::ps_valid);
    rewrite = [](size_t i, uint32_t type, const bytes&, bytes& r) {
        if (type == T_STATUS && i == 1 && r.size() == 35) r[33] = cluster::ps_valid; // never cleaned
    };
    const char* line = "DBD_CLIENT:host-a:sync virt=0000000000040000 gave up after 32 actions (nlayer=1)";
    int logged = klog_count("gave up after"), this_one = klog_count(line);
    sync_box& b = start(pg, false);
    h->settle();
    ASSERT_EQ(b.calls, 1);
    EXPECT_EQ(st(b.status), st(DBD_STATUS_NOT_READY));
    EXPECT_EQ(b.op.nactions, dbd_client_sync_bound(1) + 1);
    // Logged once, with no trace rule on.
    EXPECT_EQ(klog_count(line), this_one + 1);
    EXPECT_EQ(klog_count("gave up after"), logged + 1);
    EXPECT_EQ(c()->noutstanding, 0u);
    EXPECT_EQ(c()->sync_timing.ops, 0u);
}

// One non-DOWN replica in the region, holding a valid copy whose sync does
// not cover the region's: the rules ask for a clean within the layer.
TEST_F(SyncTest, CleanWithinALayerOfOneReplica) {
    layer_spec one;
    one.nreplica = 2;
    one.status = {chain_status::up, chain_status::up, chain_status::down, chain_status::up};
    up({one});
    // Page 1: position 0 on entry 1 (UP), position 1 on entry 2 (DOWN).
    bytes data = page_of(3);
    pages(0, pg, 0).put_page(lid(0), pg, data, {1, 0x2}, cluster::ps_valid);
    EXPECT_EQ(st(run(pg, false)), 0u);
    for (const seen& x : log) EXPECT_TRUE(x.type == T_STATUS) << x.type;
    const cluster::page* p = pages(0, pg, 0).find(lid(0), pg);
    EXPECT_EQ(p->data, data);
    EXPECT_EQ(p->bits, cluster::ps_valid | cluster::ps_cleaned);
    EXPECT_EQ(p->sync, (sync_value{1, 0x1}));
}

// The rules choose a clean with no valid UP copy to read from.
TEST_F(SyncTest, CleanWithoutAnUpSourceIsNotReady) {
    for (uint32_t nreplica : {1u, 2u}) {
        SCOPED_TRACE(nreplica);
        layer_spec l;
        l.nreplica = nreplica;
        l.status = {chain_status::up, chain_status::syncing, chain_status::syncing, chain_status::up};
        up({l});
        // Page 1 sits on entries 1 (and 2): SYNCING only.
        for (uint32_t j = 0; j < nreplica; j++)
            pages(0, pg, j).put_page(lid(0), pg, page_of(4), {1, 0x8}, cluster::ps_valid); // dirty
        EXPECT_EQ(st(run(pg, false)), st(DBD_STATUS_NOT_READY));
        for (const seen& x : log) EXPECT_TRUE(x.type == T_STATUS) << x.type;
        h.reset();
        boxes.clear();
        log.clear();
    }
}

// One store at two positions of a region, SYNCING at the lower one and UP
// at the other: it is read at its UP position, and written at the other.
TEST_F(SyncTest, StoreAtTwoPositionsOfARegion) {
    layer_spec l;
    l.nreplica = 2;
    l.stores = {0, 1, 0};
    l.status = {chain_status::up, chain_status::up, chain_status::syncing};
    l.npages = 6;
    up({l});
    const uint64_t page = 2; // positions 0 (entry 2, SYNCING) and 1 (entry 0, UP), both store 0
    ASSERT_EQ(store_at(0, page, 0), store_at(0, page, 1));
    bytes data = page_of(6);
    pages(0, page, 0).put_page(lid(0), page, data, {2, 0x2}, cluster::ps_valid);
    EXPECT_EQ(st(run(page, false)), 0u);
    size_t reads = 0, writes = 0;
    for (const seen& x : log) {
        reads += x.type == T_READ;
        writes += x.type == T_WRITE;
    }
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(writes, 2u);
    const cluster::page* p = pages(0, page, 0).find(lid(0), page);
    EXPECT_EQ(p->data, data);
    EXPECT_EQ(p->bits, cluster::ps_valid | cluster::ps_cleaned);
}

// A read reply with zero_page fills the chunk with zeros, and the writes
// store them.
TEST_F(SyncTest, ZeroPageReadWritesZeros) {
    layer_spec top, below;
    below.stores = {1, 2, 3, 0};
    up({top, below});
    put_all(1, pg, page_of(2));
    inject = [](size_t, uint32_t type, const bytes&) -> std::optional<bytes> {
        if (type == T_READ) return bytes{0, 0, 0, 0, 0, 0, 0, 0, 5};
        return std::nullopt;
    };
    boxes.push_back(std::make_unique<sync_box>());
    sync_box& b = *boxes.back();
    b.buf = iovec_alloc_writable(buf_len);
    iovec_write(b.buf, 0, 4, "dirt");
    ASSERT_EQ(st(dbd_client_sync_flat(&b.op, c(), pg << 18, b.buf, {sync_box::done, &b}, TRUE)), 0u);
    h->settle();
    EXPECT_EQ(st(b.status), 0u);
    bytes copy;
    std::string why;
    ASSERT_TRUE(agreed(0, pg, &copy, &why)) << why;
    EXPECT_EQ(copy, bytes(plen, 0));
}

// A sync that finishes while the layout is replaced is held, then completes
// after the held reads and writes, counted once.
TEST_F(SyncTest, HeldWhileTheLayoutIsReplaced) {
    up({layer_spec{}});
    put_all(0, pg, page_of(1));
    static std::vector<std::string>* order;
    std::vector<std::string> seen_order;
    order = &seen_order;
    sync_box& b = start(pg, false);
    b.op.closure = {[](void* env, dbd_status st, uint64_t v, uint32_t l, iovec* d) {
                        order->push_back("sync");
                        sync_box::done(env, st, v, l, d);
                    },
                    &b};
    op_t read{};
    iovec* rbuf = iovec_alloc_writable(16);
    ASSERT_EQ(st(dbd_client_op_flat(
                  &read, c(), IO_READ, 0, rbuf,
                  {[](void*, dbd_status, uint64_t, uint32_t, iovec*) { order->push_back("read"); }, nullptr})),
              0u);
    cl().set_layout("vol", cl().mgr().volume_layout("vol"));
    h->manager_news();
    iovec_free(rbuf);
    // The old layout's requests failed; the held read completes first.
    EXPECT_EQ(seen_order, (std::vector<std::string>{"read", "sync"}));
    ASSERT_EQ(b.calls, 1);
    EXPECT_EQ(st(b.status), st(DBD_STATUS_TIMEOUT));
    EXPECT_EQ(c()->noutstanding, 0u);
    EXPECT_EQ(c()->sync_timing.ops, 0u);
    h->settle();
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(st(run(pg, false)), 0u);
    EXPECT_EQ(c()->sync_timing.ops, 1u);
}

// ---- the property: seeded page situations, a read sync then a write sync

namespace {

struct situation {
    std::vector<layer_spec> layers;
    uint64_t page = 0;
    std::vector<bool> present;
    std::vector<bytes> data;
    std::optional<bytes> unacked; // a write on layer 0 that reached some replicas
    std::string text;
};

// A layer's region placement and chain statuses, every region with an UP replica.
layer_spec random_layer(std::mt19937& rng) {
    layer_spec l;
    l.nreplica = 1 + rng() % 4;
    size_t o = rng() % 4;
    l.stores = {o, (o + 1) % 4, (o + 2) % 4, (o + 3) % 4};
    l.status.resize(4);
    for (auto& s : l.status) {
        uint32_t r = rng() % 4;
        s = r < 2 ? chain_status::up : r == 2 ? chain_status::syncing : chain_status::down;
    }
    for (size_t i = 0; i < 4; i++) {
        bool up_one = false;
        for (uint32_t j = 0; j < l.nreplica; j++) up_one |= l.status[(i + j) % 4] == chain_status::up;
        if (!up_one) l.status[i] = chain_status::up;
    }
    l.npages = 4;
    return l;
}

const char* status_text(chain_status s) { return s == chain_status::up ? "U" : s == chain_status::syncing ? "S" : "D"; }

} // namespace

class SyncProperty : public SyncTest {
  protected:
    // Puts the seed's situation on the stores, as crashes and outages leave
    // it: every UP replica of a layer holds the layer's acknowledged copy or
    // none; others may lack it or hold an older one; a write that was never
    // acknowledged may have reached some replicas; a deleting layer beneath
    // a layer that holds the page may be deleted on some replicas.
    situation make(uint32_t seed) {
        std::mt19937 rng(seed);
        situation s;
        uint32_t nlayer = 1 + rng() % 3;
        for (uint32_t k = 0; k < nlayer; k++) {
            if (k > 0 && rng() % 2) {
                layer_spec same = s.layers[k - 1]; // colocated with the layer above
                same.deleting = false;
                s.layers.push_back(same);
            } else {
                s.layers.push_back(random_layer(rng));
            }
            s.layers[k].deleting = k > 0 && rng() % 4 == 0;
        }
        s.page = rng() % 4;
        std::ostringstream t;
        t << "page " << s.page;
        for (uint32_t k = 0; k < nlayer; k++) {
            s.present.push_back(rng() % 2);
            s.data.push_back(page_of(seed * 8 + k + 1));
            const layer_spec& l = s.layers[k];
            t << " | layer " << k << (l.deleting ? " deleting" : "") << (s.present[k] ? " has" : " lacks") << " stores";
            for (size_t x : l.stores) t << x;
            t << " r" << l.nreplica << " ";
            for (auto st : l.status) t << status_text(st);
        }
        s.text = t.str();
        return s;
    }

    void put(situation& s, uint32_t seed) {
        std::mt19937 rng(seed ^ 0x5bd1e995u);
        std::ostringstream t;
        for (size_t k = 0; k < s.layers.size(); k++) {
            const layer_spec& l = s.layers[k];
            uint16_t mod = uint16_t(s.page % 4);
            // Who holds the acknowledged copy: every UP replica, some others.
            std::vector<int> state(l.nreplica); // 0 none, 1 the copy, 2 an older copy
            uint16_t have = 0;
            for (uint32_t j = 0; j < l.nreplica; j++) {
                if (status_at(k, s.page, j) == chain_status::up) {
                    state[j] = s.present[k] ? 1 : 0;
                } else {
                    state[j] = int(rng() % 3);
                    if (state[j] == 1 && !s.present[k]) state[j] = 0;
                }
                if (state[j] == 1) have |= uint16_t(1u << j);
            }
            bool partial = k == 0 && s.present[k] && rng() % 3 == 0;
            uint32_t wrote = partial ? 1 + rng() % 15 : 0;
            if (partial) s.unacked = page_of(seed * 8 + 7);
            bool deleted_some =
                l.deleting && s.present[k] && k > 0 && s.present[k - 1] && !s.layers[k - 1].deleting && rng() % 2;
            t << " | layer " << k;
            for (uint32_t j = 0; j < l.nreplica; j++) {
                cluster::page_store& ps = pages(k, s.page, j);
                if (deleted_some && rng() % 2) {
                    ps.delete_page(lid(k), s.page);
                    t << " X";
                    continue;
                }
                if (state[j] == 1 && partial && (wrote >> j & 1)) {
                    ps.put_page(lid(k), s.page, *s.unacked, {mod, uint16_t(1u << j)}, cluster::ps_valid);
                    t << " N";
                } else if (state[j] == 1) {
                    bool cleaned = !partial && rng() % 2;
                    ps.put_page(lid(k), s.page, s.data[k], {mod, have},
                                uint8_t(cluster::ps_valid | (cleaned ? cluster::ps_cleaned : 0)));
                    t << (cleaned ? " C" : " V");
                } else if (state[j] == 2) {
                    ps.put_page(lid(k), s.page, page_of(seed * 8 + 6), {mod, uint16_t((1u << l.nreplica) - 1)},
                                cluster::ps_valid);
                    t << " O";
                } else {
                    t << " -";
                }
            }
        }
        s.text += t.str();
    }
};

TEST_F(SyncProperty, ReadThenWriteSyncBringsEveryLayerInLine) {
    uint32_t seeds = 300;
    if (const char* e = std::getenv("TAVO_SOAK")) seeds *= std::max(1, std::atoi(e));
    uint32_t deleted_again = 0;
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        situation sit = make(seed);
        up(sit.layers);
        if (HasFatalFailure()) return;
        put(sit, seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + sit.text);
        uint32_t bound = dbd_client_sync_bound(uint32_t(sit.layers.size()));
        // The buffer: a half page down to an eighth, in one or two pieces.
        std::mt19937 brng(seed * 31u);
        uint32_t len = buf_len >> (brng() % 3);
        bool two = brng() % 2;
        for (bool for_write : {false, true}) {
            boxes.push_back(std::make_unique<sync_box>());
            sync_box& b = *boxes.back();
            b.buf = two ? iovec_append(iovec_alloc_writable(len / 2), iovec_alloc_writable(len / 2))
                        : iovec_alloc_writable(len);
            // A sync that meets replicas which deleted the page already ends
            // with page_deleted; the driver's operations then ask again, and
            // each such sync leaves one layer less to delete.
            for (size_t attempt = 0;; attempt++) {
                b.calls = 0;
                ASSERT_EQ(st(dbd_client_sync_flat(&b.op, c(), sit.page << 18, b.buf, {sync_box::done, &b}, for_write)),
                          0u);
                h->settle();
                ASSERT_EQ(b.calls, 1) << "write " << for_write;
                ASSERT_LE(b.op.nactions, bound);
                if (!(b.status == DBD_STATUS_PAGE_DELETED) || attempt == sit.layers.size()) break;
                deleted_again++;
            }
            ASSERT_EQ(st(b.status), 0u) << "write " << for_write;
        }
        // Every layer's replicas agree, and layer 0 holds what was written
        // last: the top copy that was acknowledged, or the unacknowledged
        // write; zeros when no layer held the page.
        for (size_t k = 0; k < sit.layers.size(); k++) {
            bytes copy;
            std::string why;
            ASSERT_TRUE(agreed(k, sit.page, &copy, &why)) << why;
            if (k) continue;
            bytes want(plen, 0);
            for (size_t j = 0; j < sit.layers.size(); j++) {
                if (sit.present[j]) {
                    want = sit.data[j];
                    break;
                }
            }
            ASSERT_FALSE(copy.empty()) << "layer 0 has no copy";
            ASSERT_TRUE(copy == want || (sit.unacked && copy == *sit.unacked)) << "layer 0 holds other bytes";
        }
        h.reset();
        boxes.clear();
        log.clear();
    }
    // The seeds put partly deleted layers on the stores.
    EXPECT_GT(deleted_again, 0u);
}
// Caller errors stop the module.
TEST_F(SyncTest, CallerErrorsAreFatal) {
    up({layer_spec{}});
    auto try_sync = [&](uint64_t virt, uint32_t len) {
        client_sync_op op{};
        iovec* buf = iovec_alloc_writable(len);
        dbd_client_sync_flat(&op, c(), virt, buf, {sync_box::done, nullptr}, FALSE);
    };
    EXPECT_DEATH(try_sync(0x1000, buf_len), "");  // not page-aligned
    EXPECT_DEATH(try_sync(0, 0x30000), "");       // does not divide the page
    EXPECT_DEATH(try_sync(0, plen), "too large"); // more than one operation
}
