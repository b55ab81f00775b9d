// In-kernel IPv4 sockets: UDP and TCP on host sockets that never block, with
// the data-ready and write-space callbacks run from one network thread in
// interrupt context.
//
// Everything the module needs is defined here (no host socket header leaks
// into module code); kernel/net.cpp maps it to the host. Only the calls the
// module makes are offered, in the shape of the kernel's in-kernel socket
// calls, which take kernel buffers directly. Every operation is non-blocking:
// the module asks for nothing else.
#pragma once
#include <atomic>
#include <cstddef>

#include "kernel/types.h"
#include "kernel/uio.h"

#ifndef ERESTART
#define ERESTART 85
#endif

#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define SOL_SOCKET 1
#define SOL_IP 0
#define SO_REUSEADDR 2
#define SO_BSDCOMPAT 14 // accepted and ignored, as current kernels do
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36

#define MSG_PEEK 0x2
#define MSG_DONTWAIT 0x40
#define MSG_NOSIGNAL 0x4000 // without it a send on a broken stream raises SIGPIPE

#define O_NONBLOCK 04000
#define FIONREAD 0x541B
#define SIOCINQ FIONREAD

#define INADDR_ANY 0u

// TCP states in the kernel's numbering.
enum {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT,
    TCP_SYN_RECV,
    TCP_FIN_WAIT1,
    TCP_FIN_WAIT2,
    TCP_TIME_WAIT,
    TCP_CLOSE,
    TCP_CLOSE_WAIT,
    TCP_LAST_ACK,
    TCP_LISTEN,
    TCP_CLOSING,
};

enum sock_shutdown_cmd { SHUT_RD = 0, SHUT_WR = 1, SHUT_RDWR = 2 };

struct in_addr {
    u32 s_addr; // network byte order
};

struct sockaddr {
    u16 sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    u16 sin_family;
    u16 sin_port; // network byte order
    struct in_addr sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(struct sockaddr_in) == 16, "the kernel's IPv4 socket address is 16 bytes");

struct ip_mreq {
    struct in_addr imr_multiaddr;
    struct in_addr imr_interface;
};
static_assert(sizeof(struct ip_mreq) == 8, "an IPv4 membership request is 8 bytes");

struct msghdr {
    void* msg_name; // a struct sockaddr_in, or null
    int msg_namelen;
    void* msg_control;
    size_t msg_controllen;
    unsigned msg_flags;
};

struct sock;
struct sock_host;

// A field that the host's stack keeps up to date: each read asks it.
struct sock_host_int {
    int (*read)(const struct sock* sk);
    const struct sock* sk;
    operator int() const { return read(sk); }
};

struct socket {
    int type;
    struct sock* sk;
};

struct sock {
    u16 family;
    u16 type;
    int protocol;
    sock_host_int state;       // TCP_*; a UDP socket is TCP_CLOSE
    sock_host_int sndbuf;      // send buffer size in bytes of memory
    sock_host_int wmem_queued; // memory taken by data queued for sending
    int allocation;            // GFP flags for the socket's buffers
    // Pending error and soft error (positive errno) beside the host's own,
    // which sock_error takes; tests store what the host cannot produce.
    std::atomic<int> err{0};
    std::atomic<int> err_soft{0};
    // The callbacks run on the network thread, in interrupt context; the
    // owner may swap them at any time.
    std::atomic<void*> user_data{nullptr};
    std::atomic<void (*)(struct sock* sk, int bytes)> data_ready{nullptr};
    std::atomic<void (*)(struct sock* sk)> write_space{nullptr};
    struct socket* socket;
    struct sock_host* host; // stand-in internals
};

// The callbacks a new socket starts with: nothing sleeps on a stand-in socket.
void sock_def_readable(struct sock* sk, int bytes);
void sock_def_write_space(struct sock* sk);

int sock_create(int family, int type, int protocol, struct socket** res);
// Deregisters the socket from the network thread and waits for a callback
// of it in flight (unless called from that callback), then frees it.
void sock_release(struct socket* sock);

int kernel_bind(struct socket* sock, const struct sockaddr* addr, int addrlen);
// Never waits: a TCP connect answers -EINPROGRESS until it completes.
int kernel_connect(struct socket* sock, const struct sockaddr* addr, int addrlen, int flags);
int kernel_getsockname(struct socket* sock, struct sockaddr* addr, int* addrlen);
int kernel_sock_shutdown(struct socket* sock, enum sock_shutdown_cmd how);
int kernel_setsockopt(struct socket* sock, int level, int optname, const void* optval, unsigned optlen);
// FIONREAD: arg points at an int that receives the bytes waiting to be read.
int kernel_sock_ioctl(struct socket* sock, int cmd, unsigned long arg);
// Send or receive up to len bytes over num elements; bytes or -errno. A
// stream may move fewer bytes than asked; a datagram goes whole.
int kernel_sendmsg(struct socket* sock, struct msghdr* msg, const struct kvec* vec, size_t num, size_t len);
int kernel_recvmsg(struct socket* sock, struct msghdr* msg, const struct kvec* vec, size_t num, size_t len,
                   int flags);

// Reports the socket's present state to its callbacks once more, as a new
// edge: a callback that was not yet listening when the last edge went by
// hears of it. Nothing for a socket the network thread does not watch yet.
void sock_repoll(struct sock* sk);

// Takes and clears the pending error: -errno or 0. The host's stack keeps a
// socket's hard and soft errors as one, so a host soft error comes out here.
int sock_error(struct sock* sk);

// Datagrams of a UDP socket as socket buffers.
struct iphdr {
    u8 version_ihl;
    u8 tos;
    u16 tot_len;
    u16 id;
    u16 frag_off;
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr; // network byte order
    u32 daddr;
};
static_assert(sizeof(struct iphdr) == 20, "an IPv4 header without options is 20 bytes");

struct udphdr {
    u16 source; // network byte order
    u16 dest;
    u16 len;
    u16 check;
};
static_assert(sizeof(struct udphdr) == 8, "a UDP header is 8 bytes");

struct sk_buff {
    unsigned int len;    // bytes from data on: the UDP header and the payload
    unsigned char* data; // the UDP header, then the payload
    union {
        struct udphdr* uh;
    } h;
    union {
        struct iphdr* iph;
    } nh;
};

// The next datagram of the socket, or null with *err set (-EAGAIN when none
// is waiting). Never waits, whatever noblock says.
struct sk_buff* skb_recv_datagram(struct sock* sk, unsigned flags, int noblock, int* err);
// 0, or -EFAULT when [offset, offset + size) is not inside the buffer.
int skb_copy_datagram(const struct sk_buff* from, int offset, char* to, int size);
void skb_free_datagram(struct sock* sk, struct sk_buff* skb);
