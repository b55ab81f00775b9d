// The management channel and the stream slots over loopback, with the test
// in the role of the device's task thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include "infr/crc.h"
#include "kernel/ktest_net.h"
#include "infr/udp_header.h"
#include "tests/common/trans_fixture.h"
#include "tests/common/trans_peer.h"

namespace {

// A little-endian machine stores this value as the bytes EF FF 00 7B, which read 239, 255, 0, 123
// in network order.
const uint32_t kGroup = 0x7B00FFEFu; // 239.255.0.123 in network order

// A frame as a peer builds it: header of the given type, system id, the
// declared sender and the payload.
std::string frame(const md5_t& system_id, const dbd_endpt_t& from, const std::string& payload, uint32_t type = 1) {
    // Each marsh call puts its field in front of what is already there, so the frame is built from
    // the inside out: payload, sender, system id, then header. The header goes on last because its
    // checksum has to cover a finished payload.
    marsh* m = marsh_of_string(payload);
    marsh_dbd_endpt(m, &from);
    marsh_md5(m, &system_id);
    marsh_udp_header(m, udp_protocol_type(type));
    return marsh_string(m);
}

// Takes inet and port already in network order, as peer_inet_net and peer_port_net return them,
// and leaves the remaining fields zero.
dbd_endpt_t endpt_at(uint32_t inet, uint16_t port, uint32_t salt = 0) {
    dbd_endpt_t e{};
    e.addr.inet = inet;
    e.addr.port = port;
    e.salt = salt;
    return e;
}

// ---------------------------------------------------------------- datagrams

TEST(ManagementChannel, OpensOnTheBindAddressOnly) {
    {
        TransDevice t;
        ASSERT_EQ(t.opened, 0);
        EXPECT_EQ(t.d->endpt.addr.inet, peer_loopback());
        EXPECT_NE(t.d->endpt.addr.port, 0);
        EXPECT_EQ(t.d->endpt.salt, 0u);
        dbd_addr_t a = dbd_trans_addr(t.d);
        EXPECT_TRUE(sys_addr_eq(&a.addr, &t.d->endpt.addr));
        // OR-ing the four fields gives zero only if each of them is zero, so one comparison shows
        // that both TCP candidates are unset.
        EXPECT_EQ(a.tcp[0].inet | a.tcp[1].inet | a.tcp[0].port | a.tcp[1].port, 0u);
    }
    int before = knet_socket_count();
    ccb* d = new ccb();
    // The failed open must leave nothing behind: both socket pointers stay null and the socket
    // count returns to what it was just before.
    EXPECT_EQ(create_management_channel(d), -1); // no bind address
    EXPECT_EQ(d->sock, nullptr);
    EXPECT_EQ(d->mc_sock, nullptr);
    EXPECT_EQ(knet_socket_count(), before);
    delete d;
}

TEST(ManagementChannel, ChecksEveryFrame) {
    TransDevice t;
    ASSERT_EQ(t.opened, 0);
    uint16_t port;
    int fd = peer_udp(&port);
    md5_t other = t.d->system_id;
    other.buf[0] ^= 1;
    // Declared sender other than the source socket: accepted all the same.
    dbd_endpt_t declared = endpt_at(peer_inet_net(127, 0, 0, 9), peer_port_net(8454), 7);
    std::string good = frame(t.d->system_id, declared, "pay!");
    // The framing takes 38 bytes and the payload 4. The cut to 41 bytes, the damaged byte at index
    // 41 (the last one) and the stream tests' greeting length all rest on this size.
    ASSERT_EQ(good.size(), 42u);
    std::string bad_crc = good;
    bad_crc[8] ^= 1;
    std::string bad_body = good;
    bad_body[41] ^= 1;
    struct {
        const char* what;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"41 bytes", good.substr(0, 41), false},
        {"other protocol", frame(t.d->system_id, declared, "pay!", 0), false},
        {"bad checksum field", bad_crc, false},
        {"damaged payload", bad_body, false},
        {"other system", frame(other, declared, "pay!"), false},
        {"empty", "", false},
        {"42 bytes", good, true},
    };
    for (auto& c : cases) {
        size_t before = t.datagrams.size();
        peer_sendto(fd, c.bytes.data(), c.bytes.size(), t.d->endpt.addr.inet, t.d->endpt.addr.port);
        // A datagram sent afterwards shows that the first one was taken.
        std::string marker = frame(t.d->system_id, declared, "next");
        peer_sendto(fd, marker.data(), marker.size(), t.d->endpt.addr.inet, t.d->endpt.addr.port);
        ASSERT_TRUE(t.run_until([&] { return !t.datagrams.empty() && t.datagrams.back() == "next"; })) << c.what;
        size_t got = t.datagrams.size() - before - 1;
        EXPECT_EQ(got, c.accepted ? 1u : 0u) << c.what;
        if (c.accepted) {
            EXPECT_EQ(t.datagrams[before], "pay!");
            EXPECT_TRUE(dbd_endpt_eq(&t.senders[before], &declared));
        }
    }
    peer_close(fd);
}

