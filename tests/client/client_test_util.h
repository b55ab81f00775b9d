// A storage client on the test transport, with hand-encoded manager
// messages (built here from the wire tables, not with the client's decoder)
// and scripted page stores behind the cluster's RPC store.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "client/dbd_client.h"
#include "cluster/rpc_store.h"
#include "dbd/dbd_store_msg.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "infr/trace.h"
#include "linux/sys_time.h"
#include "rpc/rpc_header.h"
#include "tests/infr/iovec_helpers.h"
#include "tests/support/test_support.h"
#include "tests/support/client_msgs.h"
#include "tests/support/trans/test_trans.h"

namespace ct {

// ---- scripted page stores

struct store_req {
    // The number from the request header, which decides what else answer fills in. Fields a
    // request does not carry keep their defaults, so a write leaves len at 0 and has its bytes in
    // data.
    uint32_t type;
    voltime vt{0, 0};
    uint64_t virt = 0, handle = 0, token = 0;
    uint32_t len = 0;
    dbd_sync sync_clean{0, 0}, sync_dirty{0, 0};
    bool top = false, bottom = false;
    uint32_t nitem = 0;
    std::string data;
};

// One scripted store: answer decodes a request, applies it to pages and handles, and logs it. The
// callback of rpc holds a raw pointer to this object, so it must stay at one address while rpc
// lives.
struct fake_store {
    uint16_t port;
    uint32_t salt;
    std::unique_ptr<cluster::rpc_store> rpc;
    std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::string> pages; // (volume, ltime, virt) -> run
    std::deque<int> script;        // statuses to answer next, before the model's own
    std::vector<store_req> log;
    uint32_t nactive = 0, depth = 0;
    // Tokens and handles are numbered from different starting points, so one is not easily
    // mistaken for the other in a log. Handle 0 is kept for a refused handle request.
    uint64_t next_token = 100, next_handle = 500;
    std::map<uint64_t, voltime> handles;
    // Rewrites a reply before it is sent (short or odd replies).
    std::function<std::string(const store_req&, std::string)> mangle;

