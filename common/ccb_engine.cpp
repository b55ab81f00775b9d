/*
 * Turns queued sector requests into page operations of the storage client and settles their
 * outcomes. Intake moves requests from the device's request_queue to the block queue of the page
 * they fall in; start_pages then starts runs from ready pages while free records last, and
 * op_handler finishes the requests or puts them back at the front of their page. A page whose
 * operation calls for a sync collects on page.sync or page.delay once its last operation has
 * ended, and sync_handler returns it to page.ready. The operation and sync records come from free
 * lists in ccb_state that the devices share, so a record is taken only after checking that one is
 * usable. The queue a page is on must agree with its partial, need_sync, delay and nop fields,
 * which the asserts check along the way.
 */
#include "common/ccb_engine.h"

#include <cstring>

#include "common/ccb.h"
#include "common/ccb_device.h"
#include "infr/trace.h"
#include "linux/sys_diag.h"

static constexpr auto PAGE_LINK = &ccb_page::link;
static constexpr auto OP_LINK = &ccb_op::link;
static constexpr auto SYNC_LINK = &ccb_sync::link;

// A block_slots entry for a block that an operation in flight holds.
static struct ccb_request held_slot;
// Only the address counts: code that walks the slots compares with HELD before it reads a
// request's fields.
#define HELD (&held_slot)

typedef unsigned long long ull;

// ---- records

static bool_t bufs_released(const struct refbuf_flat* bufs, uint32_t n) {
    // One reference is the record's own; a count above 1 means that something else still holds the
    // buffer.
    for (uint32_t i = 0; i < n; i++)
        if (bufs[i].rbuf.count > 1) return FALSE;
    return TRUE;
}

// References only drop once a record has completed (its requests are done
// and nothing sends them again), so only a record that had some left then
// is looked at again.
template <typename T>
static bool_t reusable(T* r, uint32_t n) {
    // The flag saves the scan: once it is FALSE the buffers are not looked at again until the
    // record's next completion sets it anew.
    if (r->referenced && bufs_released(r->bufs, n)) r->referenced = FALSE;
    return !r->referenced;
}
static bool_t op_reusable(struct ccb_op* op) { return reusable(op, op->iovec.head.len); }
static bool_t sync_reusable(struct ccb_sync* sync) { return reusable(sync, CCB_OP_BLOCKS); }

// The oldest reusable record of a free list, moved to its head; none when
// every record on it is still referenced.
template <auto Link, typename T>
static T* free_head(struct queuep1* q, bool_t (*usable)(T*)) {
    if (queuep1_empty(q)) return nullptr;
    T* first = queuep1_peek<Link>(q);
    // The usual case leaves the list untouched. Otherwise the loop below sets referenced records
    // aside: with A and B referenced and C usable, it stops with A, B on busy and C at the head of
    // q.
    if (usable(first)) return first;
    // Records still referenced go behind the others, keeping their order.
    uint32_t n = queuep1_length(q);
    struct queuep1 busy;
    queuep1_init(&busy);
    T* found = nullptr;
    for (uint32_t i = 0; i < n; i++) {
        T* r = queuep1_peek<Link>(q);
        if (usable(r)) {
            found = r;
            break;
        }
        queuep1_add<Link>(&busy, queuep1_take<Link>(q));
    }
    // If nothing was usable, busy holds all n records in their old order and this restores the
    // list. Otherwise the rotation below makes sure that found is at the head, where the callers'
    // queuep1_take expects it.
    queuep1_transfer(q, &busy);
    if (!found) return nullptr;
    while (queuep1_peek<Link>(q) != found) queuep1_add<Link>(q, queuep1_take<Link>(q));
    return found;
}

// The records of a free list that can be taken now.
template <auto Link, typename T>
static uint32_t free_usable(struct queuep1* q, bool_t (*usable)(T*)) {
    if (queuep1_empty(q)) return 0;
    uint32_t n = 0;
    // The list is circular and known by its tail, so tail->next is the head, and the walk ends
    // after the tail itself has been counted.
    struct queuep1_item_t* i = q->tail;
    do {
        i = i->next;
        if (usable(queue_link<Link>::owner(i))) n++;
    } while (i != q->tail);
    return n;
}

