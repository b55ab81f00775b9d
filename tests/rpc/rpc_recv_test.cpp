// The sync exchange, the heartbeat and the receive paths of the RPC client,
// with bad input from the store.
#include "rpc/rpc_client.h"

#include <gtest/gtest.h>

#include "tests/rpc/rpc_test_util.h"

namespace {

class RpcRecv : public RpcTest {
  protected:
    // q in a slot with its payload sent, the sends taken.
    test_req& slotted(const std::string& payload, uint32_t reply_size = 4096) {
        test_req& q = add(payload, reply_size);
        submit(q);
        sent();
        return q;
    }
    // Builds a sync as the store sends it. The header's client_seqno is left to the caller because
    // the client weighs it against its own counter and against each request's log before it
    // resends anything.
    std::string store_sync(const std::vector<sync_entry>& e, uint64_t client_seqno) {
        rpc_header_t h = hdr(RPC_SYNC);
        h.client_seqno = client_seqno;
        return test_trans_frame(h, store_sync_payload(0, e));
    }
    // Decodes a sync sent by the client: 16 bytes of seqno and mask, then packed entries of 20
    // bytes with the slot at 0, the seqno at 4 and the mask at 12. The fields are copied one by
    // one because the packed layout leaves the 8-byte values unaligned. A partial entry at the end
    // is not returned.
    std::vector<sync_entry> entries_of(const sent_frame& f) {
        std::vector<sync_entry> v;
        for (size_t at = 16; at + 20 <= f.payload.size(); at += 20) {
            sync_entry e;
            memcpy(&e.slot, f.payload.data() + at, 4);
            memcpy(&e.seqno, f.payload.data() + at + 4, 8);
            memcpy(&e.mask, f.payload.data() + at + 12, 8);
            v.push_back(e);
        }
        return v;
    }
};

} // namespace

// Time has to move forward for a heartbeat to act: the equal and the earlier time add nothing to
// the first call's conn.
TEST_F(RpcRecv, HeartbeatAtTheSameTimeDoesNothing) {
    rpc_client_heartbeat(&s, 50000);
    rpc_client_heartbeat(&s, 50000);
    rpc_client_heartbeat(&s, 40000);
    EXPECT_EQ(count_type(sent(), RPC_CONN), 1);
}

// With 20 requests slotted, one sync has room for 13 entries, so the client has to remember where
// it stopped. The head of the message still covers all 20: its mask has one bit for each occupied
// slot, here 0xFFFFF.
TEST_F(RpcRecv, HeartbeatSyncNamesThirteenSlotsAndRotates) {
    make_synced();
    std::vector<test_req*> qs;
    for (int i = 0; i < 20; i++) qs.push_back(&slotted("x"));
    rpc_client_heartbeat(&s, ++now);
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0].h.type, RPC_SYNC);
    EXPECT_EQ(f[0].payload.size(), 16u + 13 * 20);
    uint64_t seqno, mask;
    memcpy(&seqno, f[0].payload.data(), 8);
    memcpy(&mask, f[0].payload.data() + 8, 8);
    EXPECT_EQ(seqno, s.seqno);
    EXPECT_EQ(mask, (1ull << 20) - 1);
    std::vector<sync_entry> e = entries_of(f[0]);
    ASSERT_EQ(e.size(), 13u);
    for (int i = 0; i < 13; i++) {
        EXPECT_EQ(e[i].slot, 12u - i);
        EXPECT_EQ(e[i].seqno, qs[12 - i]->r.seqno);
        EXPECT_EQ(e[i].mask, 0u);
    }
    // The sync took a client_seqno of its own, and the client keeps that number after the counter
    // has moved on by one.
    EXPECT_EQ(s.sync_seqno, s.client_seqno - 1);
    // The next heartbeat names the others first: every request in turn.
    rpc_client_heartbeat(&s, ++now);
    // Slots 0 to 12 were named last time, so this sync takes 13 to 19, which is seven entries, and
    // wraps to 0 to 5 for the other six. Slots 6 to 12 are left for a later heartbeat.
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    std::vector<uint32_t> got;
    for (const sync_entry& x : entries_of(f[0])) got.push_back(x.slot);
    EXPECT_EQ(got, (std::vector<uint32_t>{19, 18, 17, 16, 15, 14, 13, 5, 4, 3, 2, 1, 0}));
}

