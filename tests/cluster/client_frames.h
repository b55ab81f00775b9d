// A small client-side encoder and decoder of RPC frames, written apart from
// the store's codec so that the tests check one against the other.
#pragma once
#include <cstdint>
#include <vector>

namespace client_frames {

using bytes = std::vector<uint8_t>;

// CRC-32 taken from the top bit down, starting from 0, with no final inversion. A result of 0 is
// replaced by 0xFFFFFFFF, which keeps 0 free to mean "no checksum" in parse. Empty input therefore
// gives 0xFFFFFFFF.
inline uint32_t crc(const uint8_t* p, size_t n) {
    uint32_t r = 0;
    for (size_t i = 0; i < n; i++) {
        r ^= uint32_t(p[i]) << 24;
        for (int b = 0; b < 8; b++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    }
    return r ? r : 0xFFFFFFFFu;
}

// Little-endian: put(p, 0x0102, 4) writes 02 01 00 00. Bits above n bytes are dropped silently,
// and n may be at most 8.
inline void put(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * i));
}
// Walks from the highest byte down, so the first byte ends up lowest, the reverse of put.
inline uint64_t get(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}
inline void add(bytes& b, uint64_t v, int n) {
    // Grow first, then take data(), because the resize may move the storage.
    b.resize(b.size() + n);
    put(b.data() + b.size() - n, v, n);
}

enum : uint8_t { DATA = 0, NAK = 1, SYNC = 2, CONN = 3, GOSSIP = 4 };
constexpr uint32_t FRAG = 132096;

struct hdr {
    uint32_t version = 1;
    uint8_t type = DATA, fragi = 0, fragn = 0, slot = 0;
    uint32_t incarn = 0, tot_len = 0;
    uint64_t ltime = 0, seqno = 0, cseq = 0, sseq = 0;
    // Test hooks: a frag_len other than the payload's, a fixed payload CRC.
    int64_t frag_len = -1;
    // -1 means not fixed. The signed 64-bit type leaves every 32-bit value usable as a forced CRC,
    // 0 included.
    int64_t pay_crc = -1;
};

// pay_crc: compute the payload CRC (else 0) unless h.pay_crc fixes it.
inline bytes frame(const hdr& h, const bytes& pay, bool pay_crc = true) {
    // The vector starts zeroed, so bytes 4 to 7 are still 0 when the header CRC is computed over
    // them.
    bytes f(60 + pay.size());
    put(&f[0], h.version, 4);
    uint32_t pc = h.pay_crc >= 0 ? uint32_t(h.pay_crc) : pay_crc ? crc(pay.data(), pay.size()) : 0;
    put(&f[8], pc, 4);
    f[12] = h.type;
    f[13] = h.fragi;
    f[14] = h.fragn;
    f[15] = h.slot;
    put(&f[16], h.incarn, 4);
    // A forced length leaves the real payload size alone, so parse then reports pay_ok as false.
    put(&f[20], h.frag_len >= 0 ? uint64_t(h.frag_len) : pay.size(), 4);
    put(&f[24], h.tot_len, 4);
    put(&f[28], h.ltime, 8);
    put(&f[36], h.seqno, 8);
    put(&f[44], h.cseq, 8);
    put(&f[52], h.sseq, 8);
    for (size_t i = 0; i < pay.size(); i++) f[60 + i] = pay[i];
    // Must come last: it covers every header field, the payload CRC among them. The payload itself
    // is covered only through that field.
    put(&f[4], crc(f.data(), 60), 4);
    return f;
}

struct pair_t {
    uint32_t incarn;
    uint64_t ltime;
    bool operator==(const pair_t&) const = default;
};

inline bytes conn(pair_t p, uint64_t cseq) {
    hdr h;
    h.type = CONN;
    h.incarn = p.incarn;
    h.ltime = p.ltime;
    h.cseq = cseq;
    return frame(h, {});
}

