// The kernel's {base, length} element of a buffer array. Named kvec, as the
// kernel names it, so that it never meets the infrastructure's own iovec.
#pragma once
#include <cstddef>

struct kvec {
    void* iov_base;
    size_t iov_len;
};
