// Submission, the connection exchange, transmission, delivery, reset and
// release of the RPC client.
#include "rpc/rpc_client.h"

#include <gtest/gtest.h>

#include "tests/rpc/rpc_test_util.h"

namespace {

// Adds nothing to RpcTest and only gives these tests a suite name of their own.
class RpcClient : public RpcTest {};

} // namespace

TEST_F(RpcClient, QueuedRequestWaitsForConnThenFails) {
    test_req& a = add("a");
    test_req& b = add("b");
    submit(a);
    submit(b); // only the first request of a client starts the exchange
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    // The unary plus makes a plain value of the header field, so gtest does not bind a reference
    // to the field itself.
    EXPECT_EQ(+f[0].h.type, RPC_CONN);
    EXPECT_EQ(+f[0].h.incarn, incarn0);
    EXPECT_EQ(+f[0].h.client_seqno, 1u);
    rpc_client_heartbeat(&s, ++now);
    rpc_client_heartbeat(&s, ++now);
    // The first sent() already took the opening frame, so these two come from the heartbeats, each
    // of which asks again while the client is not synced.
    EXPECT_EQ(count_type(sent(), RPC_CONN), 2);
    // An equal pair changes nothing; a strictly newer one syncs and fails
    // what waited.
    on_stream(conn_reply(incarn0, 0));
    EXPECT_FALSE(s.synced);
    EXPECT_EQ(a.calls, 0);
    // The client was created with the pair incarn0 and 0, so logical time 4 makes this one
    // strictly newer.
    on_stream(conn_reply(incarn0, 4));
    EXPECT_TRUE(s.synced);
    EXPECT_EQ(s.ltime, 4u);
    // Both counters start over with the sync, and the waiting requests are failed rather than sent
    // under the new pair.
    EXPECT_EQ(s.seqno, 0u);
    EXPECT_EQ(s.client_seqno, 0u);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_FALSE(a.ok);
    // Even a failed request hands its own reply buffer to the hook.
    EXPECT_EQ(a.got, a.reply);
}

TEST_F(RpcClient, ConnRepliesThatDoNotSync) {
    struct Case {
        const char* what;
        uint32_t h_incarn;
        // A valid payload is exactly 12 bytes, a 32-bit incarnation and a 64-bit time. The short
        // case has 8 and the long one 13.
        std::string payload;
        bool synced;
        uint32_t incarn_after;
    } cases[] = {
        {"short payload", incarn0, le32(incarn0) + le32(9), false, incarn0},
        {"long payload", incarn0, le32(incarn0) + le64(9) + "x", false, incarn0},
        {"older store value", incarn0, le32(incarn0 - 1) + le64(9), false, incarn0},
        {"header of an older incarnation", incarn0 - 1, le32(incarn0) + le64(9), false, incarn0},
        {"header of a newer incarnation", incarn0 + 1, le32(incarn0 + 1) + le64(9), false, incarn0 + 1},
    };
    for (const Case& c : cases) {
        // Each case gets a new client, so an incarnation adopted in one case does not reach the
        // next.
        rpc_client_create_flat(&s, "store-a", TRUE, incarn0, 0, 0, xmit, 0);
        rpc_client_heartbeat(&s, ++now);
        // Throws away the frame from the heartbeat, so that a later count sees only what the reply
        // caused.
        sent();
        rpc_header_t h = hdr(RPC_CONN);
        h.incarn = c.h_incarn;
        on_stream(test_trans_frame(h, c.payload));
        EXPECT_EQ(s.synced, c.synced) << c.what;
        EXPECT_EQ(s.incarn, c.incarn_after) << c.what;
        // A newer pair in the header is out of sync: adopt it and ask again.
        if (c.h_incarn > incarn0) {
            EXPECT_EQ(count_type(sent(), RPC_CONN), 1) << c.what;
        }
        rpc_client_free_flat(&s);
    }
    // The loop freed its last client; this leaves s alive again for whatever the fixture does
    // after the test.
    rpc_client_create_flat(&s, "store-a", TRUE, incarn0, 0, 0, xmit, 0);
}

