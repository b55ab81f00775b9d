// The volume layout: decode and checks, replica sets, sync masks, layer
// groups, install, release and the completions held while it is replaced.
#include <cstring>

#include "client/dbd_client_impl.h"
#include "infr/marsh.h"
#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

namespace {

// Fewest bytes each record takes on the wire (a store without its name);
// a count is checked against them before it sizes an allocation.
constexpr uint32_t store_record_min = 8 + 1 + 4 + 1 + 1 + 10 + 18 + 4;
// Sums the fixed fields in the order read_layer reads them, 51 bytes; the region entries behind
// them are checked apart, with region_entry_len.
constexpr uint32_t layer_record_min = 8 + 8 + 8 + 1 + 1 + 8 + 8 + 4 + 1 + 4;
constexpr uint32_t region_entry_len = 8 + 1;
// A region's index is kept in the 16-bit mod of a dbd_sync, so the count has to stay within what
// 16 bits can number.
constexpr uint32_t max_region = 65535;

void free_tokens(client_store* st) {
    while (!queuep1_empty(&st->tokens)) {
        client_token* t = queuep1_take<&client_token::link>(&st->tokens);
        sys_free(t, sizeof *t);
    }
}

// nalloc is the size the array was allocated with, which sys_free needs. A layer that was not read
// yet still has null regions from the zeroed allocation and is skipped.
void free_layers(client_volume* volume, uint32_t nvolume, uint32_t nalloc) {
    for (uint32_t i = 0; i < nvolume; i++) {
        if (volume[i].regions) sys_free(volume[i].regions, volume[i].nregion * sizeof(client_region));
    }
    if (volume) sys_free(volume, nalloc * sizeof(client_volume));
}

// Frees a layout that was not installed: its stores have no connection or rpc client yet, so
// memory is all there is to give back. The zeroing leaves no pointer for a second free.
void layout_discard(client_layout* l, uint32_t nvolume_alloc) {
    if (l->store) sys_free(l->store, l->nstore * sizeof(client_store));
    free_layers(l->volume, l->nvolume, nvolume_alloc);
    memset(l, 0, sizeof *l);
}

// A failed check: the whole volume message is dropped, with no report of
// its own (the manager link reports its drops); check names the rule.
bool_t reject(dbd_client_t*, const char* check) {
    (void)check;
    return FALSE;
}

bool_t read_store(struct unmarsh* u, client_store* st) {
    memset(st, 0, sizeof *st);
    queuep1_init(&st->tokens);
    unmarsh_uint64(u, &st->id);
    bool_t has_name = FALSE;
    unmarsh_bool(u, &has_name);
    if (has_name) unmarsh_dbd_name(u, &st->name);
    unmarsh_uint32(u, &st->incarn);
    bool_t ready = FALSE;
    unmarsh_bool(u, &ready);
    st->ready = ready ? 1 : 0;
    unmarsh_dbd_store_status(u, &st->status);
    unmarsh_dbd_endpt(u, &st->endpt);
    unmarsh_dbd_addr(u, &st->addr);
    unmarsh_uint32(u, &st->rpc_tag);
    return !unmarsh_failed(u);
}

// Reads one layer record into v, its regions naming stores of l. The
// record is v's owner from the allocation on, also when a check fails.
bool_t read_layer(dbd_client_t* s, struct unmarsh* u, const client_layout* l, client_volume* v) {
    // group_layers later overwrites this for the first layer of each group; the others keep 1.
    v->depth = 1;
    unmarsh_voltime(u, &v->vt);
    unmarsh_uint64(u, &v->npages);
    bool_t deleting = FALSE, read_only = FALSE;
    unmarsh_bool(u, &deleting);
    unmarsh_bool(u, &read_only);
    v->deleting = deleting ? 1 : 0;
    v->read_only = read_only ? 1 : 0;
    unmarsh_dbd_window(u, &v->window[0]);
    unmarsh_dbd_window(u, &v->window[1]);
    uint32_t nregion = 0;
    unmarsh_uint32(u, &nregion);
    unmarsh_dbd_layout(u, &v->layout);
    unmarsh_uint32(u, &v->nreplica);
    if (unmarsh_failed(u)) return reject(s, "layer record");
    if (dbd_volume_id_is_zero(v->vt.volume_id) || !dbd_ltime_is_valid(v->vt.ltime))
        return reject(s, "volume_id and ltime");
    if (v->deleting && !v->read_only) return reject(s, "deleting ==> read_only");
    if (!s->write_access && !v->read_only) return reject(s, "!s->write_access ==> volume->read_only");
    if (v->nreplica < 1 || v->nreplica > DBD_MAX_REPLICA) return reject(s, "volume->nreplica");
    if (nregion < 1 || nregion > max_region) return reject(s, "volume->nregion");
    // Replicas come from neighbouring entries, wrapping round. With 3 replicas on 2 regions,
    // region 0 would take entries 0, 1 and 0 again.
    if (v->nreplica > nregion) return reject(s, "volume->nreplica <= volume->nregion");
    // The 64-bit product cannot wrap; 1000 regions need 9000 bytes left in the message before
    // anything is allocated for them.
    if ((uint64_t)nregion * region_entry_len > unmarsh_length(u)) return reject(s, "nregion against the message");
    // Set together with the allocation, because free_layers computes the size to free from it.
    v->nregion = nregion;
    v->regions = static_cast<client_region*>(sys_alloc_zero(nregion * sizeof(client_region)));
    for (uint32_t r = 0; r < nregion; r++) {
        uint64_t id = 0;
        dbd_chain_status status = DBD_CHAIN_STATUS_DOWN;
        unmarsh_uint64(u, &id);
        unmarsh_dbd_chain_status(u, &status);
        if (unmarsh_failed(u)) return reject(s, "region entry");
        uint32_t j = 0;
        while (j < l->nstore && l->store[j].id != id) j++;
        if (!(j < l->nstore)) return reject(s, "j<s->nstore");
        // Points into l->store itself, so that array has to stay where it is for as long as the
        // layers live.
        v->regions[r].info[0].store = &l->store[j];
        v->regions[r].info[0].status = status;
    }
    return TRUE;
}

// Replica j of region i is the entry read for region (i + j) mod nregion.
bool_t derive_replicas(dbd_client_t* s, client_volume* v) {
    for (uint32_t i = 0; i < v->nregion; i++) {
        client_region* region = &v->regions[i];
        uint32_t mask = 0;
        region->nstore = 0;
        for (uint32_t j = 0; j < v->nreplica; j++) {
            // Working in place is possible because info[0] of a region is rewritten with its own
            // values: at j=0, from and info are the same record. With 4 regions and 2 replicas,
            // region 3 takes entries 3 and 0.
            const store_info* from = &v->regions[(i + j) % v->nregion].info[0];
            store_info* info = &region->info[j];
            client_store* store = from->store;
            dbd_chain_status status = from->status;
            info->store = store;
            info->status = status;
            info->handle = 0;
            info->pos = j;
            // One bit for the position: replica 1 of region 3 gets {3;0002}.
            info->sync_dirty = dbd_sync{(uint16_t)i, (uint16_t)(1u << j)};
            if (!(status == DBD_CHAIN_STATUS_DOWN)) {
                region->nstore++;
                mask |= 1u << j;
            }
        }
        // The mask has the bits of the replicas that are not DOWN. With 3 replicas and position 1
        // DOWN it is 0005 and nstore is 2.
        region->sync_clean = dbd_sync{(uint16_t)i, (uint16_t)mask};
        if (!region->nstore) return reject(s, "region->nstore");
    }
    return TRUE;
}

// read_layer finds a store by the first matching id, so a second store with the same id could not
// be reached.
bool_t distinct_stores(dbd_client_t* s, const client_layout* l) {
    for (uint32_t i = 0; i < l->nstore; i++) {
        for (uint32_t j = 0; j < i; j++) {
            if (l->store[i].id == l->store[j].id) return reject(s, "store ids are distinct");
            if (dbd_endpt_eq(&l->store[i].endpt, &l->store[j].endpt)) return reject(s, "store endpoints are distinct");
        }
    }
    return TRUE;
}

bool_t distinct_layers(dbd_client_t* s, const client_layout* l) {
    for (uint32_t i = 0; i < l->nvolume; i++) {
        for (uint32_t j = 0; j < i; j++) {
            if (l->volume[i].vt.volume_id == l->volume[j].vt.volume_id && l->volume[i].vt.ltime == l->volume[j].vt.ltime)
                return reject(s, "layer voltimes are distinct");
        }
    }
    return TRUE;
}

// Keeps the top layer and the deleting layers right beneath it.
void skip_snapshots(client_layout* l, uint32_t* nalloc) {
    // With layers top, deleting, deleting, plain, deleting, keep ends at 3: the last one is
    // dropped although it is deleting, since a plain layer lies between.
    uint32_t keep = 1;
    while (keep < l->nvolume && l->volume[keep].deleting) keep++;
    if (keep == l->nvolume) return;
    // Copied to an array of exactly keep layers rather than just lowering nvolume, because after
    // install the array is freed with s->nvolume as its size. The regions of kept layers move by
    // pointer; those of the dropped ones are freed here.
    client_volume* kept = static_cast<client_volume*>(sys_alloc_zero(keep * sizeof(client_volume)));
    memcpy(kept, l->volume, keep * sizeof(client_volume));
    for (uint32_t i = keep; i < l->nvolume; i++) sys_free(l->volume[i].regions, l->volume[i].nregion * sizeof(client_region));
    sys_free(l->volume, *nalloc * sizeof(client_volume));
    l->volume = kept;
    l->nvolume = keep;
    *nalloc = keep;
}

// Each layer is compared with the first of its group, and that first layer's depth holds the
// group's size. If layers 0 and 1 share their placement and 2 and 3 differ, the depths are 2, 1,
// 1, 1; handle_request steps from group to group by depth.
void group_layers(dbd_client_t* s, client_layout* l) {
    uint32_t k = 0;
    while (k < l->nvolume) {
        uint32_t d = 1;
        while (k + d < l->nvolume && dbd_client_volume_colocated(s, &l->volume[k], &l->volume[k + d])) d++;
        l->volume[k].depth = d;
        k += d;
    }
}

} // namespace

