// An IPv4 endpoint: address and port, both in network byte order, 6 packed bytes.
#pragma once
#include "linux/sys_types.h"

#pragma pack(push, 1)
struct sys_addr {
    uint32_t inet;
    uint16_t port;
};
#pragma pack(pop)
static_assert(sizeof(sys_addr) == 6, "sys_addr is 6 packed bytes");

int sys_addr_eq(const struct sys_addr* a, const struct sys_addr* b);
char* sys_addr_to_string_alloc(const struct sys_addr* a); // "{inet=%s;port=%u}"
char* sys_inet_to_string_alloc(uint32_t inet);           // "%u.%u.%u.%u"
int kal_inet_to_string(char* buffer, uint32_t inet);      // the same into 16 bytes; 0
uint32_t sys_inet_any(void);
