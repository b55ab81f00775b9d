// The client object and its manager link: access flags, readiness, gossip,
// heartbeats, statuses, silence and the status callback.
#include "tests/client/client_test_util.h"

using namespace ct;

// Checks how a client follows its manager, by sending it gossip and alarms through the fixture and
// reading back its fields, the messages caught in to_manager and the callback records in calls. A
// test first creates the client with make, or brings it up on a granted layout with ready_with,
// and then sends volume statuses, heartbeats or grants. Manager messages carry rising sequence
// numbers, because one lower than the last accepted is dropped. Silence is simulated by moving the
// clock and calling the alarm with the same time.
TEST_F(ClientTest, AccessFlagsByMode) {
    struct mcase {
        dbd_volume_lock_mode mode;
        unsigned r, w, x;
    };
    for (mcase mc : std::vector<mcase>{{DBD_VOLUME_LOCK_MODE_EXCLUSIVE, 1, 1, 1},
                                       {DBD_VOLUME_LOCK_MODE_SHARED, 1, 0, 0},
                                       {DBD_VOLUME_LOCK_MODE_DLM, 1, 1, 0}}) {
        if (c) close_client();
        make(mc.mode);
        EXPECT_EQ(c->read_access, mc.r);
        EXPECT_EQ(c->write_access, mc.w);
        EXPECT_EQ(c->exclusive, mc.x);
        EXPECT_FALSE(dbd_client_ready(c));
    }
}

TEST_F(ClientTest, FreshClientGossipsAndPrintsNoRpcLines) {
    client_trace tr;
    make();
    trans.alarm(tick());
    EXPECT_EQ(tr.count("rpc name="), 0);
    EXPECT_GE(tr.count("timing read "), 1);
    // With no manager known yet the alarm sends gossip; after a heartbeat,
    // AdoptionCallbackThenHeartbeats sees a direct datagram instead.
    ASSERT_EQ(to_manager.size(), 1u);
    EXPECT_EQ(to_manager[0].kind, test_trans_msg::GOSSIP);
    // The gossip decodes as a client_multi with the client's body.
    unmarsh* u = unmarsh_of_iovec(make_vec({to_manager[0].bytes}));
    // u is replaced by what is left inside the outer wrapping, and the header must be decoded
    // before the body because both are read from the same u in turn.
    u = rpc_ungossip(u);
    ASSERT_NE(u, nullptr);
    dbd_gossip_header_t h;
    ASSERT_TRUE(dbd_unmarsh_gossip(u, &h));
    EXPECT_EQ(h.type, DBD_GOSSIP_TYPE_CLIENT_MULTI);
    dbd_name_t auth, vol;
    uint64_t vid, lt;
    bool_t r, w, x;
    dbd_volume_lock_t lock;
    ASSERT_TRUE(dbd_unmarsh_gossip_client(u, &auth, &vol, &vid, &lt, &r, &w, &x, &lock));
    EXPECT_STREQ(vol.buf, "vol-a");
    EXPECT_EQ(vid, 0u);
    EXPECT_TRUE(dbd_signature_eq(&lock.owner, &sig));
    unmarsh_free(u);
}

TEST_F(ClientTest, ExclusiveReadinessNeedsTheOwner) {
    client_trace tr;
    ready_with(std_stores(1), {std_layer(1, 1, 1)});
    EXPECT_TRUE(dbd_client_ready(c));
    trans.alarm(tick());
    EXPECT_EQ(tr.count("rpc name=store-1 outstanding=00 queued=00"), 1);
    // One flipped bit makes the granted owner differ from the client, and the same XOR below
    // restores it, so the mode check that follows fails for the mode alone.
    c->master.lock.owner.md5.buf[3] ^= 1;
    EXPECT_FALSE(dbd_client_ready(c));
    c->master.lock.owner.md5.buf[3] ^= 1;
    c->lock.mode = DBD_VOLUME_LOCK_MODE_SHARED;
    EXPECT_FALSE(dbd_client_ready(c));
    c->lock.mode = DBD_VOLUME_LOCK_MODE_EXCLUSIVE;
}

