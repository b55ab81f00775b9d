#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "infr/trace.h"
#include "kernel/ktest_net.h"
#include "kernel/net.h"
#include "kernel/sched.h"
#include "linux/kal_sock.h"
#include "linux/sys_mem.h"
#include "linux/sys_sock.h"
#include "tests/support/net_peer.h"
#include "tests/support/death_style.h"
#include "tests/support/test_support.h"

namespace {

// Counts what on_event hears. The handler adds from the network thread while the test reads and
// resets, hence the atomics. outside_irq must end at zero: handlers are promised to run with
// in_interrupt() true.
struct Events {
    std::atomic<int> recv{0};
    std::atomic<int> send{0};
    std::atomic<int> outside_irq{0};
};

// Any event other than KAL_SOCK_RECV is counted as a send event, so install it just for those two.
// The argument must be an Events that outlives the installation.
void on_event(kal_sock*, int event, void* arg) {
    auto* e = static_cast<Events*>(arg);
    if (!in_interrupt()) e->outside_irq++;
    (event == KAL_SOCK_RECV ? e->recv : e->send)++;
}

// Port and address are stored as given, with no byte swapping, so callers pass them in the order
// that peer_loopback(), the peer_* helpers and sys_addr already use.
kal_sockaddr_in inet(uint32_t addr, uint16_t port) {
    kal_sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr = addr;
    return a;
}

// Binding to port 0 lets the kernel pick a free port, which is then read back into local for the
// peer to aim at. On failure the result is null, local may be unset and nothing stays open; on
// success the caller closes the socket.
kal_sock* udp_on_loopback(sys_addr* local) {
    kal_sock* s = kal_sock_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!s) return nullptr;
    kal_sockaddr_in a = inet(peer_loopback(), 0);
    if (kal_sock_bind(s, &a) != 0 || kal_sock_getLocalEndpoint(s, local) != 0) {
        kal_sock_close(s);
        return nullptr;
    }
    return s;
}

// Zero and positive values are byte counts or success and pass through unchanged, even 65536.
// Negative kernel errors become the layer's own codes, which don't follow errno: -EAGAIN is -11 on
// Linux but comes out as -7.
TEST(KalError, MapsEveryKernelError) {
    struct {
        int kernel;
        int code;
    } cases[] = {
        {0, 0},
        {7, 7},
        {65536, 65536},
        {-EFAULT, -1},
        {-EACCES, -2},
        {-ENODEV, -4},
        {-ENOTSOCK, -5},
        {-ENOMEM, -6},
        {-EAGAIN, -7},
        {-EINTR, -8},
        {-EMSGSIZE, -9},
        {-ERESTART, -10},
        {-ENETUNREACH, -13},
        {-ENETDOWN, -14},
        {-ECONNRESET, -15},
        {-ECONNABORTED, -16},
        {-ECONNREFUSED, -17},
        {-EHOSTDOWN, -18},
        {-EHOSTUNREACH, -19},
        {-ETIMEDOUT, -20},
        {-EPIPE, -21},
        {-ENOTCONN, -22},
        {-EINPROGRESS, -23},
        {-EADDRNOTAVAIL, -24},
        {-EINVAL, -999},
    };
    klog_clear_all();
    for (auto& c : cases) {
        EXPECT_EQ(kal_sys_to_error(c.kernel), c.code) << c.kernel;
        EXPECT_NE(c.code, KAL_EUNKNOWN);
    }
    // An error missing from the mapping writes a log line, so zero lines shows that no case above
    // took the fallback.
    EXPECT_EQ(klog_count("kal_sys_to_error()"), 0);
}

// Errors outside the mapping share one code, so the log line is what tells them apart. It prints
// the positive errno: EPERM as 1, EADDRINUSE as 98.
TEST(KalError, UnlistedErrorIsLoggedAndApart) {
    klog_clear_all();
    EXPECT_EQ(kal_sys_to_error(-EPERM), KAL_EUNKNOWN);
    EXPECT_EQ(kal_sys_to_error(-EADDRINUSE), KAL_EUNKNOWN);
    EXPECT_EQ(klog_count("kal_sys_to_error() == 1\n"), 1);
    EXPECT_EQ(klog_count("kal_sys_to_error() == 98\n"), 1);
    // Not a code that a stream takes for transient.
    EXPECT_LT(KAL_EUNKNOWN, 0);
    // The codes from -10 to -6 are the transient ones, from KAL_ERESTART up to KAL_ENOMEM. An
    // unknown error inside that range would be retried instead of ending the stream.
    EXPECT_FALSE(KAL_EUNKNOWN >= -10 && KAL_EUNKNOWN <= -6);
    // sys_stream_error takes the code with its sign flipped, hence the minus, and 1 means that the
    // stream is broken.
    EXPECT_EQ(sys_stream_error(-KAL_EUNKNOWN), 1);
}