TEST_F(RpcClient, FragmentBoundaries) {
    make_synced();
    struct Case {
        uint32_t len;
        // A fragment carries at most 132096 bytes. An empty message still needs one frame with
        // length 0, and one byte over the limit makes a second frame of length 1.
        std::vector<uint32_t> frags;
    } cases[] = {
        {0, {0}},
        {132096, {132096}},
        {132097, {132096, 1}},
        {63 * 132096, std::vector<uint32_t>(63, 132096)},
    };
    for (const Case& c : cases) {
        test_req& q = add(pattern(c.len, c.len));
        submit(q);
        std::vector<sent_frame> f = sent();
        ASSERT_EQ(f.size(), c.frags.size()) << c.len;
        std::string joined;
        for (size_t i = 0; i < f.size(); i++) {
            EXPECT_EQ(+f[i].h.type, RPC_DATA);
            EXPECT_EQ(+f[i].h.fragi, i);
            EXPECT_EQ(+f[i].h.fragn, c.frags.size());
            EXPECT_EQ(+f[i].h.frag_len, c.frags[i]);
            // Every frame repeats the length of the whole message next to its own.
            EXPECT_EQ(+f[i].h.tot_len, c.len);
            EXPECT_EQ(+f[i].h.slot, q.r.slot);
            EXPECT_EQ(+f[i].h.seqno, q.r.seqno);
            // The checksum covers this fragment alone, not the joined message.
            EXPECT_EQ(+f[i].h.checksum_pay, checksum_done(checksum_update(0, f[i].payload.data(), f[i].payload.size())));
            rpc_header_t h;
            EXPECT_TRUE(rpc_header_check((const uint8_t*)&f[i].h, &h));
            joined += f[i].payload;
        }
        // A plain comparison keeps gtest from printing both strings on a mismatch, which could be
        // 8 MB each.
        EXPECT_TRUE(joined == vec_str(q.payload)) << c.len;
        // The request was never answered, so the reset fails it and frees its slot before the next
        // length is tried.
        rpc_client_reset(&s);
        make_synced();
    }
}

TEST_F(RpcClient, FragmentsAreSlicesOfThePayload) {
    make_synced();
    test_req& q = add(pattern(3 * 132096, 1));
    refbuf* rb = q.payload->body[0].rbuf;
    submit(q);
    // Each queued frame holds a reference to the payload's buffer, no copy.
    EXPECT_EQ(rb->count, 1 + 3);
    sent();
    // Taking the frames off the stream drops their references and leaves the one the payload
    // holds.
    EXPECT_EQ(rb->count, 1);
}

TEST_F(RpcClient, UncheckedDataHasNoPayloadCrc) {
    checksum = FALSE;
    rpc_client_create_flat(&s, "store-a", FALSE, incarn0, 0, 0, xmit, 0);
    make_synced();
    test_req& q = add("abc");
    submit(q);
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    // The field is still in the header but is sent as 0.
    EXPECT_EQ(+f[0].h.checksum_pay, 0u);
}

TEST_F(RpcClient, MessageHookWithoutPayloadStillCountsATransmission) {
    make_synced();
    test_req& q = add("");
    // Leaves the hook with no payload to offer, so there is nothing to put in a frame.
    iovec_free(q.payload);
    q.payload = nullptr;
    uint64_t before = s.client_seqno;
    submit(q);
    EXPECT_EQ(s.client_seqno, before + 1);
    // The request remembers the counter as it was before this transmission, and the counter then
    // moves on although no frame left.
    EXPECT_EQ(q.r.log, before);
    EXPECT_TRUE(sent().empty());
}

TEST_F(RpcClient, QueuedRequestTakesTheFreedSlotBeforeTheHookRuns) {
    make_synced();
    std::vector<test_req*> qs;
    for (int i = 0; i < 65; i++) {
        qs.push_back(&add(std::to_string(i)));
        submit(*qs.back());
    }
    // There are 64 slots, so the last of the 65 requests stays in the queue.
    EXPECT_EQ(count_type(sent(), RPC_DATA), 64);
    uint32_t slots, qlen;
    uint64_t nretrans;
    EXPECT_EQ(rpc_client_stats(&s, &slots, &nretrans, &qlen), 1u);
    EXPECT_EQ(slots, 64u);
    test_req* done = qs[10];
    size_t sent_at_hook = 0;
    // Runs inside the delivery of the reply. By then slot 10 must already belong to the queued
    // request and its frame must be on the stream, so a hook that submits more work cannot
    // overtake the queue.
    done->on_reply = [&](test_req&) {
        trans.flush();
        sent_at_hook = trans.take_sent().size();
        EXPECT_EQ(s.request[10], &qs[64]->r);
    };
    on_stream(data(*done, 0, "reply"));
    EXPECT_EQ(done->calls, 1);
    EXPECT_TRUE(done->ok);
    EXPECT_EQ(sent_at_hook, 1u);
    EXPECT_EQ(qs[64]->r.slot, 10u);
}