// Pages are dealt to regions in turn: with 4 regions, page 10 falls in region 10 mod 4 = 2.
// op_prepare of the syncs uses the same rule.
client_region* client_region_of(const client_volume* volume, uint64_t virt) {
    return &volume->regions[(virt >> DBD_PAGE_SHIFT) % volume->nregion];
}

// Builds the layout in a local record and hands it over in out after the last check has passed. On
// FALSE out is all zero and everything read so far is freed.
bool_t dbd_client_unmarsh_volume_layout(dbd_client_t* s, struct unmarsh* u, voltime vt,
                                        const dbd_volume_lock_t* granted, client_layout* out) {
    client_layout l;
    memset(&l, 0, sizeof l);
    memset(out, 0, sizeof *out);
    uint32_t nvolume = 0, nstore = 0, nalloc = 0;
    unmarsh_uint32(u, &nvolume);
    unmarsh_uint32(u, &nstore);
    bool_t ok = !unmarsh_failed(u) && nvolume >= 1 && nstore >= 1;
    if (!ok) reject(s, "nvolume and nstore");
    if (ok) {
        CLIENT_VOLUME(s, "master=%s id=%llu ltime=%llu", s->master.name.buf, (ull)vt.volume_id, (ull)vt.ltime);
        CLIENT_VOLUME(s, "nstore=%u nvolume=%u", (unsigned)nstore, (unsigned)nvolume);
        char* lock = dbd_volume_lock_to_string_alloc(granted);
        char* own = dbd_volume_lock_to_string_alloc(&s->lock);
        CLIENT_VOLUME(s, "lock=%s", lock);
        CLIENT_VOLUME(s, "sync=%s", own);
        string_free(lock);
        string_free(own);
        if ((uint64_t)nstore * store_record_min > unmarsh_length(u)) ok = reject(s, "nstore against the message");
    }
    if (ok) {
        l.store = static_cast<client_store*>(sys_alloc_zero(nstore * sizeof(client_store)));
        l.nstore = nstore;
        for (uint32_t i = 0; ok && i < nstore; i++) {
            if (!read_store(u, &l.store[i])) {
                ok = reject(s, "store record");
            } else if (l.store[i].id == 0) {
                // Id 0 is kept free to mean no store, which is how source_replica of the syncs
                // reads it.
                ok = reject(s, "store id");
            }
        }
        ok = ok && distinct_stores(s, &l);
    }
    if (ok && (uint64_t)nvolume * layer_record_min > unmarsh_length(u)) ok = reject(s, "nvolume against the message");
    if (ok) {
        l.volume = static_cast<client_volume*>(sys_alloc_zero(nvolume * sizeof(client_volume)));
        l.nvolume = nvolume;
        nalloc = nvolume;
        // The bottom layer comes first on the wire.
        for (uint32_t k = 0; ok && k < nvolume; k++) {
            // With 3 layers the first record fills index 2 and the last one index 0, the top.
            client_volume* v = &l.volume[nvolume - 1 - k];
            // layer_of asserts that idx equals the position; skip_snapshots keeps this true
            // because it drops layers from the end.
            v->idx = nvolume - 1 - k;
            ok = read_layer(s, u, &l, v);
        }
    }
    if (ok && s->skip_snapshots) {
        if (l.volume[0].deleting) {
            ok = reject(s, "!s->volume[ofs].deleting");
        } else {
            skip_snapshots(&l, &nalloc);
        }
    }
    bool_t done = unmarsh_done(u);
    if (ok && !done) ok = reject(s, "unmarsh_done");
    ok = ok && distinct_layers(s, &l);
    for (uint32_t i = 0; ok && i < l.nvolume; i++) ok = derive_replicas(s, &l.volume[i]);
    if (!ok) {
        layout_discard(&l, nalloc);
        return FALSE;
    }
    group_layers(s, &l);
    *out = l;
    return TRUE;
}

