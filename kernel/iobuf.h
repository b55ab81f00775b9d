// Kernel I/O vectors for raw transfers: the caller's buffer pinned page by
// page. Here the pages are the caller's own memory; a caller served through
// another copier (see khost.h) gets kernel pages, filled from its buffer when
// mapped and, for a read, copied back to it when unmapped.
#pragma once
#include "kernel/types.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

struct page {
    char* virt;
};
static inline void* kmap(struct page* p) { return p->virt; }
static inline void kunmap(struct page* p) {}

struct kiobuf {
    int nr_pages;
    int offset; // of the data in the first page
    int length; // bytes
    struct page** maplist;
    int locked;
    // stand-in bookkeeping
    struct page* pages;
    char* bounce;
    void* user;
    int rw;
};

int alloc_kiovec(int nr, struct kiobuf** bufp);
void free_kiovec(int nr, struct kiobuf** bufp);
int alloc_kiovec_sz(int nr, struct kiobuf** bufp, int* szp);
void free_kiovec_sz(int nr, struct kiobuf** bufp, int* szp);
// rw READ: the transfer fills the caller's memory; WRITE: it reads from it.
int map_user_kiobuf(int rw, struct kiobuf* iobuf, unsigned long va, size_t len);
void unmap_kiobuf(struct kiobuf* iobuf);