TEST_F(RpcClient, ResetFailsSlotsInOrderThenTheQueue) {
    make_synced();
    std::vector<int> order;
    std::vector<test_req*> qs;
    for (int i = 0; i < 64; i++) {
        qs.push_back(&add("p"));
        submit(*qs.back());
    }
    for (int slot : {5, 1, 9}) on_stream(data(*qs[slot], 0, "r"));
    // Newer requests in slots 5, 1, 9 (submitted in that order) and two queued.
    std::vector<test_req*> late;
    for (int i = 0; i < 5; i++) {
        late.push_back(&add("late"));
        submit(*late.back());
    }
    // Free slots are given out from the lowest up, whatever order they were freed in, so the first
    // three late requests get 1, 5 and 9.
    EXPECT_EQ(late[0]->r.slot, 1u);
    EXPECT_EQ(late[2]->r.slot, 9u);
    for (int i = 0; i < 64; i++) {
        if (i != 1 && i != 5 && i != 9) {
            qs[i]->id = i;
            qs[i]->order = &order;
        }
    }
    for (int i = 0; i < 5; i++) {
        // Requests in a slot are known by its number, and the two queued ones become 103 and 104.
        late[i]->id = i < 3 ? (int)late[i]->r.slot : 100 + i;
        late[i]->order = &order;
    }
    rpc_client_reset(&s);
    std::vector<int> want;
    // The order follows the slot number, not the time of submission: the late request in slot 1
    // fails before the older one in slot 2.
    for (int i = 0; i < 64; i++) want.push_back(i);
    want.push_back(103);
    want.push_back(104);
    EXPECT_EQ(order, want);
    for (test_req* q : late) EXPECT_FALSE(q->ok);
    // The store's stream was closed first: a body in progress cannot land.
    EXPECT_EQ(trans.close_reasons.back(), "xmit_free");
}

TEST_F(RpcClient, ReleaseFailsRequestsThatHooksSubmit) {
    make_synced();
    test_req& a = add("a");
    submit(a);
    // Drains the frame for the first request, so the later check covers only what the release
    // causes.
    sent();
    // Each failed hook submits another request, three deep.
    std::vector<test_req*> chain;
    for (int i = 0; i < 3; i++) chain.push_back(&add("next"));
    // The release fails the first request, whose hook submits the next, and so on down the chain.
    // It therefore has to go on until no request is left, not just pass over the slots once.
    a.on_reply = [&](test_req&) { submit(*chain[0]); };
    for (int i = 0; i < 2; i++) chain[i]->on_reply = [&, i](test_req&) { submit(*chain[i + 1]); };
    rpc_client_free_flat(&s);
    EXPECT_FALSE(s.alive);
    EXPECT_EQ(a.calls, 1);
    for (test_req* q : chain) {
        // Exactly one call each: none is forgotten and none is failed twice.
        EXPECT_EQ(q->calls, 1);
        EXPECT_FALSE(q->ok);
    }
    // Nothing was sent for them (the stream closed with the release).
    EXPECT_TRUE(sent().empty());
    // A slot that still pointed to a request would outlive its owner.
    for (uint32_t i = 0; i < RPC_NSLOT; i++) EXPECT_EQ(s.request[i], nullptr);
}

TEST_F(RpcClient, ReleaseOfAnUnsyncedClientSendsNoConnForLateRequests) {
    test_req& a = add("a");
    test_req& b = add("b");
    s.seqno = 0;
    // The second request arrives in the middle of the release. Submitting to a client that is not
    // synced can start the connection exchange, which must not happen any more.
    a.on_reply = [&](test_req&) { submit(b); };
    submit(a);
    sent();
    rpc_client_free_flat(&s);
    // The late request still gets its hook, so its owner is not left waiting.
    EXPECT_EQ(b.calls, 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(RpcClient, DumpListsFieldsSlotsAndQueue) {
    make_synced();
    for (int i = 0; i < 65; i++) submit(add("x"));
    rpc_client_dump(&s);
    std::string log = klog_text();
    for (const char* part : {"RPC_CLIENT:dump:store-a", "  name='store-a'", "  synced=T", "  incarn=5", "  slots={",
                             "    request{seqno=64;slot=0;reply_len=4096;frag={mask=0x0;nfrag=0;done=f}",
                             "  queue={", "  xmit="})
        EXPECT_NE(log.find(part), std::string::npos) << part;
    // 64 requests in slots and one in the queue, each listed once.
    EXPECT_EQ(klog_count("    request{"), 65);
}

TEST_F(RpcClient, FaultInjectionCorruptsCopiesNotTheCallersBytes) {
    make_synced();
    // Two full fragments and one of 9 bytes, which makes three frames.
    std::string bytes = pattern(2 * 132096 + 9, 3);
    test_req& q = add(bytes);
    rpc_set_error_rate(1); // every header and payload
    submit(q);
    // The setting is global, so it goes back to 0 at once. The frames were already damaged during
    // the submit.
    rpc_set_error_rate(0);
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(f.size(), 3u);
    for (const sent_frame& x : f) {
        rpc_header_t h;
        EXPECT_FALSE(rpc_header_check((const uint8_t*)&x.h, &h));
    }
    // Fragments normally share the payload's buffer, so the damage has to be done to a copy, or
    // the caller's bytes would change with it.
    EXPECT_TRUE(vec_str(q.payload) == bytes);
}
