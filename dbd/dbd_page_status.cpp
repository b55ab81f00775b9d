/*
 * Turns a store's answer about one page copy into a checked status, decides whether that copy
 * counts as synced, and folds the answers of one layer's replicas into an accumulator of summary
 * flags. An accumulator is initialised first; then accum_ok or accum_error passes each answer to
 * accum_fold, at most once per position, and the order of positions does not change the resulting
 * flags. dbd_page_status_of_bits reports bad input by returning FALSE, while the folding code
 * asserts its rules, so a store's status has to pass the former before it is folded. The to_string
 * functions return allocated text.
 */
#include "dbd/dbd_page_status.h"

#include <cstring>

#include "infr/vmstring.h"
#include "linux/sys_diag.h"

bool_t dbd_page_status_consistent(const dbd_page_status_t* ps) {
    return (!ps->valid || ps->sync.mask != 0) && (!ps->blocked_global || ps->blocked) &&
           (!ps->cleaned || ps->valid);
}

// Asserts the same three rules that dbd_page_status_consistent tests, one by one so that a failure
// points to the rule broken. A rule added to one function has to be added to the other.
void dbd_page_status_check(dbd_page_status_t ps_value) {
    const dbd_page_status_t* ps = &ps_value;
    dbd_assert_implies(ps->valid, (ps->sync.mask != 0));
    dbd_assert_implies(ps->blocked_global, ps->blocked);
    dbd_assert_implies(ps->cleaned, ps->valid);
}

// Carries the flags only, the sync has to travel separately. Valid plus blocked gives 0x1 | 0x4 =
// 0x5.
uint8_t dbd_page_status_bits(const dbd_page_status_t* ps) {
    return (uint8_t)((ps->valid ? DBD_PAGE_STATUS_VALID : 0) | (ps->cleaned ? DBD_PAGE_STATUS_CLEANED : 0) |
                     (ps->blocked ? DBD_PAGE_STATUS_BLOCKED : 0) |
                     (ps->blocked_global ? DBD_PAGE_STATUS_BLOCKED_GLOBAL : 0));
}

bool_t dbd_page_status_of_bits(dbd_sync sync, uint8_t bits, uint16_t mod, dbd_page_status_t* ps) {
    // Cleared before the first test, so every FALSE return leaves ps zero; the result is built in
    // tmp and copied only after the last test.
    memset(ps, 0, sizeof(*ps));
    // Bits above blocked_global carry nothing the client reads: they are
    // ignored, not held against the reply.
    if (!dbd_sync_mask_ok(sync.mask)) return FALSE;
    dbd_page_status_t tmp = {};
    tmp.sync = sync;
    tmp.valid = (bits & DBD_PAGE_STATUS_VALID) != 0;
    tmp.cleaned = (bits & DBD_PAGE_STATUS_CLEANED) != 0;
    tmp.blocked = (bits & DBD_PAGE_STATUS_BLOCKED) != 0;
    tmp.blocked_global = (bits & DBD_PAGE_STATUS_BLOCKED_GLOBAL) != 0;
    // With a non-zero mask, 0x3 passes, 0x2 fails as cleaned without valid, 0x8 fails as
    // blocked_global without blocked, and 0xF3 reads as 0x3.
    if (!dbd_page_status_consistent(&tmp)) return FALSE;
    // Only a valid copy's sync is compared with the region's clean sync.
    if (tmp.valid && sync.mod != mod) return FALSE;
    *ps = tmp;
    return TRUE;
}

// A cleaned copy counts as synced whatever the chain sync says, even when blocked, so that test
// comes before the switch. Any other copy must be valid, and then CONSERVATIVE accepts it only
// while it is not blocked, whereas SYNC accepts a blocked one too.
bool_t dbd_page_status_synced_fast(bool_t valid, bool_t cleaned, bool_t blocked, dbd_chain_sync sync) {
    assert_bool(valid);
    assert_bool(cleaned);
    dbd_assert_implies(cleaned, valid);
    if (cleaned) return TRUE;
    if (!valid) return FALSE;
    switch (sync.DBD_OPAQUE_FIELD) {
    case DBD_CHAIN_SYNC_UNKNOWN.DBD_OPAQUE_FIELD:
        return FALSE;
    case DBD_CHAIN_SYNC_CONSERVATIVE.DBD_OPAQUE_FIELD:
        return !blocked;
    case DBD_CHAIN_SYNC_SYNC.DBD_OPAQUE_FIELD:
        return TRUE;
    default:
        sys_abort();
    }
}