// The frames of a request, fragment i carrying bytes [i * FRAG, ...).
inline std::vector<bytes> request(pair_t p, uint8_t slot, uint64_t seqno, const bytes& body,
                                  uint64_t cseq, bool pay_crc = true) {
    // Rounds up: 132097 bytes give (132097 + 132095) / 132096 = 2 fragments. An empty body still
    // needs one frame to carry the request.
    uint32_t n = body.empty() ? 1 : uint32_t((body.size() + FRAG - 1) / FRAG);
    std::vector<bytes> fs;
    for (uint32_t i = 0; i < n; i++) {
        hdr h;
        h.fragi = uint8_t(i);
        // The count is a single byte, so the body must fit in 255 fragments.
        h.fragn = uint8_t(n);
        h.slot = slot;
        h.incarn = p.incarn;
        h.ltime = p.ltime;
        // Every fragment repeats the length of the whole body; frame fills in the length of the
        // piece.
        h.tot_len = uint32_t(body.size());
        h.seqno = seqno;
        h.cseq = cseq;
        size_t a = size_t(i) * FRAG, b = std::min(body.size(), a + FRAG);
        fs.push_back(frame(h, bytes(body.begin() + a, body.begin() + b), pay_crc));
    }
    return fs;
}

struct entry {
    uint32_t slot;
    uint64_t seqno, mask;
};

// No entry count is written; a reader derives it from the length. Two entries make 16 + 2 * 20 =
// 56 bytes.
inline bytes sync_payload(uint64_t next, uint64_t slots, const std::vector<entry>& es) {
    bytes b;
    add(b, next, 8);
    add(b, slots, 8);
    for (const entry& e : es) {
        add(b, e.slot, 4);
        add(b, e.seqno, 8);
        add(b, e.mask, 8);
    }
    return b;
}

inline bytes sync(pair_t p, uint64_t cseq, uint64_t next, uint64_t slots, const std::vector<entry>& es) {
    hdr h;
    h.type = SYNC;
    h.incarn = p.incarn;
    h.ltime = p.ltime;
    h.cseq = cseq;
    return frame(h, sync_payload(next, slots, es));
}

// A frame from the store, read field by field with both CRCs checked.
struct parsed {
    bool hdr_ok = false, pay_ok = false;
    uint32_t version = 0, checksum_pay = 0;
    uint8_t type = 0, fragi = 0, fragn = 0, slot = 0;
    uint32_t incarn = 0, frag_len = 0, tot_len = 0;
    uint64_t ltime = 0, seqno = 0, cseq = 0, sseq = 0;
    bytes pay;
    pair_t pair() const { return {incarn, ltime}; }
};

// Fields are filled in even when a CRC fails, so callers must look at hdr_ok and pay_ok first. A
// frame under 60 bytes comes back with both false.
inline parsed parse(const bytes& f) {
    parsed r;
    if (f.size() < 60) return r;
    // Works on a copy, since the sender computed the CRC with its own field zero and f is const.
    bytes h(f.begin(), f.begin() + 60);
    uint32_t sent = uint32_t(get(&h[4], 4));
    put(&h[4], 0, 4);
    r.hdr_ok = crc(h.data(), 60) == sent;
    r.version = uint32_t(get(&f[0], 4));
    r.checksum_pay = uint32_t(get(&f[8], 4));
    r.type = f[12];
    r.fragi = f[13];
    r.fragn = f[14];
    r.slot = f[15];
    r.incarn = uint32_t(get(&f[16], 4));
    r.frag_len = uint32_t(get(&f[20], 4));
    r.tot_len = uint32_t(get(&f[24], 4));
    r.ltime = get(&f[28], 8);
    r.seqno = get(&f[36], 8);
    r.cseq = get(&f[44], 8);
    r.sseq = get(&f[52], 8);
    r.pay.assign(f.begin() + 60, f.end());
    // The length is compared first. A checksum of 0 was sent on purpose as "none", as crc cannot
    // return it.
    r.pay_ok = r.frag_len == r.pay.size() &&
               (r.checksum_pay == 0 || crc(r.pay.data(), r.pay.size()) == r.checksum_pay);
    return r;
}

// The pair a conn reply offers.
inline pair_t conn_offer(const parsed& p) {
    // Reads 12 payload bytes unchecked, so the caller must know the payload is that long.
    return {uint32_t(get(&p.pay[0], 4)), get(&p.pay[4], 8)};
}

struct store_entry {
    uint32_t slot;
    uint64_t seqno, mask;
    bool operator==(const store_entry&) const = default;
};

// Entries of a store sync (after its 8-byte mask).
inline std::vector<store_entry> sync_entries(const parsed& p) {
    std::vector<store_entry> es;
    // A tail shorter than 20 bytes is ignored: 48 bytes give entries at 8 and 28, and 8 bytes or
    // fewer give none.
    for (size_t o = 8; o + 20 <= p.pay.size(); o += 20)
        es.push_back({uint32_t(get(&p.pay[o], 4)), get(&p.pay[o + 4], 8), get(&p.pay[o + 12], 8)});
    return es;
}

}  // namespace client_frames
