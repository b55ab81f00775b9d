/*
 * Compares IPv4 endpoints and turns them into text, reading the fields byte by byte so that the
 * result does not depend on the host's byte order.
 */
#include "linux/sys_addr.h"

#include <cstdio>
#include <cstring>

#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

int sys_addr_eq(const struct sys_addr* a, const struct sys_addr* b) {
    return a->inet == b->inet && a->port == b->port ? 1 : 0;
}

int kal_inet_to_string(char* buffer, uint32_t inet) {
    uint8_t b[4];
    std::memcpy(b, &inet, 4); // network order: the first byte in memory comes first
    std::snprintf(buffer, 16, "%u.%u.%u.%u", (unsigned)b[0], (unsigned)b[1], (unsigned)b[2], (unsigned)b[3]);
    return 0;
}

char* sys_inet_to_string_alloc(uint32_t inet) {
    char text[16];
    kal_inet_to_string(text, inet);
    return sys_sprintf("%s", text);
}

char* sys_addr_to_string_alloc(const struct sys_addr* a) {
    uint16_t port_net = a->port;
    uint8_t p[2];
    std::memcpy(p, &port_net, 2);
    char* inet = sys_inet_to_string_alloc(a->inet);
    // Port 3260 lies in memory as 0x0C, 0xBC: 12 * 256 + 188.
    char* s = sys_sprintf("{inet=%s;port=%u}", inet, (unsigned)(p[0] << 8 | p[1]));
    sys_free(inet, std::strlen(inet) + 1);
    return s;
}

uint32_t sys_inet_any(void) { return 0; }
