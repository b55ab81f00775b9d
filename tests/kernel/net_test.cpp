#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kernel/ktest_net.h"
#include "kernel/net.h"
#include "kernel/sched.h"
#include "tests/support/net_peer.h"
#include "tests/support/test_support.h"

namespace {

struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> in_irq{0};
};

socket* udp_bound(sockaddr_in* local) {
    socket* s = nullptr;
    if (sock_create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) != 0) return nullptr;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = peer_loopback();
    int len = sizeof *local;
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        kernel_getsockname(s, reinterpret_cast<sockaddr*>(local), &len) != 0) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// A callback may release its own socket: the release does not wait for
// itself, and nothing of the socket is touched afterwards.
void release_self(sock* sk, int) {
    auto* seen = static_cast<Seen*>(sk->user_data.load());
    seen->in_irq = in_interrupt();
    sock_release(sk->socket);
    seen->calls++;
}

TEST(KernelNet, CallbackInInterruptMayReleaseItsSocket) {
    Seen seen;
    sockaddr_in local;
    int before = knet_socket_count();
    socket* s = udp_bound(&local);
    ASSERT_NE(s, nullptr);
    s->sk->user_data = &seen;
    s->sk->write_space = sock_def_write_space;
    s->sk->data_ready = release_self;
    uint16_t port;
    int peer = peer_udp(&port);
    ASSERT_EQ(peer_sendto(peer, "ping", 4, local.sin_addr.s_addr, local.sin_port), 4);
    ASSERT_TRUE(wait_until([&] { return seen.calls.load() == 1; }));
    EXPECT_EQ(seen.in_irq.load(), 1);
    EXPECT_TRUE(wait_until([&] { return knet_socket_count() == before; }));
    peer_close(peer);
}

// Holds the network thread in the first data-ready callback until released.
struct Gate {
    std::atomic<int> calls{0};
    std::atomic<bool> open{false};
};

void gated_ready(sock* sk, int) {
    auto* g = static_cast<Gate*>(sk->user_data.load());
    if (g->calls++ == 0)
        while (!g->open.load()) std::this_thread::yield();
}

// Edges are never lost: data that comes while a callback runs, or after the
// reader has met would-block, brings another callback.
TEST(KernelNet, DataDuringACallbackOrAfterWouldBlockCallsAgain) {
    Gate gate;
    sockaddr_in local;
    socket* s = udp_bound(&local);
    ASSERT_NE(s, nullptr);
    s->sk->user_data = &gate;
    s->sk->data_ready = gated_ready;
    uint16_t port;
    int peer = peer_udp(&port);
    ASSERT_EQ(peer_sendto(peer, "a", 1, local.sin_addr.s_addr, local.sin_port), 1);
    ASSERT_TRUE(wait_until([&] { return gate.calls.load() == 1; }));
    ASSERT_EQ(peer_sendto(peer, "b", 1, local.sin_addr.s_addr, local.sin_port), 1);
    gate.open = true;
    ASSERT_TRUE(wait_until([&] { return gate.calls.load() >= 2; }));

    int err = 0;
    for (int i = 0; i < 2; i++) {
        sk_buff* skb = skb_recv_datagram(s->sk, 0, 1, &err);
        ASSERT_NE(skb, nullptr);
        skb_free_datagram(s->sk, skb);
    }
    EXPECT_EQ(skb_recv_datagram(s->sk, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    int seen = gate.calls.load();
    ASSERT_EQ(peer_sendto(peer, "c", 1, local.sin_addr.s_addr, local.sin_port), 1);
    EXPECT_TRUE(wait_until([&] { return gate.calls.load() > seen; }));
    sock_release(s);
    peer_close(peer);
}

TEST(KernelNet, DatagramBufferCarriesTheHeaders) {
    sockaddr_in local;
    socket* s = udp_bound(&local);
    ASSERT_NE(s, nullptr);
    uint16_t port;
    int peer = peer_udp(&port);
    ASSERT_EQ(peer_sendto(peer, "12345", 5, local.sin_addr.s_addr, local.sin_port), 5);
    int err = 0;
    sk_buff* skb = nullptr;
    ASSERT_TRUE(wait_until([&] { return (skb = skb_recv_datagram(s->sk, 0, 1, &err)) != nullptr; }));
    EXPECT_EQ(skb->len, 8u + 5u);
    EXPECT_EQ(skb->h.uh->source, port);
    EXPECT_EQ(skb->h.uh->dest, local.sin_port);
    EXPECT_EQ(skb->nh.iph->saddr, peer_loopback());
    EXPECT_EQ(skb->nh.iph->daddr, peer_loopback());
    char buf[8] = {};
    EXPECT_EQ(skb_copy_datagram(skb, 8, buf, 5), 0);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(skb_copy_datagram(skb, 8, buf, 6), -EFAULT);
    skb_free_datagram(s->sk, skb);
    EXPECT_EQ(skb_recv_datagram(s->sk, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    sock_release(s);
    peer_close(peer);
}

} // namespace