// Takes over the arrays of l and clears it, so the caller has nothing left to free. Store pointers
// inside the regions stay valid, as the arrays themselves do not move.
void dbd_client_install_volume_layout(dbd_client_t* s, client_layout* l) {
    sys_assert(!s->store && !s->volume);
    s->store = l->store;
    s->nstore = l->nstore;
    s->volume = l->volume;
    s->nvolume = l->nvolume;
    memset(l, 0, sizeof *l);
    for (uint32_t i = 0; i < s->nstore; i++) {
        client_store* st = &s->store[i];
        // The rpc client sends through xmit, so the connection comes first here and goes last on
        // release.
        st->xmit = dbd_trans_connect(s->trans, &st->endpt, &st->addr);
        rpc_client_create_flat(&st->rpc, st->name.buf, s->data_checksum, st->incarn, 0, DBD_CLIENT_RETRANS, st->xmit,
                               st->rpc_tag);
    }
    dbd_client_volume_dump(s);
}

void dbd_client_free_volume_layout(dbd_client_t* s, bool_t delay) {
    if (delay) {
        sys_assert(!s->delay.enabled);
        sys_assert(queuep1_empty(&s->delay.queue_sync));
        // Set before the rpc clients are freed: requests that end during the release then reach
        // op_done with completions held, and no closure runs against half-freed arrays.
        s->delay.enabled = TRUE;
    }
    sys_assert(!s->releasing);
    s->releasing = TRUE;
    for (uint32_t i = 0; i < s->nstore; i++) {
        client_store* st = &s->store[i];
        free_tokens(st);
        if (st->rpc.alive) rpc_client_free_flat(&st->rpc);
        // Replies of other stores may have returned tokens meanwhile.
        free_tokens(st);
        if (st->xmit) dbd_trans_xmit_free(st->xmit);
        st->xmit = nullptr;
    }
    // Freed after the loop, since reply handlers that run while the rpc clients are freed can
    // still read stores and layers.
    if (s->store) sys_free(s->store, s->nstore * sizeof(client_store));
    s->store = nullptr;
    s->nstore = 0;
    free_layers(s->volume, s->nvolume, s->nvolume);
    s->volume = nullptr;
    s->nvolume = 0;
    s->releasing = FALSE;
}

