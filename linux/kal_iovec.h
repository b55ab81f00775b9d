// One {base, length} entry of the arrays that socket sends and receives take;
// the vector layer fills such arrays straight from its elements.
#pragma once
#include "linux/sys_types.h"

struct kal_iovec {
    uint8_t* iov_base;
    uint32_t iov_len;
};