uint32_t ccb_op_usable(void) { return free_usable<OP_LINK>(&ccb_state.free.op, op_reusable); }

uint32_t ccb_sync_usable(void) { return free_usable<SYNC_LINK>(&ccb_state.free.sync, sync_reusable); }

// More than a test: a usable record ends up at the head of the free list. The check may also clear
// the referenced flag of records whose references have dropped.
bool_t ccb_op_available(void) { return free_head<OP_LINK>(&ccb_state.free.op, op_reusable) != nullptr; }

bool_t ccb_sync_available(void) { return free_head<SYNC_LINK>(&ccb_state.free.sync, sync_reusable) != nullptr; }

struct ccb_sync* ccb_sync_take(void) {
    // Called for its effect on the order as well: the take below removes whatever is at the head,
    // which must be the usable record.
    if (!free_head<SYNC_LINK>(&ccb_state.free.sync, sync_reusable)) return nullptr;
    return queuep1_take<SYNC_LINK>(&ccb_state.free.sync);
}

// The caller must know that a usable record exists, as start_pages does through ccb_op_available;
// running out here is an assert, not a null return.
static struct ccb_op* op_take(void) {
    struct ccb_op* op = free_head<OP_LINK>(&ccb_state.free.op, op_reusable);
    sys_assert(op);
    return queuep1_take<OP_LINK>(&ccb_state.free.op);
}

// ---- helpers

static uint32_t block_of(const struct ccb_request* r) { return (uint32_t)(r->sector % DBD_PAGE_BLOCKS); }

// One bit per block of the page, 32 to a word: block 70 is bit 6 of held[2].
static bool_t page_held(const struct ccb_page* page, uint32_t idx) { return (page->held[idx / 32] >> (idx % 32)) & 1u; }

static void page_hold(struct ccb_page* page, uint32_t idx, bool_t on) {
    if (on)
        page->held[idx / 32] |= 1u << (idx % 32);
    else
        page->held[idx / 32] &= ~(1u << (idx % 32));
}

// partial marks that the page is on page.ready. Flag and queue change together, so that others can
// test the flag before they add or unlink the page.
static void ready_add(struct ccb* s, struct ccb_page* page) {
    page->partial = TRUE;
    queuep_add<PAGE_LINK>(&s->page.ready, page);
}

static void ready_remove(struct ccb_page* page) {
    sys_assert(page->partial);
    page->partial = FALSE;
    queuep_unlink<PAGE_LINK>(page);
}

static void iovec_set(struct ccb_iovec256* v, uint32_t i, struct refbuf_flat* flat, uint8_t* buf) {
    refbuf_flat_init(flat, buf, CCB_SECTOR_SIZE);
    // Element 0 lies inside the iovec header and the others follow it directly in memory, so
    // element i is reached by counting on from body[0].
    struct iovec_elem* e = &v->head.body[0] + i;
    e->rbuf = &flat->rbuf;
    e->buf = buf;
    e->len = CCB_SECTOR_SIZE;
}

// Looks only at requests still queued on the page, not at those an operation has taken. The cast
// relies on the queue link being at the start of ccb_request.
bool_t page_is_writing(const struct ccb_page* page) {
    const struct queuep1_item_t* tail = page->block.q.tail;
    if (!tail) return FALSE;
    const struct queuep1_item_t* i = tail;
    do {
        i = i->next;
        if (((const struct ccb_request*)i)->is_write == 1) return TRUE;
    } while (i != tail);
    return FALSE;
}

// ---- filing

