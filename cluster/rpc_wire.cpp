/*
 * Turns RPC headers and payloads into wire bytes and back, one field at a time at fixed offsets,
 * so struct padding and host byte order never reach the wire. Outgoing control messages go from
 * rpc_control to rpc_frame, which computes the header CRC last because it covers the other fields.
 * Incoming bytes go through rpc_open, which checks the frame alone; rpc_frag_consistent is a
 * separate step for the fragment fields. No state is kept between calls.
 */
#include "cluster/rpc_wire.h"

#include <cstring>

#include "infr/crc.h"

namespace cluster {

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) {
    uint32_t v = 0;
    // Starts at the highest byte, so bytes 01 02 00 00 give 0x0201, or 513.
    for (int i = 3; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

void append_u32(bytes& b, uint32_t v) {
    b.resize(b.size() + 4);
    // The pointer is taken after the resize, which may have moved the storage.
    put_u32(b.data() + b.size() - 4, v);
}

void append_u64(bytes& b, uint64_t v) {
    b.resize(b.size() + 8);
    put_u64(b.data() + b.size() - 8, v);
}

void rpc_header_put(const rpc_header& h, uint8_t* out) {
    put_u32(out + 0, h.version);
    put_u32(out + 4, h.checksum_hdr);
    put_u32(out + 8, h.checksum_pay);
    out[12] = h.type;
    out[13] = h.fragi;
    out[14] = h.fragn;
    out[15] = h.slot;
    put_u32(out + 16, h.incarn);
    put_u32(out + 20, h.frag_len);
    put_u32(out + 24, h.tot_len);
    put_u64(out + 28, h.ltime);
    put_u64(out + 36, h.seqno);
    put_u64(out + 44, h.client_seqno);
    put_u64(out + 52, h.server_seqno);
}

rpc_header rpc_header_get(const uint8_t* in) {
    rpc_header h;
    h.version = get_u32(in + 0);
    h.checksum_hdr = get_u32(in + 4);
    h.checksum_pay = get_u32(in + 8);
    h.type = in[12];
    h.fragi = in[13];
    h.fragn = in[14];
    h.slot = in[15];
    h.incarn = get_u32(in + 16);
    h.frag_len = get_u32(in + 20);
    h.tot_len = get_u32(in + 24);
    h.ltime = get_u64(in + 28);
    h.seqno = get_u64(in + 36);
    h.client_seqno = get_u64(in + 44);
    h.server_seqno = get_u64(in + 52);
    return h;
}

uint32_t rpc_crc(const uint8_t* p, size_t n) { return checksum_done(checksum_update(0, p, n)); }

uint32_t rpc_header_crc(const uint8_t* hdr) {
    uint8_t tmp[rpc_header_len];
    std::memcpy(tmp, hdr, rpc_header_len);
    // The CRC cannot cover itself, so its field is zeroed in a copy and the caller's bytes stay as
    // received.
    put_u32(tmp + 4, 0);
    return rpc_crc(tmp, rpc_header_len);
}

bytes rpc_frame(rpc_header h, const uint8_t* payload, size_t n, bool pay_crc) {
    bytes f(rpc_header_len + n);
    // An empty payload may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(f.data() + rpc_header_len, payload, n);
    h.frag_len = uint32_t(n);
    // A stored 0 tells rpc_open to skip the payload check; rpc_crc never yields 0, so the two
    // cases cannot be confused.
    h.checksum_pay = pay_crc ? rpc_crc(payload, n) : 0;
    h.checksum_hdr = 0;
    rpc_header_put(h, f.data());
    put_u32(f.data() + 4, rpc_header_crc(f.data()));
    return f;
}

bytes rpc_control(rpc_type t, rpc_pair p, uint64_t client_seqno, uint64_t server_seqno,
                  const bytes& payload) {
    // The fragment fields, tot_len, slot and seqno keep their 0 defaults; with fragn 0,
    // rpc_frag_consistent answers false for a control header.
    rpc_header h;
    h.type = uint8_t(t);
    h.incarn = p.incarn;
    h.ltime = p.ltime;
    h.client_seqno = client_seqno;
    h.server_seqno = server_seqno;
    return rpc_frame(h, payload.data(), payload.size(), true);
}

const char* rpc_fault_text(rpc_fault f) {
    switch (f) {
    case rpc_fault::none: return "none";
    case rpc_fault::short_frame: return "short frame";
    case rpc_fault::bad_version: return "bad version";
    case rpc_fault::bad_header_crc: return "bad header checksum";
    case rpc_fault::bad_type: return "bad type";
    case rpc_fault::bad_length: return "bad length";
    case rpc_fault::bad_payload_crc: return "bad payload checksum";
    }
    return "?";
}

rpc_fault rpc_open(const uint8_t* msg, size_t n, rpc_header& h) {
    // Must come first: the reads below need 60 bytes, and the subtraction in the length check
    // would wrap on less.
    if (n < rpc_header_len) return rpc_fault::short_frame;
    rpc_header r = rpc_header_get(msg);
    if (r.version != rpc_version) return rpc_fault::bad_version;
    if (rpc_header_crc(msg) != r.checksum_hdr) return rpc_fault::bad_header_crc;
    if (r.type >= rpc_type_max) return rpc_fault::bad_type;
    if (r.frag_len != n - rpc_header_len) return rpc_fault::bad_length;
    if (r.checksum_pay != 0 && rpc_crc(msg + rpc_header_len, r.frag_len) != r.checksum_pay)
        return rpc_fault::bad_payload_crc;
    // Written only after every check, so a rejected frame leaves the caller's header untouched.
    h = r;
    return rpc_fault::none;
}

uint64_t rpc_frag_count(uint64_t tot_len) {
    // Rounds up: 132096 bytes give 1 and 132097 give 2. An empty message still takes one fragment.
    return tot_len == 0 ? 1 : (tot_len + rpc_frag_len - 1) / rpc_frag_len;
}

uint32_t rpc_frag_length(uint32_t tot_len, uint32_t fragi) {
    // Widened before multiplying, since a large fragi would overflow 32 bits.
    uint64_t start = uint64_t(fragi) * rpc_frag_len;
    if (start >= tot_len) return 0;
    uint64_t rest = tot_len - start;
    // For tot_len 200000, fragment 0 has 132096 bytes, fragment 1 has 67904, and fragment 2 starts
    // past the end and gets 0.
    return rest < rpc_frag_len ? uint32_t(rest) : rpc_frag_len;
}

bool rpc_frag_consistent(const rpc_header& h) {
    return h.fragn >= 1 && h.fragn <= rpc_max_frags && h.fragi < h.fragn &&
           h.tot_len <= rpc_max_msg_len && h.fragn == rpc_frag_count(h.tot_len) &&
           h.frag_len == rpc_frag_length(h.tot_len, h.fragi);
}

}  // namespace cluster
