// Store handles: one background request at a time for the first replica
// entry of a layer group that lacks a handle.
#include <cstring>

#include "client/dbd_client_impl.h"
#include "dbd/dbd_store_msg.h"
#include "infr/marsh.h"
#include "linux/sys_diag.h"

namespace {

// Fetches store handles one request at a time. handle_request walks the layer groups and sends a
// request for the first entry it finds that needs a handle; handle_msg builds the message, and
// handle_reply stores the answer and scans again, so replies drive the loop until a scan finds
// nothing or a reply ends it. The three offsets in s->handle name the entry being asked for from
// the send until its reply, and s->handle.active keeps a second request from overwriting them.
store_info* handle_entry(dbd_client_t* s) {
    return &s->volume[s->handle.volume_ofs].regions[s->handle.region_ofs].info[s->handle.info_ofs];
}

struct marsh* handle_msg(void* ctx) {
    dbd_client_t* s = static_cast<dbd_client_t*>(ctx);
    uint32_t g = s->handle.volume_ofs, r = s->handle.region_ofs, p = s->handle.info_ofs;
    uint32_t depth = s->volume[g].depth;
    struct marsh* m = marsh_create();
    // Prepended from the group's last layer back, so the first leads.
    for (uint32_t k = g + depth; k-- > g;) {
        // The same r and p fit each layer of the group, since grouped layers agree on region
        // count, replica count and placement. With g=2 and depth=3 the loop visits layers 4, 3, 2.
        const client_volume* v = &s->volume[k];
        const client_region* region = &v->regions[r];
        dbd_marsh_store_handle(m, v->vt, region->sync_clean, region->info[p].sync_dirty, &v->window[0],
                               &v->window[1]);
    }
    dbd_marsh_store_handle_request(m, g == 0, g + depth == s->nvolume, depth);
    return m;
}

void handle_reply(void* ctx, bool_t ok, struct iovec* reply) {
    dbd_client_t* s = static_cast<dbd_client_t*>(ctx);
    // Cleared before the rescans below, because handle_request does nothing while it is set.
    s->handle.active = FALSE;
    // A request failed by the release of its layout ends here: asking again
    // would go to stores being released, or already gone.
    if (s->closing || s->delay.enabled || s->releasing) return;
    dbd_status status = DBD_STATUS_TIMEOUT;
    if (!ok || !client_reply_status(&s->handle.request, s->handle.buf, &status)) {
        CLIENT_HANDLE(s, "handle_reply status=timeout (!ok)");
        handle_request(s, TRUE);
        return;
    }
    dbd_marsh_store_handle_reply_t h;
    memcpy(&h, s->handle.buf, sizeof h);
    CLIENT_HANDLE(s, "handle_reply status=%s handle=%llu", dbd_status_to_string(status), (ull)h.handle_id);
    CLIENT_OPS(s, "handle_reply status=%s handle=%llu", dbd_status_to_string(status), (ull)h.handle_id);
    switch (status.DBD_OPAQUE_FIELD) {
    case DBD_STATUS_OK.DBD_OPAQUE_FIELD:
        // Handle 0 means none: asking again would get the same answer.
        if (!h.handle_id) return;
        s->handle.count++;
        handle_entry(s)->handle = h.handle_id;
        handle_request(s, TRUE);
        return;
    // These end the run: the entry stays without a handle until some caller starts a new scan.
    case DBD_STATUS_UNKNOWN_VOLUME.DBD_OPAQUE_FIELD:
    case DBD_STATUS_STALE_LTIME.DBD_OPAQUE_FIELD:
        return;
    // The entry still has no handle, so the new scan can pick it again while its store stays up
    // and ready.
    default:
        handle_request(s, TRUE);
        return;
    }
}

} // namespace

void handle_request(dbd_client_t* s, bool_t report) {
    if (!dbd_client_ready(s) || s->handle.active) return;
    for (uint32_t g = 0; g < s->nvolume; g += s->volume[g].depth) {
        const client_volume* v = &s->volume[g];
        // A depth of 0 would keep g in place and loop forever.
        sys_assert(v->depth >= 1 && g + v->depth <= s->nvolume);
        for (uint32_t r = 0; r < v->nregion; r++) {
            const client_region* region = &v->regions[r];
            for (uint32_t p = 0; p < region->nstore; p++) {
                const store_info* info = &region->info[p];
                if (!(info->store->status == DBD_STORE_STATUS_UP) || !info->store->ready ||
                    info->status == DBD_CHAIN_STATUS_DOWN || info->handle)
                    continue;
                CLIENT_OPS(s, "handle_request volume_ofs=%u region_ofs=%u info_ofs=%u", (unsigned)g, (unsigned)r,
                           (unsigned)p);
                // Set before the send, since handle_msg reads the offsets through ctx.
                s->handle.active = TRUE;
                s->handle.volume_ofs = g;
                s->handle.region_ofs = r;
                s->handle.info_ofs = p;
                client_flat_reply(&s->handle.reply, &s->handle.rbuf, s->handle.buf, sizeof s->handle.buf);
                s->handle.buf[8] = CLIENT_REPLY_STATUS_UNSET;
                rpc_request_flat(&s->handle.request, &info->store->rpc, "handle", handle_msg, handle_reply, s,
                                 &s->handle.reply);
                return;
            }
        }
    }
    sys_assert(!s->handle.active);
    if (report) {
        CLIENT_HANDLE(s, "handle_request no more handles left (got %u)", (unsigned)s->handle.count);
        CLIENT_INFO(s, "got %u handles", (unsigned)s->handle.count);
    }
    // The count covers one run of requests, so it restarts at 0 also when nothing is reported.
    s->handle.count = 0;
}

void dbd_client_handle_request(dbd_client_t* s) { handle_request(s, TRUE); }
