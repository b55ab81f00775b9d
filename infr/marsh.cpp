/*
 * Encodes messages from back to front and decodes them from front to back. An encoder keeps its
 * fields at the end of a growing buffer, each new one placed before the last, with a payload
 * vector behind them; fields must therefore be pushed in the reverse of the order in which they
 * are read. marsh_to_iovec turns both parts into one vector without copying. A decoder walks such
 * a vector with a position and a forward cursor. Its first bad read sets a lasting failed flag and
 * later reads give zeroes or empty values, so a caller can read many fields and test once, usually
 * through unmarsh_done.
 */
#include "infr/marsh.h"

#include <cstring>

#include "infr/crc.h"
#include "infr/iovec_ops.h"
#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_random.h"

#define VERSION_ID_TEXT "6.0.25.0015"
// Leaves room in the fixed field for a terminating NUL after the longest text.
#define VERSION_ID_MAX_CHARS (VERSION_ID_LEN - 2)

static_assert(sizeof(VERSION_ID_TEXT) - 1 <= VERSION_ID_MAX_CHARS, "current version text fits");

// ---- encoder ----

static void marsh_init(struct marsh* m, struct iovec* iovec) {
    m->buf = (uint8_t*)sys_alloc(MARSH_INIT_LEN);
    // The written bytes are [ofs, len) of buf, so ofs equal to len means none yet. len is the
    // capacity, not the message length.
    m->ofs = MARSH_INIT_LEN;
    m->len = MARSH_INIT_LEN;
    m->iov = iovec;
}

struct marsh* marsh_create(void) { return marsh_of_iovec(iovec_empty()); }

// Takes over iovec, which becomes the tail behind all fields pushed later. Other functions read it
// without a test, so it must be a vector, if only an empty one.
struct marsh* marsh_of_iovec(struct iovec* iovec) {
    sys_assert(iovec);
    struct marsh* m = (struct marsh*)sys_alloc(sizeof(*m));
    marsh_init(m, iovec);
    return m;
}

uint32_t marsh_length(const struct marsh* m) { return (m->len - m->ofs) + iovec_len(m->iov); }

// Lends out the encoder's own storage and vector. The buffer pointer is stale once a later push
// makes the storage grow.
void marsh_get(const struct marsh* m, uint8_t** buf, uint32_t* len, struct iovec** iov) {
    *buf = m->buf + m->ofs;
    *len = m->len - m->ofs;
    *iov = m->iov;
}

// Makes room for len bytes in front of the written ones and returns where they go.
static uint8_t* marsh_prepend(struct marsh* m, uint32_t len) {
    if (m->ofs < len) {
        uint32_t written = m->len - m->ofs;
        uint64_t need = (uint64_t)written + len;
        // The capacity at least doubles, and the written bytes stay at the end. With len = 100,
        // ofs = 10 and 50 more bytes wanted, need is 140 and cap 200: the 90 written bytes move to
        // offset 110 and the new field starts at 60. The 64-bit sums cannot wrap before the
        // assertion tests them.
        uint64_t cap = 2 * (uint64_t)m->len;
        while (cap < need) cap *= 2;
        sys_assert(cap <= UINT32_MAX);
        uint8_t* buf = (uint8_t*)sys_alloc((size_t)cap);
        memcpy(buf + cap - written, m->buf + m->ofs, written);
        // The old storage goes back with its old size, so this must come before m->len is
        // replaced.
        sys_free(m->buf, m->len);
        m->buf = buf;
        m->ofs = (uint32_t)(cap - written);
        m->len = (uint32_t)cap;
    }
    sys_assert(m->ofs >= len);
    m->ofs -= len;
    return m->buf + m->ofs;
}

// The bytes go in front of everything pushed so far, but keep their own order.
void marsh_buf(struct marsh* m, const void* buf, uint32_t len) {
    uint8_t* p = marsh_prepend(m, len);
    if (len) memcpy(p, buf, len);
}

void marsh_buf_random(struct marsh* m, uint32_t len) {
    uint8_t* p = marsh_prepend(m, len);
    for (uint32_t i = 0; i < len; i++) p[i] = (uint8_t)sys_random(256);
}

