/*
 * Checks how sectors become page keys, how the page hash table stores and finds pages by them, and
 * how page records are lent to devices. A key is the byte offset of a page, and the table links
 * the caller's items through a field inside them, so an item must outlive its stay and keep its
 * key unchanged. The last tests move records from a shared free list into a device's hash table
 * and waiting queue; a record has to leave that queue before it is released.
 */
#include "common/ccb_page.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/common/ccb_fixture.h"

namespace {

ccb_page_key key(uint64_t page_number) { return ccb_page_key{page_number * DBD_PAGE_LEN}; }

TEST(PageKey, SectorsMapToTheirPageAndBlock) {
    struct Case {
        uint64_t sector, ofs;
        uint32_t block;
    };
    // A page holds 512 sectors of 512 bytes, 0x40000 bytes in all. Sector 1025 is 2 * 512 + 1,
    // hence offset 0x80000 and block 1. The last case lies on page 2^32, whose offset of 2^50 is
    // lost if any step is done in 32 bits.
    const Case cases[] = {{0, 0, 0},
                          {1, 0, 1},
                          {511, 0, 511},
                          {512, 0x40000, 0},
                          {1023, 0x40000, 511},
                          {1025, 0x80000, 1},
                          {(1ull << 41) + 7, (1ull << 32) * 0x40000, 7}};
    for (const Case& c : cases) {
        EXPECT_EQ(ccb_page_key_of(c.sector).i, c.ofs) << c.sector;
        EXPECT_EQ(ccb_page_block_of(c.sector), c.block) << c.sector;
    }
}

// Golden buckets, worked out by hand from the rotate-xor hash with start
// 0xFEEDFACE over the page number's four low bytes.
TEST(PageHashtbl, BucketsOfA4096BucketTable) {
    page_hashtbl t;
    page_hashtbl_create("DBD", &t, 12);
    EXPECT_EQ(t.len, 4096u);
    struct Case {
        uint64_t page;
        uint32_t bucket;
    };
    // Page 2^32 shares bucket 3311 with page 0 because its four low bytes are all zero. Changing
    // the hash or its start value breaks these numbers.
    const Case cases[] = {{0, 3311},          {1, 3303},          {2, 3327},         {256, 3307},
                          {0xFFFFFFFF, 2538}, {0x12345678, 3597}, {1ull << 32, 3311}};
    for (const Case& c : cases) {
        ccb_page_key k = key(c.page);
        EXPECT_EQ(hash_supp_hash_mod(&t, &k), c.bucket) << c.page;
    }
    EXPECT_STREQ(page_hashtbl_debug(&t), "DBD");
    page_hashtbl_free(&t);
}

TEST(PageHashtbl, AddFindRemoveAndIterate) {
    page_hashtbl t;
    page_hashtbl_create("T", &t, 2); // 4 buckets: chains form
    // Sized once, because the table keeps pointers into the vector and growing it would leave them
    // dangling. Page numbers are multiples of 3, so page 1 is absent.
    std::vector<ccb_page> pages(20);
    for (size_t i = 0; i < pages.size(); i++) {
        pages[i] = ccb_page{};
        pages[i].ofs = key(i * 3);
        page_hashtbl_add_no_alloc(&t, &pages[i].ofs, &pages[i]);
    }
    EXPECT_EQ(page_hashtbl_size(&t), 20u);
    page_hashtbl_check(&t);
    for (auto& p : pages) EXPECT_EQ(page_hashtbl_find(&t, &p.ofs), &p);
    ccb_page_key absent = key(1);
    EXPECT_EQ(page_hashtbl_find(&t, &absent), nullptr);
    // Keys that differ only in the high half are different keys.
    ccb_page_key high = ccb_page_key{pages[0].ofs.i + (1ull << 32)};
    EXPECT_EQ(page_hashtbl_find(&t, &high), nullptr);

    std::set<ccb_page*> seen;
    // The position is kept in the table itself, so only one walk can run at a time. The set
    // catches a page visited twice, and the walk ends with the offset at the table's length.
    for (ccb_page* p = page_hashtbl_iter_init(&t); p; p = page_hashtbl_iter_next(&t)) EXPECT_TRUE(seen.insert(p).second);
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(t.iter.ofs, t.len);

    // Removing a page and adding another under the same key.
    ccb_page other{};
    other.ofs = pages[7].ofs;
    // Removal hands the item back and clears its link, leaving the key free for another item.
    EXPECT_EQ(page_hashtbl_remove_no_free(&t, &pages[7].ofs), &pages[7]);
    EXPECT_EQ(pages[7].hash_next, nullptr);
    page_hashtbl_add_no_alloc(&t, &other.ofs, &other);
    EXPECT_EQ(page_hashtbl_size(&t), 20u);
    EXPECT_EQ(page_hashtbl_find(&t, &other.ofs), &other);
    page_hashtbl_check(&t);

    // Page 7 is already out, and removing an absent key is fatal.
    for (size_t i = 0; i < pages.size(); i++)
        if (i != 7) page_hashtbl_remove_no_free(&t, &pages[i].ofs);
    page_hashtbl_remove_no_free(&t, &other.ofs);
    EXPECT_EQ(page_hashtbl_size(&t), 0u);
    EXPECT_EQ(page_hashtbl_iter_init(&t), nullptr);
    EXPECT_EQ(t.iter.ofs, t.len);
    // The items belong to the vector and the stack, so the table must release only its own memory.
    page_hashtbl_free_no_free(&t);
}

TEST(PageHashtbl, AllocatingFormsOwnTheirItems) {
    page_hashtbl t;
    page_hashtbl_create("A", &t, 3);
    for (uint64_t i = 0; i < 10; i++) {
        ccb_page_key k = key(i);
        // The table allocates the item but the caller sets its key. Until then the item sits in
        // the bucket of k without carrying that key.
        ccb_page* p = page_hashtbl_add(&t, &k);
        p->ofs = k;
    }
    ccb_page_key k = key(4);
    page_hashtbl_remove(&t, &k);
    EXPECT_EQ(page_hashtbl_size(&t), 9u);
    // Frees the items but keeps the table usable, as the add below shows.
    page_hashtbl_clear(&t);
    EXPECT_EQ(page_hashtbl_size(&t), 0u);
    ccb_page* p = page_hashtbl_add(&t, &k);
    p->ofs = k;
    page_hashtbl_free(&t); // frees the item too (the sanitizer build checks)
}

TEST(PageHashtblDeath, BrokenInvariantsAreFatal) {
    page_hashtbl t;
    // The statement runs in a child process, so t is still untouched here and can be created
    // properly on the next line.
    EXPECT_DEATH(page_hashtbl_create("X", &t, 32), "shift < 32");
    page_hashtbl_create("X", &t, 4);
    ccb_page a{}, b{};
    a.ofs = key(5);
    b.ofs = key(5);
    page_hashtbl_add_no_alloc(&t, &a.ofs, &a);
    EXPECT_DEATH(page_hashtbl_add_no_alloc(&t, &b.ofs, &b), "!METHOD\\(find\\)\\(s, key\\)");
    ccb_page_key absent = key(6);
    EXPECT_DEATH(page_hashtbl_remove_no_free(&t, &absent), "METHOD\\(find\\)\\(s, key\\)");
    // An item whose key changed sits in the wrong bucket.
    a.ofs = key(6);
    EXPECT_DEATH(page_hashtbl_check(&t), "METHOD\\(hash_mod\\)\\(s, &key\\)");
    a.ofs = key(5);
    // Only one item is linked, so the count no longer matches. It is put back to 1 before the
    // removal, which needs a consistent table.
    t.nitems = 2;
    EXPECT_DEATH(page_hashtbl_check(&t), "s->nitems");
    t.nitems = 1;
    page_hashtbl_remove_no_free(&t, &a.ofs);
    page_hashtbl_free_no_free(&t);
}

// ---- lending page records

class PageRecords : public ::testing::Test {
  protected:
    // Two records serve both devices, so a third take finds the free list empty. records[0] is
    // added first and is therefore lent first.
    void SetUp() override {
        queuepl_init(&ccb_state.free.page);
        for (auto& p : records) queuepl_add<&ccb_page::link>(&ccb_state.free.page, &p);
        for (auto*& d : devices) {
            d = make_device();
            page_hashtbl_create("DBD", &d->page.hash, 12);
        }
    }
    void TearDown() override {
        EXPECT_EQ(queuep_length(&ccb_state.free.page.q), 2u);
        EXPECT_EQ(ccb_state.free.page.len, 2u); // the count follows the list
        for (auto* d : devices) {
            EXPECT_EQ(page_hashtbl_size(&d->page.hash), 0u);
            page_hashtbl_free(&d->page.hash);
            free_device(d);
        }
    }
    ccb_page records[2];
    ccb* devices[2];
};

TEST_F(PageRecords, TakingAndReleasing) {
    ccb* d = devices[0];
    ccb* e = devices[1];
    // Leaves marks of an earlier use on the free record; taking it has to reset them.
    records[0].nop = 3;
    records[0].partial = records[0].need_sync = records[0].delay = TRUE;
    // Sector 600 lies on the page of sectors 512 to 1023, hence offset 0x40000.
    ccb_page* p = ovix_page_take(d, ccb_page_key_of(600));
    ASSERT_EQ(p, &records[0]); // the head of the free list
    EXPECT_EQ(p->ofs.i, 0x40000u);
    EXPECT_EQ(p->nop, 0u);
    EXPECT_FALSE(p->partial || p->need_sync || p->delay);
    EXPECT_TRUE(block_queue_empty(&p->block));
    EXPECT_EQ(page_hashtbl_find(&d->page.hash, &p->ofs), p);
    EXPECT_TRUE(queuep_contains<&ccb_page::link>(&d->page.waiting, p));

    // Another device may hold a page with the same offset.
    ccb_page* q = ovix_page_take(e, ccb_page_key_of(600));
    ASSERT_EQ(q, &records[1]);
    EXPECT_EQ(page_hashtbl_find(&e->page.hash, &q->ofs), q);
    EXPECT_EQ(page_hashtbl_find(&d->page.hash, &q->ofs), p);

    // No record left: nothing taken.
    EXPECT_EQ(ovix_page_take(d, ccb_page_key_of(0)), nullptr);
    EXPECT_EQ(page_hashtbl_size(&d->page.hash), 1u);

    // Taking put the page on the device's waiting queue through the same link the free list uses,
    // so it is unlinked before the release. A page that still needs a sync must not be released.
    queuep_unlink<&ccb_page::link>(p);
    p->need_sync = TRUE;
    EXPECT_DEATH(ovix_page_release(d, p), "!page->need_sync");
    p->need_sync = FALSE;
    ovix_page_release(d, p);
    EXPECT_EQ(page_hashtbl_size(&d->page.hash), 0u);
    ccb_page* r = ovix_page_take(d, ccb_page_key_of(0));
    EXPECT_EQ(r, p); // released at the tail, taken from the head
    EXPECT_EQ(r->ofs.i, 0u);

    queuep_unlink<&ccb_page::link>(r);
    ovix_page_release(d, r);
    queuep_unlink<&ccb_page::link>(q);
    ovix_page_release(e, q);
}

} // namespace
