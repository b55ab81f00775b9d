/*
 * Turns manager messages into bytes and client gossip back into structs. Outgoing data is built
 * from the inside out: a body, then the gossip header and the RPC control header around it in
 * gossip_payload, then the datagram frame. Incoming data goes the other way through open_frame,
 * open_gossip and read_client_body, the last continuing on the reader that open_gossip returns.
 * Where a type has both a writer and a reader, the two must agree on field order and width, since
 * nothing on the wire marks a field.
 */
#include "cluster/manager_wire.h"

#include <cstring>
#include <stdexcept>

#include "infr/crc.h"

namespace cluster {

void writer::name(const std::string& s) {
    // A zero byte inside the text is refused too, because reader::name ends the text at the first
    // zero and fails on anything but zeros after it.
    if (s.size() > 127 || s.find('\0') != std::string::npos) throw std::invalid_argument("bad name: " + s);
    size_t at = b.size();
    b.resize(at + 128, 0);
    std::memcpy(b.data() + at, s.data(), s.size());
}

void writer::string(const std::string& s) {
    u32(uint32_t(s.size()));
    raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Goes high byte first, unlike u16: port 8454 is 0x2106 and leaves as 21 06, and ip 0x7F000001 as
// 7F 00 00 01.
void writer::sock(const sock_addr& a) {
    for (int i = 3; i >= 0; i--) u8(uint8_t(a.ip >> (8 * i)));
    u8(uint8_t(a.port >> 8));
    u8(uint8_t(a.port));
}

// The salt leads although the struct holds it last; these ten bytes close the frame head.
void writer::endpt(const endpoint& e) {
    u32(e.salt);
    sock(e.addr);
}

void writer::addr(const address& a) {
    sock(a.addr);
    sock(a.tcp[0]);
    sock(a.tcp[1]);
}

void writer::lock(const volume_lock& l) {
    u64(l.ltime);
    u8(uint8_t(l.mode));
    sig(l.owner);
    u64(l.dlm_time);
}

void put_layout(writer& w, const layout& l) {
    w.u32(uint32_t(l.layers.size()));
    w.u32(uint32_t(l.stores.size()));
    for (const store_record& s : l.stores) {
        w.u64(s.id);
        w.boolean(s.name.has_value());
        if (s.name) w.name(*s.name);
        w.u32(s.incarn);
        w.boolean(s.ready);
        w.u8(s.up ? 1 : 0);
        w.endpt(s.endpt);
        w.addr(s.addr);
        w.u32(s.rpc_tag);
    }
    // Counts down with an unsigned index: three layers are visited as 2, 1, 0, and with no layers
    // the test fails before the body runs.
    for (size_t i = l.layers.size(); i-- > 0;) {
        const layer_record& v = l.layers[i];
        w.u64(v.volume_id);
        w.u64(v.ltime);
        w.u64(v.npages);
        w.boolean(v.deleting);
        w.boolean(v.read_only);
        w.win(v.windows[0]);
        w.win(v.windows[1]);
        w.u32(uint32_t(v.regions.size()));
        w.u8(v.layout);
        w.u32(v.nreplica);
        for (const region_entry& r : v.regions) {
            w.u64(r.store_id);
            w.u8(uint8_t(r.status));
        }
    }
}

void put_gossip_header(writer& w, const gossip_header& h) {
    w.u16(h.proto_version);
    w.u8(uint8_t(h.type));
    w.sig(h.sender);
    w.string(h.version);
    w.endpt(h.endpt);
    w.addr(h.addr);
    // open_gossip reads the digest under the same condition, so the two tests have to change
    // together.
    if (h.proto_version >= 2) w.md5(h.system_md5);
}

bytes heartbeat_body(uint64_t seqno) {
    writer w;
    w.u64(seqno);
    // The buffer is a member of a local, which a plain return would copy.
    return std::move(w.b);
}

bytes volume_body(const volume_message& m) {
    writer w;
    w.u64(m.seqno);
    w.u32(m.version);
    w.sig(m.client);
    w.name(m.volume);
    w.u8(uint8_t(m.status));
    // With another status the body ends at the status byte, so a refused client gets neither lock
    // nor layout.
    if (m.status == volume_status::ok) {
        w.u64(m.volume_id);
        w.u64(m.ltime);
        w.lock(m.lock);
        w.boolean(m.data_checksum);
        w.u64(m.spare);
        put_layout(w, m.lay);
    }
    return std::move(w.b);
}

bytes gossip_payload(const gossip_header& h, const bytes& body) {
    writer w;
    put_gossip_header(w, h);
    w.raw(body);
    return rpc_control(rpc_type::gossip, rpc_pair{}, 0, 0, w.b);
}

namespace {

// The magic is hashed after the data, so both directions must go through here to agree.
uint32_t frame_crc(const uint8_t* p, size_t n) {
    uint8_t magic[8];
    put_u64(magic, frame_magic);
    return checksum_done(checksum_update(checksum_update(0, p, n), magic, 8));
}

}  // namespace

bytes frame_datagram(const md5_bytes& system_id, const endpoint& from, const bytes& payload) {
    writer w;
    w.u64(frame_magic);
    // Holds the place of the checksum, which is filled in last because it covers the system id,
    // sender and payload from byte 12 on.
    w.u32(0);
    w.md5(system_id);
    w.endpt(from);
    w.raw(payload);
    put_u32(w.b.data() + 8, frame_crc(w.b.data() + 12, w.b.size() - 12));
    return std::move(w.b);
}

std::optional<opened_frame> open_frame(const bytes& f, const md5_bytes& system_id) {
    // The head takes 38 bytes, so this demands at least 4 bytes of payload; it also keeps the
    // fixed offsets below inside the buffer.
    if (f.size() <= 41) return std::nullopt;
    if (get_u64(f.data()) != frame_magic) return std::nullopt;
    if (get_u32(f.data() + 8) != frame_crc(f.data() + 12, f.size() - 12)) return std::nullopt;
    if (std::memcmp(f.data() + 12, system_id.data(), 16) != 0) return std::nullopt;
    reader r(f.data() + 28, 10);
    opened_frame o;
    o.from = r.endpt();
    o.payload.assign(f.begin() + frame_head_len, f.end());
    return o;
}

bool reader::take(size_t k, const uint8_t*& out) {
    // The position stays at or below n, so the subtraction cannot wrap, whereas at + k could for a
    // huge k. On failure out is left unset and the position does not move.
    if (failed || n - at < k) {
        failed = true;
        return false;
    }
    out = p + at;
    at += k;
    return true;
}

uint8_t reader::u8() {
    const uint8_t* q;
    return take(1, q) ? q[0] : 0;
}
uint16_t reader::u16() {
    const uint8_t* q;
    return take(2, q) ? uint16_t(q[0] | q[1] << 8) : 0;
}
uint32_t reader::u32() {
    const uint8_t* q;
    return take(4, q) ? get_u32(q) : 0;
}
uint64_t reader::u64() {
    const uint8_t* q;
    return take(8, q) ? get_u64(q) : 0;
}

// max is the first value refused: enumerated(3) takes 0 to 2. After a short read the result is 0
// and failed is already set.
uint8_t reader::enumerated(uint8_t max) {
    uint8_t v = u8();
    if (v >= max) {
        failed = true;
        return 0;
    }
    return v;
}

bool reader::boolean() { return enumerated(2) == 1; }

std::string reader::name() {
    const uint8_t* q;
    if (!take(128, q)) return {};
    size_t len = 0;
    while (len < 128 && q[len]) len++;
    for (size_t i = len; i < 128; i++) {
        if (q[i]) failed = true;
    }
    // Without a zero in the 128 bytes the text has no end, so a full field fails as well.
    if (len == 128) failed = true;
    return failed ? std::string() : std::string(reinterpret_cast<const char*>(q), len);
}

std::string reader::string(size_t max_len) {
    uint32_t len = u32();
    const uint8_t* q;
    if (len > max_len || !take(len, q)) {
        failed = true;
        return {};
    }
    return std::string(reinterpret_cast<const char*>(q), len);
}

md5_bytes reader::md5() {
    md5_bytes m{};
    const uint8_t* q;
    if (take(16, q)) std::memcpy(m.data(), q, 16);
    return m;
}

sock_addr reader::sock() {
    const uint8_t* q;
    if (!take(6, q)) return {};
    return sock_addr{uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3],
                     uint16_t(q[4] << 8 | q[5])};
}

endpoint reader::endpt() {
    endpoint e;
    e.salt = u32();
    e.addr = sock();
    return e;
}

address reader::addr() {
    address a;
    a.addr = sock();
    a.tcp[0] = sock();
    a.tcp[1] = sock();
    return a;
}

signature reader::sig() {
    signature s;
    s.md5 = md5();
    s.name = name();
    return s;
}

volume_lock reader::lock() {
    volume_lock l;
    l.ltime = u64();
    l.mode = lock_mode(enumerated(3));
    l.owner = sig();
    l.dlm_time = u64();
    return l;
}

window reader::win() {
    window w;
    w.ofs = u32();
    w.len = u32();
    return w;
}

std::optional<received_gossip> open_gossip(const bytes& payload) {
    rpc_header h;
    if (rpc_open(payload.data(), payload.size(), h) != rpc_fault::none) return std::nullopt;
    if (h.type != uint8_t(rpc_type::gossip) || h.checksum_pay == 0) return std::nullopt;
    reader r(payload.data() + rpc_header_len, payload.size() - rpc_header_len);
    gossip_header g;
    g.proto_version = r.u16();
    if (r.failed || (g.proto_version != 0 && g.proto_version != 2)) return std::nullopt;
    g.type = gossip_type(r.enumerated(10));
    // left() is zero after a failure too, so this also catches a type out of range.
    if (r.left() == 0) return std::nullopt;
    g.sender = r.sig();
    g.version = r.string(14);
    g.endpt = r.endpt();
    g.addr = r.addr();
    if (g.proto_version >= 2) g.system_md5 = r.md5();
    if (r.failed) return std::nullopt;
    // The reader is copied with its position but still points into payload, which must outlive it.
    return received_gossip{g, r};
}

std::optional<client_body> read_client_body(reader& r) {
    client_body c;
    c.authgroup = r.name();
    c.volume = r.name();
    c.volume_id = r.u64();
    c.ltime = r.u64();
    c.read_access = r.boolean();
    c.write_access = r.boolean();
    c.exclusive = r.boolean();
    c.lock = r.lock();
    // One check at the end is enough, because a failure sticks. Bytes after the lock are left
    // unread and do not fail the body.
    if (r.failed) return std::nullopt;
    return c;
}

}  // namespace cluster
