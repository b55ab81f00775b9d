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

}  // namespace cluster
