/*
 * Builds, cuts, joins and frees vectors whose elements point into reference-counted storage, so
 * that payload moves by reference and not by copying. Constructors wrap storage in a refbuf and
 * hand its first reference to a one-element vector. Cuts locate their range with iovec_loc_range
 * and take one more reference for each element they use, while joins move elements with their
 * references and free just the old headers. iovec_free is the counterpart: it drops each element's
 * reference and then the header. Range errors end in one shared panic.
 */
#include "infr/iovec.h"

#include <cstring>

#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

// Storage of n bytes; never a zero-byte request, so a buffer's storage pointer
// is always set.
static uint8_t* storage_alloc(uint32_t n) { return (uint8_t*)sys_alloc(n ? n : 1); }

// The elements are left unset. The caller must fill all n before the vector is measured or freed,
// since both walk the whole body.
static struct iovec* iovec_header(uint32_t n) {
    struct iovec* iovec = (struct iovec*)sys_alloc(iovec_header_size(n));
    iovec->len = n;
    iovec->free = TRUE;
    return iovec;
}

// Frees the header alone and leaves the references, so the caller must have moved or dropped them
// first. A flat vector's header stays, as it lies inside another record.
static void iovec_header_free(struct iovec* iovec) {
    assert_bool(iovec->free);
    if (iovec->free) sys_free(iovec, iovec_header_size(iovec->len));
}

// Takes no reference of its own: the caller passes in one that it already holds, or wraps rbuf in
// refbuf_ref.
static void elem_set(struct iovec_elem* e, struct refbuf* rbuf, uint8_t* buf, uint32_t len) {
    e->rbuf = rbuf;
    e->buf = buf;
    e->len = len;
}

void iovec_flat_init(struct iovec* flat, struct refbuf* rbuf, uint8_t* buf, uint32_t ofs, uint32_t n) {
    refbuf_bounds(rbuf, buf, ofs, n);
    flat->len = 1;
    // Makes a later iovec_free drop the reference but leave this header where it is.
    flat->free = FALSE;
    elem_set(&flat->body[0], rbuf, buf + ofs, n);
}

struct iovec* iovec_empty(void) { return iovec_header(0); }

// Takes over the caller's reference to rbuf. buf is the base that ofs counts from, and the element
// stores the sum, so later offsets are relative to the slice.
struct iovec* iovec_alloc(struct refbuf* rbuf, uint8_t* buf, uint32_t ofs, uint32_t n) {
    refbuf_bounds(rbuf, buf, ofs, n);
    struct iovec* iovec = iovec_header(1);
    elem_set(&iovec->body[0], rbuf, buf + ofs, n);
    return iovec;
}

// With n = 0 this still makes one element, of length 0, whereas iovec_empty makes a vector with no
// elements.
struct iovec* iovec_alloc_writable(uint32_t n) {
    uint8_t* buf = storage_alloc(n);
    return iovec_alloc(refbuf_create(buf, n, TRUE), buf, 0, n);
}

struct iovec* iovec_alloc_writable_align(uint32_t n, uint32_t align) {
    sys_assert(align >= 1);
    // Keeps total from wrapping. The spare align bytes leave room for the shift, which is at most
    // align - 1.
    sys_assert(n <= UINT32_MAX - align);
    uint32_t total = n + align;
    uint8_t* buf = storage_alloc(total);
    // Place the slice so that it ends on the alignment.
    uint32_t ofs = (uint32_t)((align - (((uintptr_t)buf + n) % align)) % align);
    // With buf on a multiple of 8, n = 13 and align = 8, the end would fall at 13 % 8 = 5, so ofs
    // is 3 and the slice ends at 16. If the end is already aligned, the outer modulo turns a shift
    // of align into 0.
    uint32_t len = n;
    sys_assert_eq_uint64((((unsigned long)buf) + ofs + len) % align, 0);
    return iovec_alloc(refbuf_create(buf, total, TRUE), buf, ofs, len);
}