// hint: the page the previous request went to, none at first; consecutive
// sectors mostly share a page, and no page is released while filing runs.
static int32_t add_bh_hint(struct ccb* s, struct ccb_request* request, struct ccb_page** hint) {
    sys_assert(request);
    struct ccb_page_key key = ccb_page_key_of(request->sector);
    struct ccb_page* page = *hint && (*hint)->ofs.i == key.i ? *hint : page_hashtbl_find(&s->page.hash, &key);
    // The page is secured before the request is taken off request_queue. When no page can be had,
    // the request is still at the head and a later intake goes on from there in the same order.
    if (!page) {
        page = ovix_page_take(s, key);
        if (!page) return 0;
    }
    *hint = page;
    struct ccb_request* tmp = block_queue_take(&s->request_queue);
    if (tmp != request) {
        sys_eprintf("tmp = %p, request = %p\n", (void*)tmp, (void*)request);
        sys_assert(tmp == request);
    }
    // Appending keeps the order of arrival within the page. Below, only a page with one or two
    // operations in flight is put on page.ready, and not while it needs a sync or is delayed.
    block_queue_add(&page->block, request);
    // At three operations the page waits off page.ready until one ends.
    if ((page->nop == 1 || page->nop == 2) && !page->partial && !page->need_sync && !page->delay)
        ready_add(s, page);
    return 1;
}

int32_t add_bh_try(struct ccb* s, struct ccb_request* request) {
    struct ccb_page* hint = nullptr;
    return add_bh_hint(s, request, &hint);
}

// Peeks rather than takes, since add_bh_hint removes the request itself once it has a page. The
// first request without a page ends the filing, so that no later one overtakes it.
void get_buffers(struct ccb* s) {
    struct ccb_page* hint = nullptr;
    while (!block_queue_empty(&s->request_queue)) {
        if (!add_bh_hint(s, block_queue_peek(&s->request_queue), &hint)) return;
    }
}

// ---- operations

struct ccb_op* op_create(struct ccb* s, struct ccb_page* page, struct ccb_request** slots, uint32_t* nblock,
                         uint64_t* virt) {
    // Builds an operation from the first run of adjacent blocks of one kind. With writes in slots
    // 8 to 15 and a read in slot 16, first is 8, nblock is 8, the caller's count drops by 8 and
    // virt is the page's offset plus 8 sectors. The read stays in its slot for a later operation.
    struct ccb_op* op = op_take();
    memset((void*)&op->dbd_op, 0, sizeof op->dbd_op);
    block_queue_create(&op->requests);
    op->device = s;
    op->page = page;
    // Matched by the decrement in op_handler; the page cannot be released or synced while this
    // count is above zero.
    page->nop++;

    uint32_t ofs = 0;
    while (ofs < DBD_PAGE_BLOCKS && (!slots[ofs] || slots[ofs] == HELD)) ofs++;
    sys_assert(ofs < DBD_PAGE_BLOCKS);
    op->first = ofs;
    io_kind_check(slots[ofs]->is_write);
    op->kind = (io_kind)slots[ofs]->is_write;

    // Blocks whose buffers follow each other in memory (the sectors of one
    // submission) share an element, so that the layers below handle one
    // element per span rather than one per sector.
    uint32_t len = 0;
    uint32_t nelem = 0;
    uint8_t* end = nullptr; // where the last element ends
    while (op->first + len < DBD_PAGE_BLOCKS && len < CCB_OP_BLOCKS) {
        uint32_t idx = op->first + len;
        struct ccb_request* r = slots[idx];
        if (!r || r == HELD || r->is_write != (uint32_t)op->kind) break;
        // An emptied slot tells page_start that the request now belongs to the operation; what
        // remains in the slots goes back to the page.
        slots[idx] = nullptr;
        block_queue_add(&op->requests, r);
        op->order[len] = r;
        sys_assert(*nblock);
        (*nblock)--;
        uint8_t* buf = (uint8_t*)r->buffer;
        // Three sectors whose buffers follow each other and a fourth elsewhere give two elements,
        // of three sectors and of one. The run still counts four blocks.
        if (buf == end) {
            (&op->iovec.head.body[0] + nelem - 1)->len += CCB_SECTOR_SIZE;
        } else {
            struct iovec_elem* e = &op->iovec.head.body[0] + nelem;
            e->rbuf = &op->bufs[nelem].rbuf;
            e->buf = buf;
            e->len = CCB_SECTOR_SIZE;
            nelem++;
        }
        end = buf + CCB_SECTOR_SIZE;
        // Keeps later requests for this block out of other operations until op_handler clears the
        // bit.
        page_hold(page, idx, TRUE);
        len++;
    }
    sys_assert(len);
    // A second pass, because an element's length is final only when the run has ended; each refbuf
    // has to cover the whole merged span.
    for (uint32_t i = 0; i < nelem; i++) {
        struct iovec_elem* e = &op->iovec.head.body[0] + i;
        refbuf_flat_init(&op->bufs[i], (uint8_t*)e->buf, e->len);
    }
    op->iovec.head.len = nelem;
    op->iovec.head.free = FALSE;
    op->nblock = len;
    *virt = page->ofs.i + (uint64_t)op->first * CCB_SECTOR_SIZE;
    sys_assert(s->client);
    sys_assert(dbd_client_ready(s->client));
    return op;
}

