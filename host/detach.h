// Mount calls, apart from the kernel stand-in's headers: <sys/mount.h> names
// the same block ioctls.
#pragma once

// Lazily unmounts whatever is mounted at path.
void host_detach(const char* path);
// Aborts the FUSE connection with that number (the minor of the mount's
// device), mounting the FUSE control file system first when it is missing.
void host_abort_connection(unsigned conn);
// From here on a panic of the module (which aborts the process) says so and
// detaches the mount at path instead of leaving it dead; the module is not stopped.
void host_on_panic_detach(const char* path);