TEST_F(RpcRecv, NoSyncWithoutSlottedRequests) {
    make_synced();
    rpc_client_heartbeat(&s, ++now);
    EXPECT_TRUE(sent().empty());
}

TEST_F(RpcRecv, StoreSyncRetransmitsOnlyWhatItMustOnce) {
    make_synced();
    test_req& a = slotted(pattern(5 * 132096, 3));
    test_req& b = slotted("b");
    EXPECT_EQ(a.r.slot, 0u);
    struct Case {
        const char* what;
        std::vector<sync_entry> entries;
        int64_t client_seqno_delta; // against the client's own counter
        // A set mask bit is a fragment the store already holds. Of a's five fragments, 0b10110
        // marks 1, 2 and 4, so 0 and 3 go out again. In the slot 64 case the mask 0b11110 would
        // ask for fragment 0, and the empty list shows that entries after the bad slot are not
        // read.
        std::vector<uint32_t> frags_of_a;
        int frames_of_b;
    } cases[] = {
        {"mask picks the fragments", {{0, a.r.seqno, 0b10110}}, 0, {0, 3}, 0},
        {"log not below the header's counter", {{0, a.r.seqno, 0}}, -100, {}, 0},
        {"wrong seqno", {{0, a.r.seqno + 7, 0}}, 0, {}, 0},
        {"empty slot", {{9, 0, 0}}, 0, {}, 0},
        {"counter above the client's", {{0, a.r.seqno, 0b11110}}, 1, {}, 0},
        {"same slot twice", {{1, b.r.seqno, 0}, {1, b.r.seqno, 0}, {1, b.r.seqno, 0}}, 0, {}, 1},
        {"slot 64 ends the message", {{1, b.r.seqno, 0}, {64, 0, 0}, {0, a.r.seqno, 0b11110}}, 0, {}, 1},
    };
    for (const Case& c : cases) {
        // Worked out in each pass instead of being stored in the table, because the counter can
        // move with what earlier cases made the client send.
        uint64_t hs = (uint64_t)((int64_t)s.client_seqno + c.client_seqno_delta);
        // A negative delta is only a marker in the table; the value sent is the log as it stands
        // at this moment.
        if (c.client_seqno_delta < 0) hs = a.r.log; // equal to the log: left alone
        on_stream(store_sync(c.entries, hs));
        std::vector<uint32_t> frags;
        int nb = 0;
        for (const sent_frame& f : sent()) {
            if (f.h.type != RPC_DATA) continue;
            if (f.h.slot == 0) frags.push_back(f.h.fragi);
            if (f.h.slot == 1) nb++;
        }
        EXPECT_EQ(frags, c.frags_of_a) << c.what;
        EXPECT_EQ(nb, c.frames_of_b) << c.what;
    }
}

TEST_F(RpcRecv, StoreSyncEndingInsideAnEntry) {
    make_synced();
    slotted("a");
    test_req& b = slotted("b");
    // Both entries are built whole and then the last one loses its final three bytes. The entry
    // for b comes first and is complete, so it is acted on before the parser runs out of input,
    // and the cut one must cause no resend.
    std::string p = store_sync_payload(0, {{1, b.r.seqno, 0}, {0, 0, 0}});
    rpc_header_t h = hdr(RPC_SYNC);
    on_stream(test_trans_frame(h, p.substr(0, p.size() - 3)));
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(count_type(f, RPC_DATA), 1);
    EXPECT_EQ(s.nretrans, 1u);
}

TEST_F(RpcRecv, ReplyFragmentsOutOfOrderWithADuplicate) {
    make_synced();
    std::string reply = pattern(2 * 132096 + 100, 8);
    test_req& q = slotted("r", (uint32_t)reply.size() + 50);
    // Fragment 2 arrives twice before fragment 1. Counting arrivals instead of distinct fragments
    // would reach three here and deliver a reply with a hole in the middle.
    for (uint32_t i : {2u, 0u, 2u}) {
        on_dgram(data(q, i, reply));
        EXPECT_EQ(q.calls, 0);
    }
    on_dgram(data(q, 1, reply));
    EXPECT_EQ(q.calls, 1);
    EXPECT_TRUE(q.ok);
    // The vector has 50 bytes more than the reply, so the length must come from the header's
    // tot_len, 264292, and not from the vector.
    EXPECT_EQ(q.reply_len, reply.size());
    EXPECT_TRUE(q.reply_bytes() == reply);
    // The slot is already empty when the late copy arrives, which is why that copy finds no
    // request and the hook does not run again.
    EXPECT_EQ(s.request[q.r.slot], nullptr);
    on_dgram(data(q, 1, reply)); // an old reply now
    EXPECT_EQ(q.calls, 1);
}

