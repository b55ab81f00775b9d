/*
 * Plain loopback TCP and UDP endpoints for tests, built straight on host sockets. Openers bind to
 * port 0 and read the kernel's choice back with getsockname, and the descriptor they return is the
 * caller's to close. Accepts and reads poll first, so that a silent other side costs a timeout and
 * not a hang. The SIGPIPE counter and the saved signal action are process-wide, so catch, count
 * and restore belong in that order.
 */
#include "tests/support/net_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The port stays in network order, as loopback() and peer_sendto expect it.
uint16_t bound_port(int fd) {
    sockaddr_in a;
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a.sin_port;
}

// A hangup or error also makes poll return above 0, so the read that follows reports it. A timeout
// and a failed poll both give false.
bool readable(int fd, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

std::atomic<int> g_sigpipes{0};
struct sigaction g_old_pipe;

void on_sigpipe(int) { g_sigpipes++; }

} // namespace

uint32_t peer_loopback(void) { return htonl(INADDR_LOOPBACK); }
uint16_t peer_port_net(uint16_t host_order) { return htons(host_order); }
uint32_t peer_inet_net(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl((uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | d);
}

int peer_tcp_listen(uint16_t* port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listener before listen, because accepted sockets inherit the size from it.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    *port = bound_port(fd);
    return fd;
}

int peer_accept(int listen_fd, int timeout_ms) {
    if (!readable(listen_fd, timeout_ms)) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

uint16_t peer_closed_port(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint16_t port = bound_port(fd);
    close(fd);
    return port;
}

// MSG_NOSIGNAL keeps this side's own broken writes out of g_sigpipes; they return -1 instead.
long peer_send(int fd, const void* p, size_t n) { return (long)send(fd, p, n, MSG_NOSIGNAL); }

long peer_recv(int fd, void* p, size_t n, int timeout_ms) {
    if (!readable(fd, timeout_ms)) return -1;
    return (long)recv(fd, p, n, 0);
}

void peer_close(int fd) { close(fd); }

void peer_reset(int fd) {
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

int peer_udp(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    *port = bound_port(fd);
    return fd;
}

long peer_sendto(int fd, const void* p, size_t n, uint32_t inet, uint16_t port) {
    sockaddr_in a = loopback(port);
    a.sin_addr.s_addr = inet;
    return (long)sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

long peer_recvfrom(int fd, void* p, size_t n, int timeout_ms, uint32_t* inet, uint16_t* port) {
    if (!readable(fd, timeout_ms)) return -1;
    sockaddr_in a;
    socklen_t len = sizeof a;
    long r = (long)recvfrom(fd, p, n, 0, reinterpret_cast<sockaddr*>(&a), &len);
    // A timeout or failed read leaves *inet and *port untouched.
    if (r >= 0) {
        *inet = a.sin_addr.s_addr;
        *port = a.sin_port;
    }
    return r;
}

bool peer_multicast_route(uint32_t group) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(htons(9));
    a.sin_addr.s_addr = group;
    // Connecting a UDP socket sends nothing: the kernel just looks up a route, and fails when
    // there is none.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void peer_sigpipe_catch(void) {
    // Zeroed before the handler goes in, so that no signal is lost. Catching twice without a
    // restore would save on_sigpipe itself as the old action.
    g_sigpipes = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigpipe;
    sigaction(SIGPIPE, &sa, &g_old_pipe);
}

int peer_sigpipe_count(void) { return g_sigpipes.load(); }

void peer_sigpipe_restore(void) { sigaction(SIGPIPE, &g_old_pipe, nullptr); }