TEST(KalSockDatagram, RoundTripKeepsTheSender) {
    Events ev;
    sys_addr local;
    kal_sock* s = udp_on_loopback(&local);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, on_event, &ev), 0);
    uint16_t peer_port;
    int peer = peer_udp(&peer_port);
    ASSERT_GE(peer, 0);

    // 1000 payload bytes come out whole at the start of the buffer, with
    // the address and port they came from.
    std::vector<uint8_t> out(1000);
    // The product is cut to a byte, so the pattern runs 0, 7, 14 and repeats after 256 bytes. A
    // payload shifted by a few bytes would fail the comparison.
    for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 7);
    ASSERT_EQ(peer_sendto(peer, out.data(), out.size(), local.inet, local.port), 1000);
    ASSERT_TRUE(wait_until([&] { return ev.recv.load() > 0; }));
    kal_skb* skb = kal_skb_recv(s, 0);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(kal_skb_length(skb), 1000u);
    EXPECT_EQ(std::memcmp(kal_skb_buffer(skb), out.data(), 1000), 0);
    sys_addr from = kal_skb_source(skb);
    sys_addr expect = {peer_loopback(), peer_port};
    EXPECT_TRUE(sys_addr_eq(&from, &expect));
    // Kept before the skb is given back, to compare with the buffer of the next datagram.
    uint8_t* buffer = kal_skb_buffer(skb);
    kal_skb_free(s, skb);
    // Reading the skb after kal_skb_free is deliberate: the socket keeps the skb for reuse, and
    // giving it back sets its length to zero.
    EXPECT_EQ(kal_skb_length(skb), 0u);
    EXPECT_EQ(kal_skb_recv(s, 0), nullptr); // nothing waiting

    // The next datagram lands in the same buffer.
    ASSERT_EQ(peer_sendto(peer, "abc", 3, local.inet, local.port), 3);
    // The receive counter is already above zero from the first datagram, so it can't announce the
    // second one; peeking at the queue can.
    ASSERT_TRUE(wait_until([&] { return kal_sock_peek(s, KAL_SOCK_PEEK_RECV) > 0; }));
    skb = kal_skb_recv(s, 0);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(kal_skb_buffer(skb), buffer);
    EXPECT_EQ(kal_skb_length(skb), 3u);
    kal_skb_free(s, skb);

    // Sending gathers the elements and stops at the length.
    uint8_t a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8}, c[] = {9, 10, 11, 12};
    // The elements hold 12 bytes but the length is 10, so the last one gives just its first two, 9
    // and 10. The datagram's final byte, got[9], is therefore 10.
    kal_iovec iov[] = {{a, 4}, {b, 4}, {c, 4}};
    kal_sockaddr_in to = inet(peer_loopback(), peer_port);
    EXPECT_EQ(kal_sock_iovec_sendto(s, iov, 3, 10, 0, &to), 10);
    uint8_t got[16];
    uint32_t src_inet;
    uint16_t src_port;
    ASSERT_EQ(peer_recvfrom(peer, got, sizeof got, 10000, &src_inet, &src_port), 10);
    EXPECT_EQ(got[9], 10);
    EXPECT_EQ(src_inet, local.inet);
    EXPECT_EQ(src_port, local.port);

    // The element receive names the sender too.
    ASSERT_EQ(peer_sendto(peer, "hello", 5, local.inet, local.port), 5);
    ASSERT_TRUE(wait_until([&] { return kal_sock_peek(s, KAL_SOCK_PEEK_RECV) > 0; }));
    uint8_t r1[2], r2[8];
    // Five bytes into room for ten: "he" fills the first element and "llo" starts the second. The
    // result is the datagram's length, not the room offered.
    kal_iovec riov[] = {{r1, 2}, {r2, 8}};
    sys_addr src = {0, 0};
    EXPECT_EQ(kal_sock_iovec_recvfrom(s, riov, 2, 10, 0, &src), 5);
    EXPECT_EQ(std::memcmp(r1, "he", 2), 0);
    EXPECT_EQ(std::memcmp(r2, "llo", 3), 0);
    EXPECT_TRUE(sys_addr_eq(&src, &expect));

    kal_sock_close(s);
    peer_close(peer);
    EXPECT_EQ(ev.outside_irq.load(), 0);
}

// A zero-length receive on a UDP socket would normally take the waiting datagram off the queue and
// discard it. The layer has to answer 0 without asking the kernel, which the full three bytes read
// afterwards prove.
TEST(KalSockDatagram, EmptyRequestLeavesTheDatagram) {
    sys_addr local;
    kal_sock* s = udp_on_loopback(&local);
    ASSERT_NE(s, nullptr);
    uint16_t peer_port;
    int peer = peer_udp(&peer_port);
    ASSERT_EQ(peer_sendto(peer, "xyz", 3, local.inet, local.port), 3);
    ASSERT_TRUE(wait_until([&] { return kal_sock_peek(s, KAL_SOCK_PEEK_RECV) > 0; }));
    uint8_t r[4];
    kal_iovec riov[] = {{r, 0}};
    EXPECT_EQ(kal_sock_iovec_recvfrom(s, riov, 1, 0, 0, nullptr), 0);
    kal_skb* skb = kal_skb_recv(s, 0);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(kal_skb_length(skb), 3u);
    kal_skb_free(s, skb);
    kal_sock_close(s);
    peer_close(peer);
}

// A connected stream to a loopback peer.
struct KalSockStream : ::testing::Test {
    // The -1 and null values mean not open, which lets TearDown clean up after an open() that
    // failed halfway. A test that closes or resets the peer itself must set peer back to -1, or it
    // would be closed twice.
    int listener = -1;
    int peer = -1;
    kal_sock* s = nullptr;
    Events ev;

    // Handlers go on before the connect so that ev sees its completion. A failed ASSERT leaves
    // just this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE. A small rcvbuf
    // gives the peer a small receive window, for tests that need the send side to fill up.
    void open(int rcvbuf = 0) {
        uint16_t port;
        listener = peer_tcp_listen(&port, rcvbuf);
        ASSERT_GE(listener, 0);
        s = sys_sock_stream();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, on_event, &ev), 0);
        ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_SEND, on_event, &ev), 0);
        sys_addr to = {peer_loopback(), port};
        int done;
        ASSERT_EQ(sys_connect_nonblock(s, &to, &done), 0);
        peer = peer_accept(listener, 10000);
        ASSERT_GE(peer, 0);
        // Send space comes once the connect has completed.
        ASSERT_TRUE(wait_until([&] { return ev.send.load() > 0; }));
        EXPECT_EQ(kal_sock_connected(s), 1);
    }

    // The peer reads all that was sent, emptying the stream's send queue.
    void drain(long sent) {
        static uint8_t sink[65536];
        // A stream has no message borders, so one read may return any part of what was sent; the
        // loop adds up the pieces until the total matches. The bytes themselves are thrown away.
        // An end of stream or an error fails the test instead of looping on.
        for (long got = 0; got < sent;) {
            long n = peer_recv(peer, sink, sizeof sink, 10000);
            ASSERT_GT(n, 0);
            got += n;
        }
    }

    // The socket is closed first: once that returns no handler can still be running, so the last
    // check reads a final count. Closing a null handle is allowed. The trace rule is removed here
    // so that a test which stops early can't leave it on for the next one.
    void TearDown() override {
        kal_sock_close(s);
        if (peer >= 0) peer_close(peer);
        if (listener >= 0) peer_close(listener);
        trace_remove("SYS_TRACE");
        EXPECT_EQ(ev.outside_irq.load(), 0);
    }
};