TEST_F(ClientTest, AdoptionCallbackThenHeartbeats) {
    make();
    heartbeat(4);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].manager_known);
    EXPECT_FALSE(calls[0].ready);
    EXPECT_EQ(calls[0].status, DBD_CLIENT_STATUS_INIT);
    ASSERT_NE(c->manager_xmit, nullptr);
    ASSERT_EQ(to_manager.size(), 1u);
    EXPECT_EQ(to_manager[0].kind, test_trans_msg::DATAGRAM);
    etime hb = c->last_heartbeat;
    // Equal seqno answered; lower dropped, unanswered, heartbeat time kept.
    kclock_advance_us(10);
    heartbeat(4);
    EXPECT_EQ(to_manager.size(), 2u);
    EXPECT_GT(c->last_heartbeat, hb);
    hb = c->last_heartbeat;
    kclock_advance_us(10);
    heartbeat(3);
    EXPECT_EQ(to_manager.size(), 2u);
    EXPECT_EQ(c->last_heartbeat, hb);
    // A heartbeat with bytes after the seqno is dropped.
    from_manager(DBD_GOSSIP_TYPE_MANAGER_HEARTBEAT, u64(5) + "x");
    // 5 is above the last accepted 4, so only the trailing byte can be the reason for no answer.
    EXPECT_EQ(to_manager.size(), 2u);
    // A second manager: its lower numbers are dropped before it is adopted,
    // then it replaces the handle without a callback.
    dbd_endpt_t first = manager;
    manager = TestTrans::endpt_of(8460, 1);
    // 2 is below the 4 already accepted from the first manager: the number is kept per client, not
    // per manager, so the old handle stays until 6 arrives.
    heartbeat(2);
    EXPECT_TRUE(dbd_endpt_eq(dbd_trans_xmit_endpt(c->manager_xmit), &first));
    heartbeat(6);
    EXPECT_TRUE(dbd_endpt_eq(dbd_trans_xmit_endpt(c->manager_xmit), &manager));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ClientTest, SilenceForgetsThenReportsLostManager) {
    make();
    heartbeat(1);
    etime t = c->last_heartbeat;
    calls.clear();
    auto alarm_at = [&](etime when) {
        // The clock is moved by the gap up to when, so sys_gettime and the time passed to the
        // alarm agree.
        kclock_advance_us(when - (etime)sys_gettime());
        trans.alarm(when);
    };
    // Alarms every 0x500000 microseconds.
    etime now = t;
    bool forgotten = false;
    int lost = 0;
    etime forgot_at = 0, lost_at = 0;
    for (int i = 0; i < 12; i++) {
        now += 0x500000;
        size_t before = calls.size();
        alarm_at(now);
        if (!forgotten && !c->manager_xmit) {
            forgotten = true;
            forgot_at = now;
        }
        if (calls.size() > before && !calls.back().manager_known) {
            if (!lost) lost_at = now;
            lost++;
        }
    }
    // 0x500000 * 3 is exactly 0xF00000 and 0x500000 * 6 exactly 0x1E00000, so both limits count as
    // reached when the alarm falls right on them.
    EXPECT_EQ(forgot_at, t + 0x500000ull * 3); // first alarm at or after T + 0xF00000
    EXPECT_EQ(lost_at, t + 0x500000ull * 6);   // first at or after T + 0x1E00000
    // Alarms 6 to 12 report the loss, which makes 7.
    EXPECT_EQ(lost, 12 - 5);                   // and at every alarm from then on
}

TEST_F(ClientTest, VolumeStatusesWhileReady) {
    client_trace tr;
    ready_with(std_stores(1), {std_layer(1, 1, 1)});
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().ready);
    EXPECT_EQ(calls.back().npages, 64u);
    calls.clear();
    from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, volume_head(++seqno, 1));
    EXPECT_EQ(c->status, DBD_CLIENT_STATUS_READY);
    // The status field stays READY while the volume is unavailable, so status alone does not tell
    // whether the client is usable.
    EXPECT_FALSE(dbd_client_ready(c));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].ready);
    EXPECT_EQ(calls[0].npages, 0u);
    // unknown and read_only are dropped while READY.
    from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, volume_head(++seqno, 2));
    from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, volume_head(++seqno, 10));
    EXPECT_EQ(c->master.status, DBD_VOLUME_STATUS_UNAVAILABLE);
    EXPECT_EQ(tr.count("client in READY state got UNKNOWN volume status"), 1);
    // A newer ok message makes it ready again.
    send_grant(++seqno, ++ltime, layout(std_stores(1), {std_layer(1, 1, 1, 9)}), 5);
    EXPECT_TRUE(dbd_client_ready(c));
}