TEST_F(RpcRecv, FragmentsInconsistentWithTheReplyAreDropped) {
    make_synced();
    std::string reply = pattern(3 * 132096, 4);
    test_req& q = slotted("r", (uint32_t)reply.size());
    // Takes a correct fragment, lets the case change its header or payload, and frames it again so
    // that the checksums match. What refuses it is then the check against the request and not a
    // CRC. In the tot_len case fragn goes to 4 as well, so the header agrees with itself and only
    // the size of the vector, 396288 bytes, is exceeded.
    auto frag = [&](std::function<void(rpc_header_t&, std::string&)> edit, uint32_t fragi = 0) {
        std::string f = data(q, fragi, reply);
        rpc_header_t h;
        memcpy(&h, f.data(), 60);
        std::string p = f.substr(60);
        edit(h, p);
        return test_trans_frame(h, p);
    };
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"fragn 0", frag([](rpc_header_t& h, std::string&) { h.fragn = 0; })},
        {"fragn 64", frag([](rpc_header_t& h, std::string&) { h.fragn = 64; })},
        {"fragi equal to fragn", frag([](rpc_header_t& h, std::string&) { h.fragi = 3; })},
        {"slot 64", frag([](rpc_header_t& h, std::string&) { h.slot = 64; })},
        {"tot_len beyond the vector", frag([](rpc_header_t& h, std::string&) { h.tot_len += 1; h.fragn = 4; })},
        {"inflated fragn", frag([](rpc_header_t& h, std::string&) { h.fragn = 5; })},
        {"short fragment", frag([](rpc_header_t& h, std::string& p) { p.resize(100); })},
        {"long last fragment", frag([](rpc_header_t& h, std::string& p) { p += "xx"; }, 2)},
        {"other seqno", frag([](rpc_header_t& h, std::string&) { h.seqno++; })},
    };
    for (const Case& c : cases) {
        on_dgram(c.bytes);
        EXPECT_EQ(q.calls, 0) << c.what;
        // A refused fragment must leave no trace. If it had fixed the fragment count, the correct
        // fragments sent afterwards would be judged against the wrong value.
        EXPECT_EQ(q.r.frag.nfrag, 0u) << c.what;
        ASSERT_EQ(s.request[q.r.slot], &q.r) << c.what;
    }
    // A first fragment fixes tot_len: a shorter reply's fragments then drop.
    on_dgram(data(q, 0, reply));
    // 264202 bytes also make three fragments, the last one 10 bytes long, so fragn agrees with the
    // reply in progress and only tot_len tells the two apart. Mask bit 4 stands for fragment 2.
    std::string shorter = reply.substr(0, 2 * 132096 + 10);
    on_dgram(frag([&](rpc_header_t& h, std::string& p) {
        h.tot_len = (uint32_t)shorter.size();
        p = shorter.substr(2 * 132096);
    }, 2));
    EXPECT_EQ(q.r.frag.mask & 4, 0u);
    on_dgram(data(q, 1, reply));
    on_dgram(data(q, 2, reply));
    EXPECT_EQ(q.calls, 1);
    EXPECT_TRUE(q.reply_bytes() == reply);
}

TEST_F(RpcRecv, ShortReplyIsDeliveredWithItsLength) {
    make_synced();
    test_req& q = slotted("r", 4096);
    on_stream(data(q, 0, "tiny"));
    EXPECT_TRUE(q.ok);
    EXPECT_EQ(q.reply_len, 4u);
    EXPECT_EQ(rpc_request_reply_len(&q.r), 4u);
}

