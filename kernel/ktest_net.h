// Test controls of the stand-in's sockets (never used by module code).
#pragma once

// The next kernel_connect answers result (0, a positive value or a negative
// errno) without reaching the host: outcomes loopback cannot produce at once.
void knet_connect_result_next(int result);
// The next skb_copy_datagram fails with err (a negative errno) without
// copying: a failure a well-formed datagram cannot produce.
void knet_copy_fail_next(int err);
// The next socket made starts with these pending error and soft error
// (positive errnos), which the host cannot produce apart.
void knet_errors_next(int err, int err_soft);
// Stand-in sockets made and not yet released.
int knet_socket_count(void);
// Releases now waiting for a callback of their socket to return.
int knet_release_waiters(void);
