#pragma once
// Host sockets the transport tests need beyond the shared loopback peers:
// a datagram socket at a chosen address and port, and multicast membership.
// Addresses and ports in network byte order.
#include <cstdint>

int peer_udp_at(uint32_t inet, uint16_t port, bool reuse);
bool peer_mc_join(int fd, uint32_t group);
// Enlarges the receive buffer of this process's datagram socket bound to
// port; false when none is found.
bool peer_grow_rcvbuf(uint16_t port, int bytes);