TEST(ManagementChannel, GossipGoesToEveryManagerAndTheGroup) {
    // Managers on three loopback addresses of a block of our own, port 8454.
    uint8_t third = (uint8_t)(100 + getpid() % 100);
    // The third octet lies between 100 and 199 and follows the process id: pid 4321 gives 121.
    // Test processes running side by side therefore seldom want the same addresses.
    std::vector<uint32_t> mgrs = {peer_inet_net(127, 9, third, 1), peer_inet_net(127, 9, third, 2),
                                  peer_inet_net(127, 9, third, 3)};
    std::vector<int> fds;
    for (uint32_t m : mgrs) {
        int fd = peer_udp_at(m, peer_port_net(8454), false);
        if (fd < 0) GTEST_SKIP() << "port 8454 taken on " << third;
        fds.push_back(fd);
    }
    bool mc = peer_multicast_route(kGroup);
    TransDevice t(mc, mgrs);
    ASSERT_EQ(t.opened, 0);
    int mfd = -1;
    if (mc) {
        ASSERT_NE(t.d->mc_sock, nullptr);
        mfd = peer_udp_at(0, peer_port_net(8455), true);
        // The join has to come before the gossip is sent, since a multicast datagram is not kept
        // for sockets that join later.
        ASSERT_TRUE(peer_mc_join(mfd, kGroup));
    }
    t.locked([&] { dbd_trans_gossip(t.d, marsh_of_string("gossip")); });
    // The expected bytes carry the device's own endpoint as declared sender. The unicast copies
    // and the group's copy are compared with this same string.
    std::string want = frame(t.d->system_id, t.d->endpt, "gossip");
    for (int fd : fds) {
        char buf[256];
        uint32_t inet;
        uint16_t port;
        long n = peer_recvfrom(fd, buf, sizeof buf, 2000, &inet, &port);
        // A failed read returns a negative n; it becomes length 0 here, so the comparison fails
        // cleanly instead of building a string of an enormous size.
        ASSERT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), want);
        EXPECT_EQ(port, t.d->endpt.addr.port); // from the unicast socket
    }
    if (mc) {
        // Other tests may gossip on the group too: ours carries our endpoint.
        bool seen = false;
        // Up to 50 datagrams are looked through, so foreign gossip is passed over. A read that
        // fails ends the loop, so a quiet group costs one wait and not fifty.
        for (int i = 0; i < 50 && !seen; i++) {
            char buf[256];
            uint32_t inet;
            uint16_t port;
            long n = peer_recvfrom(mfd, buf, sizeof buf, 2000, &inet, &port);
            if (n < 0) break;
            seen = std::string(buf, (size_t)n) == want;
        }
        EXPECT_TRUE(seen);
        peer_close(mfd);
    } else {
        std::printf("no multicast route: the group's copy is not checked\n");
    }
    for (int fd : fds) peer_close(fd);
}

TEST(ManagementChannel, TwoDevicesOfOneHostShareTheGroupPort) {
    if (!peer_multicast_route(kGroup)) GTEST_SKIP() << "no multicast route on this machine";
    TransDevice a(true), b(true);
    ASSERT_EQ(a.opened, 0);
    ASSERT_EQ(b.opened, 0);
    EXPECT_NE(a.d->mc_sock, nullptr);
    // Both devices are alive at once, so a non-null mc_sock in the second shows that the group
    // port held by the first did not stop its open. Their unicast ports must still differ.
    EXPECT_NE(b.d->mc_sock, nullptr);
    EXPECT_NE(a.d->endpt.addr.port, b.d->endpt.addr.port);
}

// ---------------------------------------------------------------- streams