TEST_F(KalSockStream, PartialReadThenWouldBlock) {
    ASSERT_NO_FATAL_FAILURE(open());
    uint8_t out[40];
    for (int i = 0; i < 40; i++) out[i] = (uint8_t)i;
    ASSERT_EQ(peer_send(peer, out, 40), 40);
    ASSERT_TRUE(wait_until([&] { return ev.recv.load() > 0; }));
    EXPECT_EQ(sys_recv_peek(s), 40);
    uint8_t in[100];
    EXPECT_EQ(kal_sock_recv(s, in, 100, MSG_DONTWAIT), 40);
    EXPECT_EQ(std::memcmp(in, out, 40), 0);
    // With the queue empty the plain receive says KAL_EAGAIN, while sys_recv_stream below turns
    // the same state into 0 bytes with broken at 0.
    EXPECT_EQ(kal_sock_recv(s, in, 100, MSG_DONTWAIT), KAL_EAGAIN);
    // Starts at 1 to show that the call itself writes 0, rather than leaving the flag alone.
    int broken = 1;
    EXPECT_EQ(sys_recv_stream(s, in, 100, &broken), 0);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(kal_sock_connected(s), 1);
}

TEST_F(KalSockStream, PeerCloseEndsTheStream) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(peer_send(peer, "tail", 4), 4);
    peer_close(peer);
    peer = -1;
    // The handle stops counting as connected once the peer's close arrives, although four bytes
    // are still waiting to be read.
    ASSERT_TRUE(wait_until([&] { return kal_sock_connected(s) == 0; }));
    uint8_t in[16];
    int broken = 1;
    // Asking for nothing reports nothing, even now.
    EXPECT_EQ(sys_recv_stream(s, in, 0, &broken), 0);
    EXPECT_EQ(broken, 0);
    // Data queued before the close is delivered first; the end shows up on the read after it.
    EXPECT_EQ(sys_recv_stream(s, in, 16, &broken), 4);
    EXPECT_EQ(broken, 0);
    // At the end of the stream the plain receive returns 0. sys_recv_stream returns 0 as well,
    // just as it does when there is nothing to read yet, so broken is the one sign that tells the
    // two apart.
    EXPECT_EQ(kal_sock_recv(s, in, 16, MSG_DONTWAIT), 0);
    EXPECT_EQ(sys_recv_stream(s, in, 16, &broken), 0);
    EXPECT_EQ(broken, 1);
}

TEST_F(KalSockStream, ResetBreaksTheStreamWithOneTraceLine) {
    ASSERT_NO_FATAL_FAILURE(open());
    peer_reset(peer);
    peer = -1;
    ASSERT_TRUE(wait_until([&] { return kal_sock_connected(s) == 0; }));
    // The log is cleared and the trace rule added after the reset has arrived, so the counts below
    // cover the single sys_recv_stream call.
    klog_clear_all();
    trace_add("SYS_TRACE");
    uint8_t in[16];
    int broken = 0;
    EXPECT_EQ(sys_recv_stream(s, in, 16, &broken), 0);
    EXPECT_EQ(broken, 1);
    // The number is the layer's code with its sign flipped: KAL_ECONNRESET is -15, so the line
    // says 15.
    EXPECT_EQ(klog_count("SYS:TRACE:SYS:sys_recv_stream error=15 [not-panic]\n"), 1);
    EXPECT_EQ(klog_count("SYS:TRACE:sys_recv_stream()\n"), 1);
}

TEST_F(KalSockStream, SendBufferFullThenWritableAgain) {
    // The peer's small receive window fills, then the send queue.
    ASSERT_NO_FATAL_FAILURE(open(4096));
    EXPECT_EQ(sys_send_ready(s), 1);
    static uint8_t chunk[65536];
    kal_iovec iov = {chunk, sizeof chunk};
    long sent = 0;
    for (;;) {
        // A send may take part of the chunk, so sent adds up what was really accepted; drain()
        // needs the exact total. The limit of 1 << 30 bytes ends the test if KAL_EAGAIN never
        // comes.
        int n = kal_sock_iovec_sendto(s, &iov, 1, sizeof chunk, 0, nullptr);
        if (n == KAL_EAGAIN) break;
        ASSERT_GT(n, 0);
        sent += n;
        ASSERT_LT(sent, 1L << 30);
    }
    EXPECT_EQ(sys_send_ready(s), 0);
    // Connecting has already raised send events. Resetting the counter once the queue is full, and
    // before the peer reads, ties the next event to the space that drain() frees.
    ev.send = 0;
    ASSERT_NO_FATAL_FAILURE(drain(sent));
    ASSERT_TRUE(wait_until([&] { return ev.send.load() > 0; }));
    EXPECT_EQ(sys_send_ready(s), 1);
}

// Senders stop once the writability rule says no, mostly before the kernel
// itself runs out of space: the write-space callback must come all the same.
TEST_F(KalSockStream, StopByTheWritabilityRuleThenWriteSpace) {
    ASSERT_NO_FATAL_FAILURE(open(4096));
    static uint8_t chunk[1024];
    kal_iovec iov = {chunk, sizeof chunk};
    long sent = 0;
    // Small chunks let sys_send_ready turn false close to its threshold, while the kernel might
    // still accept more. KAL_EAGAIN also ends the loop, in case the kernel fills up first.
    while (sys_send_ready(s)) {
        int n = kal_sock_iovec_sendto(s, &iov, 1, sizeof chunk, 0, nullptr);
        if (n == KAL_EAGAIN) break;
        ASSERT_GT(n, 0);
        sent += n;
        ASSERT_LT(sent, 1L << 30);
    }
    ev.send = 0;
    ASSERT_NO_FATAL_FAILURE(drain(sent));
    EXPECT_TRUE(wait_until([&] { return ev.send.load() > 0; }));
    EXPECT_EQ(sys_send_ready(s), 1);
}

