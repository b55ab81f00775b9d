/*
 * Reads, writes, checksums and exports the bytes of vectors without the caller seeing where
 * elements begin. iovec_scan turns a range into contiguous pieces and passes each to a small step
 * function that checks bounds and does the work. Transfers between two vectors have their own
 * loop, as the piece borders differ on the two sides. Each write passes refbuf_write before it
 * touches memory, which protects the shared zero buffer. Scratch and zero vectors repeat one
 * static buffer as often as the length needs.
 */
#include "infr/iovec_ops.h"

#include <cstring>

#include "infr/crc.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

// Walks the range [ofs, ofs + len) of a vector as contiguous pieces, calling
// step(element, inner offset, piece length, offset in the range) for each.
template <class Step>
static void iovec_scan(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t len, Step step) {
    // An empty range is only checked for position: step is not called and the cursor does not
    // move.
    if (!len) {
        iovec_bounds(iovec, ofs, len);
        return;
    }
    uint32_t idx_lo, ofs_lo, idx_hi, ofs_hi;
    iovec_loc_range(loc, iovec, ofs, len, &idx_lo, &ofs_lo, &idx_hi, &ofs_hi);
    if (idx_lo == idx_hi) {
        step(&iovec->body[idx_lo], ofs_lo, len, 0u);
        return;
    }
    sys_assert(idx_lo != idx_hi);
    const struct iovec_elem* body = &iovec->body[idx_lo];
    // The first element holds byte ofs, so the first piece has at least one byte.
    sys_assert(body->len > ofs_lo);
    uint32_t ofs_dst = 0;
    step(body, ofs_lo, body->len - ofs_lo, ofs_dst);
    ofs_dst += body->len - ofs_lo;
    // Inner elements are taken whole. With elements of 4, 0 and 6 bytes, ofs = 2 and len = 5, the
    // calls cover 2 bytes of element 0 at range offset 0, then 3 bytes of element 2 at range
    // offset 2.
    for (uint32_t i = idx_lo + 1; i < idx_hi; i++) {
        body = &iovec->body[i];
        if (body->len) step(body, 0u, body->len, ofs_dst);
        ofs_dst += body->len;
    }
    body = &iovec->body[idx_hi];
    // This piece is not empty either: iovec_loc_range moves to an element only while the range
    // runs past the one before.
    step(body, 0u, ofs_hi, ofs_dst);
    ofs_dst += ofs_hi;
    sys_assert(ofs_dst == len);
}

static void scan_read(uint8_t* dst, const struct iovec_elem* e, uint32_t ofs, uint32_t len) {
    refbuf_bounds(e->rbuf, e->buf, ofs, len);
    memcpy(dst, e->buf + ofs, len);
}

// refbuf_write must come before the memcpy, since it is what refuses a write into read-only
// storage.
static void scan_write(const uint8_t* src, const struct iovec_elem* e, uint32_t ofs, uint32_t len) {
    refbuf_bounds(e->rbuf, e->buf, ofs, len);
    refbuf_write(e->rbuf);
    memcpy(e->buf + ofs, src, len);
}

static void scan_write_zero(const struct iovec_elem* e, uint32_t ofs, uint32_t len) {
    refbuf_bounds(e->rbuf, e->buf, ofs, len);
    refbuf_write(e->rbuf);
    memset(e->buf + ofs, 0, len);
}

// buf must have room for n bytes. Each piece lands at its offset within the range, so the copy is
// gapless however the vector is cut.
void iovec_read_scan(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t n, void* buf) {
    uint8_t* dst = (uint8_t*)buf;
    iovec_scan(loc, iovec, ofs, n,
               [dst](const struct iovec_elem* e, uint32_t a, uint32_t k, uint32_t at) { scan_read(dst + at, e, a, k); });
}

void iovec_read(const struct iovec* iovec, uint32_t ofs, uint32_t n, void* buf) {
    struct iovec_loc loc;
    iovec_loc_init(&loc);
    iovec_read_scan(&loc, iovec, ofs, n, buf);
}

// The const covers the vector's layout only. The bytes it points to change, and other vectors over
// the same storage see the new content.
void iovec_write_scan(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t n, const void* buf) {
    const uint8_t* src = (const uint8_t*)buf;
    iovec_scan(loc, iovec, ofs, n,
               [src](const struct iovec_elem* e, uint32_t a, uint32_t k, uint32_t at) { scan_write(src + at, e, a, k); });
}

void iovec_write(const struct iovec* iovec, uint32_t ofs, uint32_t n, const void* buf) {
    struct iovec_loc loc;
    iovec_loc_init(&loc);
    iovec_write_scan(&loc, iovec, ofs, n, buf);
}