TEST(StreamTransport, GreetingFirstThenMessagesInOrder) {
    TransDevice t;
    StreamPeer p;
    trans_xmit* x = t.connect(p.port);
    // Connecting alone opens no stream; the first send does. The greeting is then the send in
    // progress, and this message has to queue behind it.
    t.send(x, "first");
    ASSERT_NE(t.stream_of(x), nullptr);
    EXPECT_EQ(t.stream_of(x)->xmit.queue.len, 1u); // behind the greeting
    t.send(x, "second");
    ASSERT_TRUE(p.accept(t));
    std::string greeting = p.read(t, 38);
    // The greeting has the same form as a datagram frame with an empty payload, which is exactly
    // the 38 bytes of framing.
    EXPECT_EQ(greeting, frame(t.d->system_id, t.d->endpt, "").substr(0, 38));
    EXPECT_EQ(p.read(t, 11), "firstsecond");
    // The backlog has to clear first, otherwise the third message would join the queue and the
    // direct path would go untested.
    EXPECT_TRUE(t.run_until([&] { return !t.stream_of(x)->xmit.backlog; }));
    t.send(x, "third"); // nothing pending: sent at once
    EXPECT_EQ(p.read(t, 5), "third");
    t.free(x);
    EXPECT_EQ(t.open_streams(), 0);
}

TEST(StreamTransport, QueueHoldsSixtyFourBehindThePendingSend) {
    TransDevice t;
    StreamPeer p;
    stream_lines lines;
    trans_xmit* x = t.connect(p.port);
    // The greeting is pending, so messages 0 to 63 fill the queue. Numbers 64 and 65 each find it
    // full, log one warning and are dropped, which is why the count below is 2.
    for (int i = 0; i < 66; i++) t.send(x, std::string(1, (char)('A' + i % 26)));
    EXPECT_EQ(t.stream_of(x)->xmit.queue.len, 64u);
    EXPECT_EQ(lines.count("warning long queue len=64"), 2);
    ASSERT_TRUE(p.accept(t));
    p.read(t, 38);
    std::string got = p.read(t, 64);
    ASSERT_EQ(got.size(), 64u);
    // Shows that the newest messages are the ones lost: index 63 gives 63 % 26 = 11, the letter L.
    // Had the oldest two been dropped, message 65 would stand here, the letter N.
    EXPECT_EQ(got[63], (char)('A' + 63 % 26));
    t.free(x);
}

TEST(StreamTransport, NoUsableAddressOrRefusedConnectDropsAndRecovers) {
    TransDevice t;
    stream_lines lines;
    trans_xmit* none = t.connect(peer_port_net(9), 0, 0);
    t.send(none, "lost");
    EXPECT_EQ(lines.count("dropping (no connection)"), 1);
    EXPECT_EQ(t.open_streams(), 0);
    dbd_trans_xmit_kick(none); // no stream: nothing happens
    trans_xmit* refused = t.connect(peer_closed_port());
    // Clears the line logged for the first transport, so that the sum below counts the refused
    // connection alone.
    lines.lines.clear();
    t.send(refused, "lost too");
    EXPECT_TRUE(t.run_until([&] { return t.open_streams() == 0; }));
    // Whichever way the refusal showed (at once, or when the connect
    // completed or the stream was seen closed), it showed once; the slot is
    // free and the next send makes a new attempt.
    EXPECT_EQ(lines.count("dropping (no connection)") + lines.count("closing reason=connect") +
                  lines.count("closing reason=TCP_state_change"),
              1);
    StreamPeer p;
    trans_xmit* x = t.connect(p.port);
    t.send(x, "fine");
    ASSERT_TRUE(p.accept(t));
    // Each new stream starts with its own greeting, so a read takes 38 bytes more than the
    // message, and substr(38) leaves just the message.
    EXPECT_EQ(p.read(t, 42).substr(38), "fine");
    t.free(x);
    // One usable candidate, the second: always that one.
    for (int i = 0; i < 4; i++) {
        trans_xmit* y = t.connect(p.port, 0, 0);
        // Copies the transport's main address into the second candidate and leaves the first
        // empty. Picking the first would drop the message, and the accept below would fail.
        y->addr.tcp[1] = y->addr.addr;
        t.send(y, "b");
        ASSERT_TRUE(p.accept(t));
        EXPECT_EQ(p.read(t, 39).substr(38), "b");
        t.free(y);
    }
    t.free(refused);
    t.free(none);
}