static void corruption_check(const struct ccb_request* r, const struct ccb_request* slot) {
    // Reports only; the request is handled the same way afterwards. A write with tag 7 that meets
    // a slot holding tag 9 is reported, while two reads in that order are not.
    if (!slot || slot == HELD) return;
    if (r->tag < slot->tag && (r->is_write || slot->is_write)) {
        sys_eprintf("ERROR: Possible corruption in block queue:\n");
        sys_eprintf("   Notice: block %llu in queue twice. tag = %d / type %d\n", (ull)r->sector, (int)r->tag,
                    (int)r->is_write);
        sys_eprintf("           1st   %llu in queue        tag = %d / type %d\n", (ull)slot->sector,
                    (int)slot->tag, (int)slot->is_write);
    }
}

void page_start(struct ccb* s, struct ccb_page* page) {
    sys_assert(dbd_client_ready(s->client));
    // Checks only that the list is not empty; that a record on it is usable is the caller's duty,
    // and op_create asserts it.
    sys_assert(!queuep1_empty(&ccb_state.free.op));
    sys_assert(!page->need_sync);
    sys_assert(!page->delay);
    // Scratch space of the device with one entry per block of a page, filled afresh for each call.
    struct ccb_request** slots = s->block_slots;
    memset((void*)slots, 0, DBD_PAGE_BLOCKS * sizeof *slots);
    for (uint32_t w = 0; w < DBD_PAGE_BLOCKS / 32; w++)
        if (page->held[w])
            for (uint32_t i = w * 32; i < w * 32 + 32; i++)
                if (page_held(page, i)) slots[i] = HELD;
    uint32_t nblock = 0;
    uint32_t ndup = 0;

    while (!block_queue_empty(&page->block)) {
        struct ccb_request* r = block_queue_take(&page->block);
        uint32_t idx = block_of(r);
        sys_assert(idx < DBD_PAGE_BLOCKS);
        struct ccb_request* slot = slots[idx];
        corruption_check(r, slot);
        // After the first deferred request the rest are deferred too, even for free blocks, so
        // defer_queue is an unbroken tail of the arrival order. From writes to blocks 5, 6, 5 and
        // a read of 7, the first two get slots and the last two wait.
        if (ndup == 0 && !slot) {
            slots[idx] = r;
            nblock++;
        } else {
            ndup++;
            block_queue_add(&s->defer_queue, r);
        }
    }

    if (nblock == 0) {
        // Every request waits for a block an operation still holds: the page
        // leaves page.ready without an operation; the completion puts it back.
        block_queue_transfer(&page->block, &s->defer_queue);
        ready_remove(page);
        // Without an operation in flight no block is held, so the first request would have found a
        // slot: nblock can be 0 here only if the page had no requests.
        if (page->nop == 0) {
            sys_assert(block_queue_empty(&page->block));
            ovix_page_release(s, page);
        }
        return;
    }

    uint64_t virt = 0;
    struct ccb_op* op = op_create(s, page, slots, &nblock, &virt);

    sys_assert_eq_uint64(block_queue_length(&page->block), 0);
    // Requests the operation did not take return in block order. Each slot held one request at
    // most, so two requests for one block cannot change places, and the deferred ones follow
    // behind.
    for (uint32_t i = 0; i < DBD_PAGE_BLOCKS; i++) {
        if (slots[i] && slots[i] != HELD) block_queue_add(&page->block, slots[i]);
        slots[i] = nullptr;
    }
    if (ndup > 0) {
        block_queue_transfer(&page->block, &s->defer_queue);
        nblock += ndup;
    }
    // With 10 requests, 2 of them deferred and a run of 4, nblock goes from 8 to 4 and ends at 6.
    sys_assert_eq_uint64(block_queue_length(&page->block), nblock);

    // Settled before the submission, because op_handler may be called below and may requeue or
    // release the page. A page with requests left and fewer than three operations stays on
    // page.ready for its next run.
    if (page->nop > 2 || block_queue_empty(&page->block)) ready_remove(page);

    dbd_client_closure closure = {op_handler, op};
    dbd_status status = dbd_client_op_flat(&op->dbd_op, s->client, op->kind, virt, &op->iovec.head, closure);
    dbd_status_check(status);
    // A refused submission takes the same path as a completed one, which gives back the record and
    // the held blocks. Neither op nor page may be used after this call.
    if (!(status == DBD_STATUS_OK)) op_handler(op, status, virt, op->nblock, &op->iovec.head);
}

