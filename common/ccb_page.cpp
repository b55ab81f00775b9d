/*
 * Moves page records between the shared free list in ccb_state and a device. ovix_page_take files
 * the record in the device's hash table under its key and queues it as waiting. Once the page is
 * idle and off the queues, ovix_page_release undoes both links.
 */
#include "common/ccb_page.h"

#include <cstring>

#include "common/ccb.h"
#include "infr/iovec_ops.h"
#include "linux/sys_diag.h"

// Only the low 32 bits of the page number take part.
uint32_t page_hashtbl_traits::hash(const key* k) {
    uint32_t h = 0xFEEDFACE;
    hash_uint32(&h, (uint32_t)(k->i / DBD_PAGE_LEN));
    return h;
}

static constexpr auto PAGE_LINK = &ccb_page::link;

struct ccb_page* ovix_page_take(struct ccb* device, struct ccb_page_key key) {
    if (queuepl_empty(&ccb_state.free.page)) return nullptr;
    struct ccb_page* page = queuepl_take<PAGE_LINK>(&ccb_state.free.page);
    page_hashtbl_add_no_alloc(&device->page.hash, &key, page);
    block_queue_create(&page->block);
    page->nop = 0;
    page->partial = FALSE;
    page->need_sync = FALSE;
    page->delay = FALSE;
    memset(page->held, 0, sizeof page->held);
    page->ofs = key;
    queuep_add<PAGE_LINK>(&device->page.waiting, page);
    return page;
}

void ovix_page_release(struct ccb* device, struct ccb_page* page) {
    sys_assert(!page->need_sync);
    // ofs was the key at take, so it must not change while the page is lent out.
    page_hashtbl_remove_no_free(&device->page.hash, &page->ofs);
    queuepl_add<PAGE_LINK>(&ccb_state.free.page, page);
}