// The host takes a bounded number of elements per call; callers hand over
// up to 2048. A stream moves what it can, a datagram goes whole.
TEST_F(KalSockStream, MoreElementsThanOneHostCallTakes) {
    ASSERT_NO_FATAL_FAILURE(open());
    const int count = 2048;
    std::vector<uint8_t> out(count), in(count);
    for (int i = 0; i < count; i++) out[i] = (uint8_t)(i * 13 + 1);
    std::vector<kal_iovec> iov(count);
    // One byte per element makes element count and byte count the same number, so done can index
    // the array and also give the length that is left.
    for (int i = 0; i < count; i++) iov[i] = {&out[i], 1};
    for (int done = 0; done < count;) {
        // Each call may move fewer elements than it was handed, so the next one starts at the
        // first element not yet sent. If 1024 went out, the next call begins at iov[1024] with
        // 1024 to go.
        int n = kal_sock_iovec_sendto(s, &iov[done], count - done, count - done, 0, nullptr);
        ASSERT_GT(n, 0);
        done += n;
    }
    for (long got = 0; got < count;) {
        long n = peer_recv(peer, &in[got], count - got, 10000);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(in, out);

    ASSERT_EQ(peer_send(peer, out.data(), count), count);
    // Waiting until all 2048 bytes are queued means that each receive below finds data and none
    // fails on an empty queue.
    ASSERT_TRUE(wait_until([&] { return sys_recv_peek(s) == count; }));
    // The buffer still holds the right pattern from the first half. Without clearing it, the final
    // comparison would pass even if nothing were written.
    std::fill(in.begin(), in.end(), 0);
    for (int i = 0; i < count; i++) iov[i] = {&in[i], 1};
    for (int done = 0; done < count;) {
        int n = kal_sock_iovec_recvfrom(s, &iov[done], count - done, count - done, 0, nullptr);
        ASSERT_GT(n, 0);
        done += n;
    }
    EXPECT_EQ(in, out);
}

TEST(KalSockDatagram, MoreElementsThanOneHostCallTakes) {
    sys_addr local;
    kal_sock* s = udp_on_loopback(&local);
    ASSERT_NE(s, nullptr);
    uint16_t peer_port;
    int peer = peer_udp(&peer_port);
    const int count = 2048;
    // The receive buffer has one byte to spare, so a datagram that came out too long would return
    // a different count instead of being cut to the expected size.
    std::vector<uint8_t> out(count), in(count + 1);
    for (int i = 0; i < count; i++) out[i] = (uint8_t)(i * 13 + 1);
    std::vector<kal_iovec> iov(count);
    for (int i = 0; i < count; i++) iov[i] = {&out[i], 1};
    kal_sockaddr_in to = inet(peer_loopback(), peer_port);
    // No loop here, unlike the stream: a partial send would put a cut datagram on the wire, and
    // the rest would become a separate one. One call has to take all 2048 elements.
    ASSERT_EQ(kal_sock_iovec_sendto(s, iov.data(), count, count, 0, &to), count);
    uint32_t src_inet;
    uint16_t src_port;
    ASSERT_EQ(peer_recvfrom(peer, in.data(), in.size(), 10000, &src_inet, &src_port), count);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), count), 0);

    ASSERT_EQ(peer_sendto(peer, out.data(), count, local.inet, local.port), count);
    ASSERT_TRUE(wait_until([&] { return kal_sock_peek(s, KAL_SOCK_PEEK_RECV) > 0; }));
    std::fill(in.begin(), in.end(), 0);
    for (int i = 0; i < count; i++) iov[i] = {&in[i], 1};
    sys_addr src = {0, 0};
    EXPECT_EQ(kal_sock_iovec_recvfrom(s, iov.data(), count, count, 0, &src), count);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), count), 0);
    sys_addr expect = {peer_loopback(), peer_port};
    EXPECT_TRUE(sys_addr_eq(&src, &expect));
    kal_sock_close(s);
    peer_close(peer);
}

TEST_F(KalSockStream, BrokenPeerRaisesNoSigpipe) {
    ASSERT_NO_FATAL_FAILURE(open());
    peer_close(peer);
    peer = -1;
    // Catching starts before the first send, because an uncaught SIGPIPE would end the whole test
    // program instead of failing this test.
    peer_sigpipe_catch();
    uint8_t b[512] = {};
    kal_iovec iov = {b, sizeof b};
    int n = 0;
    // The first send after the peer's close can still succeed, since the peer's reset comes back
    // as an answer to it. The loop goes on until an error shows, and the attempt limit keeps it
    // from running forever.
    for (int i = 0; i < 1000 && n >= 0; i++) {
        n = kal_sock_iovec_sendto(s, &iov, 1, sizeof b, 0, nullptr);
        if (n >= 0) wait_until([&] { return kal_sock_connected(s) == 0; }, 10);
    }
    // Read before the old signal handling is put back, and before the checks that could fail.
    int sigpipes = peer_sigpipe_count();
    peer_sigpipe_restore();
    // Which of the two errors comes depends on how far the close and the reset have got when the
    // send runs, so both are accepted.
    EXPECT_TRUE(n == KAL_EPIPE || n == KAL_ECONNRESET) << n;
    EXPECT_EQ(sigpipes, 0);
}

