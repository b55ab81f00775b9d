/*
 * Carries out non-blocking IPv4 socket operations and edge-triggered polling through host system
 * calls. The functions take plain descriptors, translate the interface's own constants into the
 * host's, and turn a failed call into a negative errno or, for the state and error queries, a
 * neutral value. Nothing is remembered between calls: the caller owns each descriptor and the
 * poller. A socket is made first, then added to a poller under an id of the caller's choosing, and
 * that id comes back with each event from the wait.
 */
#include "kernel/net_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The host numbers its errors and TCP states as the kernel does, so they pass
// through unchanged.
static_assert(EINTR == 4 && EAGAIN == 11 && ENOMEM == 12 && EACCES == 13 && EFAULT == 14 && ENODEV == 19 &&
                  EINVAL == 22 && EPIPE == 32 && ENOTSOCK == 88 && EMSGSIZE == 90 && ERESTART == 85 &&
                  EADDRNOTAVAIL == 99 && ENETDOWN == 100 && ENETUNREACH == 101 && ECONNABORTED == 103 &&
                  ECONNRESET == 104 && ENOTCONN == 107 && ETIMEDOUT == 110 && ECONNREFUSED == 111 &&
                  EHOSTDOWN == 112 && EHOSTUNREACH == 113 && EINPROGRESS == 115,
              "host errno numbering differs from the kernel's");
static_assert(TCP_ESTABLISHED == 1 && TCP_SYN_SENT == 2 && TCP_CLOSE == 7 && TCP_CLOSE_WAIT == 8 &&
                  TCP_CLOSING == 11,
              "host TCP state numbering differs from the kernel's");

namespace {

// Must run straight after the failed call, before another library call can overwrite errno.
int fail() { return -errno; }

sockaddr_in inet_addr_of(uint32_t inet, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = inet;
    return a;
}

// The interface's bits are not the host's: HOST_MSG_PEEK is 4 while MSG_PEEK is 2, so they are
// mapped one by one. A value of 5 becomes MSG_DONTWAIT | MSG_PEEK, and unknown bits are dropped.
int msg_flags(unsigned f) {
    int r = 0;
    if (f & HOST_MSG_DONTWAIT) r |= MSG_DONTWAIT;
    if (f & HOST_MSG_NOSIGNAL) r |= MSG_NOSIGNAL;
    if (f & HOST_MSG_PEEK) r |= MSG_PEEK;
    return r;
}

// The host's iovec over the first len bytes of vec.
size_t host_iov(const struct kvec* vec, size_t num, size_t len, ::iovec* out) {
    // Elements of 100 and 200 bytes with len 150 become entries of 100 and 50; elements after that
    // are left out. The caller must give out room for num entries, which is why both callers check
    // num against HOST_IOV_MAX first.
    size_t n = 0;
    for (size_t i = 0; i < num && len > 0; i++) {
        size_t k = vec[i].iov_len < len ? vec[i].iov_len : len;
        out[n].iov_base = vec[i].iov_base;
        out[n].iov_len = k;
        len -= k;
        n++;
    }
    return n;
}

} // namespace

