#pragma once
// Loopback peers on the host's own sockets for the socket tests. The kernel
// headers those tests use define the same names as the host's socket
// headers, so the peers live apart and speak plain integers: addresses and
// ports in network byte order, file descriptors, byte counts.
#include <cstddef>
#include <cstdint>

uint32_t peer_loopback(void); // 127.0.0.1
// Host order to network order and back, for test values.
uint16_t peer_port_net(uint16_t host_order);
uint32_t peer_inet_net(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// A TCP listener on 127.0.0.1; rcvbuf > 0 makes the accepted streams' receive
// buffer small (so that a sender fills up). Sets *port.
int peer_tcp_listen(uint16_t* port, int rcvbuf);
int peer_accept(int listen_fd, int timeout_ms); // -1 on timeout
// A loopback port that nobody listens on.
uint16_t peer_closed_port(void);
long peer_send(int fd, const void* p, size_t n);
// Waits up to timeout_ms for data; bytes read, 0 at end of stream, -1.
long peer_recv(int fd, void* p, size_t n, int timeout_ms);
void peer_close(int fd);
// Close with linger 0: the other side sees a reset.
void peer_reset(int fd);

int peer_udp(uint16_t* port); // bound to 127.0.0.1
long peer_sendto(int fd, const void* p, size_t n, uint32_t inet, uint16_t port);
long peer_recvfrom(int fd, void* p, size_t n, int timeout_ms, uint32_t* inet, uint16_t* port);

// Whether the host can route to the IPv4 multicast group.
bool peer_multicast_route(uint32_t group);

// Counts SIGPIPE instead of dying of it, until peer_sigpipe_restore.
void peer_sigpipe_catch(void);
int peer_sigpipe_count(void);
void peer_sigpipe_restore(void);
