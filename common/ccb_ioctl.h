// The control record that a management program sends through the control
// device, its command codes, and the dispatch of one record.
#pragma once
#include <cstddef>

#include "common/ccb_device.h"
#include "linux/sys_types.h"

#define TAVO_IOCTL_REQUEST 10001
#define TAVO_CONTROL_REQUEST_LEN 1644
#define TAVO_CONTROL_PAYLOAD_LEN 1632

#define TAVO_CMD_ADD_CONFIG 1
#define TAVO_CMD_DELETE_CONFIG 2
#define TAVO_CMD_MODIFY_CONFIG 3
#define TAVO_CMD_GET_CONFIG 4
#define TAVO_CMD_MODIFY_GOSSIP_LIST 10
#define TAVO_CMD_ENABLE 100
#define TAVO_CMD_DISABLE 101
#define TAVO_CMD_SET_CLIENT_NAME 202
#define TAVO_CMD_GET_CLIENT_NAME 203
#define TAVO_CMD_ENUM 1000
#define TAVO_CMD_GET_MASK 8001
#define TAVO_CMD_SET_MASK 8002
#define TAVO_CMD_TRACE_ADD 9001
#define TAVO_CMD_TRACE_REMOVE 9002
#define TAVO_CMD_GET_STATS 9011
#define TAVO_CMD_RESET_STATS 9012
#define TAVO_CMD_ISCSI_RESERVE 10001

// Host byte order throughout.
struct ControlRequest {
    int32_t command;
    int32_t result;
    int32_t index;
    uint8_t payload[TAVO_CONTROL_PAYLOAD_LEN]; // a DeviceConfig, or a command's view
} __attribute__((packed));
static_assert(sizeof(ControlRequest) == TAVO_CONTROL_REQUEST_LEN, "ControlRequest is 1644 bytes");
static_assert(offsetof(ControlRequest, payload) == 12);
static_assert(sizeof(DeviceConfig) == TAVO_CONTROL_PAYLOAD_LEN);

// Dispatches one record held in kernel memory under the command mutex;
// stores the result code in the record and returns it.
int32_t ovix_ioctl(struct ControlRequest* req);
int32_t ovix_ioctl_enum(struct ControlRequest* req);
int32_t ovix_ioctl_get_stats(struct ControlRequest* req);
int32_t ovix_ioctl_reset_stats(struct ControlRequest* req);
int32_t ovix_ioctl_iScsi_Reserve(struct ControlRequest* req);
