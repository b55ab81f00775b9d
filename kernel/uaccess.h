// Copies between the module and the memory of the process it serves. The
// copies go through the calling process's copier (see khost.h); a copy that
// stops short is a fault.
#pragma once
#include "kernel/types.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

// Both return the number of bytes not copied (0 when all were). A short
// copy_from_user zeroes the rest of the destination.
unsigned long copy_from_user(void* to, const void* from, unsigned long n);
unsigned long copy_to_user(void* to, const void* from, unsigned long n);
// 1 when the caller's range may be accessed.
int access_ok(int type, const void* addr, unsigned long size);
// 0 or -EFAULT.
int verify_area(int type, const void* addr, unsigned long size);

template <class T, class V> static inline int put_user(V x, T* ptr) {
    T v = (T)x;
    return copy_to_user(ptr, &v, sizeof v) ? -EFAULT : 0;
}
template <class T> static inline int get_user(T& x, const T* ptr) {
    return copy_from_user(&x, ptr, sizeof x) ? -EFAULT : 0;
}