TEST(StreamTransport, EqualEndpointsShareOneStream) {
    TransDevice t;
    StreamPeer p, q;
    trans_xmit* a = t.connect(p.port, 5);
    trans_xmit* b = t.connect(p.port, 5);
    trans_xmit* other_salt = t.connect(p.port, 6);
    // Only the TCP candidates are pointed at q; the main address still equals that of a and b. The
    // salt is thus the one difference in the endpoint, while the connection can be told apart by
    // where it arrives.
    other_salt->addr.tcp[0].port = other_salt->addr.tcp[1].port = q.port;
    t.send(a, "a1");
    t.send(b, "b1");
    // Three transports exist but only one stream: a and b share it, and other_salt has sent
    // nothing yet.
    EXPECT_EQ(t.open_streams(), 1);
    ASSERT_TRUE(p.accept(t));
    EXPECT_EQ(p.read(t, 42).substr(38), "a1b1");
    t.send(other_salt, "x");
    EXPECT_EQ(t.open_streams(), 2);
    t.free(other_salt);
    // The stream belongs to the endpoint and not to one transport, so freeing a also closes it
    // under b. b stays usable: its next send opens a new stream, greeting included.
    t.free(a); // closes the shared stream
    EXPECT_EQ(t.open_streams(), 0);
    char c;
    // A return of 0 is the end of the stream. It can be expected here because everything sent
    // earlier has already been read.
    EXPECT_EQ(peer_recv(p.fd, &c, 1, 2000), 0); // the store sees the close
    t.send(b, "b2");
    ASSERT_TRUE(p.accept(t));
    EXPECT_EQ(p.read(t, 40).substr(38), "b2");
    t.free(b);
}

TEST(StreamTransport, HeaderAndBodyInSingleBytesLandAtTheirOffsets) {
    TransDevice t;
    StreamPeer p;
    trans_xmit* x = t.connect(p.port);
    iovec* dest = iovec_alloc_writable(100);
    iovec_write_zero(dest, 0, 100);
    t.on_init = [&](const uint8_t* h, trans_xfer* xfer) {
        rpc_header_t hdr;
        // The header is copied out instead of cast, since the raw bytes need not be aligned for
        // rpc_header_t.
        memcpy(&hdr, h, sizeof hdr);
        // The transfer gets a vector of its own while dest stays with the test. Both refer to the
        // same bytes, so the body can be read back through dest afterwards.
        xfer->iovec = iovec_copy(dest);
        xfer->ofs = 30;
        xfer->len = hdr.frag_len;
        return 0;
    };
    t.send(x, "hi");
    ASSERT_TRUE(p.accept(t));
    std::string msg = stream_header(10, 1) + "0123456789";
    // Each byte travels in its own write with a settle in between, so the receiver has to carry
    // its position across many short reads, in the header as well as in the body.
    for (char c : msg) {
        p.write(std::string(1, c));
        t.settle(2);
    }
    ASSERT_TRUE(t.run_until([&] { return t.bodies.size() == 1; }));
    EXPECT_TRUE(t.bodies[0].ok);
    EXPECT_EQ(iovec_string(dest, 30, 10), "0123456789");
    // The transfer's offset is 30, so bytes 0 to 29 must still hold the zeros written at the
    // start.
    EXPECT_EQ(iovec_string(dest, 0, 30), std::string(30, '\0'));
    iovec_free(dest);
    t.free(x);
}

