// The page store's answers by request kind, the write tokens and the rule
// that a copy reports its region's clean sync only once the write is known
// complete on every replica.
#include <gtest/gtest.h>

#include "cluster/manager_wire.h"
#include "cluster/page_store.h"
#include "dbd/dbd_store_msg.h"
#include "tests/cluster/module_side.h"
#include "tests/cluster/store_requests.h"

using namespace cluster;

namespace {

const layer_id top{5, 8}, snap{5, 4}, other{6, 1};

bytes handle_req(const std::vector<layer_id>& ls, sync_value clean, sync_value dirty) {
    writer w;
    w.u32(req_handle);
    w.boolean(true);
    w.boolean(true);
    w.u32(uint32_t(ls.size()));
    for (layer_id l : ls) {
        w.u64(l.volume_id);
        w.u64(l.ltime);
        w.u16(clean.mask);
        w.u16(clean.mod);
        w.u16(dirty.mask);
        w.u16(dirty.mod);
        w.win({0, 10});
        w.win({10, 20});
    }
    return w.b;
}

bytes handle_read(uint64_t h, uint64_t virt, uint32_t len) {
    writer w;
    w.u32(req_handle_read);
    w.u64(h);
    w.u64(virt);
    w.u32(len);
    return w.b;
}

bytes handle_write(uint64_t h, uint64_t virt, const bytes& data, uint64_t token) {
    writer w;
    w.u32(req_handle_write);
    w.u64(token);
    w.u64(h);
    w.u64(virt);
    w.raw(data);
    return w.b;
}

uint8_t status_of(const bytes& r) { return r.size() >= 9 ? r[8] : 0xFF; }
uint64_t token_of(const bytes& r) { return get_u64(r.data()); }

const sync_value clean01{2, 0x3}, dirty0{2, 0x1}, dirty1{2, 0x2};

struct fixture {
    page_store s{1};
    fixture() {
        s.add_layer(top, {false, false});
        s.add_layer(snap, {true, true});
        s.put_page(snap, 1, bytes(page_len, 0x5A), clean01, ps_valid);
    }
};

}  // namespace

TEST(PageStore, RequestsByKind) {
    fixture f;
    f.s.set_load(7);
    // Writes to layer "snap" would be refused; write the top layer's page 1
    // in a base layer of its own instead.
    f.s.add_layer(other, {false, true});
    struct {
        const char* what;
        bytes req;
        size_t reply_len;
        uint8_t status;
    } cases[] = {
        {"read of an unknown volume", page_read({9, 1}, 0, 16), 9, 1},
        {"read of an unknown layer instance", page_read({5, 99}, 0, 16), 9, 2},
        {"read of a page the layer lacks", page_read(top, 0x40000, 16), 9, 3},
        {"read across a page end", page_read(snap, 0x7FF00, 0x101), 9, 18},
        {"read of more than one operation", page_read(snap, 0x40000, 0x20001), 9, 18},
        {"read of a held page", page_read(snap, 0x40010, 0x100), 9 + 0x100, 0},
        {"write to a read-only layer", page_write(snap, 0x40000, bytes(8, 1), 0, clean01, dirty0), 9, 11},
        {"write to a missing page above a layer", page_write(top, 0x40000, bytes(8, 1), 0, clean01, dirty0), 9, 3},
        {"write of a new page in a base layer", page_write(other, 0x80000, bytes(8, 1), 0, clean01, dirty0), 9, 0},
        {"write to an unknown volume", page_write({9, 1}, 0, bytes(8, 1), 0, clean01, dirty0), 9, 1},
        {"write of nothing", page_write(other, 0, {}, 0, clean01, dirty0), 9, 18},
        {"handle for an unknown layer", handle_req({top, {9, 1}}, clean01, dirty0), 9, 1},
        {"handle read of an unknown handle", handle_read(77, 0, 16), 9, 8},
        {"handle write of an unknown handle", handle_write(77, 0, bytes(4, 1), 0), 9, 8},
    };
    for (const auto& c : cases) {
        bytes r = f.s.handle(1, c.req);
        ASSERT_EQ(r.size(), c.reply_len) << c.what;
        EXPECT_EQ(r.size() == 35 ? r[34] : r[8], c.status) << c.what;
        if (c.req[0] == req_page_read || c.req[0] == req_handle_read) {
            EXPECT_EQ(get_u32(r.data()), 7u) << c.what;
        }
    }
    // Replies are counted by status, whatever their length (a 26-byte read
    // reply is as long as a page status reply).
    f.s.handle(1, page_read(snap, 0x40000, 26));
    EXPECT_EQ(f.s.stats().by_status.at(0), 3u);
    EXPECT_EQ(f.s.stats().by_status.at(18), 3u);
        bytes r = f.s.handle(1, page_read(snap, 0x40010, 0x100));
    EXPECT_EQ(bytes(r.begin() + 9, r.end()), bytes(0x100, 0x5A));
    r = f.s.handle(1, page_read(other, 0x80000, 16));
    bytes want(8, 1);
    want.resize(16, 0);
    EXPECT_EQ(bytes(r.begin() + 9, r.end()), want);
}

