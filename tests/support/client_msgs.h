// Manager messages and volume layouts for a storage client, encoded from
// the wire tables on their own (not with the client's decoder), for tests,
// harnesses and benchmarks.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbd/dbd_gossip.h"
#include "dbd/dbd_types.h"
#include "dbd/dbd_window.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "rpc/rpc_header.h"
#include "tests/support/trans/test_trans.h"

namespace ct {

// ---- little-endian pieces of the wire form
inline std::string u8(uint8_t v) { return std::string(1, (char)v); }
inline std::string u32(uint32_t v) { return std::string((const char*)&v, 4); }
inline std::string u64(uint64_t v) { return std::string((const char*)&v, 8); }
inline std::string name(const std::string& n) {
    std::string s(DBD_NAME_LEN, '\0');
    memcpy(&s[0], n.data(), n.size());
    return s;
}
// salt, then the address as stored (network order): inet, port.
inline std::string endpt(const dbd_endpt_t& e) {
    return u32(e.salt) + std::string((const char*)&e.addr.inet, 4) + std::string((const char*)&e.addr.port, 2);
}
inline std::string sys_addr_bytes(const sys_addr& a) {
    return std::string((const char*)&a.inet, 4) + std::string((const char*)&a.port, 2);
}
inline std::string addr_of(const dbd_endpt_t& e) {
    return sys_addr_bytes(e.addr) + sys_addr_bytes(e.addr) + sys_addr_bytes(e.addr);
}
inline std::string lock_bytes(uint64_t ltime, uint8_t mode, const dbd_signature_t& owner, uint64_t dlm = 0) {
    return u64(ltime) + u8(mode) + std::string((const char*)owner.md5.buf, 16) + name(owner.name.buf) + u64(dlm);
}

struct tstore {
    uint64_t id;
    std::string nm;
    uint16_t port;
    uint32_t salt = 0;
    uint32_t incarn = 1;
    bool ready = false; // not asked for handles unless a test wants them
    uint8_t status = 1; // up
    uint32_t tag = 0;
    bool has_name = true;
};
struct tlayer {
    uint64_t vid, ltime, npages;
    uint32_t nreplica;
    std::vector<std::pair<uint64_t, uint8_t>> regions; // store id, chain status
    bool deleting = false, ro = false;
    uint8_t layout = 0;
};
constexpr uint8_t DOWN = 0, SYNCING = 1, UP = 2;

inline std::string store_record(const tstore& s) {
    std::string b = u64(s.id) + u8(s.has_name);
    if (s.has_name) b += name(s.nm);
    dbd_endpt_t e = TestTrans::endpt_of(s.port, s.salt);
    return b + u32(s.incarn) + u8(s.ready) + u8(s.status) + endpt(e) + addr_of(e) + u32(s.tag);
}
inline std::string layer_record(const tlayer& l) {
    std::string b = u64(l.vid) + u64(l.ltime) + u64(l.npages) + u8(l.deleting) + u8(l.ro);
    b += u32(0) + u32(DBD_WINDOW_LEN) + u32(0) + u32(0); // window[0] full, window[1] empty
    b += u32((uint32_t)l.regions.size()) + u8(l.layout) + u32(l.nreplica);
    for (auto& [id, st] : l.regions) b += u64(id) + u8(st);
    return b;
}
// Layers top first, as the client indexes them; the wire has the bottom first.
inline std::string layout(const std::vector<tstore>& stores, const std::vector<tlayer>& layers) {
    std::string b = u32((uint32_t)layers.size()) + u32((uint32_t)stores.size());
    for (const tstore& s : stores) b += store_record(s);
    for (size_t i = layers.size(); i-- > 0;) b += layer_record(layers[i]);
    return b;
}

inline std::string str_of(struct marsh* m) {
    iovec* v = marsh_to_iovec(m);
    std::string s(iovec_len(v), '\0');
    if (!s.empty()) iovec_read(v, 0, (uint32_t)s.size(), s.data());
    iovec_free(v);
    return s;
}

// A manager datagram: RPC gossip header, gossip header, body.
inline std::string gossip_msg(dbd_gossip_type type, const dbd_endpt_t& from, const std::string& body,
                              const md5_t* system = nullptr) {
    struct marsh* m = marsh_create();
    if (!body.empty()) marsh_buf(m, body.data(), (uint32_t)body.size());
    dbd_gossip_header_t h = *dbd_gossip_header_empty();
    h.proto_version = 2;
    h.type = type;
    dbd_name_set(&h.sender.name, "manager", "test");
    h.endpt = from;
    memset(&h.addr, 0, sizeof h.addr);
    h.addr.addr = from.addr;
    if (system) h.system_md5 = *system;
    dbd_marsh_gossip(m, &h);
    rpc_gossip(m);
    return str_of(m);
}

} // namespace ct
