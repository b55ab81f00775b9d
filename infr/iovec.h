// Scatter-gather vectors of refbuf slices and their forward scan cursor.
//
// Ownership: only iovec_append, iovec_concat, iovec_sub_take, iovec_split and
// iovec_free consume their vector argument; every other operation leaves it as
// it was. Cutting and copying take new references and never copy bytes.
#pragma once
#include <cstddef>

#include "infr/refbuf.h"
#include "linux/sys_types.h"

// One slice [buf, buf + len) of the storage of rbuf, holding one reference.
struct iovec_elem {
    struct refbuf* rbuf;
    uint8_t* buf;
    uint32_t len;
};

// A heap vector holds exactly len elements in body (the array runs past its
// declared size). A flat vector (free 0) is this header with its one element,
// embedded in the owner's record.
struct iovec {
    uint32_t len;  // elements, not bytes
    bool_t free;   // 1: heap header, freed when the vector is consumed
    struct iovec_elem body[1];
};

// Forward-only cursor: element index and the vector offset at which it begins.
struct iovec_loc {
    uint32_t idx;
    uint32_t ofs;
};

inline void iovec_loc_init(struct iovec_loc* loc) {
    loc->idx = 0;
    loc->ofs = 0;
}

// A heap array of vector pointers, filled by the caller.
struct iovec_array {
    uint32_t len;
    struct iovec* body[1];  // len entries
};

// Bytes of a heap header of n elements.
inline size_t iovec_header_size(uint32_t n) { return offsetof(struct iovec, body) + (size_t)n * sizeof(struct iovec_elem); }

// Sets up a flat vector over [buf + ofs, buf + ofs + n) of rbuf, taking over
// the caller's reference.
void iovec_flat_init(struct iovec* flat, struct refbuf* rbuf, uint8_t* buf, uint32_t ofs, uint32_t n);

struct iovec* iovec_empty(void);
struct iovec* iovec_alloc(struct refbuf* rbuf, uint8_t* buf, uint32_t ofs, uint32_t n);
struct iovec* iovec_alloc_writable(uint32_t n);
struct iovec* iovec_alloc_writable_align(uint32_t n, uint32_t align);
// Takes the heap storage buf of ofs + n bytes.
struct iovec* iovec_of_buf(uint8_t* buf, uint32_t ofs, uint32_t n);
struct iovec* iovec_of_buf_copy(const uint8_t* buf, uint32_t ofs, uint32_t n);
// nullptr when i is not below the element count.
struct iovec* iovec_element(const struct iovec* iovec, uint32_t i);
// Pointer to byte ofs when the vector has exactly one element, else nullptr.
uint8_t* iovec_singleton(const struct iovec* iovec, uint32_t ofs, uint32_t n);
struct iovec* iovec_copy(const struct iovec* iovec);
struct iovec_array* iovec_array_create(uint32_t n);
void iovec_array_free(struct iovec_array* array);  // the array only, not the vectors
inline struct iovec* iovec_take(struct iovec* iovec) { return iovec; }

struct iovec* iovec_append(struct iovec* a, struct iovec* b);  // consumes a and b
struct iovec* iovec_concat(struct iovec_array* array);        // consumes the vectors
struct iovec* iovec_sub_scan(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t n);
struct iovec* iovec_sub(const struct iovec* iovec, uint32_t ofs, uint32_t n);
struct iovec* iovec_sub_take(struct iovec* iovec, uint32_t ofs, uint32_t n);  // consumes iovec
void iovec_split(struct iovec* iovec, uint32_t ofs, struct iovec** lo, struct iovec** hi);  // consumes iovec
void iovec_free(struct iovec* iovec);

uint32_t iovec_len(const struct iovec* iovec);  // bytes
bool_t iovec_is_empty(const struct iovec* iovec);
bool_t iovec_eq(const struct iovec* a, const struct iovec* b);
void iovec_check(const struct iovec* iovec);
void iovec_bounds(const struct iovec* iovec, uint32_t ofs, uint32_t n);
void iovec_check_refcount(const struct iovec* iovec, int32_t expected);
void iovec_dump(const char* title, const struct iovec* iovec);

// Locates [ofs, ofs + n), n > 0, moving loc forward: the element holding byte
// ofs with the inner offset of ofs, and the first element whose end is at or
// beyond ofs + n with the inner end offset. Touches only the elements up to the
// range's end; a range past the vector's end panics with the bounds message.
void iovec_loc_range(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t n, uint32_t* idx_lo,
                     uint32_t* ofs_lo, uint32_t* idx_hi, uint32_t* ofs_hi);