TEST(PageStore, MalformedRequestsGetAnEmptyReply) {
    fixture f;
    auto with = [](bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    bytes ok_write = page_write(top, 0, bytes(4, 1), 0, clean01, dirty0);
    struct {
        const char* what;
        bytes req;
    } cases[] = {
        {"no type word", {1, 0}},
        {"unknown type", [] { writer w; w.u32(99); return w.b; }()},
        {"page read cut short", [] { bytes b = page_read(snap, 0, 16); b.pop_back(); return b; }()},
        {"page read with bytes left over", [] { bytes b = page_read(snap, 0, 16); b.push_back(0); return b; }()},
        {"page read with op kind 3", with(page_read(snap, 0, 16), 32, 3)},
        {"page write shorter than its record", bytes(ok_write.begin(), ok_write.begin() + 45)},
        {"page write with a mask of 16", page_write(top, 0, bytes(4, 1), 0, {2, 16}, dirty0)},
        {"page write whose replica is outside the clean mask", page_write(top, 0, bytes(4, 1), 0, {2, 1}, dirty1)},
        {"page write naming two regions", page_write(top, 0, bytes(4, 1), 0, clean01, {3, 1})},
        {"handle without items", with(handle_req({top}, clean01, dirty0), 6, 0)},
        {"handle announcing more items than it holds", with(handle_req({top}, clean01, dirty0), 6, 2)},
        {"handle with a window past 1000", with(handle_req({top}, clean01, dirty0), 4 + 6 + 24 + 5, 0xF0)},
        {"handle read cut short", bytes(4 + 19, 0)},
    };
    cases[12].req[0] = req_handle_read;
    for (const auto& c : cases) {
        uint64_t before = f.s.stats().malformed;
        EXPECT_TRUE(f.s.handle(1, c.req).empty()) << c.what;
        EXPECT_EQ(f.s.stats().malformed, before + 1) << c.what;
    }
}

TEST(PageStore, ModuleEncodedRequests) {
    fixture f;
    marsh* m = marsh_create();
    dbd_marsh_store_page_read_request(m, voltime{snap.volume_id, snap.ltime}, 0x40000, 64, DBD_OP_KIND_STRONG);
    iovec* v = marsh_to_iovec(m);
    bytes req = module_side::byt(vec_str(v));
    iovec_free(v);
    EXPECT_EQ(req, page_read(snap, 0x40000, 64));
    bytes r = f.s.handle(1, req);
    ASSERT_EQ(r.size(), 9u + 64);
    EXPECT_EQ(r[8], 0);
    EXPECT_EQ(r[9], 0x5A);

    // A handle for the group top, snap, with the module's item encoder.
    m = marsh_create();
    dbd_window_t w0{0, 10}, w1{10, 20};
    dbd_marsh_store_handle(m, voltime{snap.volume_id, snap.ltime}, dbd_sync{2, 3}, dbd_sync{2, 1}, &w0, &w1);
    dbd_marsh_store_handle(m, voltime{top.volume_id, top.ltime}, dbd_sync{2, 3}, dbd_sync{2, 1}, &w0, &w1);
    dbd_marsh_store_handle_request(m, 1, 1, 2);
    v = marsh_to_iovec(m);
    req = module_side::byt(vec_str(v));
    iovec_free(v);
    EXPECT_EQ(req, handle_req({top, snap}, clean01, dirty0));
    r = f.s.handle(1, req);
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[8], 0);
    EXPECT_NE(get_u64(r.data()), 0u);
}