TEST(StreamTransport, EmptyBodyDoneAtOnceAndCloseMidBodyEndsIt) {
    TransDevice t;
    StreamPeer p;
    stream_lines lines;
    trans_xmit* x = t.connect(p.port);
    t.send(x, "hi");
    ASSERT_TRUE(p.accept(t));
    // One write carries a whole empty message, the next header and 4 of its 8 body bytes. The
    // empty body has to finish without waiting for more input, or the second header would never be
    // looked at.
    p.write(stream_header(0, 1) + stream_header(8, 2) + "half");
    ASSERT_TRUE(t.run_until([&] { return t.bodies.size() == 1 && t.stream_of(x)->recv.ofs == 4; }));
    EXPECT_TRUE(t.bodies[0].ok);
    EXPECT_EQ(t.bodies[0].tag, 1);
    t.locked([&] { dbd_trans_xmit_kick(x); });
    // Checked without another pass: the kick itself runs the done upcall for the unfinished body,
    // with ok false, before it returns.
    ASSERT_EQ(t.bodies.size(), 2u);
    EXPECT_FALSE(t.bodies[1].ok);
    EXPECT_EQ(t.bodies[1].tag, 2);
    EXPECT_EQ(lines.count("closing reason=xmit_free"), 1);
    // Half a header is dropped without a report.
    t.send(x, "again");
    ASSERT_TRUE(p.accept(t));
    p.write(stream_header(8).substr(0, 30));
    // recv.ofs counts header bytes until the header is complete and body bytes after that, so 30
    // here means 30 bytes of header.
    ASSERT_TRUE(t.run_until([&] { return t.stream_of(x) && t.stream_of(x)->recv.ofs == 30; }));
    t.free(x);
    // No init upcall ran for the partial header, so no done upcall is owed and the count stays at
    // 2.
    EXPECT_EQ(t.bodies.size(), 2u);
}

TEST(StreamTransport, PeerThatStopsOrResetsClosesOnlyItsStream) {
    TransDevice t;
    StreamPeer p, q;
    stream_lines lines;
    trans_xmit* x = t.connect(p.port);
    trans_xmit* y = t.connect(q.port);
    t.send(x, "hi");
    t.send(y, "hi");
    ASSERT_TRUE(p.accept(t));
    ASSERT_TRUE(q.accept(t));
    p.write(stream_header(100, 1) + std::string(40, 'x'));
    // Waiting for 40 of the 100 bytes makes sure the reset hits a body in progress, which must
    // then be reported once as failed.
    ASSERT_TRUE(t.run_until([&] { return t.stream_of(x)->recv.ofs == 40; }));
    peer_reset(p.fd);
    p.fd = -1;
    ASSERT_TRUE(t.run_until([&] { return t.stream_of(x) == nullptr; }));
    ASSERT_EQ(t.bodies.size(), 1u);
    EXPECT_FALSE(t.bodies[0].ok);
    // The other stream serves on; then its store goes away mid-body.
    q.write(stream_header(3, 2) + "abc" + stream_header(50, 3) + "de");
    // The 3-byte body is complete and 2 of the next 50 bytes have arrived, so the close below
    // again falls in the middle of a body.
    ASSERT_TRUE(t.run_until([&] { return t.bodies.size() == 2 && t.stream_of(y)->recv.ofs == 2; }));
    EXPECT_EQ(t.bodies[1].bytes, "abc");
    peer_close(q.fd);
    q.fd = -1;
    ASSERT_TRUE(t.run_until([&] { return t.stream_of(y) == nullptr; }));
    ASSERT_EQ(t.bodies.size(), 3u);
    EXPECT_FALSE(t.bodies[2].ok);
    // Two streams closed, one line for each; a second line for either would mean it was closed
    // twice.
    EXPECT_EQ(lines.count("closing reason="), 2);
    t.free(x);
    t.free(y);
}

TEST(StreamTransport, HugeFragLenClosesBeforeTheInitUpcall) {
    TransDevice t;
    StreamPeer p;
    stream_lines lines;
    // A client that discards what it does not expect: a scratch vector of
    // the declared length would have more pieces than any read may take.
    t.on_init = [](const uint8_t* h, trans_xfer* xfer) {
        rpc_header_t hdr;
        memcpy(&hdr, h, sizeof hdr);
        xfer->iovec = iovec_scratch(hdr.frag_len);
        xfer->ofs = 0;
        xfer->len = hdr.frag_len;
        xfer->ignore = TRUE;
        return 0;
    };
    trans_xmit* x = t.connect(p.port);
    t.send(x, "hi");
    ASSERT_TRUE(p.accept(t));
    // The first length is one more than the largest accepted, 0x20400. The second lies so near the
    // top of 32 bits that adding 16 to it wraps to 0, so a limit check that added to the length
    // could let it through.
    for (uint32_t len : {0x20401u, 0xFFFFFFF0u}) {
        p.write(stream_header(len));
        ASSERT_TRUE(t.run_until([&] { return t.stream_of(x) == nullptr; })) << len;
        // The close took the stream away, so a new send is needed to open one for the next round;
        // the last round's stream serves the legal fragment below.
        t.send(x, "again");
        ASSERT_TRUE(p.accept(t));
    }
    // The length is checked before the client is asked for a destination, so no scratch vector of
    // that size is ever built.
    EXPECT_EQ(t.inits, 0);
    EXPECT_EQ(lines.count("closing reason=frag_len too long"), 2);
    // The largest legal fragment is read (into scratch) and the stream stays.
    t.on_init = nullptr;
    p.write(stream_header(0x20400, 4) + std::string(0x20400, 'z'));
    ASSERT_TRUE(t.run_until([&] { return t.bodies.size() == 1; }, 10000));
    EXPECT_EQ(t.bodies[0].bytes, std::string(0x20400, 'z'));
    t.free(x);
}