// Writes the low n bytes of v, least significant first on any host: 0x1234 with n = 2 becomes 34
// 12.
static void marsh_le(struct marsh* m, uint64_t v, uint32_t n) {
    uint8_t* p = marsh_prepend(m, n);
    for (uint32_t i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void marsh_uint8(struct marsh* m, uint8_t v) { marsh_le(m, v, 1); }
void marsh_uint16(struct marsh* m, uint16_t v) { marsh_le(m, v, 2); }
void marsh_uint32(struct marsh* m, uint32_t v) { marsh_le(m, v, 4); }
void marsh_uint64(struct marsh* m, uint64_t v) { marsh_le(m, v, 8); }
// The two hack forms drop the high bits without a check: 0x1FF is sent as 0xFF.
void marsh_uint8_hack(struct marsh* m, uint32_t v) { marsh_uint8(m, (uint8_t)v); }
void marsh_uint16_hack(struct marsh* m, uint32_t v) { marsh_uint16(m, (uint16_t)v); }

void marsh_bool(struct marsh* m, bool_t b) {
    assert_bool(b);
    marsh_uint8(m, (uint8_t)b);
}

// The value travels as one byte, hence the limit on max. The reader should pass the same max to
// unmarsh_enum, which rejects values at or above its own.
void marsh_enum(struct marsh* m, uint32_t v, uint32_t max) {
    sys_assert(max <= 255);
    sys_assert(v < max);
    marsh_uint8_hack(m, v);
}

// These wrappers settle the wire width of each kind of value: 4 bytes up to marsh_incarn, 8 bytes
// for seqno, ltime and time. The unmarsh functions of the same names must keep to the same widths.
void marsh_rank(struct marsh* m, uint32_t v) { marsh_uint32(m, v); }
void marsh_len(struct marsh* m, uint32_t v) { marsh_uint32(m, v); }
void marsh_mux(struct marsh* m, uint32_t v) { marsh_uint32(m, v); }
void marsh_incarn(struct marsh* m, uint32_t v) { marsh_uint32(m, v); }
void marsh_seqno(struct marsh* m, uint64_t v) { marsh_uint64(m, v); }
void marsh_ltime(struct marsh* m, uint64_t v) { marsh_uint64(m, v); }
void marsh_time(struct marsh* m, etime t) { marsh_uint64(m, t); }
void marsh_md5(struct marsh* m, const struct md5_t* digest) { marsh_buf(m, digest->buf, MD5_LEN); }
// Addresses and ports are copied as they lie in memory, with no change of byte order.
void marsh_inet(struct marsh* m, uint32_t inet) { marsh_buf(m, &inet, sizeof(inet)); }
void marsh_net_port(struct marsh* m, uint16_t port) { marsh_buf(m, &port, SIZEOF_NET_PORT_T); }

void marsh_sys_addr(struct marsh* m, const struct sys_addr* addr) {
    // The port is pushed first so that the address precedes it on the wire, which is the order
    // unmarsh_sys_addr reads.
    marsh_net_port(m, addr->port);
    marsh_inet(m, addr->inet);
}

static void marsh_chars(struct marsh* m, const char* s, uint32_t n) {
    // The length is pushed last and so comes first on the wire, without a terminating NUL: "abc"
    // becomes 03 00 00 00 and then the three characters.
    marsh_buf(m, s, n);
    marsh_uint32(m, n);
}

void marsh_string(struct marsh* m, const char* s) {
    sys_assert(s);
    marsh_chars(m, s, (uint32_t)string_length(s));
}

// Stops at the field's end if there is no NUL, so the result can be VERSION_ID_LEN.
static uint32_t version_id_length(const struct version_id* v) {
    uint32_t n = 0;
    while (n < VERSION_ID_LEN && v->buf[n]) n++;
    return n;
}

void marsh_version_id(struct marsh* m, const struct version_id* v) {
    uint32_t n = version_id_length(v);
    sys_assert(n <= VERSION_ID_MAX_CHARS);
    marsh_chars(m, v->buf, n);
}

void marsh_version_protocol_id(struct marsh* m, version_protocol_id v) { marsh_uint32(m, v); }

struct iovec* marsh_to_iovec(struct marsh* m) {
    // The front storage becomes the buffer of the first element: no copy.
    struct iovec* front = iovec_of_buf(m->buf, m->ofs, m->len - m->ofs);
    // An encoder with no fields still contributes a front element of length 0. The storage and the
    // tail now belong to the result, so only the record is freed.
    struct iovec* ret = iovec_append(front, m->iov);
    sys_free(m, sizeof(*m));
    return ret;
}

struct iovec* marsh_to_iovec_reuse_hack(struct marsh* m) {
    struct iovec* front = iovec_of_buf(m->buf, m->ofs, m->len - m->ofs);
    struct iovec* ret = iovec_append(front, m->iov);
    // The old storage and vector were given away above, so the encoder needs new ones before it is
    // used again.
    marsh_init(m, iovec_empty());
    return ret;
}

// The encoder stays usable: its front bytes are copied, since later pushes may move or free them,
// while the tail is shared by reference.
struct iovec* marsh_to_iovec_copy(const struct marsh* m) {
    return iovec_append(iovec_of_buf_copy(m->buf, m->ofs, m->len - m->ofs), iovec_copy(m->iov));
}

// Gathers the whole message into one contiguous buffer and returns its address. The buffer belongs
// to the encoder's vector, so the pointer lasts only as long as that vector's storage. An empty
// message gives nullptr and changes nothing.
uint8_t* marsh_privatize(struct marsh* m) {
    uint32_t len = marsh_length(m);
    if (!len) return nullptr;
    uint8_t* buf = (uint8_t*)sys_alloc(len);
    uint32_t nfront = m->len - m->ofs;
    memcpy(buf, m->buf + m->ofs, nfront);
    // The tail must be read out before the next line drops it.
    iovec_read(m->iov, 0, len - nfront, buf + nfront);
    iovec_free(m->iov);
    m->iov = iovec_of_buf(buf, 0, len);
    // The front bytes now live in the new vector, so the front is marked empty or they would be
    // sent twice. Its storage is kept for later pushes.
    m->ofs = m->len;
    return buf;
}

struct unmarsh* marsh_to_unmarsh(struct marsh* m) { return unmarsh_of_iovec(marsh_to_iovec(m)); }

struct unmarsh* marsh_to_unmarsh_copy(const struct marsh* m) { return unmarsh_of_iovec(marsh_to_iovec_copy(m)); }

void marsh_free(struct marsh* m) {
    sys_free(m->buf, m->len);
    iovec_free(m->iov);
    sys_free(m, sizeof(*m));
}

bool_t marsh_eq(const struct marsh* a, const struct marsh* b) {
    uint32_t na = a->len - a->ofs, nb = b->len - b->ofs;
    return na == nb && memcmp(a->buf + a->ofs, b->buf + b->ofs, na) == 0;
}

static size_t marsh_buf_size(uint32_t len) { return offsetof(struct marsh_buf, buf) + len; }

// Takes a snapshot and leaves the encoder as it was: the front bytes are stored inline and the
// tail is shared by reference.
struct marsh_buf* marsh_to_buf(const struct marsh* m) {
    uint32_t len = m->len - m->ofs;
    struct marsh_buf* b = (struct marsh_buf*)sys_alloc(marsh_buf_size(len));
    b->iov = iovec_copy(m->iov);
    b->len = len;
    if (len) memcpy(b->buf, m->buf + m->ofs, len);
    return b;
}

struct marsh* marsh_of_buf(const struct marsh_buf* b) {
    struct marsh* m = (struct marsh*)sys_alloc(sizeof(*m));
    uint32_t cap = b->len > MARSH_INIT_LEN ? b->len : MARSH_INIT_LEN;
    m->buf = (uint8_t*)sys_alloc(cap);
    m->len = cap;
    // The saved bytes go to the end of the storage, where marsh_prepend expects them, and what
    // remains in front is room for new fields. The snapshot is not consumed and can be used again.
    m->ofs = cap - b->len;
    if (b->len) memcpy(m->buf + m->ofs, b->buf, b->len);
    m->iov = iovec_copy(b->iov);
    return m;
}

uint32_t marsh_buf_length(const struct marsh_buf* b) { return b->len + iovec_len(b->iov); }

void marsh_buf_check(const struct marsh_buf* b) { iovec_check(b->iov); }

void marsh_buf_free(struct marsh_buf* b) {
    iovec_free(b->iov);
    // The size comes from b->len, which must still be what it was at creation.
    sys_free(b, marsh_buf_size(b->len));
}

void marsh_checksum_calc(const struct marsh* m, uint32_t* crc) {
    sys_assert(m->iov);
    *crc = checksum_update(*crc, m->buf + m->ofs, m->len - m->ofs);
    // The tail follows the front, as on the wire, so the value covers the bytes in message order.
    iovec_checksum(m->iov, crc);
}

void marsh_md5_calc(const struct marsh* m, struct md5_t* digest) {
    struct md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, m->buf + m->ofs, m->len - m->ofs);
    iovec_md5_update(m->iov, &ctx);
    md5_final(digest, &ctx);
}

void marsh_md5_sum(struct marsh* m) {
    struct md5_t digest;
    // The digest is worked out before it is pushed, so it covers everything behind it but not
    // itself. Fields pushed afterwards are not covered.
    marsh_md5_calc(m, &digest);
    marsh_md5(m, &digest);
}

void marsh_hash_calc(const struct marsh* m, uint32_t* hash) {
    hash_buf(hash, m->buf + m->ofs, m->len - m->ofs);
    iovec_hash(m->iov, hash);
}

// ---- decoder ----

void unmarsh_of_iovec_flat(struct unmarsh* m, struct iovec* iovec) {
    // Takes over iovec but leaves the record to the caller: with free FALSE, the functions that
    // end a decoder release the vector alone.
    sys_assert(iovec);
    m->ofs = 0;
    iovec_loc_init(&m->loc);
    m->iov = iovec;
    m->free = FALSE;
    m->failed = FALSE;
    m->len = iovec_len(iovec);
}

struct unmarsh* unmarsh_of_iovec(struct iovec* iovec) {
    struct unmarsh* m = (struct unmarsh*)sys_alloc(sizeof(*m));
    unmarsh_of_iovec_flat(m, iovec);
    // Set after the flat setup, which clears it.
    m->free = TRUE;
    return m;
}

uint32_t unmarsh_length(const struct unmarsh* m) {
    // m->len is iovec_len(m->iov), kept so that no read walks the vector.
    if (m->ofs > m->len) sys_assert_fail("m->ofs <= iovec_len(m->iov)", SYS_FILE, __LINE__, __func__);
    return m->len - m->ofs;
}

bool_t unmarsh_failed(const struct unmarsh* m) { return m->failed; }

void unmarsh_fail(struct unmarsh* m) { m->failed = TRUE; }

void unmarsh_free(struct unmarsh* m) {
    sys_assert(m);
    iovec_free(m->iov);
    assert_bool(m->free);
    if (m->free) sys_free(m, sizeof(*m));
}

bool_t unmarsh_done(struct unmarsh* m) {
    sys_assert(m);
    // Success needs both no failed read and no bytes left over, so a message with trailing bytes
    // is refused. The decoder is released either way.
    bool_t ok = !m->failed && unmarsh_length(m) == 0;
    unmarsh_free(m);
    return ok;
}

struct iovec* unmarsh_to_iovec(struct unmarsh* m) {
    sys_assert(m);
    // The decoder's cursor never stands past the read position: start from it.
    struct iovec* ret = iovec_sub_scan(&m->loc, m->iov, m->ofs, unmarsh_length(m));
    // The result has its own references by now, so the source can go. The failed flag goes with
    // the decoder; a caller that needs it must ask unmarsh_failed first.
    iovec_free(m->iov);
    if (m->free) sys_free(m, sizeof(*m));
    return ret;
}

static struct iovec* unmarsh_rest(const struct unmarsh* m) {
    // Scanning moves a cursor to the end of the range. Done on the decoder's own, that would make
    // its next read stop at the forward-only assertion.
    struct iovec_loc loc = m->loc;
    return iovec_sub_scan(&loc, m->iov, m->ofs, unmarsh_length(m));
}

struct iovec* unmarsh_to_iovec_copy(const struct unmarsh* m) { return unmarsh_rest(m); }

struct marsh_buf* unmarsh_to_buf(const struct unmarsh* m) {
    struct marsh_buf* b = (struct marsh_buf*)sys_alloc(marsh_buf_size(0));
    b->iov = unmarsh_rest(m);
    // The unread bytes sit entirely in the vector, with no inline part, which is the form
    // unmarsh_of_buf insists on.
    b->len = 0;
    return b;
}

struct unmarsh* unmarsh_of_buf(const struct marsh_buf* buf) {
    sys_assert_eq_uint64(buf->len, 0);
    return unmarsh_of_iovec(iovec_copy(buf->iov));
}

void unmarsh_buf(struct unmarsh* m, void* buf, uint32_t len) {
    sys_assert(m);
    // A failed decoder stays failed and never touches the vector again.
    if (m->failed || len > unmarsh_length(m)) {
        m->failed = TRUE;
        // A read is all or nothing: a short one clears the whole target and leaves the position
        // alone, so callers never see uninitialised bytes.
        if (len) memset(buf, 0, len);
        return;
    }
    if (!len) return;
    iovec_read_scan(&m->loc, m->iov, m->ofs, len, buf);
    // The cursor stays on the element of the last byte read, which begins before the new position,
    // so the next read can go on from it.
    m->ofs += len;
}

// n may be at most 8, the size of b. The bytes 34 12 give 0x1234, and a failed read gives 0
// because unmarsh_buf cleared them.
static uint64_t unmarsh_le(struct unmarsh* m, uint32_t n) {
    uint8_t b[8];
    unmarsh_buf(m, b, n);
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++) v |= (uint64_t)b[i] << (8 * i);
    return v;
}

