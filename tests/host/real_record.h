/* The module's control record for the plain C program, which cannot include
   the module's C++ headers: the same 1644 bytes, field for field. The C++
   end-to-end test checks every offset against the module's own definition. */
#pragma once
#include <stdint.h>

enum {
    tavo_ctl_cmd = 10001,
    tavo_cmd_add = 1,
    tavo_cmd_delete = 2,
    tavo_cmd_get_config = 4,
    tavo_cmd_enable = 100,
    tavo_cmd_disable = 101,
    tavo_cmd_enum = 1000,
    tavo_cmd_get_mask = 8001
};

struct tavo_config {
    char management_group[256];
    char volume_name[256];
    char auth_group[256];
    char reserved_name[256];
    uint32_t reserved0;
    uint32_t ip_bind; /* network byte order */
    int16_t lock_mode;
    int16_t use_multicast;
    int16_t reserved1;
    int16_t use_unicast;
    int16_t unicast_count;
    int16_t pad0;
    uint32_t unicast_list[16]; /* network byte order */
    int16_t slot;
    uint16_t force;
    uint32_t flags;
    uint8_t unused[516];
} __attribute__((packed));

struct tavo_request {
    int32_t command;
    int32_t result;
    int32_t index;
    struct tavo_config config; /* or a command's own view */
} __attribute__((packed));

#ifdef __cplusplus
static_assert(sizeof(tavo_request) == 1644);
#else
_Static_assert(sizeof(struct tavo_request) == 1644, "record size");
_Static_assert(sizeof(struct tavo_config) == 1632, "configuration size");
#endif
