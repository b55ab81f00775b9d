/*
 * Checks the socket layer: address texts and comparison, which stream errors break a connection,
 * and the two halves of a nonblocking connect. sys_connect_nonblock starts the attempt and reports
 * through done whether it is already decided; sys_connect_nonblock_complete later collects the
 * outcome. Kernel answers are either planted just before the call that meets them or come from
 * real loopback peers. Tests that count trace lines clear the log, switch SYS_TRACE on for the
 * calls in question and remove it again, since the setting outlives a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "infr/trace.h"
#include "kernel/ktest_net.h"
#include "kernel/net.h"
#include "linux/sys_mem.h"
#include "linux/sys_sock.h"
#include "tests/support/net_peer.h"
#include "tests/support/death_style.h"
#include "tests/support/test_support.h"

namespace {

std::string take(char* s) {
    std::string r = s;
    sys_free(s, r.size() + 1);
    return r;
}

TEST(SysAddr, TextsAndEquality) {
    sys_addr a = {peer_inet_net(10, 0, 0, 5), peer_port_net(8454)};
    EXPECT_EQ(take(sys_addr_to_string_alloc(&a)), "{inet=10.0.0.5;port=8454}");
    EXPECT_EQ(take(sys_inet_to_string_alloc(peer_inet_net(239, 255, 0, 123))), "239.255.0.123");
    EXPECT_EQ(sys_inet_any(), 0u);
    // Each changed copy differs from a in one field only, so a comparison that skipped the port or
    // the address would be caught.
    sys_addr same = a, other_port = a, other_inet = a;
    other_port.port = peer_port_net(8455);
    other_inet.inet = peer_inet_net(10, 0, 0, 6);
    EXPECT_EQ(sys_addr_eq(&a, &same), 1);
    EXPECT_EQ(sys_addr_eq(&a, &other_port), 0);
    EXPECT_EQ(sys_addr_eq(&a, &other_inet), 0);
}

// No memory, would block, interrupted, message too long and restart are
// transient; every other code breaks the stream.
TEST(SysStreamError, TransientCodesOnly) {
    const int transient[] = {6, 7, 8, 9, 10};
    // Code 0 counts as broken too. Codes 3 and 12 are in neither list, so nothing is checked for
    // them.
    const int broken[] = {0, 1, 2, 4, 5, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 999, 1000};
    for (int code : transient) EXPECT_EQ(sys_stream_error(code), 0) << code;
    for (int code : broken) EXPECT_EQ(sys_stream_error(code), 1) << code;
}

// The outcome of each connect result, as the kernel's connect answers it.
TEST(SysConnect, OutcomeTable) {
    // A result of 0 with done 1 means connected at once, and 0 with done 0 means still under way.
    // A failure gives 1 and also sets done, as there is nothing left to wait for. A positive
    // kernel answer counts as success.
    struct {
        int kernel;
        int result;
        int done;
    } cases[] = {
        {0, 0, 1},
        {1, 0, 1},
        {-EINPROGRESS, 0, 0},
        {-ETIMEDOUT, 1, 1},
        {-ECONNREFUSED, 1, 1},
        {-ENETUNREACH, 1, 1},
        {-EAGAIN, 1, 1},
        {-ECONNRESET, 1, 1},
        {-EHOSTUNREACH, 1, 1},
        {-ENETDOWN, 1, 1},
        {-EADDRNOTAVAIL, 1, 1},
        {-EINVAL, 1, 1},
        {-EPERM, 1, 1}, // unlisted
    };
    sys_addr to = {peer_loopback(), peer_port_net(9)};
    for (auto& c : cases) {
        kal_sock* s = sys_sock_stream();
        ASSERT_NE(s, nullptr);
        knet_connect_result_next(c.kernel);
        // Starts at a value the call does not give, so a done that was never written shows up.
        int done = -1;
        EXPECT_EQ(sys_connect_nonblock(s, &to, &done), c.result) << c.kernel;
        EXPECT_EQ(done, c.done) << c.kernel;
        sys_sock_close(s);
    }
}

TEST(SysConnect, TracesTheErrorAndTheResult) {
    klog_clear_all();
    trace_add("SYS_TRACE");
    kal_sock* s = sys_sock_stream();
    sys_addr to = {peer_loopback(), peer_port_net(9)};
    knet_connect_result_next(-ECONNREFUSED);
    int done;
    EXPECT_EQ(sys_connect_nonblock(s, &to, &done), 1);
    sys_sock_close(s);
    trace_remove("SYS_TRACE");
    // The traced number is the layer's own code for the refusal; the kernel's ECONNREFUSED is 111
    // on x86 Linux.
    EXPECT_EQ(klog_count("SYS:TRACE:sys_connect_nonblock() errno = -17\n"), 1);
    EXPECT_EQ(klog_count("SYS:TRACE:sys_connect_nonblock() error = 1\n"), 1);
}

TEST(SysConnect, LoopbackListenerAndClosedPort) {
    uint16_t port;
    int listener = peer_tcp_listen(&port, 0);
    ASSERT_GE(listener, 0);
    kal_sock* s = sys_sock_stream();
    sys_addr to = {peer_loopback(), port};
    int done = -1;
    EXPECT_EQ(sys_connect_nonblock(s, &to, &done), 0);
    // Send space comes once the connect has completed.
    static std::atomic<int> space{0};
    // The handler is a plain function without captures, so its counter has to be static.
    ASSERT_EQ(kal_sock_setHandler(s, KAL_SOCK_SEND, [](kal_sock*, int, void*) { space++; }, nullptr), 0);
    ASSERT_TRUE(wait_until([&] { return space.load() > 0; }));
    EXPECT_EQ(kal_sock_connected(s), 1);
    EXPECT_EQ(sys_connect_nonblock_complete(s), 0);
    sys_sock_close(s);
    peer_close(listener);

    // Refused after it started: the failure waits as the socket's error,
    // and is taken once.
    s = sys_sock_stream();
    to.port = peer_closed_port();
    // Starting succeeds even though nobody listens on the port; the refusal arrives later.
    EXPECT_EQ(sys_connect_nonblock(s, &to, &done), 0);
    ASSERT_TRUE(wait_until([&] { return kal_sock_connected(s) == 0; }));
    EXPECT_EQ(sys_connect_nonblock_complete(s), 1);
    EXPECT_EQ(sys_connect_nonblock_complete(s), 0);
    sys_sock_close(s);
}

TEST(SysConnect, CompleteTakesTheErrorThenTheSoftError) {
    // Planted before the socket is made. The first complete call takes ECONNREFUSED, the second
    // the soft error EHOSTUNREACH, and the third finds nothing left.
    knet_errors_next(ECONNREFUSED, EHOSTUNREACH);
    kal_sock* s = sys_sock_stream();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sys_connect_nonblock_complete(s), 1);
    EXPECT_EQ(sys_connect_nonblock_complete(s), 1);
    EXPECT_EQ(sys_connect_nonblock_complete(s), 0);
    sys_sock_close(s);
}

TEST(SysSock, PeeksAndSetters) {
    klog_clear_all();
    trace_add("SYS_TRACE");
    kal_sock* s = sys_sock_stream();
    ASSERT_NE(s, nullptr);
    // The socket was never connected, so these are the answers of an idle one: nothing to read,
    // and no room to send.
    EXPECT_EQ(sys_recv_peek(s), 0);
    EXPECT_EQ(sys_send_peek(s), -1);
    EXPECT_EQ(sys_send_ready(s), 0);
    EXPECT_EQ(sys_sock_nonblock(s), 0);
    EXPECT_EQ(sys_connect_nonblock_complete(s), 0);
    sys_sockopt_tcp_no_delay(s);
    sys_setsock_sendbuf(s, 4096);
    sys_setsock_recvbuf(s, 4096);
    sys_setsock_recvlowat(s, 1);
    sys_sock_close(s);
    trace_remove("SYS_TRACE");
    for (const char* line : {"sys_recv_peek()", "sys_send_peek()", "sys_send_ready()", "sys_sock_nonblock()",
                             "sys_connect_nonblock_complete()"})
        EXPECT_EQ(klog_count(std::string("SYS:TRACE:") + line + "\n"), 1) << line;
    // Five lines in all means that the four option setters above trace nothing.
    EXPECT_EQ(klog_count("SYS:TRACE:"), 5);
    // In this style gtest starts the test program afresh for the child instead of carrying on from
    // a fork, which matters once other threads are running.
    ScopedDeathTestStyle style("threadsafe");
    EXPECT_DEATH(sys_setsock_sendbuf(nullptr, 1), "sock");
    EXPECT_DEATH(sys_setsock_recvbuf(nullptr, 1), "sock");
    EXPECT_DEATH(sys_setsock_recvlowat(nullptr, 1), "sock");
}

} // namespace