void unmarsh_uint8(struct unmarsh* m, uint8_t* v) { *v = (uint8_t)unmarsh_le(m, 1); }
void unmarsh_uint16(struct unmarsh* m, uint16_t* v) { *v = (uint16_t)unmarsh_le(m, 2); }
void unmarsh_uint32(struct unmarsh* m, uint32_t* v) { *v = (uint32_t)unmarsh_le(m, 4); }
void unmarsh_uint64(struct unmarsh* m, uint64_t* v) { *v = unmarsh_le(m, 8); }

bool_t unmarsh_bool_val(struct unmarsh* m) {
    uint8_t v;
    unmarsh_uint8(m, &v);
    // Only 0 and 1 are accepted. A short read arrives here as 0 and so returns FALSE with the flag
    // already set.
    if (v > 1) {
        sys_eprintf("MARSH:unmarshalled value %d is not boolean\n", (int)v);
        m->failed = TRUE;
        return FALSE;
    }
    return (bool_t)v;
}

void unmarsh_bool(struct unmarsh* m, bool_t* b) { *b = unmarsh_bool_val(m); }

uint32_t unmarsh_enum_ret(struct unmarsh* m, uint32_t max) {
    sys_assert(max <= 255);
    uint8_t v;
    unmarsh_uint8(m, &v);
    // Failure returns 0, which can also be a valid value, so the caller has to ask unmarsh_failed
    // to tell them apart.
    if (m->failed) return 0;
    if (v >= max) {
        sys_eprintf("unmarshalled enumerated value %d >= max=%d\n", (int)v, (int)max);
        m->failed = TRUE;
        return 0;
    }
    return v;
}