TEST(KalSockHandle, MissingHandlesAndBadArguments) {
    klog_clear_all();
    // The baseline is taken rather than assumed to be zero; later checks compare against it to
    // find sockets left open.
    int before = knet_socket_count();
    kal_sock_close(nullptr);
    EXPECT_EQ(kal_sock_connect(nullptr, nullptr, 0, O_NONBLOCK), KAL_ENOTSOCK);
    EXPECT_EQ(kal_sock_setHandler(nullptr, KAL_SOCK_RECV, on_event, nullptr), -1);
    // A null handle and an unknown event number both give -1, but just the second one is logged,
    // as the check on kal_sock_setHandler(2) shows.
    EXPECT_EQ(klog_count("kal_sock_setHandler("), 0);
    EXPECT_EQ(kal_sock_recv(nullptr, nullptr, 4, 0), KAL_ENOTSOCK);
    EXPECT_EQ(kal_sock_fcntl(nullptr, 4, 0), 0);

    sys_addr local;
    kal_sock* s = udp_on_loopback(&local);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kal_sock_setHandler(s, 2, on_event, nullptr), -1);
    EXPECT_EQ(klog_count("kal_sock_setHandler(2)"), 1);
    EXPECT_EQ(kal_sock_recv(s, nullptr, 4, 0), KAL_EFAULT);
    // This socket is a bound datagram socket with nothing waiting. The send-side peek answers -1
    // for it, and the stream questions below (connected, send ready, connect complete) all answer
    // 0 rather than an error.
    EXPECT_EQ(kal_sock_peek(s, KAL_SOCK_PEEK_SEND), -1);
    EXPECT_EQ(kal_sock_peek(s, KAL_SOCK_PEEK_RECV), 0);
    EXPECT_EQ(kal_sock_peek(s, 3), 0);
    EXPECT_EQ(klog_count("sys_sock_peek(3) SHOULD NOT BE HERE"), 1);
    EXPECT_EQ(kal_sock_connected(s), 0);
    EXPECT_EQ(kal_sock_isSendReady(s), 0);
    EXPECT_EQ(linux_sock_connect_nonblock_complete(s), 0);
    int one = 1;
    EXPECT_EQ(kal_sock_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    EXPECT_EQ(knet_socket_count(), before + 1);
    kal_sock_close(s);

    // A socket the kernel cannot make leaves nothing behind.
    EXPECT_EQ(kal_sock_socket(99, SOCK_DGRAM, 0), nullptr);
    // TCP-style sockets can't run over UDP, so the kernel refuses the pair. The handle must be
    // undone when that happens, which the socket count below confirms.
    EXPECT_EQ(kal_sock_socket(AF_INET, SOCK_STREAM, IPPROTO_UDP), nullptr);
    EXPECT_EQ(knet_socket_count(), before);
}

// Events come as edges. A stream's handlers go on after its connect, when
// the connect may already have completed and data may have come: the
// handlers hear of both all the same. Probe handlers show the edges have
// gone by; once they are taken away nothing new happens on the socket.
TEST(KalSockHandler, InstalledAfterTheEdgesStillHearsThem) {
    uint16_t port;
    int listener = peer_tcp_listen(&port, 0);
    ASSERT_GE(listener, 0);
    kal_sock* s = sys_sock_stream();
    ASSERT_NE(s, nullptr);
    Events probe;
    ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, on_event, &probe), 0);
    ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_SEND, on_event, &probe), 0);
    sys_addr to = {peer_loopback(), port};
    int done;
    ASSERT_EQ(sys_connect_nonblock(s, &to, &done), 0);
    int peer = peer_accept(listener, 10000);
    ASSERT_GE(peer, 0);
    // The byte is never read, so the socket stays readable and the handler installed later has
    // something to be told about.
    ASSERT_EQ(peer_send(peer, "x", 1), 1);
    ASSERT_TRUE(wait_until([&] { return probe.recv.load() > 0 && probe.send.load() > 0; }));
    ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, nullptr, nullptr), 0);
    ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_SEND, nullptr, nullptr), 0);
    Events ev;
    // Both edges have passed and the peer does nothing more, so whatever ev counts must come from
    // the installation itself. Receive and send are installed and checked one after the other.
    ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, on_event, &ev), 0);
    EXPECT_TRUE(wait_until([&] { return ev.recv.load() > 0; }));
    ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_SEND, on_event, &ev), 0);
    EXPECT_TRUE(wait_until([&] { return ev.send.load() > 0; }));
    kal_sock_close(s);
    peer_close(peer);
    peer_close(listener);
    EXPECT_EQ(ev.outside_irq.load(), 0);
    EXPECT_EQ(probe.outside_irq.load(), 0);
}

TEST(KalSockMulticast, JoinOnly) {
    sys_addr local;
    kal_sock* s = udp_on_loopback(&local);
    ASSERT_NE(s, nullptr);
    kal_ip_mreq req = {peer_inet_net(239, 255, 0, 123), INADDR_ANY};
    // Dropping is refused with KAL_ENODEV. This check needs no multicast route, so it runs before
    // the test may be skipped.
    EXPECT_EQ(kal_mc_req(s, IP_DROP_MEMBERSHIP, &req), KAL_ENODEV);
    // Closed before the route check because GTEST_SKIP returns from the test at once.
    kal_sock_close(s);
    if (!peer_multicast_route(peer_inet_net(239, 255, 0, 123)))
        GTEST_SKIP() << "no multicast route to 239.255.0.123 on this machine";
    s = kal_sock_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, nullptr);
    int one = 1;
    EXPECT_EQ(kal_sock_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    kal_sockaddr_in any = inet(INADDR_ANY, 0);
    ASSERT_EQ(kal_sock_bind(s, &any), 0);
    EXPECT_EQ(kal_mc_req(s, IP_ADD_MEMBERSHIP, &req), 0);
    kal_sock_close(s);
}

// Holds the network thread inside the first receive callback until released.
struct Blocker {
    // The first receive callback sets entered and then waits for go. returned_inside records what
    // that callback saw as it left: -1 means it never got that far, 0 that the close or change was
    // still waiting, and 1 that it had returned too early.
    std::atomic<bool> entered{false};
    std::atomic<bool> go{false};
    std::atomic<bool> returned{false}; // the close or change has returned
    std::atomic<int> returned_inside{-1};
};