// What an outcome does to the requests it concerns.
enum ccb_outcome { OUTCOME_OK, OUTCOME_FAIL, OUTCOME_KEEP, OUTCOME_SYNC, OUTCOME_DELAY };

// KEEP leads to a plain retry, SYNC to a page sync first, and DELAY to a wait before that sync. A
// status not listed here fails the requests instead of retrying them.
static ccb_outcome op_outcome(dbd_status status) {
    switch (status.DBD_OPAQUE_FIELD) {
    case DBD_STATUS_OK.DBD_OPAQUE_FIELD:
        return OUTCOME_OK;
    case DBD_STATUS_UNKNOWN_VOLUME.DBD_OPAQUE_FIELD:
    case DBD_STATUS_OUT_OF_SPACE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_NOT_READY.DBD_OPAQUE_FIELD:
        return OUTCOME_DELAY;
    case DBD_STATUS_UNSYNCED_PAGE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_PAGE_DELETED.DBD_OPAQUE_FIELD:
        return OUTCOME_SYNC;
    case DBD_STATUS_STALE_LTIME.DBD_OPAQUE_FIELD:
    case DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD:
    case DBD_STATUS_UNKNOWN_HANDLE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_IO.DBD_OPAQUE_FIELD:
        return OUTCOME_KEEP;
    default:
        return OUTCOME_FAIL;
    }
}

void op_handler(void* env, dbd_status status, uint64_t virt, uint32_t len, struct iovec* iovec) {
    struct ccb_op* op = (struct ccb_op*)env;
    struct ccb* s = op->device;
    struct ccb_page* page = op->page;
    ccb_stat_add(s->stats.ops, 1);
    sys_assert(iovec == &op->iovec.head);
    iovec_check_refcount(iovec, 1);
    // Noted before the record goes back to the free list, where free_head relies on it to pass
    // over buffers still in use.
    op->referenced = !bufs_released(op->bufs, op->iovec.head.len);
    ccb_logError(s, status);

    const auto outcome = op_outcome(status);
    switch (outcome) {
    case OUTCOME_OK:
    case OUTCOME_FAIL:
        block_queue_finish_ordered(s, &op->requests, outcome == OUTCOME_OK, op->order, op->nblock);
        break;
    case OUTCOME_KEEP:
        break;
    case OUTCOME_DELAY:
        // Both flags are needed: delay picks the queue to wait on, and need_sync must still be set
        // when sync_start gets the page.
        page->delay = TRUE;
        page->need_sync = TRUE;
        break;
    case OUTCOME_SYNC:
        page->need_sync = TRUE;
        break;
    }
    // page_start asserts that neither flag is set, so no further operation may start on this page.
    // Those in flight run on, and the last one to end files the page for its sync.
    if ((page->delay || page->need_sync) && page->partial) ready_remove(page);

    // Done for every outcome: finished blocks are free for deferred requests, and kept ones must
    // be able to get a slot again.
    for (uint32_t i = 0; i < op->nblock; i++) page_hold(page, op->first + i, FALSE);
    // Kept requests are older than anything queued meanwhile: they go first,
    // so that writes to one block keep their order.
    block_queue_transfer_front(&page->block, &op->requests);

    op->page = nullptr;
    queuep1_add<OP_LINK>(&ccb_state.free.op, op);
    sys_assert(page->nop);
    page->nop--;

    // Brings back a page that left page.ready at its third operation, or because its requests
    // waited for held blocks.
    if (!page->partial && !block_queue_empty(&page->block) && !page->need_sync && !page->delay) ready_add(s, page);

    // delay is tested before need_sync because a delayed page has both set; the other order would
    // skip the wait. A page left with requests and neither flag is already on page.ready.
    if (page->nop == 0) {
        if (block_queue_empty(&page->block)) {
            if (page->partial) ready_remove(page);
            ovix_page_release(s, page);
        } else if (page->delay) {
            sys_assert(!page->partial);
            queuep_add<PAGE_LINK>(&s->page.delay, page);
        } else if (page->need_sync) {
            sys_assert(!page->partial);
            queuep_add<PAGE_LINK>(&s->page.sync, page);
        }
    }
}

