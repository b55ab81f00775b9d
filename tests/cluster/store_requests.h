// Page read and write requests as a client builds them, for the store tests.
#pragma once
#include "cluster/manager_wire.h"
#include "cluster/page_store.h"

namespace cluster {

// Requests as the client builds them: type word, then the fields.
inline bytes page_read(layer_id l, uint64_t virt, uint32_t len) {
    writer w;
    w.u32(req_page_read);
    w.u64(l.volume_id);
    w.u64(l.ltime);
    w.u64(virt);
    w.u32(len);
    w.u8(0);
    return w.b;
}

inline bytes page_write(layer_id l, uint64_t virt, const bytes& data, uint64_t token, sync_value clean,
                 sync_value dirty) {
    writer w;
    w.u32(req_page_write);
    w.u64(l.volume_id);
    w.u64(l.ltime);
    w.u64(virt);
    w.u64(token);
    w.u16(clean.mod);
    w.u16(clean.mask);
    w.u16(dirty.mod);
    w.u16(dirty.mask);
    w.u8(0);
    w.u8(0);
    w.raw(data);
    return w.b;
}

// The sync engine's requests, encoded as the client's encoders do.
inline void put_layer(writer& w, layer_id l) {
    w.u64(l.volume_id);
    w.u64(l.ltime);
}
inline void put_sync(writer& w, sync_value s) {
    w.u16(s.mask);
    w.u16(s.mod);
}

inline bytes page_status_req(layer_id l, uint64_t virt, sync_value sync, bool valid, bool cleaned) {
    writer w;
    w.u32(req_page_status);
    put_layer(w, l);
    w.u64(virt);
    put_sync(w, sync);
    w.boolean(false);
    w.boolean(false);
    w.boolean(cleaned);
    w.boolean(valid);
    return w.b;
}

inline bytes page_delete_req(layer_id l, uint64_t virt) {
    writer w;
    w.u32(req_page_delete);
    put_layer(w, l);
    w.u64(virt);
    return w.b;
}

inline bytes page_copy_req(layer_id from, layer_id to, sync_value sync, uint64_t virt) {
    writer w;
    w.u32(req_page_copy);
    put_layer(w, from);
    w.u8(0);
    put_layer(w, to);
    put_sync(w, sync);
    w.u64(virt);
    w.boolean(false);
    return w.b;
}

inline bytes page_zero_req(layer_id l, uint64_t virt, sync_value sync) {
    writer w;
    w.u32(req_page_zero);
    put_layer(w, l);
    w.u64(virt);
    put_sync(w, sync);
    return w.b;
}

// A clean's write: weak, alloc 1.
inline bytes clean_write(layer_id l, uint64_t virt, const bytes& data, sync_value clean, sync_value dirty) {
    bytes b = page_write(l, virt, data, 0, clean, dirty);
    b[4 + 40] = 1;
    b[4 + 41] = 1;
    return b;
}

}  // namespace cluster
