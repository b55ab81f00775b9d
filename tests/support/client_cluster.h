// One storage client wired to the in-process cluster (a stand-in manager
// and its page stores) through the test transport, on the kernel stand-in's
// manual clock. Header only: it needs the client and cluster libraries,
// which not every test program links.
//
// Driving it: add a volume to cl (cluster().add_volume), create the client
// (start), then settle() to let messages flow until nothing moves, and
// advance(us) to move the clock: the manager ticks and the client gets its
// alarm every 0x500000 microseconds, as the device's service pass gives it.
// Messages that never stop moving are a livelock (tests/support/livelock.h).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/dbd_client.h"
#include "client/dbd_client_sync.h"
#include "cluster/stand_in.h"
#include "linux/kal_byteorder.h"
#include "linux/sys_time.h"
#include "tests/support/livelock.h"
#include "tests/support/test_support.h"
#include "tests/support/trans/test_trans.h"

class client_cluster : public test_trans_sink {
  public:
    static constexpr uint64_t alarm_interval = 0x500000;
    static constexpr cluster::peer_id client_peer = 1;

    struct status_call {
        dbd_client_status status;
        dbd_volume_status vstatus;
        bool ready, manager_known, read_only;
        uint64_t npages;
    };

    explicit client_cluster(cluster::stand_in_config cfg = {}) : cl_(cfg) {
        kclock_manual(true);
        trans_.set_sink(this);
        next_alarm_ = now() + alarm_interval;
    }
    ~client_cluster() override {
        if (c_) close();
    }

    cluster::stand_in& cluster() { return cl_; }
    TestTrans& trans() { return trans_; }
    dbd_client_t* client() { return c_; }
    std::vector<status_call> calls;
    uint64_t dropped_store_frames = 0; // stream frames with no stream to go on

    void start(const std::string& volume, dbd_volume_lock_mode mode = DBD_VOLUME_LOCK_MODE_EXCLUSIVE,
               bool skip_snapshots = false, const std::string& host = "host-a") {
        dbd_name_t n, vol, sys, auth;
        dbd_name_set(&n, host.c_str(), "harness");
        dbd_name_set(&vol, volume.c_str(), "harness");
        dbd_name_set(&sys, "sys", "harness");
        dbd_name_set(&auth, "auth", "harness");
        md5_t d;
        md5(host.data(), (uint32_t)host.size(), &d);
        dbd_signature_t sig = dbd_signature(&n, &d);
        c_ = dbd_client_create(trans_.device(), &sig, &auth, &vol, mode, &sys, on_status, this,
                               skip_snapshots ? TRUE : FALSE);
    }
    void close() {
        dbd_client_close(c_);
        c_ = nullptr;
        test_trans_device* d = trans_.record();
        d->trans_handler = nullptr;
        d->alarm_handler = nullptr;
        d->env = nullptr;
        settle();
    }

    static uint64_t now() { return (uint64_t)sys_gettime(); }

    // Only what the manager has sent reaches the client (the stores' traffic
    // stays where it is): news that overtakes operations in flight.
    void manager_news() {
        for (cluster::datagram_out& d : cl_.mgr().drain())
            if (c_) trans_.peer_datagram(to_dbd(cl_.mgr().config().endpt), std::string(d.payload.begin(), d.payload.end()));
    }

    // Messages flow until nothing moves; false, reported as a livelock,
    // when they still move after settle_rounds rounds.
    static constexpr int settle_rounds = 10000;
    bool settle() {
        for (int round = 0; round < settle_rounds; round++)
            if (!step()) return true;
        livelock_handler()("client_cluster::settle: messages still moving after " + std::to_string(settle_rounds) +
                           " rounds");
        return false;
    }
    // One round of it: what the client queued goes to the cluster and what
    // the cluster sent comes back; whether anything moved.
    bool step() {
        bool moved = trans_.pump();
        for (cluster::datagram_out& d : cl_.mgr().drain()) {
            moved = true;
            if (c_) trans_.peer_datagram(to_dbd(cl_.mgr().config().endpt), std::string(d.payload.begin(), d.payload.end()));
        }
        for (cluster::store_out& o : cl_.drain_stores()) {
            moved = true;
            std::string b((const char*)o.out.msg.data(), o.out.msg.size());
            dbd_endpt_t from = to_dbd(o.from);
            if (o.out.datagram) {
                trans_.peer_datagram_later(from, b);
            } else if (!trans_.peer_send(from, b)) {
                dropped_store_frames++;
            }
        }
        return moved;
    }