TEST(PageStore, HandlesReachTheGroup) {
    fixture f;
    bytes r = f.s.handle(1, handle_req({top, snap}, clean01, dirty0));
    ASSERT_EQ(status_of(r), 0);
    uint64_t h = get_u64(r.data());
    // The snapshot answers for the top layer, with the depth where it was found.
    r = f.s.handle(1, handle_read(h, 0x40000, 32));
    ASSERT_EQ(r.size(), 9u + 32);
    EXPECT_EQ(status_of(r), 0);
    EXPECT_EQ(get_u32(r.data() + 4), 1u);
    EXPECT_EQ(status_of(f.s.handle(1, handle_read(h, 0xC0000, 32))), 3);
    // The top layer has something beneath it: a page it lacks is not made.
    EXPECT_EQ(status_of(f.s.handle(1, handle_write(h, 0x40000, bytes(4, 9), 0))), 3);
    f.s.put_page(top, 1, bytes(page_len, 0x11), dirty0, ps_valid);
    r = f.s.handle(1, handle_write(h, 0x40004, bytes(4, 9), 0));
    ASSERT_EQ(status_of(r), 0);
    r = f.s.handle(1, handle_read(h, 0x40000, 12));
    EXPECT_EQ(get_u32(r.data() + 4), 0u);
    EXPECT_EQ(bytes(r.begin() + 9, r.end()), (bytes{0x11, 0x11, 0x11, 0x11, 9, 9, 9, 9, 0x11, 0x11, 0x11, 0x11}));
    EXPECT_EQ(f.s.find(top, 1)->sync, dirty0);
    // A restarted store keeps its pages and forgets its handles.
    f.s.restart();
    EXPECT_EQ(status_of(f.s.handle(1, handle_read(h, 0x40000, 12))), 8);
    EXPECT_EQ(f.s.find(top, 1)->data[4], 9);
}