bool_t dbd_page_status_synced(const dbd_page_status_t* ps, dbd_chain_sync sync) {
    return dbd_page_status_synced_fast(ps->valid, ps->cleaned, ps->blocked, sync);
}

// Masks are comparable only within one region, hence the assert on mod. With global 0x7, local 0x5
// leaves 0x7 & ~0x5 = 0x2 and is not clean; local 0xF is clean, since extra local bits do not
// count.
bool_t dbd_sync_is_clean(dbd_sync global, dbd_sync local) {
    dbd_sync_check(global);
    dbd_sync_check(local);
    sys_assert_eq_uint64(global.mod, local.mod);
    return (global.mask & ~local.mask) == 0;
}

char* dbd_page_status_to_string_alloc(dbd_page_status_t ps) { return dbd_page_statusp_to_string_alloc(&ps); }

char* dbd_page_statusp_to_string_alloc(const dbd_page_status_t* ps) {
    return sys_sprintf("{sync={%u;%04x};v=%s;c=%s;b=%s;bg=%s}", (unsigned)ps->sync.mod, (unsigned)ps->sync.mask,
                       bool_to_string(ps->valid), bool_to_string(ps->cleaned), bool_to_string(ps->blocked),
                       bool_to_string(ps->blocked_global));
}

char* dbd_page_status_to_string_alloc_no_sync(const dbd_page_status_t* ps) {
    return sys_sprintf("{v=%s;c=%s;b=%s;bg=%s}", bool_to_string(ps->valid), bool_to_string(ps->cleaned),
                       bool_to_string(ps->blocked), bool_to_string(ps->blocked_global));
}

void dbd_page_status_accum_check(const dbd_page_status_accum_t* acc) {
    dbd_assert_implies(acc->all_clean, acc->all_valid);
    dbd_assert_implies(acc->exist_valid_up, acc->exist_valid);
    dbd_assert_implies(acc->exist_valid, acc->exists);
    // Either exist_valid_up is set, pos is in range and store_id is non-zero, or none of the three
    // holds. Folding a valid UP replica with store_id 0 therefore trips the assert.
    sys_assert_eq_bool(acc->min_valid_up.pos < DBD_MAX_REPLICA, acc->exist_valid_up);
    sys_assert_eq_bool(acc->min_valid_up.store_id != 0, acc->exist_valid_up);
}

void dbd_page_status_accum_init(dbd_page_status_accum_t* acc, uint32_t nreplica) {
    memset(acc, 0, sizeof(*acc));
    sys_assert(nreplica <= DBD_MAX_REPLICA);
    acc->nreplica = nreplica;
    // One past the last position, so the first valid UP replica compares lower wherever it stands.
    acc->min_valid_up.pos = DBD_MAX_REPLICA;
    acc->min_valid_up.store_id = 0;
    acc->all_up_valid = 1;
    acc->all_blocked_global = 1;
    acc->all_blocked = 1;
    acc->all_deleted = 1;
    acc->all_clean = 1;
    acc->all_valid = 1;
    acc->all_synced = 1;
    dbd_page_status_accum_check(acc);
}

namespace {

void accum_fold(dbd_page_status_accum_t* acc, const dbd_page_status_t* ps, dbd_chain_sync sync, bool_t exists,
                bool_t deleted, dbd_sync global, dbd_chain_status status, uint32_t pos, uint64_t store_id) {
    dbd_page_status_accum_check(acc);
    sys_assert(pos < DBD_MAX_REPLICA);
    sys_assert(pos < acc->nreplica);
    dbd_page_status_accum_item_t* item = &acc->items[pos];
    // A position is folded once per init: the ORed and ANDed flags cannot take an earlier answer
    // back.
    sys_assert(!item->active);

    item->ps = *ps;
    item->sync = sync;
    item->status = status;
    item->store_id = store_id;
    // Reduced to 0 or 1 because a 1-bit field keeps just the lowest bit; a true value of 2 would
    // be stored as 0.
    item->exists = exists ? 1 : 0;
    item->deleted = deleted ? 1 : 0;
    item->active = 1;

    bool_t synced = dbd_page_status_synced(ps, sync);
    acc->exists = acc->exists | (exists ? 1 : 0);
    acc->exist_synced = acc->exist_synced | (synced ? 1 : 0);
    acc->all_synced = acc->all_synced & (synced ? 1 : 0);
    acc->all_blocked = acc->all_blocked & ps->blocked;
    acc->all_blocked_global = acc->all_blocked_global & ps->blocked_global;
    acc->exist_clean = acc->exist_clean | ps->cleaned;
    acc->all_clean = acc->all_clean & ps->cleaned;
    acc->exist_valid = acc->exist_valid | ps->valid;
    acc->all_valid = acc->all_valid & ps->valid;
    acc->exist_deleted = acc->exist_deleted | (deleted ? 1 : 0);
    acc->all_deleted = acc->all_deleted & (deleted ? 1 : 0);

    // Dirty: no valid copy, or one whose sync misses a replica of the region's clean sync.
    bool_t dirty = !ps->valid || !dbd_sync_is_clean(global, ps->sync);
    // Testing valid before the masks keeps the zero status from accum_error, whose mod is 0, away
    // from the mod assert in dbd_sync_is_clean.
    acc->exist_page_dirty = acc->exist_page_dirty | (dirty ? 1 : 0);

    dbd_chain_status_check(status);
    // Replicas in other chain states leave these fields alone. Valid UP replicas folded at
    // positions 2, 0 and 1 move min_valid_up.pos to 2, then to 0, where it stays.
    if (status == DBD_CHAIN_STATUS_UP) {
        acc->exist_valid_up = acc->exist_valid_up | ps->valid;
        acc->all_up_valid = acc->all_up_valid & ps->valid;
        if (ps->valid && pos < acc->min_valid_up.pos) {
            acc->min_valid_up.pos = pos;
            acc->min_valid_up.store_id = store_id;
        }
    }
    dbd_page_status_accum_check(acc);
}

} // namespace