void unmarsh_enum(struct unmarsh* m, uint32_t* v, uint32_t max) { *v = unmarsh_enum_ret(m, max); }

void unmarsh_rank(struct unmarsh* m, uint32_t* v) { unmarsh_uint32(m, v); }
void unmarsh_len(struct unmarsh* m, uint32_t* v) { unmarsh_uint32(m, v); }
void unmarsh_mux(struct unmarsh* m, uint32_t* v) { unmarsh_uint32(m, v); }
void unmarsh_incarn(struct unmarsh* m, uint32_t* v) { unmarsh_uint32(m, v); }
void unmarsh_seqno(struct unmarsh* m, uint64_t* v) { unmarsh_uint64(m, v); }
void unmarsh_ltime(struct unmarsh* m, uint64_t* v) { unmarsh_uint64(m, v); }
void unmarsh_time(struct unmarsh* m, etime* t) { unmarsh_uint64(m, t); }
void unmarsh_md5(struct unmarsh* m, struct md5_t* digest) { unmarsh_buf(m, digest->buf, MD5_LEN); }
void unmarsh_inet(struct unmarsh* m, uint32_t* inet) { unmarsh_buf(m, inet, sizeof(*inet)); }
void unmarsh_net_port(struct unmarsh* m, uint16_t* port) { unmarsh_buf(m, port, SIZEOF_NET_PORT_T); }