struct iovec* iovec_of_buf(uint8_t* buf, uint32_t ofs, uint32_t n) {
    sys_assert(n <= UINT32_MAX - ofs);
    // The refbuf covers the storage from its start, ofs + n bytes, although the slice shows just
    // the last n.
    return iovec_alloc(refbuf_create(buf, ofs + n, FALSE), buf, ofs, n);
}

struct iovec* iovec_of_buf_copy(const uint8_t* buf, uint32_t ofs, uint32_t n) {
    uint8_t* copy = storage_alloc(n);
    if (n) memcpy(copy, buf + ofs, n);
    return iovec_alloc(refbuf_create(copy, n, FALSE), copy, 0, n);
}

// The result holds its own reference, so it stays valid after the source vector is freed.
struct iovec* iovec_element(const struct iovec* iovec, uint32_t i) {
    if (i >= iovec->len) return nullptr;
    const struct iovec_elem* e = &iovec->body[i];
    struct iovec* ret = iovec_header(1);
    elem_set(&ret->body[0], refbuf_ref(e->rbuf), e->buf, e->len);
    return ret;
}

uint8_t* iovec_singleton(const struct iovec* iovec, uint32_t ofs, uint32_t n) {
    // The range is checked before the element count, so a bad range panics even where the answer
    // would be nullptr.
    iovec_bounds(iovec, ofs, n);
    if (iovec->len != 1) return nullptr;
    return iovec->body[0].buf + ofs;
}

struct iovec* iovec_copy(const struct iovec* iovec) {
    sys_assert(iovec);
    struct iovec* ret = iovec_header(iovec->len);
    for (uint32_t i = 0; i < iovec->len; i++) {
        const struct iovec_elem* e = &iovec->body[i];
        elem_set(&ret->body[i], refbuf_ref(e->rbuf), e->buf, e->len);
    }
    return ret;
}

static size_t iovec_array_size(uint32_t n) { return offsetof(struct iovec_array, body) + (size_t)n * sizeof(struct iovec*); }

// Entries start out null. iovec_concat reads through each one, so all n must be filled before it
// is called.
struct iovec_array* iovec_array_create(uint32_t n) {
    struct iovec_array* array = (struct iovec_array*)sys_alloc_zero(iovec_array_size(n));
    array->len = n;
    return array;
}

// The size is worked out again from len, so len must not change after creation.
void iovec_array_free(struct iovec_array* array) { sys_free(array, iovec_array_size(array->len)); }

struct iovec* iovec_append(struct iovec* a, struct iovec* b) {
    sys_assert(a);
    sys_assert(b);
    // Empty here means no elements. A vector with one zero-length element is not dropped and keeps
    // its place in the result.
    if (!a->len) {
        iovec_header_free(a);
        return b;
    }
    if (!b->len) {
        iovec_header_free(b);
        return a;
    }
    struct iovec* ret = iovec_header(a->len + b->len);
    // The elements move with their references, so no count changes and only the two headers are
    // freed.
    memcpy(ret->body, a->body, a->len * sizeof(struct iovec_elem));
    memcpy(ret->body + a->len, b->body, b->len * sizeof(struct iovec_elem));
    iovec_header_free(a);
    iovec_header_free(b);
    return ret;
}

struct iovec* iovec_concat(struct iovec_array* array) {
    uint32_t tlen = 0;
    for (uint32_t i = 0; i < array->len; i++) tlen += array->body[i]->len;
    struct iovec* ret = iovec_header(tlen);
    uint32_t tofs = 0;
    for (uint32_t i = 0; i < array->len; i++) {
        struct iovec* tmp = array->body[i];
        sys_assert(tofs + tmp->len <= tlen);
        memcpy(ret->body + tofs, tmp->body, tmp->len * sizeof(struct iovec_elem));
        tofs += tmp->len;
        iovec_header_free(tmp);
        // The vector is gone, so its entry is cleared. The array itself remains for
        // iovec_array_free.
        array->body[i] = nullptr;
    }
    sys_assert(tofs == tlen);
    return ret;
}

// The bounds panic, for a range already known to lie outside.
[[noreturn]] static void iovec_bounds_fail(uint32_t ofs, uint32_t n, uint32_t total) {
    sys_do_panic("IOVEC:bounds:ofs=%d len=%d total_len=%d", (int)ofs, (int)n, (int)total);
}