void iovec_write_zero_scan(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t n) {
    iovec_scan(loc, iovec, ofs, n,
               [](const struct iovec_elem* e, uint32_t a, uint32_t k, uint32_t) { scan_write_zero(e, a, k); });
}

void iovec_write_zero(const struct iovec* iovec, uint32_t ofs, uint32_t n) {
    struct iovec_loc loc;
    iovec_loc_init(&loc);
    iovec_write_zero_scan(&loc, iovec, ofs, n);
}

// Finds the element holding byte ofs of a non-empty range that is known to lie
// inside the vector; returns its index and the inner offset.
static void locate_start(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t* idx, uint32_t* inner) {
    // A one-byte range ends where it starts, so the high results add nothing and are dropped. It
    // also leaves the cursor on the starting element and not at the end of the transfer.
    uint32_t idx_hi, ofs_hi;
    iovec_loc_range(loc, iovec, ofs, 1, idx, inner, &idx_hi, &ofs_hi);
}

void iovec_xfer_scan(struct iovec_loc* loc_dst, const struct iovec* iovec_dst, uint32_t ofs_dst,
                     struct iovec_loc* loc_src, const struct iovec* iovec_src, uint32_t ofs_src, uint32_t n) {
    // Both ranges are checked before any byte moves, so a bad range leaves the destination
    // unchanged and the loop below can rely on having n bytes on each side.
    iovec_bounds(iovec_src, ofs_src, n);
    iovec_bounds(iovec_dst, ofs_dst, n);
    if (!n) return;
    uint32_t idx_src, idx_dst;
    locate_start(loc_src, iovec_src, ofs_src, &idx_src, &ofs_src);
    locate_start(loc_dst, iovec_dst, ofs_dst, &idx_dst, &ofs_dst);
    const struct iovec_elem* body_src = &iovec_src->body[idx_src];
    const struct iovec_elem* body_dst = &iovec_dst->body[idx_dst];
    // Each pass copies the longest run that is contiguous on both sides. Moving 8 bytes from
    // pieces of 3 + 5 into pieces of 4 + 4 takes runs of 3, 1 and 4. The runs go through memcpy,
    // so source and destination must not overlap in memory.
    while (n > 0) {
        // One element at most is passed on each side per round. Several empty ones in a row are
        // cleared by the continue below.
        if (ofs_src == body_src->len) {
            body_src++;
            ofs_src = 0;
        }
        if (ofs_dst == body_dst->len) {
            body_dst++;
            ofs_dst = 0;
        }
        // The cast makes a negative distance huge, so this one test covers both ends of the array.
        sys_assert((unsigned)(body_src - iovec_src->body) < iovec_src->len);
        sys_assert((unsigned)(body_dst - iovec_dst->body) < iovec_dst->len);
        sys_assert(ofs_src <= body_src->len);
        sys_assert(ofs_dst <= body_dst->len);
        uint32_t k = body_src->len - ofs_src;
        if (body_dst->len - ofs_dst < k) k = body_dst->len - ofs_dst;
        if (n < k) k = n;
        if (!k) continue;  // only steps past empty elements
        refbuf_bounds(body_src->rbuf, body_src->buf, ofs_src, k);
        refbuf_bounds(body_dst->rbuf, body_dst->buf, ofs_dst, k);
        refbuf_write(body_dst->rbuf);
        memcpy(body_dst->buf + ofs_dst, body_src->buf + ofs_src, k);
        ofs_src += k;
        ofs_dst += k;
        n -= k;
    }
}

void iovec_xfer(const struct iovec* dst, uint32_t ofs_dst, const struct iovec* src, uint32_t ofs_src, uint32_t n) {
    struct iovec_loc loc_dst, loc_src;
    iovec_loc_init(&loc_dst);
    iovec_loc_init(&loc_src);
    iovec_xfer_scan(&loc_dst, dst, ofs_dst, &loc_src, src, ofs_src, n);
}

// The running value is carried from element to element in vector order, and empty elements are
// passed along with length 0.
void iovec_checksum(const struct iovec* iovec, uint32_t* crc) {
    uint32_t r = *crc;
    for (uint32_t i = 0; i < iovec->len; i++) r = checksum_update(r, iovec->body[i].buf, iovec->body[i].len);
    *crc = r;
}

// The cursor moves to the end of the range, so a caller that must keep its place passes a copy.
void iovec_checksum_sub(const struct iovec* iovec, struct iovec_loc* loc, uint32_t ofs, uint32_t n, uint32_t* crc) {
    uint32_t r = *crc;
    iovec_scan(loc, iovec, ofs, n, [&r](const struct iovec_elem* e, uint32_t a, uint32_t k, uint32_t) {
        refbuf_bounds(e->rbuf, e->buf, a, k);
        r = checksum_update(r, e->buf + a, k);
    });
    *crc = r;
}

