// The fake module's control record: as large as the real one, so the host
// copies the same 1644 bytes.
#pragma once
#include <cstdint>

constexpr unsigned fake_ctl_major = 240;
constexpr unsigned fake_blk_major = 241;
constexpr unsigned fake_ctl_cmd = 10001;
constexpr unsigned fake_piece_limit = 128; // sectors the host may send in one buffer
constexpr uint32_t fake_answered = 0x600dcafe;

enum : uint32_t { fake_op_echo = 1, fake_op_plug = 2, fake_op_unplug = 3, fake_op_panic = 4 };

struct fake_record {
    uint32_t op;
    uint32_t minor;
    uint32_t sectors;
    int32_t read_only;
    int32_t result;
    uint32_t answered;
    char payload[1644 - 24];
};
static_assert(sizeof(fake_record) == 1644);