int host_socket(enum host_sock_type type) {
    // Both flags are set at creation, so there is no moment when the descriptor could block or be
    // inherited across an exec.
    int fd = ::socket(AF_INET, (type == HOST_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail();
    if (type == HOST_UDP) {
        int on = 1; // tells each datagram's destination address
        // The result is not checked: without the option the socket still works, and host_recvmsg
        // reports destination 0.
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    return fd;
}

void host_close(int fd) { ::close(fd); }

int host_bind(int fd, uint32_t inet, uint16_t port) {
    sockaddr_in a = inet_addr_of(inet, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : fail();
}

int host_connect(int fd, uint32_t inet, uint16_t port) {
    sockaddr_in a = inet_addr_of(inet, port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : fail();
}

int host_getsockname(int fd, uint32_t* inet, uint16_t* port) {
    sockaddr_in a;
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return fail();
    *inet = a.sin_addr.s_addr;
    *port = a.sin_port;
    return 0;
}

int host_shutdown(int fd, int how) {
    // Anything other than 0 or 1 shuts both directions.
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fd, h) == 0 ? 0 : fail();
}

int host_setsockopt(int fd, enum host_opt opt, const void* value, unsigned len) {
    // Set only for the options whose value goes to the host unchanged. The membership cases and
    // the default return from inside the switch, so both are set whenever the last call is
    // reached.
    int level, name;
    ip_mreq mreq;
    switch (opt) {
    case HOST_SO_REUSEADDR:
        level = SOL_SOCKET;
        name = SO_REUSEADDR;
        break;
    case HOST_IP_MULTICAST_LOOP:
        level = IPPROTO_IP;
        name = IP_MULTICAST_LOOP;
        break;
    case HOST_IP_ADD_MEMBERSHIP:
    case HOST_IP_DROP_MEMBERSHIP:
        // The two copies below read 8 bytes from value; they go through memcpy because value
        // carries no alignment promise.
        if (len < 8) return -EINVAL;
        std::memcpy(&mreq.imr_multiaddr.s_addr, value, 4);
        std::memcpy(&mreq.imr_interface.s_addr, static_cast<const char*>(value) + 4, 4);
        return ::setsockopt(fd, IPPROTO_IP, opt == HOST_IP_ADD_MEMBERSHIP ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                            &mreq, sizeof mreq) == 0
                   ? 0
                   : fail();
    default:
        return -ENOPROTOOPT;
    }
    return ::setsockopt(fd, level, name, value, len) == 0 ? 0 : fail();
}

int host_fionread(int fd) {
    // On a UDP socket Linux reports the size of the next datagram here, not the sum of those
    // queued.
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : fail();
}

int host_sendmsg(int fd, const struct kvec* vec, size_t num, size_t len, const uint32_t* dest_inet,
                 const uint16_t* dest_port, unsigned flags) {
    // The array below has a fixed size, so this check must come before host_iov fills it.
    if (num > HOST_IOV_MAX) return -EMSGSIZE;
    ::iovec iov[HOST_IOV_MAX];
    msghdr m;
    std::memset(&m, 0, sizeof m);
    // Declared outside the branch because m.msg_name points at it until sendmsg has run.
    sockaddr_in a;
    // A non-null dest_inet requires a non-null dest_port as well.
    if (dest_inet) {
        a = inet_addr_of(*dest_inet, *dest_port);
        m.msg_name = &a;
        m.msg_namelen = sizeof a;
    }
    m.msg_iov = iov;
    m.msg_iovlen = host_iov(vec, num, len, iov);
    ssize_t r = ::sendmsg(fd, &m, msg_flags(flags));
    return r < 0 ? fail() : (int)r;
}

int host_recvmsg(int fd, const struct kvec* vec, size_t num, size_t len, unsigned flags, uint32_t* src_inet,
                 uint16_t* src_port, uint32_t* dst_inet) {
    if (num > HOST_IOV_MAX) return -EMSGSIZE;
    ::iovec iov[HOST_IOV_MAX];
    // Room for one IP_PKTINFO message, aligned because the CMSG macros read the buffer as cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    msghdr m;
    std::memset(&m, 0, sizeof m);
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    m.msg_iov = iov;
    m.msg_iovlen = host_iov(vec, num, len, iov);
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(fd, &m, msg_flags(flags));
    if (r < 0) return fail();
    // The host rewrites msg_namelen. A TCP stream gives no sender name, so the length falls short
    // and the source is reported as 0.
    bool named = m.msg_namelen >= sizeof a && a.sin_family == AF_INET;
    if (src_inet) *src_inet = named ? a.sin_addr.s_addr : 0;
    if (src_port) *src_port = named ? a.sin_port : 0;
    if (dst_inet) {
        *dst_inet = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            // ipi_addr is the destination from the datagram's header, so for multicast it is the
            // group address.
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo pi;
                std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                *dst_inet = pi.ipi_addr.s_addr;
            }
        }
    }
    return (int)r;
}

int host_tcp_state(int fd) {
    tcp_info ti;
    socklen_t n = sizeof ti;
    std::memset(&ti, 0, sizeof ti);
    // A socket that is not TCP fails here and reads as TCP_CLOSE, the state kernel/net.h gives for
    // UDP.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0) return TCP_CLOSE;
    return ti.tcpi_state;
}

int host_send_memory(int fd, int* sndbuf, int* wmem_queued) {
    // The host's memory counters, the very ones its writability test uses.
    uint32_t mem[9] = {};
    // A size in bytes, not elements. On failure neither output is written.
    socklen_t n = sizeof mem;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &n) != 0) return fail();
    *sndbuf = (int)mem[3];      // SK_MEMINFO_SNDBUF
    *wmem_queued = (int)mem[5]; // SK_MEMINFO_WMEM_QUEUED
    return 0;
}

// Unlike its neighbours this returns a positive errno. Reading SO_ERROR also clears it, so a
// second call gives 0 unless a new error has come up; a failed query counts as no error.
int host_take_error(int fd) {
    int e = 0;
    socklen_t n = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &n) != 0) return 0;
    return e;
}

int host_poller_create(void) {
    int p = ::epoll_create1(EPOLL_CLOEXEC);
    return p < 0 ? fail() : p;
}

namespace {

int poller_ctl(int poller, int op, int fd, uint64_t id) {
    epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    // Add and modify share this set because a modify replaces the old one entirely. With EPOLLET a
    // condition is reported when it arises, not for as long as it lasts, so the receiver must use
    // it up or rearm.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    return ::epoll_ctl(poller, op, fd, &ev) == 0 ? 0 : fail();
}

} // namespace

int host_poller_add(int poller, int fd, uint64_t id) { return poller_ctl(poller, EPOLL_CTL_ADD, fd, id); }

// A modify polls the socket at once; a stream that the poll finds short of
// send space is marked for a wake-up when the space comes back.
int host_poller_rearm(int poller, int fd, uint64_t id) { return poller_ctl(poller, EPOLL_CTL_MOD, fd, id); }

// Does not take back events that an earlier wait has already returned, so their id may still turn
// up afterwards.
void host_poller_del(int poller, int fd) { ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr); }

int host_poller_wait(int poller, struct host_event* events, int max) {
    epoll_event ev[64];
    // At most 64 events come back per call; further ready sockets stay queued for the next wait.
    if (max > 64) max = 64;
    int n;
    // A signal only interrupts the wait. As the timeout is infinite, it can restart without
    // working out a remaining time.
    do {
        n = ::epoll_wait(poller, ev, max, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail();
    for (int i = 0; i < n; i++) {
        uint32_t e = ev[i].events;
        events[i].id = ev[i].data.u64;
        // Hang-ups and errors count as readable so that a reader wakes up and meets them in its
        // receive call. EPOLLERR alone gives readable without writable.
        events[i].readable = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        events[i].writable = (e & EPOLLOUT) != 0;
    }
    return n;
}
