/*
 * Wraps the kernel socket calls for TCP streams so that callers see a few plain outcomes instead
 * of kernel error codes. A connect starts in sys_connect_nonblock and, when that leaves done at 0,
 * is settled by sys_connect_nonblock_complete. Reads go through sys_recv_stream, which asks
 * sys_stream_error whether a failure ends the stream. No state is kept here between calls.
 */
#include "linux/sys_sock.h"

#include "infr/trace.h"
#include "linux/sys_diag.h"

#define sys_trace(...) trace_point("SYS", "_TRACE", "SYS", ":TRACE", __VA_ARGS__)

struct kal_sock* sys_sock_stream(void) { return kal_sock_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

void sys_sock_close(struct kal_sock* sock) { kal_sock_close(sock); }

int sys_connect_nonblock(struct kal_sock* sock, const struct sys_addr* address, int* done) {
    *done = 1;
    // Zeroed first, so that the fields not set below reach the kernel as zero.
    struct kal_sockaddr_in a = {};
    a.sin_family = AF_INET;
    // Port and address are copied without a byte swap, so sys_addr must already hold them in the
    // order the kernel expects.
    a.sin_port = address->port;
    a.sin_addr = address->inet;
    kal_error err = kal_sock_connect(sock, &a, sizeof a, O_NONBLOCK);
    int result = 0;
    if (err < 0) {
        sys_trace("sys_connect_nonblock() errno = %i", err);
        // In progress is finished later; any other refusal (the listed ones,
        // an unreachable host, network down, reset, an unlisted code) is a
        // failed connect, never a connected one.
        if (err == KAL_EINPROGRESS)
            *done = 0;
        else
            result = 1;
    }
    sys_trace("sys_connect_nonblock() error = %i", result);
    return result;
}

int sys_connect_nonblock_complete(struct kal_sock* sock) {
    sys_trace("sys_connect_nonblock_complete()");
    return linux_sock_connect_nonblock_complete(sock);
}

// Codes 6 to 10 are the transient ones: 6 and 10 answer 0, while 5 and 11 answer 1.
int sys_stream_error(int code) { return code >= 6 && code <= 10 ? 0 : 1; }

int sys_recv_stream(struct kal_sock* sock, void* buffer, int length, int* broken) {
    *broken = 0;
    sys_trace("sys_recv_stream()");
    // Asking for nothing says nothing about the stream.
    if (length == 0) return 0;
    kal_error n = kal_sock_recv(sock, buffer, length, MSG_DONTWAIT);
    if (n < 0) {
        // Errors come back negative, so -n is the positive code the test expects; a transient one
        // returns 0 with broken still 0.
        if (sys_stream_error(-n) == 0) return 0;
        *broken = 1;
        sys_trace("SYS:sys_recv_stream error=%u [not-panic]", (unsigned)-n);
        return 0;
    }
    if (n == 0) {
        *broken = 1; // the peer closed the stream
        return 0;
    }
    return n;
}

int sys_recv_peek(struct kal_sock* sock) {
    sys_trace("sys_recv_peek()");
    return kal_sock_peek(sock, KAL_SOCK_PEEK_RECV);
}

int sys_send_peek(struct kal_sock* sock) {
    sys_trace("sys_send_peek()");
    return kal_sock_peek(sock, KAL_SOCK_PEEK_SEND);
}

int sys_send_ready(struct kal_sock* sock) {
    sys_trace("sys_send_ready()");
    return kal_sock_isSendReady(sock);
}

int sys_sock_nonblock(struct kal_sock*) {
    sys_trace("sys_sock_nonblock()");
    return 0;
}

void sys_sockopt_tcp_no_delay(struct kal_sock*) {}

void sys_setsock_sendbuf(struct kal_sock* sock, int) { sys_assert(sock); }

void sys_setsock_recvbuf(struct kal_sock* sock, int) { sys_assert(sock); }

void sys_setsock_recvlowat(struct kal_sock* sock, int) { sys_assert(sock); }