// ---- syncs

void sync_start(struct ccb* s, struct ccb_page* page, struct ccb_sync* sync) {
    ccb_stat_add(s->stats.syncs, 1);
    sys_assert(sync->state == s);
    sys_assert(!page->nop);
    sys_assert(page->need_sync);
    sync->page = page;
    page->delay = FALSE;
    // The vector and its refbufs are set up again for each sync, which is why the record must have
    // no references left from its last one.
    for (uint32_t i = 0; i < CCB_OP_BLOCKS; i++) iovec_set(&sync->iovec, i, &sync->bufs[i], sync->buffers[i]);
    sync->iovec.head.len = CCB_OP_BLOCKS;
    sync->iovec.head.free = FALSE;
    sys_assert(dbd_client_ready(s->client));
    // Requests put back by op_handler are on the page's queue again, so a write that led to this
    // sync counts here.
    bool_t for_write = page_is_writing(page);
    dbd_client_closure closure = {sync_handler, sync};
    dbd_status status = dbd_client_sync_flat(&sync->sync_op, s->client, page->ofs.i, &sync->iovec.head, closure,
                                             for_write);
    dbd_status_check(status);
    if (!(status == DBD_STATUS_OK))
        sync_handler(sync, status, page->ofs.i, iovec_len(&sync->iovec.head), &sync->iovec.head);
}

void sync_handler(void* env, dbd_status status, uint64_t virt, uint32_t len, struct iovec* iovec) {
    struct ccb_sync* sync = (struct ccb_sync*)env;
    struct ccb* s = sync->state;
    struct ccb_page* page = sync->page;
    sys_assert(!page->nop);
    trace_point("CCB", "_SYNC", "CCB", ":SYNC", "sync_handler ofs=%016llx status=%s", (ull)virt,
                dbd_status_to_string(status));
    struct ccb_page_key ofs = {virt};
    sys_assert_eq_uint64(ofs.i, page->ofs.i);
    dbd_status_check(status);
    ccb_logError(s, status);

    sync->page = nullptr;
    sync->referenced = !bufs_released(sync->bufs, CCB_OP_BLOCKS);
    queuep1_add<SYNC_LINK>(&ccb_state.free.sync, sync);

    // The first two groups leave need_sync set, since the page goes through sync_start again, at
    // once or after the delay. Any other status, success included, ends the sync, and the page's
    // next operations meet their own outcome.
    switch (status.DBD_OPAQUE_FIELD) {
    case DBD_STATUS_UNKNOWN_VOLUME.DBD_OPAQUE_FIELD:
    case DBD_STATUS_STALE_LTIME.DBD_OPAQUE_FIELD:
    case DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD:
    case DBD_STATUS_UNKNOWN_HANDLE.DBD_OPAQUE_FIELD:
        queuep_add<PAGE_LINK>(&s->page.sync, page);
        break;
    case DBD_STATUS_NO_SUCH_PAGE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_OUT_OF_SPACE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_NOT_READY.DBD_OPAQUE_FIELD:
        trace_point(trace_info, "", "CCB", "", "sync status=%s (delaying retry)", dbd_status_to_string(status));
        queuep_add<PAGE_LINK>(&s->page.delay, page);
        break;
    default:
        page->delay = FALSE;
        page->need_sync = FALSE;
        ready_add(s, page);
        break;
    }
}