// Two replicas of region 2, positions 0 and 1; each write goes to both and
// the client hands a store's token back with its next write to that store.
TEST(PageStore, TokensMarkCompleteWritesClean) {
    page_store a{1}, b{2};
    for (page_store* s : {&a, &b}) s->add_layer(top, {false, true});
    auto write_both = [&](uint64_t virt, uint8_t v, uint64_t ta, uint64_t tb) {
        bytes ra = a.handle(1, page_write(top, virt, bytes(16, v), ta, clean01, dirty0));
        bytes rb = b.handle(1, page_write(top, virt, bytes(16, v), tb, clean01, dirty1));
        EXPECT_EQ(status_of(ra), 0);
        EXPECT_EQ(status_of(rb), 0);
        return std::pair{token_of(ra), token_of(rb)};
    };
    auto [ta1, tb1] = write_both(0x40000, 1, 0, 0);
    EXPECT_NE(ta1, 0u);
    EXPECT_NE(ta1, token_of(a.handle(1, page_write(top, 0x100000, bytes(4, 1), 0, clean01, dirty0))));
    // Until a token comes back each copy reports only its own position.
    EXPECT_EQ(a.find(top, 1)->sync, dirty0);
    EXPECT_EQ(b.find(top, 1)->sync, dirty1);
    EXPECT_EQ(a.find(top, 1)->bits, ps_valid);
    // The next write (to another page) returns the tokens: page 1 is clean.
    auto [ta2, tb2] = write_both(0x80000, 2, ta1, tb1);
    EXPECT_EQ(a.find(top, 1)->sync, clean01);
    EXPECT_EQ(b.find(top, 1)->sync, clean01);
    EXPECT_EQ(a.find(top, 2)->sync, dirty0);
    // A write that did not complete everywhere: store b never sees it, so
    // the client keeps no token; a's copy stays dirty even when an older
    // token for the page comes back after the newer write.
    bytes ra3 = a.handle(1, page_write(top, 0x80000, bytes(16, 3), 0, clean01, dirty0));
    a.handle(1, page_write(top, 0x140000, bytes(4, 1), ta2, clean01, dirty0));
    EXPECT_EQ(a.find(top, 2)->sync, dirty0);
    // Unknown tokens and a token given twice change nothing.
    a.handle(1, page_write(top, 0x140000, bytes(4, 1), 999, clean01, dirty0));
    uint64_t cleaned = a.stats().pages_cleaned;
    a.handle(1, page_write(top, 0x140000, bytes(4, 1), ta2, clean01, dirty0));
    EXPECT_EQ(a.stats().pages_cleaned, cleaned);
    // A handed-back token of a restarted store is forgotten: its pages stay dirty.
    uint64_t t = token_of(ra3);
    (void)t;
    bytes rb4 = b.handle(1, page_write(top, 0x180000, bytes(4, 4), tb2, clean01, dirty1));
    b.restart();
    b.handle(1, page_write(top, 0x1C0000, bytes(4, 4), token_of(rb4), clean01, dirty1));
    EXPECT_EQ(b.find(top, 6)->sync, dirty1);
    EXPECT_EQ(b.find(top, 2)->sync, clean01);
}

