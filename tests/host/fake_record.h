/* The fake module's control record: as large as the real one, so the host
   copies the same 1644 bytes. Shared by the C++ tests and the C program. */
#pragma once
#include <stdint.h>

enum {
    fake_ctl_major = 240,
    fake_blk_major = 241,
    fake_ctl_cmd = 10001,
    fake_piece_limit = 128 /* sectors the host may send in one buffer */
};
#define fake_answered 0x600dcafeu

enum { fake_op_echo = 1, fake_op_plug = 2, fake_op_unplug = 3, fake_op_panic = 4 };

struct fake_record {
    uint32_t op;
    uint32_t minor;
    uint32_t sectors;
    int32_t read_only;
    int32_t result;
    uint32_t answered;
    char payload[1644 - 24];
};
#ifdef __cplusplus
static_assert(sizeof(fake_record) == 1644);
#else
_Static_assert(sizeof(struct fake_record) == 1644, "record size");
#endif