// The head of a page queue: the page that waited longest.
static struct ccb_page* page_head(struct queuep* q) {
    // Does not remove the page, and must not be called on an empty queue, where prev leads to no
    // page.
    return queue_link<PAGE_LINK>::owner(q->body.prev); // the oldest
}

// ---- the pass's share

void ccb_intake(struct ccb* d) {
    ccb_request_lock(d);
    if (d->flags & CCB_FLAG_PARANOID) paranoid_get_buffers(d);
    get_buffers(d);
    ccb_request_unlock(d);
}

// A page comes over from page.waiting only when page.ready is empty, so pages already begun go
// first. page_start handles one run per call and takes the page off page.ready itself, so a page
// with several runs can be started repeatedly.
static void start_pages(struct ccb* d) {
    while (ccb_op_available()) {
        if (queuep_empty(&d->page.ready)) {
            if (queuep_empty(&d->page.waiting)) break;
            struct ccb_page* page = queuep_take<PAGE_LINK>(&d->page.waiting);
            page->partial = TRUE;
            queuep_add<PAGE_LINK>(&d->page.ready, page);
        } else {
            page_start(d, page_head(&d->page.ready));
        }
    }
    // The availability test comes first, so the take inside the loop has a record to return.
    while (ccb_sync_available() && !queuep_empty(&d->page.sync)) {
        struct ccb_page* page = queuep_take<PAGE_LINK>(&d->page.sync);
        struct ccb_sync* sync = ccb_sync_take();
        sync->state = d;
        sync_start(d, page, sync);
    }
}

void ccb_pages_step(struct ccb* d, etime now) {
    // One deadline serves all delayed pages of the device, not one per page: a page delayed
    // shortly before it waits only briefly, and CCB_DELAY_USECS is roughly the longest wait.
    if (now >= d->page.delay_time) {
        d->page.delay_time = now + CCB_DELAY_USECS;
        queuep_transfer(&d->page.sync, &d->page.delay);
    }
    // Without a ready client the pages simply stay on their queues for a later pass.
    if (d->client && dbd_client_ready(d->client)) start_pages(d);
}

// ---- the status line

void ccb_logError(struct ccb* s, dbd_status status) {
    // One status is reported per device until logged_status is zero again, so a failure that hits
    // many operations gives a single line.
    if (status == DBD_STATUS_OK || s->logged_status) return;
    const char* name;
    switch (status.DBD_OPAQUE_FIELD) {
    case DBD_STATUS_UNKNOWN_VOLUME.DBD_OPAQUE_FIELD:
    case DBD_STATUS_ZERO_PAGE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_OUT_OF_SPACE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_NOT_READY.DBD_OPAQUE_FIELD:
    case DBD_STATUS_READ_ONLY.DBD_OPAQUE_FIELD:
    case DBD_STATUS_BOUNDS.DBD_OPAQUE_FIELD:
        name = dbd_status_to_string(status);
        break;
    case DBD_STATUS_STALE_LTIME.DBD_OPAQUE_FIELD:
    case DBD_STATUS_NO_SUCH_PAGE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_UNSYNCED_PAGE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD:
    case DBD_STATUS_UNKNOWN_HANDLE.DBD_OPAQUE_FIELD:
    case DBD_STATUS_IO.DBD_OPAQUE_FIELD:
    case DBD_STATUS_PAGE_DELETED.DBD_OPAQUE_FIELD:
        // Returns without setting logged_status, so that these statuses do not use up the one
        // report.
        return;
    default:
        name = "Unknown status";
        break;
    }
    s->logged_status = (int32_t)status.DBD_OPAQUE_FIELD;
    ovix_logError(OVIX_EV_DEVICE_STATUS, OVIX_MSG_DEVICE_STATUS, name, s->volume_name.buf);
}