void dbd_client_complete_delayed_requests(dbd_client_t* s) {
    CLIENT_VOLUME(s, "ndelay={rw=%u;sync=%u} noutstanding=%u", (unsigned)queuep1_length(&s->delay.queue_rw),
                  (unsigned)queuep1_length(&s->delay.queue_sync), (unsigned)s->noutstanding);
    sys_assert(s->delay.enabled);
    // Cleared first, or op_done would queue each operation again.
    s->delay.enabled = FALSE;
    struct queuep1 held;
    queuep1_init(&held);
    // The local queue keeps an operation that comes to be held meanwhile out of this loop.
    queuep1_transfer(&held, &s->delay.queue_rw);
    while (!queuep1_empty(&held)) op_done(queuep1_take<&op_t::delay_link>(&held));
    dbd_client_complete_delayed_sync_requests(s);
}

// Comparing info[0] of each region is enough: once replica and region counts match, the other
// replicas derive from these entries by the same rule. Both layers must name stores of one array,
// since pointers are compared.
bool_t dbd_client_volume_colocated(const dbd_client_t* s, const client_volume* a, const client_volume* b) {
    if (a->nreplica != b->nreplica || a->nregion != b->nregion) return FALSE;
    for (uint32_t r = 0; r < a->nregion; r++) {
        const store_info* x = &a->regions[r].info[0];
        const store_info* y = &b->regions[r].info[0];
        if (x->store != y->store || !(x->status == y->status)) return FALSE;
    }
    return TRUE;
}