// A done upcall that closes its own stream (an RPC client's reset kicks
// it) must end the body once, and a send after the kick opens a new stream.
TEST(StreamTransport, DoneUpcallThatClosesItsOwnStreamEndsTheBodyOnce) {
    for (bool resend : {false, true}) {
        SCOPED_TRACE(resend ? "kick and send" : "kick");
        TransDevice t;
        StreamPeer p;
        trans_xmit* x = t.connect(p.port);
        int done_calls = 0;
        t.on_done = [&](const uint8_t* h, trans_xfer* xfer) {
            done_calls++;
            // Only the first call kicks. In the resend run a second body arrives later, and its
            // done upcall must leave the new stream alone.
            if (done_calls == 1) {
                dbd_trans_xmit_kick(x);
                // Sending from inside the upcall opens a new stream while the old one is still
                // being finished, so cleanup after the upcall must not touch the new stream's
                // state.
                if (resend) dbd_trans_xmit(x, marsh_of_string("next"));
            }
            // The vector is taken after the kick: the descriptor is intact.
            EXPECT_NE(xfer->iovec, nullptr);
            return t.record_done(h, xfer);
        };
        t.send(x, "hi");
        ASSERT_TRUE(p.accept(t));
        p.write(stream_header(3, 1) + "abc");
        ASSERT_TRUE(t.run_until([&] { return done_calls >= 1; }));
        // Extra passes give a wrongly repeated done upcall time to show before the count is
        // checked.
        t.settle(30);
        EXPECT_EQ(done_calls, 1);
        ASSERT_EQ(t.bodies.size(), 1u);
        EXPECT_TRUE(t.bodies[0].ok);
        if (resend) {
            trans_stream* s = t.stream_of(x);
            ASSERT_NE(s, nullptr);
            // The new stream's state was left as its open made it.
            EXPECT_EQ(s->recv.xfer.iovec, nullptr);
            EXPECT_EQ(s->recv.ofs, 0u);
            StreamPeer& q = p;
            ASSERT_TRUE(q.accept(t));
            EXPECT_EQ(q.read(t, 42).substr(38), "next");
            q.write(stream_header(2, 2) + "ok");
            ASSERT_TRUE(t.run_until([&] { return t.bodies.size() == 2; }));
            EXPECT_EQ(t.bodies[1].bytes, "ok");
        }
        t.free(x);
    }
}