    // Takes one scripted status per call, whether for a read, a write or a handle request, in
    // order of arrival. With script {3, 0} the next two requests get 3 and 0, and the third gets
    // dflt.
    int next_status(int dflt) {
        if (script.empty()) return dflt;
        int s = script.front();
        script.pop_front();
        return s;
    }
    std::string answer(const std::string& request);
};

// The header goes out as the raw bytes of its marsh struct, with the page data directly behind it.
inline std::string read_reply(uint32_t nactive, uint32_t depth, uint8_t status, const std::string& data) {
    dbd_marsh_store_page_read_reply_t h{nactive, depth, status};
    return std::string((const char*)&h, sizeof h) + data;
}

inline std::string fake_store::answer(const std::string& request) {
    unmarsh* u = unmarsh_of_iovec(iovec_of_buf_copy((const uint8_t*)request.data(), 0, (uint32_t)request.size()));
    dbd_store_header_type type{0};
    unmarsh_dbd_store_header_type(u, &type);
    store_req r;
    r.type = type.DBD_OPAQUE_FIELD;
    std::string reply;
    // Takes what is left after the fixed fields as the write's data. The call uses up u, so it has
    // to follow the last field read, and clearing u keeps the free at the end of answer from
    // touching it again.
    auto rest = [&] {
        iovec* v = unmarsh_to_iovec(u);
        u = nullptr;
        std::string s = vec_str(v);
        iovec_free(v);
        return s;
    };
    // Finds a run only by the exact virt it was written at; a read starting inside a run counts as
    // missing and gets 3 unless the script says otherwise. A scripted 0 for a missing run returns
    // len bytes of 'd', and a nonzero status returns no data even if the run exists.
    auto read = [&] {
        auto it = pages.find({r.vt.volume_id, r.vt.ltime, r.virt});
        int st = next_status(it == pages.end() ? 3 : 0);
        std::string data = st == 0 ? (it != pages.end() ? it->second.substr(0, r.len) : std::string(r.len, 'd')) : "";
        // Pads a run shorter than the read with zero bytes: "abc" read with len 5 gives "abc" and
        // two zeros.
        if (st == 0) data.resize(r.len, '\0');
        reply = read_reply(nactive, depth, (uint8_t)st, data);
    };
    // Replaces the whole run stored under this key. A nonzero status leaves pages as they were,
    // but a token is used up either way.
    auto write = [&] {
        int st = next_status(0);
        if (st == 0) pages[{r.vt.volume_id, r.vt.ltime, r.virt}] = r.data;
        dbd_marsh_store_page_write_reply_t h{next_token++, (uint8_t)st};
        reply = std::string((const char*)&h, sizeof h);
    };
    switch (r.type) {
    case 11: {
        dbd_op_kind kind;
        EXPECT_TRUE(dbd_unmarsh_store_page_read_request(u, &r.vt, &r.virt, &r.len, &kind));
        read();
        break;
    }
    // The request names only a handle, so the volume and ltime come from the type 18 request that
    // opened it. After that the lookup is the same as for type 11.
    case 19:
        EXPECT_TRUE(dbd_unmarsh_store_handle_read_request(u, &r.handle, &r.virt, &r.len));
        r.vt = handles[r.handle];
        read();
        break;
    case 12: {
        dbd_marsh_store_page_write_request_t w;
        EXPECT_TRUE(dbd_unmarsh_store_page_write_request(u, &w));
        r.vt = {w.volume_id, w.ltime};
        r.virt = w.virt;
        r.token = w.token;
        r.sync_clean = w.sync_clean[0];
        r.sync_dirty = w.sync_clean[1];
        r.data = rest();
        write();
        break;
    }
    case 20: {
        dbd_marsh_store_handle_write_request_t w;
        EXPECT_TRUE(dbd_unmarsh_store_handle_write_request(u, &w));
        r.token = w.sync_clean;
        r.handle = w.handle;
        r.virt = w.virt;
        r.vt = handles[r.handle];
        // The bytes are stored under the handle's volume and ltime, so a later type 11 read of the
        // same virt finds them.
        r.data = rest();
        write();
        break;
    }
    case 18: {
        bool_t top, bottom;
        EXPECT_TRUE(dbd_unmarsh_store_handle_request(u, &top, &bottom, &r.nitem));
        r.top = top;
        r.bottom = bottom;
        // Each item must be decoded to move on through the message, but only the first is kept.
        // With nitem 2, the handle and the log entry carry the volume and ltime of item 0.
        for (uint32_t i = 0; i < r.nitem; i++) {
            voltime vt;
            dbd_sync c, d;
            dbd_window_t w0, w1;
            EXPECT_TRUE(dbd_unmarsh_store_handle(u, &vt, &c, &d, &w0, &w1));
            if (i == 0) {
                r.vt = vt;
                r.sync_clean = c;
                r.sync_dirty = d;
            }
        }
        int st = next_status(0);
        // A refused request gets id 0, adds no entry to handles and does not use up a number, so
        // the next success still gets the next id in sequence.
        uint64_t id = st == 0 ? next_handle++ : 0;
        if (id) handles[id] = r.vt;
        dbd_marsh_store_handle_reply_t h{id, (uint8_t)st};
        reply = std::string((const char*)&h, sizeof h);
        break;
    }
    // An unknown type fails the test but is still logged, and its reply is empty unless mangle
    // supplies one.
    default:
        ADD_FAILURE() << "unexpected store request " << r.type;
    }
    // The write cases have already given u away through rest; the others still hold it here.
    if (u) unmarsh_free(u);
    // Runs after pages and handles have changed, so a mangled write reply does not undo the write.
    // The request is logged afterwards, so a mangle that looks at log sees only earlier requests.
    if (mangle) reply = mangle(r, reply);
    log.push_back(r);
    return reply;
}

struct status_call {
    dbd_client_status status;
    dbd_volume_status vstatus;
    bool ready, manager_known, read_only;
    uint64_t npages, dlm_time;
    uint32_t noutstanding; // the client's, when the call was made
};

// Records the completion of one operation. The closure carries a pointer to this record, so it
// must neither move nor go away before the operation has finished.
struct closure_rec {
    int calls = 0;
    // Starts at 99 as a marker that the handler has not yet run; calls tells the same and also
    // shows a second completion.
    dbd_status status{99};
    // Several records may share one vector to show completion order: if id 2 finishes before id 1,
    // it holds {2, 1}.
    std::vector<int>* order = nullptr;
    int id = 0;
    static void handler(void* env, dbd_status status, uint64_t, uint32_t, iovec*) {
        closure_rec* c = static_cast<closure_rec*>(env);
        c->calls++;
        c->status = status;
        if (c->order) c->order->push_back(c->id);
    }
    dbd_client_closure closure() { return {handler, this}; }
};

// Keeps "prefix+suffix|message" of the client's trace points.
struct client_trace {
    std::vector<std::string> lines;
    trace_client_t* c = nullptr;
    static constexpr const char* rules[] = {"DBD_CLIENT_OP", "DBD_CLIENT_HANDLE", "DBD_CLIENT_MSG",
                                            "DBD_CLIENT_VOLUME", "DBD_CLIENT", "DBD_CLIENT_MANAGER", "INFO",
                                            "STAT"};
    static void handler(void* env, trace_line* p, const char*, uint64_t, const char* message) {
        static_cast<client_trace*>(env)->lines.push_back(std::string(p->prefix) + p->suffix + "|" + message);
    }
    // The trace client is given this as its env, so the object must stay in place until the
    // destructor has removed the same rules and freed it.
    client_trace() {
        c = trace_client(handler, this);
        for (const char* n : rules) trace_client_add(c, n);
    }
    ~client_trace() {
        for (const char* n : rules) trace_client_remove(c, n);
        trace_client_free(c);
    }
    // Counts matching lines, not matches: a line that holds part twice adds 1.
    int count(const std::string& part) const {
        int n = 0;
        for (const std::string& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

} // namespace ct

// Fixture in which the test plays the manager and fake stores play the page stores. The client's
// messages arrive at client_msg: gossip and datagrams are kept in to_manager for the test to
// check, and the rest goes to the store at that endpoint, whose output send_out passes back.
class ClientTest : public LeakCheck, public test_trans_sink {
  protected:
    static constexpr uint64_t VID = 77;

    void SetUp() override {
        LeakCheck::SetUp();
        // With the clock under manual control, time moves on by explicit steps such as those of
        // tick.
        kclock_manual(true);
        klog_clear_all();
        trans.set_sink(this);
        dbd_name_t n;
        dbd_name_set(&n, "host-a", "test");
        md5_t d;
        md5("client-a", 8, &d);
        // The client is created with this signature, and volume_head and grant write the same one
        // into the manager's messages as the lock's holder.
        sig = dbd_signature(&n, &d);
        manager = TestTrans::endpt_of(8454, 3);
    }
    void TearDown() override {
        // The client is closed and the transport pumped before ops goes, because closures and op_t
        // objects live in those boxes. Stores follow, and the base class runs last, once the data
        // held by both has been released.
        if (c) dbd_client_close(c);
        c = nullptr;
        trans.pump();
        ops.clear();
        stores.clear();
        LeakCheck::TearDown();
    }

    void make(dbd_volume_lock_mode mode = DBD_VOLUME_LOCK_MODE_EXCLUSIVE, bool skip = false) {
        dbd_name_t auth, vol, sys;
        dbd_name_set(&auth, "auth", "test");
        dbd_name_set(&vol, "vol-a", "test");
        dbd_name_set(&sys, "sys", "test");
        // c is set only when dbd_client_create returns, so a status call made during creation
        // finds it null.
        c = dbd_client_create(trans.device(), &sig, &auth, &vol, mode, &sys, on_status, this, skip);
    }
    // Closes the client as the device does, which then takes a new one.
    void close_client() {
        dbd_client_close(c);
        // A null c also makes the next ready_with create a new client, while the stores keep their
        // pages and logs.
        c = nullptr;
        test_trans_device* d = trans.record();
        d->trans_handler = nullptr;
        d->alarm_handler = nullptr;
        d->env = nullptr;
    }
    static int32_t on_status(void* env, dbd_client_status status, dbd_volume_status vstatus, bool_t ready,
                             bool_t known, const voltime*, bool_t ro, uint64_t npages, uint64_t dlm) {
        ClientTest* t = static_cast<ClientTest*>(env);
        // Without a client pointer the outstanding count is recorded as 0.
        t->calls.push_back(
            {status, vstatus, ready != 0, known != 0, ro != 0, npages, dlm, t->c ? t->c->noutstanding : 0});
        return 0;
    }

    // ---- stores
    ct::fake_store& add_store(uint16_t port, uint32_t salt = 0) {
        auto st = std::make_unique<ct::fake_store>();
        st->port = port;
        st->salt = salt;
        // The callback and the caller's reference both use the object behind the unique_ptr, which
        // stays put when the stores vector grows.
        ct::fake_store* p = st.get();
        st->rpc = std::make_unique<cluster::rpc_store>(cluster::rpc_store_config{},
                                                       [p](cluster::peer_id, const cluster::bytes& req) {
                                                           std::string r = p->answer(std::string(req.begin(), req.end()));
                                                           return cluster::bytes(r.begin(), r.end());
                                                       });
        stores.push_back(std::move(st));
        return *p;
    }
    // Compares whole endpoints built from port and salt, so two stores may share a port if their
    // salts differ. Returns null when no store matches.
    ct::fake_store* store_at(const dbd_endpt_t& e) {
        for (auto& st : stores) {
            dbd_endpt_t x = TestTrans::endpt_of(st->port, st->salt);
            if (dbd_endpt_eq(&x, &e)) return st.get();
        }
        return nullptr;
    }
    void send_out(TestTrans& t, ct::fake_store* st) {
        dbd_endpt_t e = TestTrans::endpt_of(st->port, st->salt);
        for (cluster::rpc_out& o : st->rpc->drain()) {
            std::string b(o.msg.begin(), o.msg.end());
            if (o.datagram) {
                t.peer_datagram_later(e, b);
            } else {
                t.peer_send(e, b);
            }
        }
    }
    void client_msg(TestTrans& t, const test_trans_msg& msg) override {
        if (msg.kind == test_trans_msg::DATAGRAM || msg.kind == test_trans_msg::GOSSIP) {
            to_manager.push_back(msg);
            return;
        }
        ct::fake_store* st = store_at(msg.endpt);
        // Messages to an endpoint without a store are dropped, which lets a test name an
        // unreachable store in a layout.
        if (!st) return;
        if (msg.kind == test_trans_msg::OPEN) {
            // Each store has its own rpc_store, so the fixed connection number 1 is enough for one
            // stream per store.
            st->rpc->stream_opened(1);
        } else {
            st->rpc->receive(1, (const uint8_t*)msg.bytes.data(), msg.bytes.size());
        }
        send_out(t, st);
    }
    void stream_closed(TestTrans& t, uint64_t, const dbd_endpt_t& e, const std::string&) override {
        if (ct::fake_store* st = store_at(e)) st->rpc->stream_closed(1);
    }

    // ---- manager messages
    void from_manager(dbd_gossip_type type, const std::string& body, const md5_t* system = nullptr) {
        trans.peer_datagram(manager, ct::gossip_msg(type, manager, body, system));
    }
    // The order of these fields is the wire order. The volume name must stay the same as the one
    // make passes, and vstatus 0 is what grant uses for an ok message.
    std::string volume_head(uint64_t seqno, uint8_t vstatus = 0, uint32_t version = 2) {
        return ct::u64(seqno) + ct::u32(version) + std::string((const char*)sig.md5.buf, 16) + ct::name(sig.name.buf) +
               ct::name("vol-a") + ct::u8(vstatus);
    }
    // An ok volume message granting the lock at ltime in the client's mode.
    std::string grant(uint64_t seqno, uint64_t ltime, const std::string& lay, uint64_t lock_ltime = 0,
                      int mode = -1, bool checksum = false) {
        // A negative mode means the client's current lock mode, or 0 when there is no client. In
        // the same way a lock_ltime of 0 stands for 5, so a lock at ltime 0 cannot be asked for
        // here.
        uint8_t m = mode >= 0 ? (uint8_t)mode : (uint8_t)(c ? c->lock.mode.DBD_OPAQUE_FIELD : 0);
        return volume_head(seqno) + ct::u64(VID) + ct::u64(ltime) +
               ct::lock_bytes(lock_ltime ? lock_ltime : 5, m, sig) + ct::u8(checksum) + ct::u64(0) + lay;
    }
    void send_grant(uint64_t seqno, uint64_t ltime, const std::string& lay, uint64_t lock_ltime = 0) {
        from_manager(DBD_GOSSIP_TYPE_MANAGER_UNI, grant(seqno, ltime, lay, lock_ltime));
    }
    void heartbeat(uint64_t seqno) { from_manager(DBD_GOSSIP_TYPE_MANAGER_HEARTBEAT, ct::u64(seqno)); }

    // A standard layout: stores 1..n at ports 9001.., one layer of nregion
    // regions naming store (r % n) + 1, UP.
    std::vector<ct::tstore> std_stores(int n) {
        std::vector<ct::tstore> v;
        // std_stores(2) gives id 1 "store-1" at port 9001 and id 2 "store-2" at port 9002.
        for (int i = 0; i < n; i++) v.push_back({(uint64_t)i + 1, "store-" + std::to_string(i + 1), (uint16_t)(9001 + i)});
        return v;
    }
    ct::tlayer std_layer(int nstore, uint32_t nregion, uint32_t nreplica, uint64_t ltime = 1, uint64_t npages = 64) {
        ct::tlayer l{VID, ltime, npages, nreplica, {}};
        // std_layer(2, 4, 2) names stores 1, 2, 1, 2 in its regions. The ids match those of
        // std_stores, and nstore must be above 0 because it is the divisor.
        for (uint32_t r = 0; r < nregion; r++) l.regions.push_back({(uint64_t)(r % nstore) + 1, ct::UP});
        return l;
    }
    // Client, stores and an accepted layout of the given shape.
    void ready_with(const std::vector<ct::tstore>& st, const std::vector<ct::tlayer>& layers,
                    dbd_volume_lock_mode mode = DBD_VOLUME_LOCK_MODE_EXCLUSIVE, bool skip = false) {
        // An existing client is kept, and mode and skip then have no effect.
        if (!c) make(mode, skip);
        // Stores are added before the grant is sent, since client_msg drops what is addressed to a
        // missing one. Those already present keep their state.
        for (const ct::tstore& s : st)
            if (!store_at(TestTrans::endpt_of(s.port, s.salt))) add_store(s.port, s.salt);
        // Both numbers rise before use, so the first call sends 1 and 1 and a repeated call sends
        // a newer layout. A failed ASSERT returns only from this function, not from the test.
        send_grant(++seqno, ++ltime, ct::layout(st, layers));
        ASSERT_TRUE(dbd_client_ready(c));
        connect();
    }
    // The stores' RPC clients make their connections (requests sent before
    // that fail with no reply, to be issued again).
    void connect() {
        // Each heartbeat gets a time 1 ms later than the one before; the pump then carries the
        // connection traffic, after which each client must be synced.
        for (uint32_t i = 0; i < c->nstore; i++) rpc_client_heartbeat(&c->store[i].rpc, tick());
        pump();
        for (uint32_t i = 0; i < c->nstore; i++) ASSERT_TRUE(c->store[i].rpc.synced);
    }
    etime tick() {
        kclock_advance_us(1000);
        return (etime)sys_gettime();
    }

    // ---- operations
    struct op_box {
        // Keeps the operation, its completion record and its data together at a fixed address,
        // since the client holds pointers into them while the operation runs.
        op_t op{};
        ct::closure_rec rec;
        iovec* data = nullptr;
        ~op_box() {
            if (data) iovec_free(data);
        }
        std::string bytes() const { return vec_str(data); }
    };
    op_box& start(io_kind kind, uint64_t virt, const std::string& bytes, dbd_status expect = DBD_STATUS_OK) {
        ops.push_back(std::make_unique<op_box>());
        op_box& b = *ops.back();
        if (kind == IO_WRITE) {
            b.data = make_vec({bytes});
        } else {
            // A read buffer is filled in advance, with '?' when called through read, so bytes the
            // client did not write can be told from those it did.
            b.data = iovec_alloc_writable((uint32_t)bytes.size());
            iovec_write(b.data, 0, (uint32_t)bytes.size(), bytes.data());
        }
        // Checks only the status returned by the call itself; the outcome passed to the closure
        // ends up in rec.
        EXPECT_EQ(dbd_client_op_flat(&b.op, c, kind, virt, b.data, b.rec.closure()).DBD_OPAQUE_FIELD,
                  expect.DBD_OPAQUE_FIELD);
        return b;
    }
    op_box& read(uint64_t virt, uint32_t len, dbd_status expect = DBD_STATUS_OK) {
        return start(IO_READ, virt, std::string(len, '?'), expect);
    }
    op_box& write(uint64_t virt, const std::string& bytes, dbd_status expect = DBD_STATUS_OK) {
        return start(IO_WRITE, virt, bytes, expect);
    }
    void pump() { trans.pump(); }
    // Returns copies in order of arrival, so the result does not change when the store logs more
    // requests.
    std::vector<ct::store_req> reqs_of(ct::fake_store& st, uint32_t type) {
        std::vector<ct::store_req> v;
        for (auto& r : st.log)
            if (r.type == type) v.push_back(r);
        return v;
    }

    TestTrans trans;
    dbd_client_t* c = nullptr;
    dbd_signature_t sig;
    dbd_endpt_t manager;
    // Only ready_with raises these. send_grant uses the numbers it is given and leaves them alone,
    // so a test mixing the two must keep them in step itself.
    uint64_t seqno = 0, ltime = 0;
    std::vector<std::unique_ptr<ct::fake_store>> stores;
    std::vector<test_trans_msg> to_manager;
    std::vector<ct::status_call> calls;
    std::vector<std::unique_ptr<op_box>> ops;
};