void dbd_client_volume_dump(dbd_client_t* s) {
    CLIENT_VOLUME(s, "name='%s'", CLIENT_NAME(s));
    for (uint32_t i = 0; i < s->nstore; i++) {
        const client_store* st = &s->store[i];
        CLIENT_VOLUME(s, "store='%s'(%llu) incarn=%u status=%s ready=%s", st->name.buf, (ull)st->id,
                      (unsigned)st->incarn, dbd_store_status_to_string(st->status), st->ready ? "true" : "false");
    }
    for (uint32_t k = 0; k < s->nvolume; k++) {
        const client_volume* v = &s->volume[k];
        CLIENT_VOLUME(s, "volume=%llu ltime=%llu del=%s ro=%s depth=%u len=0x%016llx", (ull)v->vt.volume_id,
                      (ull)v->vt.ltime, v->deleting ? "true" : "false", v->read_only ? "true" : "false",
                      (unsigned)v->depth, (ull)(v->npages << DBD_PAGE_SHIFT));
        // Two passes: this one prints the entry read for each region, the next the replica sets
        // derived from these entries.
        for (uint32_t r = 0; r < v->nregion; r++) {
            const store_info* first = &v->regions[r].info[0];
            CLIENT_VOLUME(s, "  store='%s'(%llu) incarn=%u status=%s", first->store->name.buf, (ull)first->store->id,
                          (unsigned)first->store->incarn, dbd_chain_status_to_string(first->status));
        }
        for (uint32_t r = 0; r < v->nregion; r++) {
            const client_region* region = &v->regions[r];
            CLIENT_VOLUME(s, "  region=%u sync_clean={%u;%04x} nstore=%u", (unsigned)r,
                          (unsigned)region->sync_clean.mod, (unsigned)region->sync_clean.mask,
                          (unsigned)region->nstore);
            for (uint32_t j = 0; j < v->nreplica; j++) {
                const store_info* info = &region->info[j];
                if (info->status == DBD_CHAIN_STATUS_DOWN) {
                    CLIENT_VOLUME(s, "    down");
                } else {
                    CLIENT_VOLUME(s, "    store='%s' pos=%u status=%s sync_dirty={%u;%04x}", info->store->name.buf,
                                  (unsigned)info->pos, dbd_chain_status_to_string(info->status),
                                  (unsigned)info->sync_dirty.mod, (unsigned)info->sync_dirty.mask);
                }
            }
        }
    }
}