// The exchange lets one callback through to block; later ones return at once. Spinning here is how
// the test keeps a handler in flight for as long as it needs.
void blocking_handler(kal_sock* s, int event, void* arg) {
    auto* b = static_cast<Blocker*>(arg);
    if (event != KAL_SOCK_RECV || b->entered.exchange(true)) return;
    while (!b->go.load()) std::this_thread::yield();
    b->returned_inside = b->returned.load() ? 1 : 0;
    EXPECT_EQ(kal_sock_connected(s), 0); // the handle is still there
}

// Close and a change of handler both wait for a handler in flight: what its
// argument points at may go as soon as they return.
TEST(KalSockClose, CloseAndHandlerChangeWaitForTheCallbackInFlight) {
    for (bool close : {true, false}) {
        Blocker b;
        sys_addr local;
        kal_sock* s = udp_on_loopback(&local);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, blocking_handler, &b), 0);
        uint16_t peer_port;
        int peer = peer_udp(&peer_port);
        ASSERT_EQ(peer_sendto(peer, "x", 1, local.inet, local.port), 1);
        ASSERT_TRUE(wait_until([&] { return b.entered.load(); }));
        // The close or change needs a thread of its own, since it can't return until go is set,
        // and that is done by the test body.
        std::thread actor([&] {
            if (close)
                kal_sock_close(s);
            else
                EXPECT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, nullptr, nullptr), 0);
            b.returned = true;
        });
        // A waiting close can be seen directly through the count of release waiters. A handler
        // change has no such count here, so that branch checks that it hasn't returned within a
        // time limit.
        if (close)
            EXPECT_TRUE(wait_until([] { return knet_release_waiters() == 1; }));
        else
            EXPECT_FALSE(wait_until([&] { return b.returned.load(); }, 100)); // still waiting a while later
        EXPECT_FALSE(b.returned.load()) << "close=" << close;
        // This must come before the join: the actor waits for the handler and the handler waits
        // for go, so joining first would hang.
        b.go = true;
        actor.join();
        EXPECT_EQ(b.returned_inside.load(), 0) << "close=" << close;
        // In the second round the actor just removed the handler, so the handle is still open and
        // is closed here.
        if (!close) kal_sock_close(s);
        peer_close(peer);
    }
}

// Allocated afresh for each socket and deleted straight after its close. The handler fills scratch
// so that a late callback writes to freed memory, where a memory checker such as AddressSanitizer
// can catch it.
struct Target {
    std::atomic<int> hits{0};
    uint8_t scratch[256];
};

void touching_handler(kal_sock* s, int, void* arg) {
    auto* t = static_cast<Target*>(arg);
    t->hits++;
    std::memset(t->scratch, t->hits.load() & 0xff, sizeof t->scratch);
    (void)kal_sock_connected(s); // the handle itself must still be there
}

// Handles and handler arguments are freed right after close while datagrams
// keep arriving: a callback that outlived close would touch freed memory.
TEST(KalSockClose, CloseDuringTrafficStress) {
    uint16_t peer_port;
    int peer = peer_udp(&peer_port);
    ASSERT_GE(peer, 0);
    // Zero means no target yet, and the sender spins without sending. Between rounds it goes on
    // aiming at the closed socket's port until the new one is stored, so traffic spans the close.
    std::atomic<uint32_t> target_port{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        uint8_t b[64] = {};
        while (!stop.load()) {
            uint16_t port = (uint16_t)target_port.load();
            if (port) peer_sendto(peer, b, sizeof b, peer_loopback(), port);
        }
    });
    int before = knet_socket_count();
    for (int i = 0; i < 300; i++) {
        sys_addr local;
        kal_sock* s = udp_on_loopback(&local);
        ASSERT_NE(s, nullptr);
        auto* t = new Target();
        kal_sock_setHandler(s, KAL_SOCK_RECV, touching_handler, t);
        kal_sock_setHandler(s, KAL_SOCK_SEND, touching_handler, t);
        target_port = local.port;
        // Waiting for a second hit makes sure that callbacks really run on this socket before it
        // is closed.
        EXPECT_TRUE(wait_until([&] { return t->hits.load() > 1; }));
        // Odd rounds take a datagram out first, so the closes cover both sockets that have been
        // read from and sockets that never were.
        if (i % 2) {
            kal_skb* skb = kal_skb_recv(s, 0);
            if (skb) kal_skb_free(s, skb);
        }
        kal_sock_close(s);
        // Right after the close, with no delay: this holds up just because the close waits for
        // callbacks still in flight.
        delete t;
    }
    stop = true;
    sender.join();
    peer_close(peer);
    EXPECT_EQ(knet_socket_count(), before);
}

// The same for streams: the peer keeps sending while the handle is closed.
TEST(KalSockClose, StreamCloseDuringTrafficStress) {
    uint16_t port;
    int listener = peer_tcp_listen(&port, 0);
    ASSERT_GE(listener, 0);
    std::atomic<bool> stop{false};
    std::thread peer_side([&] {
        uint8_t b[512] = {};
        while (!stop.load()) {
            // The short accept timeout brings the loop back to check stop, so the thread can end
            // when no more connections come.
            int p = peer_accept(listener, 50);
            if (p < 0) continue;
            // Ends when the handle's close breaks the stream.
            while (peer_send(p, b, sizeof b) > 0) {
            }
            peer_close(p);
        }
    });
    int before = knet_socket_count();
    for (int i = 0; i < 200; i++) {
        kal_sock* s = sys_sock_stream();
        ASSERT_NE(s, nullptr);
        auto* t = new Target();
        sys_addr to = {peer_loopback(), port};
        int done;
        ASSERT_EQ(sys_connect_nonblock(s, &to, &done), 0);
        // Installed after the connect has begun, so the test also leans on late handlers being
        // told of edges that have already passed.
        kal_sock_setHandler(s, KAL_SOCK_RECV, touching_handler, t);
        kal_sock_setHandler(s, KAL_SOCK_SEND, touching_handler, t);
        EXPECT_TRUE(wait_until([&] { return t->hits.load() > 1; }));
        if (i % 2) {
            uint8_t in[256];
            int broken;
            sys_recv_stream(s, in, sizeof in, &broken);
        }
        kal_sock_close(s);
        delete t;
    }
    stop = true;
    // The thread is joined before the listener is closed, because it may still be accepting on it.
    peer_side.join();
    peer_close(listener);
    EXPECT_EQ(knet_socket_count(), before);
}

