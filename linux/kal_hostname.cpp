/*
 * Copies the host name out of system_utsname, at most 64 characters, into a new sys_alloc block or
 * the caller's buffer.
 */
#include "linux/kal_hostname.h"

#include <cstring>

#include "kernel/utsname.h"
#include "linux/sys_mem.h"

char* zel_sys_gethostname(void) {
    size_t n = strnlen(system_utsname.nodename, sizeof system_utsname.nodename - 1);
    char* s = (char*)sys_alloc(n + 1);
    memcpy(s, system_utsname.nodename, n);
    s[n] = 0;
    return s;
}

// No size is passed: the buffer needs room for 65 bytes.
int kal_gethostname(char* buffer) {
    size_t n = strnlen(system_utsname.nodename, sizeof system_utsname.nodename - 1);
    memcpy(buffer, system_utsname.nodename, n);
    buffer[n] = 0;
    return 0;
}