TEST_F(RpcRecv, StreamBodyGoesStraightIntoTheReplyVector) {
    make_synced();
    std::string reply = pattern(132096 + 777, 5);
    test_req& q = slotted("r", (uint32_t)reply.size());
    iovec* bound = nullptr;
    init_hook = nullptr;
    // Header bytes one at a time, the body in odd pieces.
    std::string bytes = data(q, 1, reply) + data(q, 0, reply);
    ASSERT_TRUE(trans.peer_send(store, bytes));
    // The header is 60 bytes. At 59 nothing can be decided; the last byte completes it, and the
    // client then picks the buffer for the body. That buffer is the request's own reply vector, so
    // fragment 1 lands in place although it comes before fragment 0.
    trans.deliver(store, 59);
    EXPECT_FALSE(trans.body_in_progress(store));
    trans.deliver(store, 1);
    EXPECT_TRUE(trans.body_in_progress(store));
    EXPECT_EQ(q.r.recv_xfer != nullptr, true);
    bound = q.r.recv_xfer->iovec;
    EXPECT_EQ(bound, q.reply);
    while (trans.unread(store)) trans.deliver(store, 1000);
    EXPECT_EQ(q.calls, 1);
    EXPECT_TRUE(q.ok);
    EXPECT_EQ(q.got, q.reply);
    EXPECT_TRUE(q.reply_bytes() == reply);
}

TEST_F(RpcRecv, BadStreamCrcClosesAndTheRetransmissionCompletes) {
    make_synced();
    std::string reply = pattern(1000, 6);
    test_req& q = slotted("r", 1000);
    std::string bad = data(q, 0, reply);
    // Byte 100 is byte 40 of the body, so the header passes and the request is bound to the
    // transfer. The damage shows only when the whole body is already in the reply vector, and the
    // request must survive that.
    bad[100] ^= 1;
    on_stream(bad);
    EXPECT_EQ(klog_count("receive server=store-a type=data seqno=0 frag=0/1 done"), 1);
    EXPECT_EQ(trans.close_reasons.back(), "handler_requested_close");
    EXPECT_EQ(q.calls, 0);
    EXPECT_EQ(q.r.recv_xfer, nullptr);
    // The vector is still the request's: the store's resend lands in it.
    iovec_check(q.reply);
    on_stream(data(q, 0, reply));
    EXPECT_EQ(q.calls, 1);
    EXPECT_TRUE(q.reply_bytes() == reply);
}

TEST_F(RpcRecv, StreamCutShortKeepsTheRequestSlotted) {
    make_synced();
    std::string reply = pattern(5000, 7);
    test_req& q = slotted("r", 5000);
    std::string f = data(q, 0, reply);
    // 60 header bytes and 1940 of the 5000 body bytes. These do not count as a received fragment,
    // so the resend has to start again from the header.
    on_stream(f.substr(0, 2000));
    EXPECT_TRUE(trans.body_in_progress(store));
    trans.peer_close(store);
    EXPECT_EQ(q.r.recv_xfer, nullptr);
    EXPECT_EQ(q.calls, 0);
    EXPECT_EQ(s.request[q.r.slot], &q.r);
    // The next heartbeat's sync opens a new stream; the resend completes.
    on_stream(f);
    EXPECT_EQ(trans.streams_opened(), 2u);
    EXPECT_EQ(q.calls, 1);
    EXPECT_TRUE(q.reply_bytes() == reply);
}

TEST_F(RpcRecv, DatagramCopyOfAFragmentTheStreamIsWritingIsDropped) {
    make_synced();
    std::string reply = pattern(2 * 132096, 9);
    test_req& q = slotted("r", (uint32_t)reply.size());
    std::string f1 = data(q, 1, reply);
    std::string bad = f1;
    bad[60 + 500] ^= 1; // the stream's copy fails its CRC
    // 240 body bytes are in and the flipped one, body byte 500, is still to come. If the good
    // datagram were counted now, fragment 0 would complete the reply or the stream would later
    // overwrite good bytes with bad ones. Fragment 1 must therefore stay missing until the stream
    // has let go of it, after which the same datagram is accepted.
    on_stream(bad.substr(0, 300));
    on_dgram(f1); // same fragment, correct, while the stream writes it
    on_dgram(data(q, 0, reply));
    trans.peer_send(store, bad.substr(300));
    trans.deliver(store);
    EXPECT_EQ(q.calls, 0) << "corrupt bytes were delivered as a good reply";
    on_dgram(f1);
    EXPECT_EQ(q.calls, 1);
    EXPECT_TRUE(q.reply_bytes() == reply);
}

