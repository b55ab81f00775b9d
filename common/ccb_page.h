// Page records and each device's page hash table. A page record stands for
// one 256 KiB page of the volume that has requests queued or operations in
// flight; the records are shared by all devices and lent out.
#pragma once
#include "common/ccb_request.h"
#include "common/hash_supp.h"
#include "dbd/dbd_types.h"
#include "infr/queuep.h"
#include "linux/sys_types.h"

struct ccb;

#define DBD_PAGE_BLOCKS 512u // 512-byte blocks per page

// A page's byte offset in the volume, a multiple of DBD_PAGE_LEN.
struct ccb_page_key {
    uint64_t i;
};

struct ccb_page {
    struct ccb_page_key ofs;
    struct block_queue block; // filed requests not yet in an operation
    struct queuep_item link;  // free page list or one of the device's page queues
    uint32_t nop;             // operations in flight, 0 to 3
    bool_t partial;           // exactly while on the device's page.ready
    bool_t need_sync;
    bool_t delay;
    struct ccb_page* hash_next;
    // Blocks held by operations in flight: a later request for one of them
    // waits for the operation to end, so requests to a block go out one at
    // a time, in queue order.
    uint32_t held[DBD_PAGE_BLOCKS / 32];
};

struct page_hashtbl_traits {
    using item = ccb_page;
    using key = ccb_page_key;
    static key item_key(const item* page) { return page->ofs; }
    static bool_t key_eq(const key* a, const key* b) {
        return (uint32_t)a->i == (uint32_t)b->i && (uint32_t)(a->i >> 32) == (uint32_t)(b->i >> 32);
    }
    static uint32_t hash(const key* k);
    static item** next(item* page) { return &page->hash_next; }
};

typedef hash_supp<page_hashtbl_traits> page_hashtbl;

// The page that holds sector s, and the sector's block in it.
inline struct ccb_page_key ccb_page_key_of(uint64_t sector) {
    return ccb_page_key{(sector & ~(uint64_t)(DBD_PAGE_BLOCKS - 1)) * CCB_SECTOR_SIZE};
}
inline uint32_t ccb_page_block_of(uint64_t sector) { return (uint32_t)(sector % DBD_PAGE_BLOCKS); }

inline void page_hashtbl_create(const char* name, page_hashtbl* s, uint32_t shift) {
    hash_supp_create(s, name, shift);
}
inline void page_hashtbl_add_no_alloc(page_hashtbl* s, const ccb_page_key* key, ccb_page* item) {
    hash_supp_add_no_alloc(s, key, item);
}
inline ccb_page* page_hashtbl_find(const page_hashtbl* s, const ccb_page_key* key) { return hash_supp_find(s, key); }
inline ccb_page* page_hashtbl_remove_no_free(page_hashtbl* s, const ccb_page_key* key) {
    return hash_supp_remove_no_free(s, key);
}
inline uint32_t page_hashtbl_size(const page_hashtbl* s) { return hash_supp_size(s); }
inline void page_hashtbl_free(page_hashtbl* s) { hash_supp_free(s); }
inline void page_hashtbl_free_no_free(page_hashtbl* s) { hash_supp_free_no_free(s); }
inline void page_hashtbl_clear(page_hashtbl* s) { hash_supp_clear(s); }
inline void page_hashtbl_remove(page_hashtbl* s, const ccb_page_key* key) { hash_supp_remove(s, key); }
inline ccb_page* page_hashtbl_add(page_hashtbl* s, const ccb_page_key* key) { return hash_supp_add(s, key); }
inline ccb_page* page_hashtbl_iter_init(page_hashtbl* s) { return hash_supp_iter_init(s); }
inline ccb_page* page_hashtbl_iter_next(page_hashtbl* s) { return hash_supp_iter_next(s); }
inline ccb_page* page_hashtbl_iter_help(page_hashtbl* s) { return hash_supp_iter_help(s); }
inline void page_hashtbl_check(const page_hashtbl* s) { hash_supp_check(s); }
inline ccb_page_key page_hashtbl_key(const ccb_page* item) { return page_hashtbl_traits::item_key(item); }
inline const char* page_hashtbl_debug(const page_hashtbl* s) { return hash_supp_debug(s); }

// Lends a free page record to the device for the page at key: in its table,
// flags and counts cleared, on page.waiting. None while no record is free.
struct ccb_page* ovix_page_take(struct ccb* device, struct ccb_page_key key);
// Takes an idle page (off every page queue already) out of the device's
// table and gives it back to the free list.
void ovix_page_release(struct ccb* device, struct ccb_page* page);
