// Kernel I/O vectors: the caller's buffer as a list of pages.
#include "kernel/iobuf.h"

#include <cstdint>
#include <cstring>

#include "kernel/blkdev.h"
#include "kernel/khost.h"
#include "kernel/slab.h"
#include "kernel/uaccess.h"

// Gives all nr vectors or none: when allocation number i fails, the i vectors made so far are
// freed and their slots set to null, and the slots from i on are left as they were.
int alloc_kiovec(int nr, struct kiobuf** bufp) {
    for (int i = 0; i < nr; i++) {
        auto* b = static_cast<kiobuf*>(kmalloc(sizeof(kiobuf), GFP_KERNEL));
        if (!b) {
            free_kiovec(i, bufp);
            return -ENOMEM;
        }
        // The zeroed maplist marks the vector as not mapped; map_user_kiobuf, unmap_kiobuf and
        // free_kiovec all test it.
        std::memset(b, 0, sizeof *b);
        bufp[i] = b;
    }
    return 0;
}

// A vector still mapped is unmapped first, so a read's kernel pages reach the caller before they
// are freed. Each of the nr slots must hold a vector.
void free_kiovec(int nr, struct kiobuf** bufp) {
    for (int i = 0; i < nr; i++) {
        if (bufp[i]->maplist) unmap_kiobuf(bufp[i]);
        kfree(bufp[i]);
        bufp[i] = nullptr;
    }
}

int alloc_kiovec_sz(int nr, struct kiobuf** bufp, int* szp) { return alloc_kiovec(nr, bufp); }
void free_kiovec_sz(int nr, struct kiobuf** bufp, int* szp) { free_kiovec(nr, bufp); }

int map_user_kiobuf(int rw, struct kiobuf* iobuf, unsigned long va, size_t len) {
    if (rw != READ && rw != WRITE) return -EINVAL;
    if (iobuf->maplist) return -EINVAL;
    // The sum is smaller than va when the range wraps past the top of the address space. The upper
    // limit keeps the length within the int field.
    if (va + len < va || len > 0x7fffffffu) return -EINVAL;
    // A read of the device writes the caller's memory.
    if (len && !access_ok(rw == READ ? VERIFY_WRITE : VERIFY_READ, (const void*)va, len)) return -EFAULT;
    unsigned long first = va & PAGE_MASK;
    // Counts every page touched, not len / PAGE_SIZE: va 0x1ff0 with len 0x20 gives first 0x1000,
    // then (0x1010 + 0xfff) >> 12 = 2 pages for 32 bytes.
    int nr = len ? (int)(((va + len - first) + PAGE_SIZE - 1) >> PAGE_SHIFT) : 0;
    // At least one element even for an empty range, so that maplist is not null and the vector
    // counts as mapped.
    auto** list = static_cast<page**>(kmalloc(sizeof(page*) * (nr ? nr : 1), GFP_KERNEL));
    auto* pages = static_cast<page*>(kmalloc(sizeof(page) * (nr ? nr : 1), GFP_KERNEL));
    char* bounce = nullptr;
    bool direct = kuser_in_process();
    if (!direct && nr) bounce = static_cast<char*>(kmalloc((size_t)nr << PAGE_SHIFT, GFP_KERNEL));
    if (!list || !pages || (!direct && nr && !bounce)) {
        kfree(list);
        kfree(pages);
        kfree(bounce);
        return -ENOMEM;
    }
    // The data sits at the same offset in the kernel pages as in the caller's first page, so users
    // of the vector need not know which kind they got.
    int offset = (int)(va - first);
    // Also for a read: bytes it does not reach go back to the caller unchanged.
    if (bounce && copy_from_user(bounce + offset, (const void*)va, len) != 0) {
        kfree(list);
        kfree(pages);
        kfree(bounce);
        return -EFAULT;
    }
    for (int i = 0; i < nr; i++) {
        // Page addresses only: the transfer touches the caller's bytes alone.
        pages[i].virt = bounce ? bounce + ((size_t)i << PAGE_SHIFT)
                               : reinterpret_cast<char*>(first + ((unsigned long)i << PAGE_SHIFT));
        list[i] = &pages[i];
    }
    iobuf->nr_pages = nr;
    iobuf->offset = offset;
    iobuf->length = (int)len;
    iobuf->maplist = list;
    iobuf->pages = pages;
    iobuf->bounce = bounce;
    iobuf->user = (void*)va;
    iobuf->rw = rw;
    iobuf->locked = 1;
    return 0;
}

// Does nothing on an unmapped vector, so a second call is harmless. The copy back needs bounce,
// offset and length, so it comes before they are freed or cleared.
void unmap_kiobuf(struct kiobuf* iobuf) {
    if (!iobuf->maplist) return;
    // Best effort, as the pages of a mapped caller would simply stay written.
    if (iobuf->bounce && iobuf->rw == READ)
        (void)copy_to_user(iobuf->user, iobuf->bounce + iobuf->offset, (unsigned long)iobuf->length);
    kfree(iobuf->bounce);
    kfree(iobuf->pages);
    kfree(iobuf->maplist);
    iobuf->maplist = nullptr;
    iobuf->pages = nullptr;
    iobuf->bounce = nullptr;
    iobuf->nr_pages = 0;
    iobuf->length = 0;
    iobuf->locked = 0;
}