// The sync engine's requests: a clean's writes, a zero and a copy are staged
// and serve nothing until a page status asking for valid finds the whole
// page written; deletes mark the page deleted.
TEST(PageStore, SyncRequestsStageUntilTheCleanedReport) {
    fixture f;
    const uint64_t p1 = 0x40000, p2 = 0x80000;
    auto status = [&](layer_id l, uint64_t virt, bool valid, bool cleaned, sync_value s = clean01) {
        bytes r = f.s.handle(1, page_status_req(l, virt, s, valid, cleaned));
        EXPECT_EQ(r.size(), 35u);
        return r;
    };
    // The snapshot's copy, asked without change; then a page it lacks.
    bytes r = status(snap, p1, false, false);
    EXPECT_EQ(r[34], 0);
    EXPECT_EQ(r[33], ps_valid);
    EXPECT_EQ(get_u32(r.data()), 1u);
    EXPECT_EQ(r[28], 2); // sync mod
    EXPECT_EQ(status(snap, p2, false, false)[34], 3);
    EXPECT_EQ(status({9, 1}, p1, false, false)[34], 1);
    // Copy up from the snapshot: nothing to serve before the report.
    EXPECT_EQ(f.s.handle(1, page_copy_req(snap, top, dirty0, p1)), bytes{0});
    EXPECT_EQ(f.s.handle(1, page_copy_req(snap, top, dirty0, p2)), bytes{3});
    EXPECT_EQ(status(top, p1, false, false)[34], 3);
    EXPECT_EQ(f.s.handle(1, page_read(top, p1, 16))[8], 3);
    r = status(top, p1, true, true);
    EXPECT_EQ(r[34], 0);
    EXPECT_EQ(r[33], ps_valid | ps_cleaned);
    EXPECT_EQ(f.s.find(top, 1)->data, bytes(page_len, 0x5A));
    EXPECT_EQ(f.s.find(top, 1)->sync, clean01);
    // A clean cut short after its first chunk leaves the old copy in place,
    // and the report finds nothing whole to promote.
    EXPECT_EQ(f.s.handle(1, clean_write(top, p1, bytes(oper_len, 1), clean01, dirty1))[8], 0);
    EXPECT_EQ(f.s.handle(1, page_read(top, p1 + oper_len - 1, 2)), [] {
        bytes b(9, 0);
        b.push_back(0x5A);
        b.push_back(0x5A);
        return b;
    }());
    status(top, p1, true, false, dirty1);
    EXPECT_EQ(f.s.find(top, 1)->data, bytes(page_len, 0x5A));
    EXPECT_EQ(f.s.find(top, 1)->bits, ps_valid);
    // Both chunks, then the report: the new copy.
    for (uint32_t k = 0; k < 2; k++)
        EXPECT_EQ(f.s.handle(1, clean_write(top, p1 + k * oper_len, bytes(oper_len, 2), clean01, dirty1))[8], 0);
    status(top, p1, true, true);
    EXPECT_EQ(f.s.find(top, 1)->data, bytes(page_len, 2));
    // A zero of a page the layer lacks, reported valid only.
    EXPECT_EQ(f.s.handle(1, page_zero_req(top, p2, dirty0)), bytes{0});
    r = status(top, p2, true, false, dirty0);
    EXPECT_EQ(r[33], ps_valid);
    EXPECT_EQ(f.s.find(top, 2)->data, bytes(page_len, 0));
    // Deletes: once ok, then page_deleted everywhere.
    EXPECT_EQ(f.s.handle(1, page_delete_req(snap, p1)), bytes{0});
    EXPECT_EQ(f.s.handle(1, page_delete_req(snap, p1)), bytes{15});
    EXPECT_EQ(status(snap, p1, false, false)[34], 15);
    EXPECT_EQ(f.s.handle(1, page_read(snap, p1, 16))[8], 15);
    EXPECT_EQ(f.s.handle(1, page_copy_req(snap, top, dirty0, p1)), bytes{15});
    // Malformed: cleaned without valid, valid without a sync, bytes left over.
    EXPECT_TRUE(f.s.handle(1, page_status_req(top, p1, clean01, false, true)).empty());
    EXPECT_TRUE(f.s.handle(1, page_status_req(top, p1, {2, 0}, true, false)).empty());
    bytes extra = page_delete_req(top, p1);
    extra.push_back(0);
    EXPECT_TRUE(f.s.handle(1, extra).empty());
}

// Whatever the module encodes, the store reads.
TEST(PageStore, ModuleEncodedSyncRequests) {
    auto enc = [](auto build) {
        marsh* m = marsh_create();
        build(m);
        iovec* v = marsh_to_iovec(m);
        bytes b = module_side::byt(vec_str(v));
        iovec_free(v);
        return b;
    };
    voltime t{top.volume_id, top.ltime}, s{snap.volume_id, snap.ltime};
    dbd_page_status_t ps{};
    ps.sync = dbd_sync{2, 3};
    ps.valid = 1;
    EXPECT_EQ(enc([&](marsh* m) { dbd_marsh_store_page_status_request(m, t, 0x40000, &ps); }),
              page_status_req(top, 0x40000, clean01, true, false));
    EXPECT_EQ(enc([&](marsh* m) { dbd_marsh_store_page_delete_request(m, t, 0x40000); }), page_delete_req(top, 0x40000));
    EXPECT_EQ(enc([&](marsh* m) {
                  dbd_marsh_store_page_copy_request(m, s, DBD_OP_KIND_STRONG, t, dbd_sync{2, 1}, 0x40000, FALSE);
              }),
              page_copy_req(snap, top, dirty0, 0x40000));
    EXPECT_EQ(enc([&](marsh* m) { dbd_marsh_store_page_zero_request(m, t, 0x40000, dbd_sync{2, 1}); }),
              page_zero_req(top, 0x40000, dirty0));
}