// The caller runs md5_init before and md5_final after, which lets it hash other bytes around the
// vector.
void iovec_md5_update(const struct iovec* iovec, struct md5_context* ctx) {
    for (uint32_t i = 0; i < iovec->len; i++) md5_update(ctx, iovec->body[i].buf, iovec->body[i].len);
}

void hash_buf(uint32_t* hash, const void* buf, uint32_t n) {
    const uint8_t* p = (const uint8_t*)buf;
    uint32_t h = *hash;
    // The top bit comes back in at the bottom: 0x80000000 rotates to 1, and a byte of 5 then gives
    // 4. The only state is h, so hashing element by element equals hashing the same bytes in one
    // buffer.
    for (uint32_t i = 0; i < n; i++) h = ((h << 1) | (h >> 31)) ^ p[i];
    *hash = h;
}

void iovec_hash(const struct iovec* iovec, uint32_t* hash) {
    for (uint32_t i = 0; i < iovec->len; i++) hash_buf(hash, iovec->body[i].buf, iovec->body[i].len);
}

void hash_uint32(uint32_t* hash, uint32_t v) {
    uint8_t b[4];
    // Shifting the bytes out makes the hash independent of the host's byte order: 0x0102 is hashed
    // as 2, 1, 0, 0.
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(v >> (8 * i));
    hash_buf(hash, b, sizeof(b));
}

void hash_uint64(uint32_t* hash, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * i));
    hash_buf(hash, b, sizeof(b));
}

// The shared buffers. Both hold one reference of their own for ever, so no
// vector over them ever releases them. The zero buffer is read-only: a write
// into a zero vector would corrupt every later zero payload.
static uint8_t scratch_buf[IOVEC_ZERO_LEN];
static const uint8_t zero_buf[IOVEC_ZERO_LEN] = {};
static struct refbuf_flat scratch_rbuf, zero_rbuf;
// Each refbuf is set up on first use, and its flag makes later calls share the same record and
// count.
static bool_t scratch_init, zero_init;

static struct iovec* iovec_shared(struct refbuf* rbuf, uint32_t len) {
    // This reference belongs to the last element; the loop takes one for each of the others. With
    // no elements to hold it, the empty case gives it back.
    refbuf_ref(rbuf);
    if (!len) {
        refbuf_free_apply(rbuf);
        return iovec_empty();
    }
    // Rounds up without adding to len first, which could wrap for lengths near the 32-bit limit. A
    // len of 150000 gives 2 full buffers and a remainder of 18928, so 3 elements.
    uint32_t nbuf = len / IOVEC_ZERO_LEN + (len % IOVEC_ZERO_LEN ? 1 : 0);
    sys_assert(nbuf);
    struct iovec* iovec = (struct iovec*)sys_alloc(iovec_header_size(nbuf));
    iovec->len = nbuf;
    iovec->free = TRUE;
    for (uint32_t i = 0; i < nbuf; i++) {
        struct iovec_elem* body = &iovec->body[i];
        body->rbuf = i + 1 < nbuf ? refbuf_ref(rbuf) : rbuf;
        // All elements start at the same storage, so in a vector longer than one buffer, bytes
        // 65536 apart are the same memory.
        body->buf = rbuf->buf;
        body->len = i + 1 < nbuf ? IOVEC_ZERO_LEN : len - IOVEC_ZERO_LEN * (nbuf - 1);
        sys_assert(body->len <= IOVEC_ZERO_LEN);
    }
    sys_assert_eq_uint64(iovec_len(iovec), len);
    return iovec;
}

// Scratch vectors share their memory with one another, so nothing written through one can be
// expected to last.
struct iovec* iovec_scratch(uint32_t len) {
    if (!scratch_init) {
        refbuf_flat_init(&scratch_rbuf, scratch_buf, IOVEC_ZERO_LEN);
        scratch_init = TRUE;
    }
    return iovec_shared(&scratch_rbuf.rbuf, len);
}

struct iovec* iovec_zeroes(uint32_t len) {
    if (!zero_init) {
        // The storage is const: refbuf_write refuses every write into it.
        refbuf_flat_init(&zero_rbuf, const_cast<uint8_t*>(zero_buf), IOVEC_ZERO_LEN);
        // Cleared after refbuf_flat_init, so that this setting stands, and before the first zero
        // vector is handed out.
        zero_rbuf.rbuf.writable = FALSE;
        zero_init = TRUE;
    }
    return iovec_shared(&zero_rbuf.rbuf, len);
}