void dbd_page_status_accum_ok(dbd_page_status_accum_t* acc, const dbd_page_status_t* ps, dbd_chain_sync sync,
                              dbd_sync global, dbd_chain_status status, uint32_t pos, uint64_t store_id) {
    accum_fold(acc, ps, sync, TRUE, FALSE, global, status, pos, store_id);
}

// Folds an all-zero status under UNKNOWN, which clears all_valid, all_clean, all_synced and both
// all_blocked flags and sets exist_page_dirty; an UP replica clears all_up_valid as well.
// all_deleted survives only if deleted is true.
void dbd_page_status_accum_error(dbd_page_status_accum_t* acc, bool_t deleted, dbd_sync global,
                                 dbd_chain_status status, uint32_t pos, uint64_t store_id) {
    const dbd_page_status_t none = {};
    accum_fold(acc, &none, DBD_CHAIN_SYNC_UNKNOWN, FALSE, deleted, global, status, pos, store_id);
}

char* dbd_page_status_accum_to_string_alloc(const dbd_page_status_accum_t* acc) {
    dbd_page_status_accum_check(acc);
    // Both branches allocate, so muv can be freed once below whichever ran.
    char* muv = acc->exist_valid_up ? sys_sprintf("pos=%u;id=%llu", (unsigned)acc->min_valid_up.pos,
                                                  (unsigned long long)acc->min_valid_up.store_id)
                                    : string_copy("_");
    char* text = sys_sprintf("{E=%s;As=%s;Es=%s;Ac=%s;Ec=%s;Ab=%s;Abg=%s;Epd=%s;Ev=%s;Av=%s;Ed=%s;Ad=%s;Euv=%s;"
                             "Auv=%s;muv={%s}}",
                             bool_to_string(acc->exists), bool_to_string(acc->all_synced),
                             bool_to_string(acc->exist_synced), bool_to_string(acc->all_clean),
                             bool_to_string(acc->exist_clean), bool_to_string(acc->all_blocked),
                             bool_to_string(acc->all_blocked_global), bool_to_string(acc->exist_page_dirty),
                             bool_to_string(acc->exist_valid), bool_to_string(acc->all_valid),
                             bool_to_string(acc->exist_deleted), bool_to_string(acc->all_deleted),
                             bool_to_string(acc->exist_valid_up), bool_to_string(acc->all_up_valid), muv);
    string_free(muv);
    return text;
}

char* dbd_page_status_accum_item_to_string_alloc(const dbd_page_status_accum_t* acc, uint32_t pos) {
    sys_assert(pos < DBD_MAX_REPLICA);
    sys_assert(pos < acc->nreplica);
    const dbd_page_status_accum_item_t* item = &acc->items[pos];
    if (!item->active) return string_copy("{_}");
    char* ps = dbd_page_statusp_to_string_alloc(&item->ps);
    char* text = sys_sprintf("{%s;s=%s;cs=%s;id=%llu;e=%s;d=%s}", ps, dbd_chain_sync_to_string(item->sync),
                             dbd_chain_status_to_string(item->status), (unsigned long long)item->store_id,
                             bool_to_string(item->exists), bool_to_string(item->deleted));
    string_free(ps);
    return text;
}
