// The control record shared with the driver: laid out byte for byte as the
// driver reads it (host byte order).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavotool {

constexpr unsigned long TAVO_IOCTL_REQUEST = 10001;

enum : int32_t {
    TAVO_CMD_ADD_CONFIG = 1,
    TAVO_CMD_DELETE_CONFIG = 2,
    TAVO_CMD_ENABLE = 100,
    TAVO_CMD_DISABLE = 101,
    TAVO_CMD_ENUM = 1000,
    TAVO_CMD_GET_MASK = 8001,
    TAVO_CMD_SET_MASK = 8002,
    TAVO_CMD_TRACE_ADD = 9001,
    TAVO_CMD_TRACE_REMOVE = 9002,
    TAVO_CMD_GET_STATS = 9011,
    TAVO_CMD_ISCSI_RESERVE = 10001,
};

constexpr int kMaxDevices = 64;
constexpr size_t kNameField = 256;

struct DeviceConfig {
    char management_group[kNameField];
    char volume_name[kNameField];
    char auth_group[kNameField];
    char reserved_name[kNameField];
    uint32_t reserved0;
    uint32_t ip_bind;  // network byte order
    int16_t lock_mode;
    int16_t use_multicast;
    int16_t reserved1;  // the tool keeps the section's enabled flag here; sent as 0
    int16_t use_unicast;
    int16_t unicast_count;
    uint32_t unicast_list[16];  // network byte order
    int16_t slot;
    uint16_t force;
    uint32_t flags;
    unsigned char unused[516];

    // Appends the addresses of a comma-separated list; 1 when one is held.
    int parseUnicastList(const char* text);
};

static_assert(sizeof(DeviceConfig) == 1632);
static_assert(offsetof(DeviceConfig, volume_name) == 0x100);
static_assert(offsetof(DeviceConfig, auth_group) == 0x200);
static_assert(offsetof(DeviceConfig, reserved_name) == 0x300);
static_assert(offsetof(DeviceConfig, reserved0) == 0x400);
static_assert(offsetof(DeviceConfig, ip_bind) == 0x404);
static_assert(offsetof(DeviceConfig, lock_mode) == 0x408);
static_assert(offsetof(DeviceConfig, use_multicast) == 0x40a);
static_assert(offsetof(DeviceConfig, reserved1) == 0x40c);
static_assert(offsetof(DeviceConfig, use_unicast) == 0x40e);
static_assert(offsetof(DeviceConfig, unicast_count) == 0x410);
static_assert(offsetof(DeviceConfig, unicast_list) == 0x414);
static_assert(offsetof(DeviceConfig, slot) == 0x454);
static_assert(offsetof(DeviceConfig, force) == 0x456);
static_assert(offsetof(DeviceConfig, flags) == 0x458);
static_assert(offsetof(DeviceConfig, unused) == 0x45c);

struct ControlRequest {
    int32_t command;
    int32_t result;
    int32_t index;
    unsigned char payload[sizeof(DeviceConfig)];
};

static_assert(sizeof(ControlRequest) == 1644);
static_assert(offsetof(ControlRequest, result) == 4);
static_assert(offsetof(ControlRequest, index) == 8);
static_assert(offsetof(ControlRequest, payload) == 12);

}  // namespace tavotool
