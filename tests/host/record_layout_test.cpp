// The plain C program's copy of the control record against the module's own
// definition, at compile time. No system headers here: the module's headers
// define names of their own that clash with them.
#include <stddef.h>

#include "common/ccb_ioctl.h"
#include "tests/host/real_record.h"

#define SAME_FIELD(f)                                                                                 \
    static_assert(offsetof(tavo_config, f) == offsetof(DeviceConfig, f) &&                           \
                  sizeof(tavo_config::f) == sizeof(DeviceConfig::f))
SAME_FIELD(management_group);
SAME_FIELD(volume_name);
SAME_FIELD(auth_group);
SAME_FIELD(reserved_name);
SAME_FIELD(reserved0);
SAME_FIELD(ip_bind);
SAME_FIELD(lock_mode);
SAME_FIELD(use_multicast);
SAME_FIELD(reserved1);
SAME_FIELD(use_unicast);
SAME_FIELD(unicast_count);
SAME_FIELD(pad0);
SAME_FIELD(unicast_list);
SAME_FIELD(slot);
SAME_FIELD(force);
SAME_FIELD(flags);
SAME_FIELD(unused);
#undef SAME_FIELD
static_assert(sizeof(tavo_config) == sizeof(DeviceConfig) && sizeof(tavo_request) == sizeof(ControlRequest));
static_assert(offsetof(tavo_request, command) == offsetof(ControlRequest, command) &&
              offsetof(tavo_request, result) == offsetof(ControlRequest, result) &&
              offsetof(tavo_request, index) == offsetof(ControlRequest, index) &&
              offsetof(tavo_request, config) == offsetof(ControlRequest, payload));
static_assert(tavo_ctl_cmd == TAVO_IOCTL_REQUEST && tavo_cmd_add == TAVO_CMD_ADD_CONFIG &&
              tavo_cmd_delete == TAVO_CMD_DELETE_CONFIG && tavo_cmd_get_config == TAVO_CMD_GET_CONFIG &&
              tavo_cmd_enable == TAVO_CMD_ENABLE && tavo_cmd_disable == TAVO_CMD_DISABLE &&
              tavo_cmd_enum == TAVO_CMD_ENUM && tavo_cmd_get_mask == TAVO_CMD_GET_MASK);
