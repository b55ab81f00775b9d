// The host program: serves the module's character devices, block devices
// and /proc files to real programs through a FUSE mount. Plain C++ on POSIX
// and libfuse3; it calls the kernel stand-in's host API, never module code.
#pragma once

// The module the host loads: the host is linked with one definition of
// tavo_host_linked_module, the module's start and stop (host/module.cpp) or
// the tests' fake module.
struct tavo_host_module {
    const char* name;   // its line in proc/modules
    int (*start)(void); // 0, or a negative errno: the host then exits non-zero
    void (*stop)(void); // undoes start; runs after every handle is released
};
extern const tavo_host_module tavo_host_linked_module;

// Runs the host: `tavo-host ROOT [param=value ...]`. Returns the exit code.
int tavo_host_main(int argc, char** argv, const tavo_host_module& module);