void iovec_loc_range(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t n, uint32_t* idx_lo,
                     uint32_t* ofs_lo, uint32_t* idx_hi, uint32_t* ofs_hi) {
    // Running off the last element means the range lies outside: the bounds
    // test then costs nothing for ranges inside the vector.
    for (;;) {
        // The cursor cannot step back: a range that starts before the cursor's element stops here.
        sys_assert(loc->ofs <= ofs);
        if (loc->idx >= iovec->len) iovec_bounds_fail(ofs, n, iovec_len(iovec));
        uint32_t len = iovec->body[loc->idx].len;
        // The strict comparison passes over empty elements and a range start that equals an
        // element's end. The sum is 64-bit so that it cannot wrap.
        if ((uint64_t)ofs < (uint64_t)loc->ofs + len) break;
        loc->ofs += len;
        loc->idx++;
    }
    *idx_lo = loc->idx;
    *ofs_lo = ofs - loc->ofs;
    // With elements of 4, 0 and 6 bytes, ofs = 2 and n = 5 give e = 7: low is element 0 at 2, high
    // is element 2 at 3. With n = 2, e = 4 equals the end of element 0, so high stays there at 4.
    // The cursor is left on the element of the range's last byte, so a next range starting at e is
    // accepted.
    uint64_t e = (uint64_t)ofs + n;
    for (;;) {
        uint32_t len = iovec->body[loc->idx].len;
        if (e <= (uint64_t)loc->ofs + len) break;
        // Tested before the step, so idx never leaves the vector while its length is read.
        if (loc->idx + 1 >= iovec->len) iovec_bounds_fail(ofs, n, iovec_len(iovec));
        loc->ofs += len;
        loc->idx++;
    }
    *idx_hi = loc->idx;
    *ofs_hi = (uint32_t)(e - loc->ofs);
}

struct iovec* iovec_sub_scan(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t len) {
    // iovec_loc_range needs a non-empty range, so an empty one is only checked, and the cursor
    // stays put.
    if (!len) {
        iovec_bounds(iovec, ofs, len);
        return iovec_empty();
    }
    uint32_t idx_lo, ofs_lo, idx_hi, ofs_hi;
    iovec_loc_range(loc, iovec, ofs, len, &idx_lo, &ofs_lo, &idx_hi, &ofs_hi);
    struct iovec* ret;
    if (idx_lo == idx_hi) {
        const struct iovec_elem* e = &iovec->body[idx_lo];
        ret = iovec_header(1);
        elem_set(&ret->body[0], refbuf_ref(e->rbuf), e->buf + ofs_lo, len);
    } else {
        sys_assert(idx_lo < idx_hi);
        ret = iovec_header(idx_hi - idx_lo + 1);
        // Only the first and last elements are trimmed. Empty elements in between are carried over
        // with a reference of their own. Elements of 4, 0 and 6 bytes cut at ofs 2 for 5 bytes
        // give pieces of 2, 0 and 3.
        for (uint32_t i = idx_lo; i <= idx_hi; i++) {
            const struct iovec_elem* e = &iovec->body[i];
            uint32_t a = i == idx_lo ? ofs_lo : 0;
            uint32_t b = i == idx_hi ? ofs_hi : e->len;
            elem_set(&ret->body[i - idx_lo], refbuf_ref(e->rbuf), e->buf + a, b - a);
        }
    }
    sys_assert(iovec_len(ret) == len);
    return ret;
}

struct iovec* iovec_sub(const struct iovec* iovec, uint32_t ofs, uint32_t n) {
    struct iovec_loc loc;
    iovec_loc_init(&loc);
    return iovec_sub_scan(&loc, iovec, ofs, n);
}

struct iovec* iovec_sub_take(struct iovec* iovec, uint32_t ofs, uint32_t n) {
    // The cut must take its references before the source drops its own, or the storage could be
    // released in between.
    struct iovec* ret = iovec_sub(iovec, ofs, n);
    iovec_free(iovec);
    return ret;
}