TEST_F(ClientTest, LostAccessEndsTheClient) {
    struct dcase {
        uint8_t vstatus;
    };
    for (uint8_t vs : {3, 5, 6, 8}) {
        SCOPED_TRACE(vs);
        // The client is closed before its stores are dropped, then ready_with builds both anew for
        // the next status.
        if (c) close_client();
        stores.clear();
        ready_with(std_stores(2), {std_layer(2, 2, 2)});
        // Neither operation is pumped, so both are still in flight when the status arrives and
        // must be completed by the client itself, once each.
        op_box& r = read(0, 8);
        op_box& w = write(0x40000, "abc");
        from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, volume_head(++seqno, vs));
        EXPECT_EQ(c->status, DBD_CLIENT_STATUS_DONE);
        EXPECT_EQ(c->nvolume, 0u);
        EXPECT_EQ(c->nstore, 0u);
        for (op_box* b : {&r, &w}) {
            EXPECT_EQ(b->rec.calls, 1);
            EXPECT_EQ(b->rec.status.DBD_OPAQUE_FIELD, DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD);
        }
        read(0, 8, DBD_STATUS_NOT_READY);
        // Later datagrams are ignored; the alarm gossips no more.
        to_manager.clear();
        heartbeat(++seqno);
        trans.alarm(tick());
        // to_manager was emptied just before, so an answer to the heartbeat or gossip from the
        // alarm would show here.
        EXPECT_TRUE(to_manager.empty());
    }
}

TEST_F(ClientTest, ReadOnlyClientTogglesItsModeOnWrongMode) {
    make(DBD_VOLUME_LOCK_MODE_SHARED);
    // The mode starts as shared, 1, and flips at each status 6: to 0, back to 1, to 0 again. The
    // same status ends a ready client in LostAccessEndsTheClient.
    for (uint8_t want : {0, 1, 0}) {
        from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, volume_head(++seqno, 6));
        EXPECT_EQ(c->status, DBD_CLIENT_STATUS_INIT);
        EXPECT_EQ(c->lock.mode.DBD_OPAQUE_FIELD, want);
    }
}

TEST_F(ClientTest, LockRefusedLeavesTheClientInit) {
    make();
    add_store(9001);
    std::string lay = layout(std_stores(1), {std_layer(1, 1, 1)});
    // Granted to nobody, then shared while exclusive was asked for.
    std::string none = volume_head(1) + u64(VID) + u64(1) + lock_bytes(5, 0, *dbd_signature_empty()) + u8(0) +
                       u64(0) + lay;
    from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, none);
    from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, grant(2, 2, lay, 5, 1));
    EXPECT_EQ(c->status, DBD_CLIENT_STATUS_INIT);
    EXPECT_EQ(c->nvolume, 0u);
    // Sequence numbers rise through 1, 2 and 3, and the layout is the same, so the earlier
    // refusals come from the lock and not from a stale message or a bad layout.
    from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, grant(3, 3, lay, 5, 0));
    EXPECT_EQ(c->status, DBD_CLIENT_STATUS_READY);
}

TEST_F(ClientTest, DatagramsFromStrangersAndUnknownGossip) {
    make();
    trans.peer_datagram(TestTrans::endpt_of(1234), "not an rpc message at all, long enough to read a header......");
    // A gossip type nobody registered is freed by the dispatcher.
    trans.peer_datagram(TestTrans::endpt_of(1234), gossip_msg(DBD_GOSSIP_TYPE_STORE, manager, u64(1)));
    EXPECT_EQ(c->manager_xmit, nullptr);
    EXPECT_EQ(c->manager_seqno, 0u);
}

TEST_F(ClientTest, DlmLocks) {
    client_trace tr;
    make(DBD_VOLUME_LOCK_MODE_DLM);
    dbd_client_locks(c, 5);
    EXPECT_EQ(c->lock.dlm_time, 5u);
    EXPECT_EQ(to_manager.size(), 1u);
    // The time 5 is already recorded, so giving it again counts as old.
    dbd_client_locks(c, 5);
    EXPECT_EQ(tr.count("dbd_client_locks: old locks were given"), 1);
    close_client();
    make();
    dbd_client_locks(c, 5);
    EXPECT_EQ(tr.count("dbd_client_locks: not using DLM"), 1);
}
