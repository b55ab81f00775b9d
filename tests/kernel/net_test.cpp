/*
 * Tests kernel-style UDP sockets against a peer on loopback: when data-ready callbacks come, how a
 * release interacts with them, and what a received buffer holds. A test binds a socket, attaches a
 * callback to its sock and sends from the peer; the network thread then runs the callback while
 * the test thread polls shared counters. Holding the first callback at a gate fixes the order of
 * events that would otherwise race. Cases that end the process run in a child.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kernel/ktest_net.h"
#include "kernel/net.h"
#include "kernel/sched.h"
#include "kernel/printk.h"
#include "kernel/random.h"
#include "tests/support/death_style.h"
#include "tests/support/net_peer.h"
#include "tests/support/test_support.h"

namespace {

// Returns a UDP socket on loopback that the caller must release, or null on failure, when any
// socket already made is released here. The zeroed port lets the system choose one, and
// kernel_getsockname then writes the real address to *local for peers to send to.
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

// Holds the network thread in the first data-ready callback until released.
struct Gate {
    // Raised on entry, before any waiting, so a value of 1 tells the test that the network thread
    // is inside the callback.
    std::atomic<int> calls{0};
    std::atomic<bool> open{false};
};

// Only the call that finds the count at 0 spins; later ones just count. The gate is read through
// user_data, so tests set that before installing this callback.
void gated_ready(sock* sk, int) {
    auto* g = static_cast<Gate*>(sk->user_data.load());
    if (g->calls++ == 0)
        while (!g->open.load()) std::this_thread::yield();
}

// Edges are never lost: data that comes while a callback runs, or after the
// reader has met would-block, brings another callback.
// A release waits for the socket's callback: a callback that releases a
// socket sleeps in interrupt context.
void release_self(sock* sk, int) { sock_release(sk->socket); }

TEST(KernelNetDeath, ReleaseInACallbackIsReported) {
    ScopedDeathTestStyle style("threadsafe"); // the network thread does not survive a fork
    // The last wait has a condition that is never true. It keeps the child alive while the network
    // thread receives the datagram and reports the release.
    EXPECT_DEATH(
        {
            sockaddr_in local;
            socket* s = udp_bound(&local);
            s->sk->data_ready = release_self;
            uint16_t port;
            int peer = peer_udp(&port);
            peer_sendto(peer, "ping", 4, local.sin_addr.s_addr, local.sin_port);
            wait_until([] { return false; });
        },
        "sleeping function called from interrupt context: sock_release");
}

// The process may end while the network thread is inside a callback, a
// release waits for it and other threads log and draw random bytes: nothing
// they use is torn down under them.
TEST(KernelNetDeath, ExitWhileTheStandInsThreadsWork) {
    ScopedDeathTestStyle style("threadsafe");
    // Before exiting, the child has the network thread held at a gate that never opens, one
    // detached thread waiting in sock_release, and another logging in a loop. Status 0 also
    // requires that the release is still waiting at exit. The gate and busy are static because
    // lambdas without captures read them.
    EXPECT_EXIT(
        {
            alarm(20); // an exit that hangs fails as well
            static Gate gate;
            sockaddr_in local;
            socket* s = udp_bound(&local);
            s->sk->user_data = &gate;
            s->sk->data_ready = gated_ready;
            uint16_t port;
            int peer = peer_udp(&port);
            peer_sendto(peer, "a", 1, local.sin_addr.s_addr, local.sin_port);
            wait_until([] { return gate.calls.load() == 1; });
            std::thread([s] { sock_release(s); }).detach();
            wait_until([] { return knet_release_waiters() == 1; });
            static std::atomic<int> busy{0};
            std::thread([] {
                // Never ends, so the process exits while this thread is still working.
                for (;;) {
                    char b[4];
                    get_random_bytes(b, sizeof b);
                    printk("<6>busy\n");
                    // Set after a full pass, so random bytes and the log have both been used
                    // before the exit.
                    busy = 1;
                }
            }).detach();
            wait_until([] { return busy.load() == 1; });
            std::exit(knet_release_waiters() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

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
    // The first callback must be inside the gate before "b" is sent; otherwise "b" might not
    // arrive during a callback.
    ASSERT_TRUE(wait_until([&] { return gate.calls.load() == 1; }));
    ASSERT_EQ(peer_sendto(peer, "b", 1, local.sin_addr.s_addr, local.sin_port), 1);
    gate.open = true;
    // The network thread can call again only after leaving the gate, so a count of 2 proves that
    // "b" was not swallowed.
    ASSERT_TRUE(wait_until([&] { return gate.calls.load() >= 2; }));

    int err = 0;
    // Takes "a" and "b" off the queue, so that the next read finds it empty and meets would-block.
    for (int i = 0; i < 2; i++) {
        sk_buff* skb = skb_recv_datagram(s->sk, 0, 1, &err);
        ASSERT_NE(skb, nullptr);
        skb_free_datagram(s->sk, skb);
    }
    EXPECT_EQ(skb_recv_datagram(s->sk, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    // Sampled after would-block and before "c" is sent. The count may already exceed 2, so the
    // check is for growth, not a fixed number.
    int seen = gate.calls.load();
    ASSERT_EQ(peer_sendto(peer, "c", 1, local.sin_addr.s_addr, local.sin_port), 1);
    EXPECT_TRUE(wait_until([&] { return gate.calls.load() > seen; }));
    // The gate is on this stack and the callback uses it, so the socket is released before the
    // gate goes out of scope.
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
    // Delivery is asynchronous, so the non-blocking read is retried until it yields a buffer.
    ASSERT_TRUE(wait_until([&] { return (skb = skb_recv_datagram(s->sk, 0, 1, &err)) != nullptr; }));
    // The length includes the 8-byte UDP header: 8 + 5 = 13.
    EXPECT_EQ(skb->len, 8u + 5u);
    // Ports are compared as stored, in network byte order, with no conversion on either side.
    EXPECT_EQ(skb->h.uh->source, port);
    EXPECT_EQ(skb->h.uh->dest, local.sin_port);
    EXPECT_EQ(skb->nh.iph->saddr, peer_loopback());
    EXPECT_EQ(skb->nh.iph->daddr, peer_loopback());
    char buf[8] = {};
    // Offset 8 skips the UDP header. The zeroed buffer supplies the terminator for the string
    // comparison.
    EXPECT_EQ(skb_copy_datagram(skb, 8, buf, 5), 0);
    EXPECT_STREQ(buf, "12345");
    // Asking for 6 bytes from offset 8 would reach 14, past the 13 held, so the copy is refused.
    EXPECT_EQ(skb_copy_datagram(skb, 8, buf, 6), -EFAULT);
    skb_free_datagram(s->sk, skb);
    EXPECT_EQ(skb_recv_datagram(s->sk, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    sock_release(s);
    peer_close(peer);
}

} // namespace