// After a discarded body the next one starts with a clean descriptor, so a
// client that sets only the destination is not taken as discarding, and
// can cancel it half-way.
TEST(StreamTransport, DescriptorIsCleanAfterADiscardedBodyAndCancelKeepsStep) {
    TransDevice t;
    StreamPeer p;
    trans_xmit* x = t.connect(p.port);
    std::vector<std::pair<bool, bool>> seen; // ignore, ok at init
    t.on_init = [&](const uint8_t* h, trans_xfer* xfer) {
        // The flags are recorded before this upcall sets anything, so they show what the stream
        // itself left in the descriptor.
        seen.push_back({xfer->ignore != 0, xfer->ok != 0});
        rpc_header_t hdr;
        memcpy(&hdr, h, sizeof hdr);
        if (hdr.slot == 1) {
            xfer->iovec = iovec_scratch(hdr.frag_len);
            xfer->ignore = TRUE;
        } else {
            // This branch leaves ignore unset on purpose. A value left over from the discarded
            // body would make the stream throw this one away.
            xfer->iovec = iovec_alloc_writable(hdr.frag_len);
        }
        xfer->ofs = 0;
        xfer->len = hdr.frag_len;
        return 0;
    };
    // Like the RPC client: the vector is detached, ignore and ok stay.
    t.on_done = [&](const uint8_t* h, trans_xfer* xfer) {
        received_body b{h[15], xfer->ok != 0, xfer->ignore != 0, {}};
        if (xfer->ok && !xfer->ignore) b.bytes = iovec_string(xfer->iovec, xfer->ofs, xfer->len);
        t.bodies.push_back(b);
        iovec_free(xfer->iovec);
        // The vector has just been freed, so the pointer is cleared to keep the stream from using
        // it again.
        xfer->iovec = nullptr;
        return 0;
    };
    t.send(x, "hi");
    ASSERT_TRUE(p.accept(t));
    p.write(stream_header(4, 1) + "drop" + stream_header(6, 2) + "keep");
    ASSERT_TRUE(t.run_until([&] { return t.stream_of(x)->recv.ofs == 4 && t.bodies.size() == 1; }));
    ASSERT_EQ(seen.size(), 2u);
    // The first body ended with ignore and ok both set, and the done upcall left them so; the
    // stream must have cleared them before the second init.
    EXPECT_EQ(seen[1], std::make_pair(false, false));
    // The reply times out half-way: the rest goes to scratch.
    iovec* mine = nullptr;
    t.locked([&] {
        trans_xfer* xfer = &t.stream_of(x)->recv.xfer;
        // The pointer has to be saved before the cancel, which detaches the vector from the
        // transfer. From then on it belongs to the test, which frees it below.
        mine = xfer->iovec;
        dbd_trans_xfer_cancel(xfer);
    });
    EXPECT_EQ(iovec_string(mine, 0, 4), "keep");
    iovec_free(mine);
    // The two marks complete the cancelled body, 4 + 2 = 6 bytes. They must still be consumed, or
    // the next header would be read two bytes early.
    p.write("!!" + stream_header(1, 3) + "y");
    ASSERT_TRUE(t.run_until([&] { return t.bodies.size() == 3; }));
    EXPECT_TRUE(t.bodies[1].ignore);
    // A cancelled body still runs to its end and is reported as complete, but with ignore set so
    // that the client does not use it.
    EXPECT_TRUE(t.bodies[1].ok);
    EXPECT_EQ(t.bodies[2].bytes, "y");
    EXPECT_EQ(t.bodies[2].tag, 3);
    t.free(x);
}

TEST(StreamTransport, InitRefusalEndsItsDestinationAndCloses) {
    TransDevice t;
    StreamPeer p;
    stream_lines lines;
    t.on_init = [](const uint8_t* h, trans_xfer* xfer) {
        // A destination is bound before the refusal, so the stream owes a done upcall with ok
        // false to let the client release it. That holds even for this empty body.
        TransDevice::bind_own(h, xfer);
        return 1;
    };
    trans_xmit* x = t.connect(p.port);
    t.send(x, "hi");
    ASSERT_TRUE(p.accept(t));
    p.write(stream_header(0, 1));
    ASSERT_TRUE(t.run_until([&] { return t.stream_of(x) == nullptr; }));
    ASSERT_EQ(t.bodies.size(), 1u);
    EXPECT_FALSE(t.bodies[0].ok);
    // The value the init upcall returned appears in the brackets of the close reason.
    EXPECT_EQ(lines.count("handler_requested_close[1]"), 1);
    t.free(x);
}

TEST(StreamTransport, StatisticsLines) {
    std::vector<std::string> got;
    struct cap {
        // A static member is a plain function without captures, so the vector to fill comes in
        // through env.
        static void h(void* env, trace_line* p, const char*, uint64_t, const char* m) {
            static_cast<std::vector<std::string>*>(env)->push_back(std::string(p->prefix) + p->suffix + " " + m);
        }
    };
    trace_client_t* c = trace_client(cap::h, &got);
    trace_client_add(c, "STAT");
    dbd_trans_stream_stats();
    trace_client_remove(c, "STAT");
    trace_client_free(c);
    ASSERT_EQ(got.size(), 3u);
    // rfind with position 0 can match only at the start of the string, so this tests for a prefix
    // without searching the rest of the line.
    EXPECT_EQ(got[0].rfind("CCB:STAT xmit ops=", 0), 0u);
    EXPECT_EQ(got[1].rfind("CCB:STAT recv ops=", 0), 0u);
    EXPECT_NE(got[2].find("upcall recv="), std::string::npos);
    EXPECT_NE(got[2].find("xmit=0 (twiddle=0)"), std::string::npos);
}

} // namespace
