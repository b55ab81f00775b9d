/*
 * Socket helpers for tests that bind a UDP socket, join it to a multicast group, and resize the
 * receive buffer of a socket known only by its port.
 */
#include "tests/common/trans_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// Address and port are stored unconverted, so both must be in network order; the caller closes the
// returned descriptor.
int peer_udp_at(uint32_t inet, uint16_t port, bool reuse) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Has to precede bind, which consults it when checking for address conflicts.
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = inet;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool peer_mc_join(int fd, uint32_t group) {
    ip_mreq m;
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

bool peer_grow_rcvbuf(uint16_t port, int bytes) {
    // Probes the process's own descriptor numbers; getsockname fails on closed ones and
    // non-sockets, and the first UDP match decides the result.
    for (int fd = 0; fd < 4096; fd++) {
        sockaddr_in a;
        socklen_t len = sizeof a;
        int type = 0;
        socklen_t tlen = sizeof type;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM || a.sin_port != port)
            continue;
        return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
    }
    return false;
}
