// Test controls of the stand-in's sockets (never used by module code).
#pragma once

// The next kernel_connect answers result (0, a positive value or a negative
// errno) without reaching the host: outcomes loopback cannot produce at once.
void knet_connect_result_next(int result);
// Stand-in sockets made and not yet released.
int knet_socket_count(void);
// Releases now waiting for a callback of their socket to return.
int knet_release_waiters(void);