    // The clock moves by us; the manager ticks at each step and the client
    // gets every alarm that falls due.
    void advance(uint64_t us, uint64_t step = 0x100000) {
        while (us) {
            uint64_t d = us < step ? us : step;
            kclock_advance_us(d);
            us -= d;
            cl_.mgr().tick(now());
            settle();
            while (c_ && now() >= next_alarm_) {
                trans_.alarm(next_alarm_);
                next_alarm_ += alarm_interval;
                settle();
            }
        }
    }
    // A page synced as the driver's page engine does, with its 0x20000-byte
    // buffer; the sync's outcome once messages stop moving (99: it never
    // completed).
    dbd_status sync_page(uint64_t virt, bool for_write) {
        struct box {
            client_sync_op op{};
            int calls = 0;
            dbd_status status{99};
            static void done(void* env, dbd_status st, uint64_t, uint32_t, iovec*) {
                box* b = static_cast<box*>(env);
                b->calls++;
                b->status = st;
            }
        } b;
        iovec* buf = iovec_alloc_writable(0x20000);
        dbd_status st = dbd_client_sync_flat(&b.op, c_, virt & ~(uint64_t)0x3FFFF, buf, {box::done, &b},
                                             for_write ? TRUE : FALSE);
        if (st.DBD_OPAQUE_FIELD == 0) settle();
        iovec_free(buf);
        return st.DBD_OPAQUE_FIELD == 0 ? b.status : st;
    }

    // The first alarm (gossip), then whatever the manager answers.
    void come_up() {
        advance(alarm_interval);
        if (c_)
            for (uint32_t i = 0; i < c_->nstore; i++) rpc_client_heartbeat(&c_->store[i].rpc, now());
        settle();
    }

    static dbd_endpt_t to_dbd(const cluster::endpoint& e) {
        dbd_endpt_t d;
        memset(&d, 0, sizeof d);
        d.addr.inet = kal_htonl(e.addr.ip);
        d.addr.port = kal_htons(e.addr.port);
        d.salt = e.salt;
        return d;
    }
    static cluster::endpoint to_cluster(const dbd_endpt_t& d) {
        return cluster::endpoint{{kal_htonl(d.addr.inet), kal_htons(d.addr.port)}, d.salt};
    }

    // ---- test_trans_sink
    void client_msg(TestTrans&, const test_trans_msg& m) override {
        cluster::bytes b(m.bytes.begin(), m.bytes.end());
        switch (m.kind) {
        case test_trans_msg::GOSSIP:
            cl_.mgr().receive(b);
            break;
        case test_trans_msg::DATAGRAM:
            if (to_cluster(m.endpt) == cl_.mgr().config().endpt) cl_.mgr().receive(b);
            break;
        case test_trans_msg::OPEN:
            cl_.stream_opened(to_cluster(m.endpt), client_peer);
            break;
        case test_trans_msg::MESSAGE:
            cl_.to_store(to_cluster(m.endpt), client_peer, b);
            break;
        }
    }
    void stream_closed(TestTrans&, uint64_t, const dbd_endpt_t& e, const std::string&) override {
        cl_.stream_closed(to_cluster(e), client_peer);
    }

  private:
    static int32_t on_status(void* env, dbd_client_status status, dbd_volume_status vstatus, bool_t ready,
                             bool_t known, const voltime*, bool_t ro, uint64_t npages, uint64_t) {
        static_cast<client_cluster*>(env)->calls.push_back(
            {status, vstatus, ready != 0, known != 0, ro != 0, npages});
        return 0;
    }

    cluster::stand_in cl_;
    TestTrans trans_;
    dbd_client_t* c_ = nullptr;
    uint64_t next_alarm_ = 0;
};
