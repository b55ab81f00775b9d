// The host calls behind the stand-in's sockets (kernel/net.cpp). Kept apart
// because the host's socket headers define the same names as kernel/net.h:
// this interface speaks neither's constants. Results are a value >= 0 or a
// negative errno in the kernel's numbering.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/uio.h"

enum host_sock_type { HOST_UDP, HOST_TCP };

enum host_opt {
    HOST_SO_REUSEADDR,
    HOST_IP_MULTICAST_LOOP,
    HOST_IP_ADD_MEMBERSHIP,  // value: group then interface address, 8 bytes
    HOST_IP_DROP_MEMBERSHIP,
};

enum host_msg_flag : unsigned {
    HOST_MSG_DONTWAIT = 1,
    HOST_MSG_NOSIGNAL = 2,
    HOST_MSG_PEEK = 4,
};

// The most elements one host send or receive takes.
#define HOST_IOV_MAX 1024

// Addresses and ports are in network byte order throughout.
int host_socket(enum host_sock_type type); // a non-blocking socket's fd
void host_close(int fd);
int host_bind(int fd, uint32_t inet, uint16_t port);
int host_connect(int fd, uint32_t inet, uint16_t port);
int host_getsockname(int fd, uint32_t* inet, uint16_t* port);
int host_shutdown(int fd, int how); // 0 read, 1 write, 2 both
int host_setsockopt(int fd, enum host_opt opt, const void* value, unsigned len);
int host_fionread(int fd);
// Sends the first len bytes of vec; dest null for a connected socket.
int host_sendmsg(int fd, const struct kvec* vec, size_t num, size_t len, const uint32_t* dest_inet,
                 const uint16_t* dest_port, unsigned flags);
// Receives up to len bytes; the sender's address and port (0 when the host
// gives none) and, for datagrams, the address they were sent to.
int host_recvmsg(int fd, const struct kvec* vec, size_t num, size_t len, unsigned flags, uint32_t* src_inet,
                 uint16_t* src_port, uint32_t* dst_inet);
// TCP state in the kernel's numbering.
int host_tcp_state(int fd);
// Send buffer size and the memory queued for sending, as the host's TCP
// writability rule counts them.
int host_send_memory(int fd, int* sndbuf, int* wmem_queued);
// Takes and clears the host's pending error (hard, else soft): errno or 0.
int host_take_error(int fd);

// The poller of the network thread: edge-triggered.
struct host_event {
    uint64_t id;
    bool readable; // data, end of stream, hang-up or error
    bool writable;
};
int host_poller_create(void);
int host_poller_add(int poller, int fd, uint64_t id);
void host_poller_del(int poller, int fd);
// Has the poller look at the socket again: its present state comes as a new
// edge, and a stream found short of send space reports the space once it frees.
int host_poller_rearm(int poller, int fd, uint64_t id);
int host_poller_wait(int poller, struct host_event* events, int max); // waits; count
