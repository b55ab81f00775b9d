// The client's side of the manager's messages, built and read with the
// module's own codecs, so that the tests check the cluster's codec against
// them.
#pragma once
#include <cstring>
#include <string>

#include "cluster/manager_wire.h"
#include "dbd/dbd_gossip.h"
#include "dbd/dbd_volume_lock.h"
#include "infr/marsh.h"
#include "rpc/rpc_header.h"
#include "tests/dbd/dbd_test_util.h"

namespace module_side {

// Network byte order without the system headers (their iovec is not ours).
inline uint32_t net32(uint32_t v) { return __builtin_bswap32(v); }
inline uint16_t net16(uint16_t v) { return __builtin_bswap16(v); }

using cluster::bytes;

inline std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }
inline bytes byt(const std::string& s) { return bytes(s.begin(), s.end()); }

inline dbd_name_t name(const std::string& s) {
    dbd_name_t n{};
    std::memcpy(n.buf, s.data(), s.size());
    return n;
}

inline dbd_signature_t sig(const cluster::signature& s) {
    dbd_signature_t d{};
    d.name = name(s.name);
    std::memcpy(d.md5.buf, s.md5.data(), 16);
    return d;
}

inline dbd_endpt_t endpt(const cluster::endpoint& e) {
    dbd_endpt_t d{};
    d.addr.inet = net32(e.addr.ip);
    d.addr.port = net16(e.addr.port);
    d.salt = e.salt;
    return d;
}

inline cluster::endpoint endpt_of(const dbd_endpt_t& d) {
    return {{net32(d.addr.inet), net16(d.addr.port)}, d.salt};
}

inline dbd_volume_lock_t lock(const cluster::volume_lock& l) {
    dbd_volume_lock_t d{};
    d.ltime = l.ltime;
    d.mode = dbd_volume_lock_mode{uint32_t(l.mode)};
    d.owner = sig(l.owner);
    d.dlm_time = l.dlm_time;
    return d;
}

// A client's gossip as the module sends it: header, client body, RPC wrap.
struct client {
    cluster::signature self{"client", {0xC1, 0x1E}};
    cluster::endpoint at{{0x7F000001, 7000}, 0};
    std::string volume = "vol";
    cluster::volume_lock asked;  // owner is set to self
    uint64_t volume_id = 0, ltime = 0;
    bool write_access = true;
    cluster::md5_bytes system_md5{};

    bytes gossip(bool uni = false) const {
        dbd_gossip_header_t h = *dbd_gossip_header_empty();
        h.proto_version = 2;
        h.type = uni ? DBD_GOSSIP_TYPE_CLIENT_UNI : DBD_GOSSIP_TYPE_CLIENT_MULTI;
        h.sender = sig(self);
        h.endpt = endpt(at);
        h.addr.addr = h.endpt.addr;
        std::memcpy(h.system_md5.buf, system_md5.data(), 16);
        dbd_name_t ag = name("group"), vol = name(volume);
        cluster::volume_lock l = asked;
        l.owner = self;
        dbd_volume_lock_t dl = lock(l);
        bool excl = asked.mode == cluster::lock_mode::exclusive && write_access;
        marsh* m = dbd_marsh_gossip_client(&h, &ag, &vol, volume_id, ltime, 1, write_access, excl, &dl);
        rpc_gossip(m);
        iovec* v = marsh_to_iovec(m);
        std::string s = vec_str(v);
        iovec_free(v);
        return byt(s);
    }
};

// A manager message read with the module's gossip decoders: the header,
// then the body's bytes.
struct received {
    bool ok = false;
    dbd_gossip_header_t header{};
    bytes body;
};

inline received open(const bytes& payload) {
    received r;
    unmarsh* u = rpc_ungossip(decoder(str(payload)));
    if (!u) return r;
    r.header = *dbd_gossip_header_empty();
    if (!dbd_unmarsh_gossip(u, &r.header)) {
        unmarsh_free(u);
        return r;
    }
    iovec* rest = unmarsh_to_iovec(u);
    r.body = byt(vec_str(rest));
    iovec_free(rest);
    r.ok = true;
    return r;
}

// The lock inside a volume message body with status ok, by the module's
// decoder: seqno 8, version 4, signature 144, name 128, status 1, id 8,
// ltime 8, then the lock.
inline constexpr size_t lock_at = 8 + 4 + 144 + 128 + 1 + 8 + 8;
inline bool lock_of(const bytes& body, dbd_volume_lock_t* out) {
    if (body.size() < lock_at + DBD_VOLUME_LOCK_MARSH_LEN) return false;
    unmarsh* u = decoder(str(bytes(body.begin() + lock_at, body.begin() + lock_at + DBD_VOLUME_LOCK_MARSH_LEN)));
    unmarsh_dbd_volume_lock(u, out);
    return unmarsh_done(u);
}

}  // namespace module_side