struct iovec* iovec_pattern(uint8_t byte, uint32_t n, uint32_t align) {
    // An alignment of 0 or 1 asks for nothing, so the shared zeroes will do. That result is
    // read-only and may have several elements, while the path below gives one private, writable
    // element.
    if (byte == 0 && align < 2) return iovec_zeroes(n);
    struct iovec* iovec = iovec_alloc_writable_align(n, align);
    uint8_t* buf = iovec_singleton(iovec, 0, n);
    sys_assert(buf);
    memset(buf, byte, n);
    return iovec;
}

bool_t iovec_is_pattern(const struct iovec* iovec, uint8_t byte) {
    // In place: a piece is uniform when it starts with the byte and equals
    // itself shifted by one.
    for (uint32_t i = 0; i < iovec->len; i++) {
        const struct iovec_elem* e = &iovec->body[i];
        // An empty element has no first byte to look at.
        if (!e->len) continue;
        if (e->buf[0] != byte) return FALSE;
        // Comparing bytes 0 to 2 with 1 to 3 of a 4-byte piece proves each equal to its neighbour,
        // and so to the first. A 1-byte piece compares nothing.
        if (memcmp(e->buf, e->buf + 1, e->len - 1)) return FALSE;
    }
    // A vector without bytes matches any pattern.
    return TRUE;
}

uint8_t iovec_sample(const struct iovec* iovec) {
    sys_assert(iovec);
    sys_assert(iovec_len(iovec) >= 1);
    uint8_t b;
    iovec_read(iovec, 0, 1, &b);
    return b;
}

static bool_t fill_warned;

// The entries point into the vector's storage and hold no references, so the vector must outlive
// their use. Empty elements get an entry here, unlike in iovec_fill_sub.
void iovec_fill(const struct iovec* iovec, iovec_kvec* sys_iovec, int* niovec) {
    sys_assert((int)iovec->len <= *niovec);
    for (uint32_t i = 0; i < iovec->len; i++) {
        const struct iovec_elem* e = &iovec->body[i];
        refbuf_bounds(e->rbuf, e->buf, 0, e->len);
        if (!e->len && !fill_warned) {
            fill_warned = TRUE;
            sys_eprintf("IOVEC:fill:zero length segment\n");
            sys_eprintf("  (will not print this again)\n");
        }
        sys_iovec[i].iov_base = e->buf;
        sys_iovec[i].iov_len = e->len;
    }
    *niovec = (int)iovec->len;
}

void iovec_fill_sub(const struct iovec* iovec, struct iovec_loc* loc, uint32_t ofs, uint32_t n,
                    iovec_kvec* sys_iovec, int* niovec) {
    // The array must have room for the whole vector's elements, even if the range touches one.
    // That bounds the number of pieces before the scan begins.
    sys_assert((int)iovec->len <= *niovec);
    // Counts entries written rather than elements visited, so skipped pieces leave no gap.
    int i = 0;
    // Empty elements inside the range are legal (an encoder with no front
    // bytes makes one); they give no entry.
    iovec_scan(loc, iovec, ofs, n, [&](const struct iovec_elem* e, uint32_t a, uint32_t k, uint32_t) {
        if (!k) return;
        refbuf_bounds(e->rbuf, e->buf, a, k);
        sys_iovec[i].iov_base = e->buf + a;
        sys_iovec[i].iov_len = k;
        sys_assert(sys_iovec[i].iov_len > 0);
        i++;
    });
    *niovec = i;
}

uint32_t iovec_read_net_len(const struct iovec* iovec, uint32_t ofs) {
    uint8_t net[4];
    iovec_bounds(iovec, ofs, sizeof(net));
    struct iovec_loc loc;
    iovec_loc_init(&loc);
    uint32_t idx, inner;
    locate_start(&loc, iovec, ofs, &idx, &inner);
    const struct iovec_elem* body = &iovec->body[idx];
    // The four bytes must lie within one element: a length field split across two stops here. ofs
    // - loc.ofs is the same value as inner.
    sys_assert(ofs - loc.ofs + sizeof(net) <= body->len);
    memcpy(net, body->buf + inner, sizeof(net));
    // Bytes 0, 0, 1, 2 give 258.
    return (uint32_t)net[0] << 24 | (uint32_t)net[1] << 16 | (uint32_t)net[2] << 8 | net[3];
}

// Goes through iovec_read, so these four bytes may be spread over several elements. They are taken
// in the host's own order.
uint32_t iovec_read_rnet_len(const struct iovec* iovec, uint32_t ofs) {
    uint32_t v;
    iovec_read(iovec, ofs, sizeof(v), &v);
    return v;
}