// A datagram socket on loopback and a host socket that sends to it; both
// closed at the end of the test.
struct UdpPair {
    sys_addr local;
    kal_sock* s = udp_on_loopback(&local);
    uint16_t peer_port = 0;
    int peer = peer_udp(&peer_port);
    bool ok() const { return s && peer >= 0; }
    ~UdpPair() {
        kal_sock_close(s);
        if (peer >= 0) peer_close(peer);
    }
};

// A handler that checks it runs with its own argument, and counts itself
// while it runs.
struct Tagged {
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    std::atomic<int> foreign{0}; // called with another handler's argument
};
// Globals, because a template argument that is a pointer needs an object with static storage.
// Their counts therefore last beyond a single run of the test.
Tagged g_tag_a, g_tag_b;

// Each instance knows its own object at compile time and compares it with the argument that
// arrives at run time, so a handler paired with the wrong argument shows up in foreign. running
// goes up first and down last, so that it covers the whole call.
template <Tagged* T>
void tagged(kal_sock*, int, void* arg) {
    T->running++;
    if (arg != T) T->foreign++;
    T->calls++;
    T->running--;
}

// Takes what has arrived, up to a bound: the sender may keep the queue full.
void drain_some(kal_sock* s) {
    for (int i = 0; i < 64; i++) {
        kal_skb* skb = kal_skb_recv(s, 0);
        if (!skb) return;
        kal_skb_free(s, skb);
    }
}

// Handlers change while datagrams keep arriving: a hook runs a handler with
// that handler's own argument, never another's or none, and a change
// returns only once the old handler has left, without waiting for the hooks
// begun after it (under steady traffic there may be no moment with none).
TEST(KalSockHandler, ChangeUnderTrafficKeepsHandlerAndArgumentTogether) {
    UdpPair u;
    ASSERT_TRUE(u.ok());
    kal_sock* s = u.s;
    int peer = u.peer;
    const sys_addr& local = u.local;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        uint8_t b[16] = {};
        while (!stop.load()) peer_sendto(peer, b, sizeof b, local.inet, local.port);
    });
    // A change that waits for the traffic to pause would wait for ever: at
    // the bound the traffic stops, so that the changes return and the test
    // fails rather than hangs.
    std::mutex m;
    std::condition_variable cv;
    bool changed = false;
    bool starved = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lk(m);
        if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return changed; })) {
            starved = true;
            stop = true;
        }
    });
    struct Step {
        kal_sock_handler handler;
        void* arg;
        Tagged* left; // the handler that must not be running once the change returns
    };
    const Step steps[] = {
        {tagged<&g_tag_a>, &g_tag_a, nullptr},
        {tagged<&g_tag_b>, &g_tag_b, &g_tag_a},
        {nullptr, nullptr, &g_tag_b},
        {tagged<&g_tag_a>, &g_tag_a, nullptr},
        {nullptr, nullptr, &g_tag_a},
        {tagged<&g_tag_b>, &g_tag_b, nullptr},
        {tagged<&g_tag_a>, &g_tag_a, &g_tag_b},
    };
    int still_running = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int round = 0; round < 100 || std::chrono::steady_clock::now() < end; round++) {
        for (const Step& st : steps) {
            ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, st.handler, st.arg), 0);
            if (st.left && st.left->running.load()) still_running++;
        }
        drain_some(s);
    }
    {
        std::lock_guard<std::mutex> g(m);
        changed = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(starved) << "the changes of handler waited for a pause in the traffic";
    // Each handler is heard once it stays in place: a drained queue makes
    // the next datagram a new edge. (The rounds above may be too quick for
    // one of them under a loaded machine.)
    for (Tagged* t : {&g_tag_a, &g_tag_b}) {
        if (starved) break; // no traffic left
        ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, t == &g_tag_a ? tagged<&g_tag_a> : tagged<&g_tag_b>, t), 0);
        EXPECT_TRUE(wait_until([&] {
            drain_some(s);
            return t->calls.load() > 0;
        }));
    }
    ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_RECV, nullptr, nullptr), 0);
    stop = true;
    sender.join();
    EXPECT_EQ(g_tag_a.foreign.load(), 0);
    EXPECT_EQ(g_tag_b.foreign.load(), 0);
    EXPECT_EQ(still_running, 0);
}

// A handler that stays until its gate opens (or a bound passes).
struct Gated {
    std::atomic<int> entered{0};
    std::atomic<int> running{0};
    std::atomic<bool> open{false};
};

void gated(kal_sock*, int, void* arg) {
    auto* g = static_cast<Gated*>(arg);
    g->running++;
    g->entered++;
    wait_until([g] { return g->open.load(); });
    g->running--;
}

// What a change of handler does while it yields. The first turn lets the
// old hook leave and has a new hook begin before the change looks again, so
// the change never sees a moment with no hook. A later turn means the change
// waits for that new hook: it is let go so that the change ends.
struct ChangeTurns {
    Gated* old_hook;
    Gated* new_hook;
    int peer;
    sys_addr to;
    int yields = 0;
    bool waited_for_new = false;
};
ChangeTurns* g_turns;

void change_turn() {
    ChangeTurns* t = g_turns;
    if (t->yields++ == 0) {
        t->old_hook->open = true;
        peer_sendto(t->peer, "x", 1, t->to.inet, t->to.port);
        wait_until([t] { return t->new_hook->entered.load() > 0; });
        return;
    }
    if (t->new_hook->running.load() > 0) {
        t->waited_for_new = true;
        t->new_hook->open = true;
    }
}

