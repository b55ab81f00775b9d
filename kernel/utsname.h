/*
 * Declares the shared system names, each with room for 64 characters and a terminator.
 */
#pragma once
struct new_utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
    char domainname[65];
};
extern struct new_utsname system_utsname;