void unmarsh_sys_addr(struct unmarsh* m, struct sys_addr* addr) {
    uint32_t inet;
    uint16_t port;
    unmarsh_inet(m, &inet);
    unmarsh_net_port(m, &port);
    // A short port must not leave a half-read address behind.
    if (m->failed) inet = 0;
    addr->inet = inet;
    addr->port = port;
}

// Reads a string field; *n is its wire length (0 on failure). The text may
// hold NUL bytes from the peer, so its string_length can be shorter than n:
// heap strings are never freed relying on their size.
static char* unmarsh_chars(struct unmarsh* m, uint32_t* n) {
    uint32_t len;
    unmarsh_uint32(m, &len);
    *n = 0;
    // The length is compared with what is left before anything is allocated, so the allocation
    // cannot exceed the message by more than the terminator.
    if (m->failed || len > unmarsh_length(m)) {
        m->failed = TRUE;
        return string_empty();
    }
    char* s = (char*)sys_alloc((size_t)len + 1);
    unmarsh_buf(m, s, len);
    // The terminator is added here, as the wire carries none.
    s[len] = 0;
    *n = len;
    return s;
}

void unmarsh_string(struct unmarsh* m, char** s) {
    uint32_t n;
    *s = unmarsh_chars(m, &n);
}

void unmarsh_version_id(struct unmarsh* m, struct version_id* v) {
    uint32_t n;
    char* s = unmarsh_chars(m, &n);
    // The field is cleared first, so a short text ends in NULs and a failed or overlong one leaves
    // it all zero.
    memset(v, 0, sizeof(*v));
    if (n > VERSION_ID_MAX_CHARS) {
        m->failed = TRUE;
    } else if (!m->failed) {
        memcpy(v->buf, s, n);
    }
    // n + 1 matches the allocation in unmarsh_chars. string_length would be too small if the text
    // held a NUL.
    sys_free(s, (size_t)n + 1);
}