TEST_F(RpcRecv, OutOfSyncInsideStreamDoneEndsEachBodyOnce) {
    make_synced();
    struct Case {
        const char* what;
        uint8_t type;
        bool newer_header;
    } cases[] = {
        {"sync under a newer pair", RPC_SYNC, true},
        {"data under a newer pair", RPC_DATA, true},
        {"conn reply resetting the client", RPC_CONN, false},
    };
    for (const Case& c : cases) {
        test_req& q = slotted("r");
        // In each case the client resets while the handler for a finished body is still running,
        // and the reset closes the stream that is calling it. A difference of exactly 1 shows that
        // closing does not end the same body a second time.
        uint64_t done_before = trans.done_calls;
        rpc_header_t h = hdr(c.type);
        // The conn reply keeps the current pair in its header and offers the next ltime in its
        // body, so it is the handling of the body that resets the client. The other two carry the
        // newer pair in the header.
        std::string payload = c.type == RPC_CONN ? le32(s.incarn) + le64(s.ltime + 1) : std::string(40, 'z');
        if (c.newer_header) h.ltime = s.ltime + 1;
        if (c.type == RPC_DATA) {
            h.fragn = 1;
            h.seqno = q.r.seqno;
            h.tot_len = 40;
        }
        on_stream(test_trans_frame(h, payload));
        EXPECT_EQ(trans.done_calls - done_before, 1u) << c.what;
        EXPECT_EQ(q.calls, 1) << c.what;
        EXPECT_FALSE(q.ok) << c.what;
        EXPECT_EQ(trans.close_reasons.back(), "xmit_free") << c.what;
        if (!s.synced) make_synced();
        sent();
    }
}

TEST_F(RpcRecv, ResetWhileABodyArrivesEndsItOnceWithOk0) {
    make_synced();
    test_req& q = slotted("r", 5000);
    on_stream(data(q, 0, pattern(5000, 1)).substr(0, 1000));
    uint64_t before = trans.done_calls;
    // A newer pair seen on a datagram resets the client, kicking this stream.
    rpc_header_t h = hdr(RPC_NAK);
    h.ltime = s.ltime + 1;
    on_dgram(test_trans_frame(h, ""));
    EXPECT_EQ(trans.done_calls - before, 1u);
    EXPECT_EQ(q.calls, 1);
    EXPECT_FALSE(q.ok);
    EXPECT_EQ(q.r.recv_xfer, nullptr);
    EXPECT_FALSE(s.synced);
}

// A newer pair with a request slotted: the reset closes the stream, and the
// conn that asks for the new connection must not go down with it.
TEST_F(RpcRecv, OutOfSyncSendsItsConnWithoutWaitingForAHeartbeat) {
    struct Case {
        const char* what;
        bool on_stream;
    } cases[] = {{"nak datagram", false}, {"discarded stream body", true}};
    for (const Case& c : cases) {
        make_synced();
        test_req& q = slotted("r");
        rpc_header_t h = hdr(RPC_NAK);
        h.ltime = s.ltime + 1;
        if (c.on_stream) {
            on_stream(test_trans_frame(h, "zz"));
        } else {
            on_dgram(test_trans_frame(h, ""));
        }
        EXPECT_EQ(q.calls, 1) << c.what;
        EXPECT_FALSE(s.synced) << c.what;
        std::vector<sent_frame> f = sent(); // no heartbeat in between
        ASSERT_EQ(f.size(), 1u) << c.what;
        EXPECT_EQ(+f[0].h.type, RPC_CONN) << c.what;
        // The conn already carries the pair learned from the store's frame, and the client's
        // counter has started again, so the conn is number 1.
        EXPECT_EQ(+f[0].h.ltime, +h.ltime) << c.what;
        EXPECT_EQ(+f[0].h.client_seqno, 1u) << c.what;
        on_stream(conn_reply(s.incarn, s.ltime + 1));
        EXPECT_TRUE(s.synced) << c.what;
        sent();
    }
}