// A change waits for the hook that read the old pair, not for one begun
// after it: under steady traffic a change that waits for no hook at all to
// run may wait for ever.
TEST(KalSockHandler, ChangeWaitsOnlyForHooksBegunBeforeIt) {
    UdpPair u;
    ASSERT_TRUE(u.ok());
    Gated a, b;
    ChangeTurns turns{&a, &b, u.peer, u.local};
    ASSERT_EQ(kal_sock_setHandler(u.s, KAL_SOCK_RECV, gated, &a), 0);
    ASSERT_EQ(peer_sendto(u.peer, "x", 1, u.local.inet, u.local.port), 1);
    EXPECT_TRUE(wait_until([&] { return a.entered.load() == 1; }));
    g_turns = &turns;
    kyield_hook(change_turn);
    EXPECT_EQ(kal_sock_setHandler(u.s, KAL_SOCK_RECV, gated, &b), 0);
    kyield_hook(nullptr);
    EXPECT_EQ(turns.yields, 1);
    EXPECT_FALSE(turns.waited_for_new);
    EXPECT_EQ(a.running.load(), 0);
    EXPECT_EQ(b.entered.load(), 1);
    EXPECT_EQ(b.running.load(), 1); // the change returned while it ran
    a.open = true;
    b.open = true;
    EXPECT_EQ(kal_sock_setHandler(u.s, KAL_SOCK_RECV, nullptr, nullptr), 0);
}

// A datagram whose payload cannot be copied out is dropped with its line;
// the next one comes through.
TEST(KalSockDatagram, FailedCopyDropsTheDatagram) {
    sys_addr local;
    kal_sock* s = udp_on_loopback(&local);
    ASSERT_NE(s, nullptr);
    uint16_t peer_port;
    int peer = peer_udp(&peer_port);
    ASSERT_EQ(peer_sendto(peer, "lost", 4, local.inet, local.port), 4);
    ASSERT_EQ(peer_sendto(peer, "kept", 4, local.inet, local.port), 4);
    ASSERT_TRUE(wait_until([&] { return kal_sock_peek(s, KAL_SOCK_PEEK_RECV) > 0; }));
    klog_clear_all();
    // Makes the next payload copy fail, so the fault hits "lost", which was sent first.
    knet_copy_fail_next(-EFAULT);
    EXPECT_EQ(kal_skb_recv(s, 0), nullptr);
    // The line carries the kernel's own error, -14 for EFAULT, not the layer's code of -1. The <3>
    // in front is the kernel's log level for errors.
    EXPECT_EQ(klog_count("<3>skb_copy_datagram - FAILED ret=-14"), 1);
    kal_skb* skb = nullptr;
    // The second datagram may not have arrived yet, so the receive is polled. The lambda stores
    // the skb in the outer variable, and polling stops on the first one that isn't null.
    ASSERT_TRUE(wait_until([&] { return (skb = kal_skb_recv(s, 0)) != nullptr; }));
    ASSERT_EQ(kal_skb_length(skb), 4u);
    EXPECT_EQ(std::memcmp(kal_skb_buffer(skb), "kept", 4), 0);
    kal_skb_free(s, skb);
    kal_sock_close(s);
    peer_close(peer);
}

TEST(KalSockTrace, PointsPrintUnderTheirRule) {
    klog_clear_all();
    trace_add("KAL_SOCKET_TRACE");
    sys_addr local;
    kal_sock* s = udp_on_loopback(&local);
    ASSERT_NE(s, nullptr);
    uint8_t b[10] = {};
    kal_iovec iov = {b, sizeof b};
    // The socket sends to its own address, so one handle produces the send and the receive lines
    // without a peer.
    kal_sockaddr_in to = inet(local.inet, local.port);
    EXPECT_EQ(kal_sock_iovec_sendto(s, &iov, 1, 10, 0, &to), 10);
    ASSERT_TRUE(wait_until([&] { return kal_sock_peek(s, KAL_SOCK_PEEK_RECV) > 0; }));
    EXPECT_EQ(kal_sock_iovec_recvfrom(s, &iov, 1, 10, 0, nullptr), 10);
    EXPECT_EQ(kal_sock_connect(s, &to, sizeof to, 0), 0);
    EXPECT_EQ(kal_sock_recv(s, b, 10, MSG_DONTWAIT), KAL_EAGAIN);
    // Pointers print as the kernel prints them.
    auto text = [](char* t) {
        std::string r = t;
        // sys_sprintf hands over an allocated string that has to be given back with its full size,
        // which is the text plus the terminating zero.
        sys_free(t, r.size() + 1);
        return r;
    };
    std::string iov0 = text(sys_sprintf("iov[0] = %p/10\n", (void*)b));
    std::string before = text(sys_sprintf("kal_sock_iovec_recvfrom() iovec=%p,iov_count = 1,total_len=10\n",
                                          (void*)&iov));
    // The kernel socket is the layer's own: only the handle's half is known.
    std::string connect = text(sys_sprintf("kal_sock_connect(%p,", (void*)s));
    // Closed while the rule is still on, since the close line is among those expected.
    kal_sock_close(s);
    trace_remove("KAL_SOCKET_TRACE");
    for (const std::string& line : {std::string("kal_sock_socket()\n"), std::string("kal_sock_bind()\n"),
                                    std::string("kal_sock_iovec_sendto() len = 10\n"),
                                    std::string("kal_sock_iovec_sendto() err = 10\n"), before, iov0,
                                    std::string("kal_sock_iovec_recvfrom()==10\n"), connect,
                                    std::string("kal_sock_recv() len = 10\n"), std::string("kal_sock_close()\n")})
        EXPECT_EQ(klog_count("KAL_SOCKET:TRACE:" + line), 1) << line;

    // The same open and close with the rule removed must print nothing, which shows that the lines
    // above depend on it.
    klog_clear_all();
    s = udp_on_loopback(&local);
    kal_sock_close(s);
    EXPECT_EQ(klog_count("KAL_SOCKET"), 0);
}

} // namespace