void unmarsh_version_protocol_id(struct unmarsh* m, version_protocol_id* v) { unmarsh_uint32(m, v); }

void unmarsh_checksum_calc(const struct unmarsh* m, uint32_t* crc) {
    // A copy of the cursor: the decoder's own never moves past its position.
    struct iovec_loc loc = m->loc;
    iovec_checksum_sub(m->iov, &loc, m->ofs, unmarsh_length(m), crc);
}

// Covers the unread bytes and leaves the position where it is.
void unmarsh_md5_calc(const struct unmarsh* m, struct md5_t* digest) {
    struct iovec* rest = unmarsh_rest(m);
    struct md5_context ctx;
    md5_init(&ctx);
    iovec_md5_update(rest, &ctx);
    md5_final(digest, &ctx);
    iovec_free(rest);
}

// Reading the sent digest moves past it, so the second one covers just the bytes behind it, as in
// marsh_md5_sum. A mismatch returns FALSE without setting the failed flag, and the position stays
// right after the digest.
bool_t unmarsh_md5_sum(struct unmarsh* m) {
    struct md5_t sent, calc;
    unmarsh_md5(m, &sent);
    if (m->failed) return FALSE;
    unmarsh_md5_calc(m, &calc);
    return md5_eq(&sent, &calc);
}

// ---- version identifiers ----

struct version_id version_id_create(void) {
    struct version_id v;
    // The zero fill supplies the terminating NUL, since the copy below leaves it out.
    memset(&v, 0, sizeof(v));
    memcpy(v.buf, VERSION_ID_TEXT, sizeof(VERSION_ID_TEXT) - 1);
    return v;
}

// Compares as text, so bytes after the first NUL do not count.
bool_t version_id_eq(const struct version_id* a, const struct version_id* b) { return string_eq(a->buf, b->buf); }

bool_t version_id_is_current(const struct version_id* v) {
    struct version_id cur = version_id_create();
    return version_id_eq(v, &cur);
}

char* version_id_to_string_alloc(const struct version_id* v) {
    // Proves that there is a NUL inside the field before string_copy goes looking for one.
    sys_assert(version_id_length(v) < VERSION_ID_LEN);
    return string_copy(v->buf);
}

// The current protocol id is 0, so version_protocol_id_is_current accepts no other value.
version_protocol_id version_protocol_id_create(void) { return 0; }

bool_t version_protocol_id_eq(version_protocol_id a, version_protocol_id b) { return a == b; }

bool_t version_protocol_id_is_current(version_protocol_id v) { return v == version_protocol_id_create(); }

char* version_protocol_id_to_string_alloc(version_protocol_id v) { return sys_sprintf("{version=%u}", (unsigned)v); }
