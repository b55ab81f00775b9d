// Kernel sockets behind a handle with two event callbacks, sends and receives
// over arrays of kernel buffers that never block or raise SIGPIPE, the
// datagram fast path, multicast membership, and the layer's error codes.
//
// The handle is opaque above this layer: callers see no kernel socket call.
#pragma once
#include "linux/kal_iovec.h"
#include "linux/sys_addr.h"
#include "linux/sys_types.h"

// The layer's error codes: a kernel result that is not negative passes
// through; a negative kernel errno maps to one of these.
typedef int kal_error;
enum : int {
    KAL_EFAULT = -1,
    KAL_EACCES = -2,
    KAL_ENODEV = -4,
    KAL_ENOTSOCK = -5,
    KAL_ENOMEM = -6,
    KAL_EAGAIN = -7,
    KAL_EINTR = -8,
    KAL_EMSGSIZE = -9,
    KAL_ERESTART = -10,
    KAL_ENETUNREACH = -13,
    KAL_ENETDOWN = -14,
    KAL_ECONNRESET = -15,
    KAL_ECONNABORTED = -16,
    KAL_ECONNREFUSED = -17,
    KAL_EHOSTDOWN = -18,
    KAL_EHOSTUNREACH = -19,
    KAL_ETIMEDOUT = -20,
    KAL_EPIPE = -21,
    KAL_ENOTCONN = -22,
    KAL_EINPROGRESS = -23,
    KAL_EADDRNOTAVAIL = -24,
    KAL_EINVAL = -999,
    // Every other kernel error. Callers test for particular codes and class
    // -6 to -10 as transient, so this one is apart from all of them: a stream
    // that meets it counts as broken.
    KAL_EUNKNOWN = -1000,
};

kal_error kal_sys_to_error(int err);


#define KAL_SKB_BUFFER_LEN 65535

// The kernel's names and values for what callers hand to the layer.
#define AF_INET 2
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define SOL_SOCKET 1
#define SO_REUSEADDR 2
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define MSG_DONTWAIT 0x40
#define O_NONBLOCK 04000
#define INADDR_ANY 0u

// An IPv4 socket address in the kernel's layout; port and address in network
// byte order. Only port and address are read.
struct kal_sockaddr_in {
    uint16_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    uint8_t sin_zero[8];
};
static_assert(sizeof(kal_sockaddr_in) == 16, "the kernel's IPv4 socket address is 16 bytes");

// An IPv4 membership request: the group, then the local interface.
struct kal_ip_mreq {
    uint32_t imr_multiaddr;
    uint32_t imr_interface;
};
static_assert(sizeof(kal_ip_mreq) == 8, "an IPv4 membership request is 8 bytes");

// The handle, and the datagram the fast path took into its buffer.
struct kal_sock;
struct kal_skb;

// Events and handler slots.
#define KAL_SOCK_RECV 0 // data has arrived
#define KAL_SOCK_SEND 1 // send space has become free

typedef void (*kal_sock_handler)(struct kal_sock* sock, int event, void* arg);

// What kal_sock_peek asks for.
#define KAL_SOCK_PEEK_SEND 1 // free send space: always -1 (unknown)
#define KAL_SOCK_PEEK_RECV 2 // bytes waiting to be read

struct kal_sock* kal_sock_socket(int family, int type, int protocol);
void kal_sock_close(struct kal_sock* sock);
kal_error kal_sock_bind(struct kal_sock* sock, const struct kal_sockaddr_in* address);
// The length is not used; flags go to the connect (O_NONBLOCK).
kal_error kal_sock_connect(struct kal_sock* sock, const struct kal_sockaddr_in* address, int length, int flags);
kal_error kal_sock_setsockopt(struct kal_sock* sock, int level, int option, const void* value, int length);
int kal_sock_fcntl(struct kal_sock* sock, int command, long argument);
int kal_sock_peek(struct kal_sock* sock, int what);
int kal_sock_connected(struct kal_sock* sock);
// Handler and argument change together: a hook calls the old pair or the new
// one. Returns once no hook runs the old pair (unless called from that hook).
int kal_sock_setHandler(struct kal_sock* sock, int which, kal_sock_handler handler, void* arg);
// Every send and receive is made with MSG_DONTWAIT | MSG_NOSIGNAL; the flags
// argument is not used. Destination and source may be null.
kal_error kal_sock_iovec_sendto(struct kal_sock* sock, const struct kal_iovec* elements, int count, int length,
                                int flags, const struct kal_sockaddr_in* destination);
kal_error kal_sock_iovec_recvfrom(struct kal_sock* sock, const struct kal_iovec* elements, int count, int length,
                                  int flags, struct sys_addr* source);
kal_error kal_sock_recv(struct kal_sock* sock, void* buffer, int length, int flags);
int kal_sock_isSendReady(struct kal_sock* sock);
kal_error kal_sock_getLocalEndpoint(struct kal_sock* sock, struct sys_addr* address);
int linux_sock_connect_nonblock_complete(struct kal_sock* sock);

// The datagram fast path: one datagram at a time in the handle's buffer,
// overwritten by the next receive.
struct kal_skb* kal_skb_recv(struct kal_sock* sock, int flags);
uint8_t* kal_skb_buffer(const struct kal_skb* skb);
uint32_t kal_skb_length(const struct kal_skb* skb);
// The sender of the datagram now in the buffer (zero for none): what a frame
// says about its sender can be checked against it.
struct sys_addr kal_skb_source(const struct kal_skb* skb);
void kal_skb_free(struct kal_sock* sock, struct kal_skb* skb);

// option must be IP_ADD_MEMBERSHIP; anything else gives -4.
kal_error kal_mc_req(struct kal_sock* sock, int option, const struct kal_ip_mreq* request);