void iovec_split(struct iovec* iovec, uint32_t ofs, struct iovec** lo, struct iovec** hi) {
    uint32_t total = iovec_len(iovec);
    // One cursor serves both cuts, because the second range starts exactly where the first ends.
    struct iovec_loc loc;
    iovec_loc_init(&loc);
    // A cut past the end panics here, before total - ofs is formed.
    *lo = iovec_sub_scan(&loc, iovec, 0, ofs);
    *hi = iovec_sub_scan(&loc, iovec, ofs, total - ofs);
    iovec_free(iovec);
}

void iovec_free(struct iovec* iovec) {
    sys_assert(iovec);
    for (uint32_t i = 0; i < iovec->len; i++) refbuf_free_apply(iovec->body[i].rbuf);
    iovec_header_free(iovec);
}

uint32_t iovec_len(const struct iovec* iovec) {
    uint32_t len = 0;
    for (uint32_t i = 0; i < iovec->len; i++) len += iovec->body[i].len;
    return len;
}

bool_t iovec_is_empty(const struct iovec* iovec) { return iovec_len(iovec) == 0; }

// Compares bytes, not layout: pieces of 2 + 2 equal pieces of 1 + 3 if the bytes match, compared
// in runs of 1, 1 and 2.
bool_t iovec_eq(const struct iovec* a, const struct iovec* b) {
    uint32_t ia = 0, ib = 0, oa = 0, ob = 0;
    for (;;) {
        // Steps past finished and empty elements, so that both sides have a byte left and k is at
        // least 1. Otherwise the loop could stand still.
        while (ia < a->len && oa == a->body[ia].len) {
            ia++;
            oa = 0;
        }
        while (ib < b->len && ob == b->body[ib].len) {
            ib++;
            ob = 0;
        }
        // The vectors are equal only if both run out together.
        if (ia == a->len || ib == b->len) return ia == a->len && ib == b->len;
        uint32_t ra = a->body[ia].len - oa, rb = b->body[ib].len - ob;
        uint32_t k = ra < rb ? ra : rb;
        if (memcmp(a->body[ia].buf + oa, b->body[ib].buf + ob, k)) return FALSE;
        oa += k;
        ob += k;
    }
}

void iovec_check(const struct iovec* iovec) {
    sys_assert(iovec);
    assert_bool(iovec->free);
    for (uint32_t i = 0; i < iovec->len; i++) {
        const struct iovec_elem* e = &iovec->body[i];
        refbuf_bounds(e->rbuf, e->buf, 0, e->len);
    }
}

void iovec_bounds(const struct iovec* iovec, uint32_t ofs, uint32_t n) {
    uint32_t total = iovec_len(iovec);
    // n is tested first so that total - n cannot wrap. For total = 10, n = 4 allows ofs up to 6,
    // and an empty range may start at 10.
    if (n > total || ofs > total - n) iovec_bounds_fail(ofs, n, total);
}

void iovec_check_refcount(const struct iovec* iovec, int32_t expected) {
    for (uint32_t i = 0; i < iovec->len; i++) {
        const struct refbuf* rbuf = iovec->body[i].rbuf;
        // A mismatch is only printed. refbuf_check then runs for each element whether or not the
        // count matched.
        if (rbuf->count != expected) {
            sys_eprintf("   iovec:        %p\n", (const void*)iovec);
            sys_eprintf("     len:        %i\n", (int)iovec->len);
            sys_eprintf("     free:       %i\n", (int)iovec->free);
            sys_eprintf("   rbuf:         %i\n", (int)i);
            sys_eprintf("     count:      %i\n", (int)rbuf->count);
        }
        refbuf_check(rbuf);
    }
}

void iovec_dump(const char* title, const struct iovec* iovec) {
    sys_eprintf("IOVEC:dump niov=%d len=%d %s\n", (int)iovec->len, (int)iovec_len(iovec), title);
    for (uint32_t i = 0; i < iovec->len; i++) {
        sys_eprintf("  %d:len=%d buf=%08lx\n", (int)i, (int)iovec->body[i].len, (unsigned long)iovec->body[i].buf);
    }
}