// A copy that missed writes serves nothing and records nothing until a
// clean has staged the whole page and the cleaned report arrives; while it
// is stale, another store reports its own copy not cleaned.
TEST(PageStore, StaleCopyTakesOnlyAWholeClean) {
    fixture f;
    const uint64_t p1 = 0x40000;
    f.s.put_page(top, 1, bytes(page_len, 0x11), clean01, ps_valid | ps_cleaned);
    f.s.mark_stale(top, 1);
    f.s.mark_stale(top, 3); // one the store never held
    EXPECT_TRUE(f.s.stale(top, 1));
    EXPECT_EQ(f.s.stale_pages(top), (std::vector<uint64_t>{1, 3}));
    struct cas {
        const char* what;
        bytes req;
        size_t status_at;
        uint8_t status;
    } cases[] = {
        {"read", page_read(top, p1, 16), 8, uint8_t(store_status::io)},
        {"write", page_write(top, p1, bytes(16, 7), 0, clean01, dirty0), 8, uint8_t(store_status::no_such_page)},
        {"probe", page_status_req(top, p1, clean01, false, false), 34, uint8_t(store_status::no_such_page)},
        {"report", page_status_req(top, p1, clean01, true, true), 34, uint8_t(store_status::no_such_page)},
        {"write elsewhere", page_write(top, 3 * page_len, bytes(16, 7), 0, clean01, dirty0), 8,
         uint8_t(store_status::no_such_page)},
    };
    for (const cas& c : cases) {
        bytes r = f.s.handle(1, c.req);
        ASSERT_GT(r.size(), c.status_at) << c.what;
        EXPECT_EQ(r[c.status_at], c.status) << c.what;
        EXPECT_TRUE(f.s.stale(top, 1)) << c.what;
        EXPECT_EQ(f.s.find(top, 1)->bits, 0) << c.what;
    }
    // One chunk, then an ordinary write (refused): the stage lacks it, so
    // the report after the second chunk still finds no whole page.
    EXPECT_EQ(f.s.handle(1, clean_write(top, p1, bytes(oper_len, 2), clean01, dirty0))[8], 0);
    EXPECT_EQ(f.s.handle(1, page_write(top, p1, bytes(16, 7), 0, clean01, dirty0))[8], 3);
    EXPECT_EQ(f.s.handle(1, clean_write(top, p1 + oper_len, bytes(oper_len, 2), clean01, dirty0))[8], 0);
    EXPECT_EQ(f.s.handle(1, page_status_req(top, p1, clean01, true, true))[34], 3);
    EXPECT_TRUE(f.s.stale(top, 1));
    // The whole page staged and reported: in line, valid and cleaned.
    for (uint32_t k = 0; k < 2; k++)
        EXPECT_EQ(f.s.handle(1, clean_write(top, p1 + k * oper_len, bytes(oper_len, 2), clean01, dirty0))[8], 0);
    bytes r = f.s.handle(1, page_status_req(top, p1, clean01, true, true));
    EXPECT_EQ(r[34], 0);
    EXPECT_EQ(r[33], ps_valid | ps_cleaned);
    EXPECT_FALSE(f.s.stale(top, 1));
    EXPECT_EQ(f.s.find(top, 1)->data, bytes(page_len, 2));
    EXPECT_EQ(f.s.handle(1, page_write(top, p1, bytes(16, 7), 0, clean01, dirty0))[8], 0);
    // Another copy is stale: this one reports valid, never cleaned, but
    // keeps the mark for when that copy is in line.
    bool other_stale = true;
    f.s.peer_stale = [&](layer_id, uint64_t) { return other_stale; };
    r = f.s.handle(1, page_status_req(top, p1, clean01, true, true));
    EXPECT_EQ(r[34], 0);
    EXPECT_EQ(r[33], ps_valid);
    other_stale = false;
    EXPECT_EQ(f.s.handle(1, page_status_req(top, p1, clean01, false, false))[33], ps_valid | ps_cleaned);
}