// A control body read from the stream is the client's only while its header
// pair is: a datagram that moves the client on while the body is still
// arriving turns the body into an old one.
TEST_F(RpcRecv, StreamControlBodyOvertakenByANewPairIsNotHandled) {
    struct Case {
        const char* what;
        uint8_t type;
    } cases[] = {{"conn reply", RPC_CONN}, {"store sync", RPC_SYNC}};
    for (const Case& c : cases) {
        // A fresh client for each case, so that the next request gets slot 0 and seqno 0 and
        // nretrans starts at 0. The prepared sync names exactly that request, so only the check of
        // the pair can keep it from causing a resend.
        rpc_client_free_flat(&s);
        rpc_client_create_flat(&s, "store-a", checksum, incarn0, 0, 0x100000, xmit, 7);
        if (c.type == RPC_SYNC) make_synced();
        rpc_client_heartbeat(&s, ++now);
        sent();
        // Under the current pair: a conn reply offering ltime +5, or a sync
        // asking again for the request that slot 0 will hold (seqno 0, sent
        // before client_seqno 1).
        rpc_header_t h = hdr(c.type);
        h.client_seqno = 1;
        std::string body = c.type == RPC_CONN ? le32(s.incarn) + le64(s.ltime + 5)
                                              : store_sync_payload(0, {{0, 0, 0}});
        std::string frame = test_trans_frame(h, body);
        // The header and four body bytes go in while the pair is still current, so the body is
        // accepted for handling. The test depends on this order: after the datagram the same
        // header would be old from the start.
        on_stream(frame.substr(0, RPC_HEADER_LEN + 4));
        ASSERT_TRUE(trans.body_in_progress(store)) << c.what;
        // The datagram moves the client to ltime +1 (synced, nothing slotted).
        uint64_t moved = s.ltime + 1;
        on_dgram(conn_reply(s.incarn, moved));
        ASSERT_TRUE(s.synced) << c.what;
        ASSERT_EQ(s.ltime, moved) << c.what;
        test_req& q = slotted("r");
        ASSERT_EQ(q.r.slot, 0u);
        ASSERT_EQ(q.r.seqno, 0u);
        ASSERT_TRUE(trans.peer_send(store, frame.substr(RPC_HEADER_LEN + 4)));
        trans.deliver(store);
        EXPECT_FALSE(trans.body_in_progress(store)) << c.what;
        // The conn body offers the old ltime plus 5, which is above the plus 1 the client has now.
        // Comparing that value alone would accept it, so the header's pair has to be checked again
        // when the body is complete.
        EXPECT_EQ(s.ltime, moved) << c.what;
        EXPECT_TRUE(s.synced) << c.what;
        EXPECT_EQ(q.calls, 0) << c.what;
        EXPECT_EQ(count_type(sent(), RPC_DATA), 0) << c.what;
        EXPECT_EQ(s.nretrans, 0u) << c.what;
    }
}

TEST_F(RpcRecv, TimedOutRequestCancelsItsTransferOnce) {
    rpc_client_create_flat(&s, "store-a", TRUE, incarn0, 100, 0, xmit, 0);
    make_synced();
    std::string reply = pattern(5000, 2);
    test_req& q = slotted("r", 5000);
    test_req& next = slotted("n", 5000);
    std::string f = data(q, 0, reply);
    // Leaves 3060 body bytes to come. The request ends while the transfer still points at its
    // reply vector, so the transfer has to be detached before the hook runs or the rest would be
    // written into a vector the request no longer owns.
    on_stream(f.substr(0, 2000));
    rpc_client_heartbeat(&s, now + 1000);
    EXPECT_EQ(q.calls, 1);
    EXPECT_FALSE(q.ok);
    EXPECT_EQ(q.got, nullptr);
    EXPECT_EQ(next.calls, 1);
    // The rest of the body goes to scratch and the stream stays in step.
    trace_capture tc;
    trans.peer_send(store, f.substr(2000));
    trans.deliver(store);
    EXPECT_EQ(tc.count("ignored rest of message"), 1);
    test_req& r = slotted("again", 5000);
    // The next header is found only if exactly the remaining bytes were skipped; one too many or
    // too few would make it unreadable and close the stream.
    on_stream(data(r, 0, reply));
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(r.reply_bytes() == reply);
    EXPECT_TRUE(trans.close_reasons.empty());
}

