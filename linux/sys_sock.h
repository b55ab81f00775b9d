// The system layer's stream sockets: creation, the non-blocking connect and
// its outcomes, the non-blocking stream read that tells a broken stream,
// readiness tests and option setters (most do nothing in this system).
#pragma once
#include "linux/kal_sock.h"
#include "linux/sys_addr.h"
#include "linux/sys_types.h"

struct kal_sock* sys_sock_stream(void);
void sys_sock_close(struct kal_sock* sock);

// Starts a connect without waiting. Answers 1 when it failed; *done is 0
// while it is still in progress.
int sys_connect_nonblock(struct kal_sock* sock, const struct sys_addr* address, int* done);
// 1 when the connect has failed: takes and clears the socket's pending error.
int sys_connect_nonblock_complete(struct kal_sock* sock);

// Bytes read without waiting (0 when none could be); *broken is 1 when the
// stream has ended or failed for good.
int sys_recv_stream(struct kal_sock* sock, void* buffer, int length, int* broken);
int sys_recv_peek(struct kal_sock* sock); // bytes waiting; 65536 when unknown
int sys_send_peek(struct kal_sock* sock); // free send space: always -1 (unknown)
int sys_send_ready(struct kal_sock* sock);
// code is a kal_error made positive: 0 transient, 1 broken.
int sys_stream_error(int code);

// Setters that change nothing: every send and receive is non-blocking
// already, and the kernel's defaults serve.
int sys_sock_nonblock(struct kal_sock* sock);
void sys_sockopt_tcp_no_delay(struct kal_sock* sock);
void sys_setsock_sendbuf(struct kal_sock* sock, int value);
void sys_setsock_recvbuf(struct kal_sock* sock, int value);
void sys_setsock_recvlowat(struct kal_sock* sock, int value);