TEST_F(RpcRecv, BadStreamHeadersCloseTheStream) {
    make_synced();
    test_req& q = slotted("r");
    auto sealed = [&](std::function<void(rpc_header_t&)> edit, const std::string& p = "") {
        rpc_header_t h = hdr(RPC_DATA);
        h.slot = (uint8_t)q.r.slot;
        h.seqno = q.r.seqno;
        h.fragn = 1;
        h.tot_len = (uint32_t)p.size();
        edit(h);
        return test_trans_frame(h, p);
    };
    std::string good = sealed([](rpc_header_t&) {}, "abc");
    std::string flipped = good;
    flipped[30] ^= 4;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"version 2", sealed([](rpc_header_t& h) { h.version = 2; })},
        {"header CRC", flipped},
        {"type 5", sealed([](rpc_header_t& h) { h.type = 5; })},
        {"type 7", sealed([](rpc_header_t& h) { h.type = 7; })},
        {"gossip on a stream", sealed([](rpc_header_t& h) { h.type = RPC_GOSSIP; })},
    };
    for (const Case& c : cases) {
        std::string b = c.bytes;
        // The version is set again on the finished frame and the header resealed, so the version
        // is wrong and the CRC is right whatever the frame builder wrote there.
        if (c.what == std::string("version 2")) {
            rpc_header_t h;
            memcpy(&h, b.data(), 60);
            h.version = 2;
            h.checksum_hdr = rpc_header_checksum(&h);
            b.replace(0, 60, std::string((const char*)&h, 60));
        }
        size_t closes = trans.close_reasons.size();
        on_stream(b);
        ASSERT_EQ(trans.close_reasons.size(), closes + 1) << c.what;
        // The suffix [1] belongs to a refusal at the header. A body that fails its CRC closes with
        // the plain reason, so this also shows at which stage the frame was turned down.
        EXPECT_EQ(trans.close_reasons.back(), "handler_requested_close[1]") << c.what;
    }
    EXPECT_EQ(q.calls, 0);
}

TEST_F(RpcRecv, OversizeFrameLengthClosesBeforeAnythingIsAllocated) {
    make_synced();
    for (uint32_t len : {rpc_frag_len + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        // The header is sealed by hand because its frag_len matches no real body, and no body is
        // sent. The close must therefore come from the header alone.
        rpc_header_t h = hdr(RPC_SYNC);
        h.frag_len = len;
        h.checksum_pay = 1;
        h.version = 1;
        h.checksum_hdr = rpc_header_checksum(&h);
        size_t closes = trans.close_reasons.size();
        on_stream(std::string((const char*)&h, 60));
        EXPECT_EQ(trans.close_reasons.size(), closes + 1) << len;
        EXPECT_FALSE(trans.body_in_progress(store));
    }
    // The discarding header handler of unknown peers does not size scratch
    // space from it either.
    rpc_header_t h = hdr(RPC_DATA);
    // A length this large still marks the transfer as ignored, but with len 0 and no space to
    // match. An ordinary length of 100 does get 100 bytes of scratch. The vector is freed here in
    // both cases.
    h.frag_len = 0xFFFFFFF0u;
    trans_xfer x = {};
    rpc_client_receive_stream_init_ignore_hack((const uint8_t*)&h, &x);
    EXPECT_TRUE(x.ignore);
    EXPECT_EQ(x.len, 0u);
    iovec_free(x.iovec);
    h.frag_len = 100;
    x = {};
    rpc_client_receive_stream_init_ignore_hack((const uint8_t*)&h, &x);
    EXPECT_EQ(x.len, 100u);
    EXPECT_EQ(iovec_len(x.iovec), 100u);
    iovec_free(x.iovec);
}

// These frames pass their header check but have no use for the client. Their length can be relied
// on to find the next header, so the body is read and thrown away and the stream stays open,
// unlike after a bad header or a bad body CRC.
TEST_F(RpcRecv, BodiesThatAreDiscarded) {
    make_synced();
    test_req& q = slotted("r");
    trace_capture tc;
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t len;
        std::function<void(rpc_header_t&)> edit;
    } cases[] = {
        {"control body above the largest legal one", RPC_SYNC, RPC_CTRL_MAX_LEN + 1, [](rpc_header_t&) {}},
        {"nak", RPC_NAK, 10, [](rpc_header_t&) {}},
        {"older incarnation", RPC_SYNC, 10, [](rpc_header_t& h) { h.incarn--; }},
        {"data for slot 64", RPC_DATA, 10, [](rpc_header_t& h) { h.slot = 64; h.fragn = 1; h.tot_len = 10; }},
        {"data for an old request", RPC_DATA, 10, [&](rpc_header_t& h) { h.seqno = q.r.seqno + 1; h.fragn = 1; h.tot_len = 10; }},
        {"data with inconsistent length", RPC_DATA, 10, [&](rpc_header_t& h) { h.seqno = q.r.seqno; h.fragn = 1; h.tot_len = 11; }},
    };
    uint32_t incarn = s.incarn;
    for (const Case& c : cases) {
        rpc_header_t h = hdr(c.type);
        c.edit(h);
        // The capture covers the whole loop, so each case is measured as a difference.
        int before = tc.count("ignored rest of message");
        on_stream(test_trans_frame(h, std::string(c.len, 'q')));
        EXPECT_EQ(tc.count("ignored rest of message"), before + 1) << c.what;
        EXPECT_TRUE(trans.close_reasons.empty()) << c.what;
    }
    EXPECT_TRUE(s.synced);
    EXPECT_EQ(s.incarn, incarn);
    EXPECT_EQ(q.calls, 0);
}

TEST_F(RpcRecv, BadControlBodyCrcClosesTheStream) {
    make_synced();
    std::string f = ctrl(RPC_SYNC, store_sync_payload(0, {}));
    // Byte 62 is the third byte of the body, so the header still passes.
    f[62] ^= 1;
    on_stream(f);
    EXPECT_EQ(klog_count("receive server=store-a type=sync done"), 1);
    EXPECT_EQ(trans.close_reasons.back(), "handler_requested_close");
}

TEST_F(RpcRecv, BadDatagramsAreDropped) {
    make_synced();
    test_req& q = slotted("r");
    std::string good = data(q, 0, "reply");
    std::string crc = good;
    crc[61] ^= 1;
    rpc_header_t h;
    memcpy(&h, good.data(), 60);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated header", good.substr(0, 59)},
        {"bad header CRC", std::string(1, good[0]) + std::string(1, (char)(good[1] ^ 1)) + good.substr(2)},
        {"bad payload CRC", crc},
        {"truncated payload", good.substr(0, 62)},
        {"nak", ctrl(RPC_NAK, "")},
        {"older pair", [&] { rpc_header_t o = h; o.incarn--; return test_trans_frame(o, "reply"); }()},
    };
    // None of these may end the request or reset the client. The correct datagram after the loop
    // would go undelivered if one of them had disturbed the slot or the fragment state.
    for (const Case& c : cases) {
        on_dgram(c.bytes);
        EXPECT_EQ(q.calls, 0) << c.what;
        EXPECT_TRUE(s.synced) << c.what;
    }
    on_dgram(good);
    EXPECT_EQ(q.calls, 1);
}

TEST_F(RpcRecv, GossipDatagramsNeedTheirCrc) {
    marsh* m = marsh_of_iovec(make_vec({"hello managers"}));
    rpc_gossip(m);
    iovec* v = marsh_to_iovec(m);
    std::string g = vec_str(v);
    iovec_free(v);
    on_dgram(g);
    EXPECT_EQ(gossip, 1);
    rpc_header_t h;
    memcpy(&h, g.data(), 60);
    // The body is unchanged and the header is sealed again, so the zero checksum is the only
    // reason left for the counter to stay at 1.
    h.checksum_pay = 0;
    on_dgram(test_trans_frame(h, g.substr(60), false));
    EXPECT_EQ(gossip, 1);
}

TEST_F(RpcRecv, DatagramConnAndSyncPaths) {
    rpc_client_heartbeat(&s, ++now);
    sent();
    on_dgram(conn_reply(s.incarn, 3));
    EXPECT_TRUE(s.synced);
    test_req& q = slotted("r");
    // The header carries the client's own counter, the highest value that is still accepted, and
    // an empty mask, so the one fragment of q goes out again and counts as one retransmission.
    on_dgram(store_sync({{q.r.slot, q.r.seqno, 0}}, s.client_seqno));
    EXPECT_EQ(count_type(sent(), RPC_DATA), 1);
    EXPECT_EQ(s.nretrans, 1u);
    EXPECT_EQ(s.server_seqno, 1u);
}
