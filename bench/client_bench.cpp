// Storage client throughput: sequential page reads and writes of 0x20000
// bytes (the most one operation carries) through the client, its RPC
// clients and the test transport to the stand-in cluster's page stores, with
// 1 and 3 replicas. In the same run, the 1-replica read path against the RPC
// client's delivery of the same reply bytes, both answered from replies the
// store holds ready: the ratio shows what the client adds on top of the
// RPC client (bookkeeping, not copies). Then page syncs, in pages per
// second: a clean within one layer of three replicas through the caller's
// buffer (the page moves through that buffer only: reads land in it, writes
// send its slices), and a copy up between two colocated layers, which the
// stores do themselves.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/dbd_client.h"
#include "client/dbd_client_sync.h"
#include "cluster/rpc_store.h"
#include "dbd/dbd_store_msg.h"
#include "infr/crc.h"
#include "infr/iovec.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "linux/sys_time.h"
#include "rpc/rpc_client.h"
#include "tests/support/client_cluster.h"
#include "tests/support/client_msgs.h"
#include "tests/support/trans/test_trans.h"

// The driver serves the panic hook; a benchmark has no driver.
__attribute__((weak)) int ovix_ccbPanic(void) { return 0; }

namespace {

constexpr uint32_t op_len = DBD_OPER_LEN;
constexpr uint64_t vid = 7, layer_ltime = 3;
constexpr uint32_t npages = 64;

std::string random_bytes(size_t n, uint64_t x) {
    std::string s(n, '\0');
    for (auto& c : s) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        c = (char)(x >> 56);
    }
    return s;
}

template <class F>
double seconds(F f) {
    auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

rpc_header_t reply_header(const rpc_header_t& req, uint32_t tot) {
    rpc_header_t h;
    memset(&h, 0, sizeof h);
    h.version = RPC_VERSION;
    h.type = RPC_DATA;
    h.fragn = 1;
    h.slot = req.slot;
    h.incarn = req.incarn;
    h.ltime = req.ltime;
    h.seqno = req.seqno;
    h.tot_len = tot;
    h.frag_len = tot;
    return h;
}

std::string conn_reply(const rpc_header_t& req) {
    std::string p = ct::u32(req.incarn) + ct::u64(req.ltime + 1);
    rpc_header_t h;
    memset(&h, 0, sizeof h);
    h.version = RPC_VERSION;
    h.type = RPC_CONN;
    h.incarn = req.incarn;
    h.ltime = req.ltime;
    h.client_seqno = req.client_seqno;
    h.frag_len = (uint32_t)p.size();
    h.checksum_pay = checksum_done(checksum_update(0, p.data(), p.size()));
    h.checksum_hdr = rpc_header_checksum(&h);
    return std::string((const char*)&h, sizeof h) + p;
}

// A store answering every request with one reply it holds ready: the 9-byte
// read header and the page run. Both compared paths get the same replies.
struct canned_store : test_trans_sink {
    std::shared_ptr<const std::string> body;
    explicit canned_store(const std::string& data) {
        dbd_marsh_store_page_read_reply_t h{0, 0, 0};
        body = std::make_shared<const std::string>(std::string((const char*)&h, sizeof h) + data);
    }
    void client_msg(TestTrans& t, const test_trans_msg& m) override {
        if (m.kind != test_trans_msg::MESSAGE || m.bytes.size() < RPC_HEADER_LEN) return;
        rpc_header_t req;
        memcpy(&req, m.bytes.data(), sizeof req);
        if (req.type == RPC_CONN) {
            t.peer_send(m.endpt, conn_reply(req));
        } else if (req.type == RPC_DATA) {
            rpc_header_t h = reply_header(req, (uint32_t)body->size());
            h.checksum_hdr = rpc_header_checksum(&h);
            t.peer_send(m.endpt, std::string((const char*)&h, sizeof h));
            t.peer_send(m.endpt, body);
        }
    }
};

struct done_count {
    uint64_t n = 0, ok = 0;
    static void handler(void* env, dbd_status status, uint64_t, uint32_t, iovec*) {
        done_count* d = static_cast<done_count*>(env);
        d->n++;
        d->ok += status == DBD_STATUS_OK;
    }
};

int32_t no_status(void*, dbd_client_status, dbd_volume_status, bool_t, bool_t, const voltime*, bool_t, uint64_t,
                  uint64_t) {
    return 0;
}

// One client on its own transport, given a layout of nstore stores with
// nreplica replicas and connected to them.
class client_setup {
  public:
    client_setup(test_trans_sink* sink, int nstore, uint32_t nreplica) {
        trans_.set_sink(sink);
        dbd_name_t n, vol, sys, auth;
        dbd_name_set(&n, "bench", "bench");
        dbd_name_set(&vol, "vol", "bench");
        dbd_name_set(&sys, "sys", "bench");
        dbd_name_set(&auth, "auth", "bench");
        md5_t d;
        md5("bench", 5, &d);
        sig_ = dbd_signature(&n, &d);
        c_ = dbd_client_create(trans_.device(), &sig_, &auth, &vol, DBD_VOLUME_LOCK_MODE_EXCLUSIVE, &sys, no_status,
                               nullptr, FALSE);
        std::vector<ct::tstore> st;
        for (int i = 0; i < nstore; i++) st.push_back({(uint64_t)i + 1, "s" + std::to_string(i), (uint16_t)(9001 + i)});
        ct::tlayer l{vid, layer_ltime, npages, nreplica, {}};
        for (int r = 0; r < nstore; r++) l.regions.push_back({(uint64_t)r + 1, ct::UP});
        std::string body = ct::u64(1) + ct::u32(2) + std::string((const char*)sig_.md5.buf, 16) + ct::name("bench") +
                           ct::name("vol") + ct::u8(0) + ct::u64(vid) + ct::u64(layer_ltime) +
                           ct::lock_bytes(5, 0, sig_) + ct::u8(0) + ct::u64(0) + ct::layout(st, {l});
        dbd_endpt_t mgr = TestTrans::endpt_of(8454, 1);
        trans_.peer_datagram(mgr, ct::gossip_msg(DBD_GOSSIP_TYPE_MANAGER_UNI, mgr, body));
        if (!dbd_client_ready(c_)) std::abort();
        for (uint32_t i = 0; i < c_->nstore; i++) rpc_client_heartbeat(&c_->store[i].rpc, 1);
        trans_.pump();
        for (uint32_t i = 0; i < c_->nstore; i++)
            if (!c_->store[i].rpc.synced) std::abort();
        data_ = iovec_alloc_writable(op_len);
        std::string b = random_bytes(op_len, 5);
        iovec_write(data_, 0, op_len, b.data());
    }
    ~client_setup() {
        dbd_client_close(c_);
        iovec_free(data_);
    }
    // One operation on page i, answered.
    void round(io_kind kind, uint64_t i) {
        dbd_status s = dbd_client_op_flat(&op_, c_, kind, (i % npages) << DBD_PAGE_SHIFT, data_,
                                          {done_count::handler, &done_});
        if (!(s == DBD_STATUS_OK)) std::abort();
        trans_.pump();
    }
    const done_count& done() const { return done_; }
    iovec* data() const { return data_; }

  private:
    TestTrans trans_;
    dbd_signature_t sig_;
    dbd_client_t* c_;
    op_t op_{};
    iovec* data_ = nullptr;
    done_count done_;
};

// The RPC client alone, answered by the same store into the same pieces.
class rpc_setup {
  public:
    explicit rpc_setup(test_trans_sink* sink) {
        trans_.set_sink(sink);
        xmit_ = trans_.connect(9000);
        rpc_client_create_flat(&s_, "bench", FALSE, 1, 0, 0x100000, xmit_, 0);
        dbd_trans_handler(trans_.device(), dgram, nullptr, init, done, alarm, this);
        rpc_client_heartbeat(&s_, 1);
        trans_.pump();
        if (!s_.synced) std::abort();
        // The same destination as the client's: the reply header's own
        // buffer, then the page buffer.
        reply_ = iovec_append(iovec_alloc_writable(page_read_reply_hdr_len), iovec_alloc_writable(op_len));
    }
    ~rpc_setup() {
        rpc_client_free_flat(&s_);
        dbd_trans_xmit_free(xmit_);
        iovec_free(reply_);
    }
    void round() {
        rpc_request_flat(&req_, &s_, "bench", msg, hook, &n_, reply_);
        trans_.pump();
    }
    uint64_t delivered() const { return n_; }

  private:
    static marsh* msg(void*) {
        marsh* m = marsh_create();
        dbd_marsh_store_page_read_request(m, voltime{vid, layer_ltime}, 0, op_len, DBD_OP_KIND_STRONG);
        return m;
    }
    static void hook(void* ctx, bool_t ok, iovec*) { *static_cast<uint64_t*>(ctx) += ok; }
    static void dgram(void*, const dbd_endpt_t*, unmarsh* u) { unmarsh_free(u); }
    static void alarm(void*, etime) {}
    static int32_t init(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
        return rpc_client_receive_stream_init(&static_cast<rpc_setup*>(env)->s_, h, x);
    }
    static int32_t done(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
        return rpc_client_receive_stream_done(&static_cast<rpc_setup*>(env)->s_, h, x);
    }
    TestTrans trans_;
    trans_xmit* xmit_;
    rpc_client_t s_;
    rpc_request_t req_{};
    uint64_t n_ = 0;
    iovec* reply_ = nullptr;
};

// Page syncs on the stand-in cluster: each round puts the page back in the
// state that needs the sync (flags only, no page bytes), then syncs it.
bool sync_bench(int rounds, const std::string& page) {
    for (bool colocated : {false, true}) {
        cluster::stand_in_config cfg;
        cfg.base_port = 9001;
        cfg.rpc.checksum = false;
        client_cluster h(cfg);
        cluster::stand_in& cl = h.cluster();
        std::vector<cluster::layer_record> layers = {cl.layer(vid, 1, npages, 3, {0, 1, 2})};
        if (colocated) layers.push_back(cl.layer(vid + 1, 1, npages, 3, {0, 1, 2}));
        cl.add_volume("vol", vid, cl.make_layout(layers));
        h.start("vol");
        h.come_up();
        if (!dbd_client_ready(h.client())) std::abort();
        cluster::bytes data(page.begin(), page.end());
        data.resize(cluster::page_len, 7);
        const cluster::layer_id top{vid, 1}, below{vid + 1, 1};
        // Page i's region is i mod 3; its replica j is on store (i + j) mod 3.
        for (uint64_t i = 0; i < npages; i++) {
            uint16_t mod = uint16_t(i % 3);
            for (size_t j = 0; j < 3; j++)
                cl.store((i + j) % 3).pages->put_page(colocated ? below : top, i, data, {mod, 7},
                                                       cluster::ps_valid | cluster::ps_cleaned);
        }
        auto reset = [&](uint64_t i) {
            uint16_t mod = uint16_t(i % 3);
            for (size_t j = 0; j < 3; j++) {
                cluster::page_store& ps = *cl.store((i + j) % 3).pages;
                if (colocated) {
                    ps.drop_page(top, i);
                } else {
                    cluster::page* p = ps.find_mut(top, i);
                    p->bits = cluster::ps_valid;
                    // The last replica missed a write: the others' copies say so.
                    p->sync = {mod, uint16_t(j == 2 ? 7 : 3)};
                }
            }
        };
        done_count done;
        client_sync_op op{};
        iovec* buf = iovec_alloc_writable(op_len);
        double t = seconds([&] {
            for (int r = 0; r < rounds; r++) {
                uint64_t i = (uint64_t)r % npages;
                reset(i);
                if (!(dbd_client_sync_flat(&op, h.client(), i << DBD_PAGE_SHIFT, buf, {done_count::handler, &done},
                                           TRUE) == DBD_STATUS_OK))
                    std::abort();
                h.settle();
            }
        });
        iovec_free(buf);
        uint64_t copies = 0, writes = 0;
        for (size_t j = 0; j < 3; j++) {
            const auto& by = cl.store(j).pages->stats().by_type;
            copies += by.count(cluster::req_page_copy) ? by.at(cluster::req_page_copy) : 0;
            writes += by.count(cluster::req_page_write) ? by.at(cluster::req_page_write) : 0;
        }
        if (done.ok != (uint64_t)rounds || done.n != done.ok ||
            (colocated ? copies != 3ull * rounds || writes : writes != 4ull * rounds)) {
            std::fprintf(stderr, "syncs failed (%s)\n", colocated ? "colocated" : "one layer");
            return false;
        }
        std::printf("page sync, %s: %.0f pages/s\n",
                    colocated ? "copy up between colocated layers (store-side copy)"
                              : "clean within one layer of 3 replicas through a 0x20000-byte buffer",
                    rounds / t);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 4000;
    std::string page = random_bytes(op_len, 11);
    canned_store canned(page);
    client_setup client_read(&canned, 1, 1);
    rpc_setup rpc_read(&canned);
    // Short batches in turn, best of many: both paths see the same machine
    // state, and a busy moment spoils one batch, not the figure.
    constexpr int batches = 40;
    int per = rounds / 8 > 0 ? rounds / 8 : 1;
    double t_client = 1e9, t_rpc = 1e9;
    for (int b = 0; b < batches; b++) {
        t_client = std::min(t_client, seconds([&] {
                                for (int i = 0; i < per; i++) client_read.round(IO_READ, 0);
                            }));
        t_rpc = std::min(t_rpc, seconds([&] {
                             for (int i = 0; i < per; i++) rpc_read.round();
                         }));
    }
    t_client *= (double)rounds / per;
    t_rpc *= (double)rounds / per;
    std::string got(op_len, '\0');
    iovec_read(client_read.data(), 0, op_len, got.data());
    if (client_read.done().ok != (uint64_t)batches * per || rpc_read.delivered() != (uint64_t)batches * per || got != page) {
        std::fprintf(stderr, "reads were not answered whole\n");
        return 1;
    }
    double bytes = (double)op_len * rounds;
    auto gbs = [&](double t) { return bytes / t / 1e9; };
    std::printf("read path, held replies: client %.2f GB/s, rpc client %.2f GB/s, ratio %.3f (target >= 0.9)\n",
                gbs(t_client), gbs(t_rpc), t_rpc / t_client);

    if (std::getenv("CLIENT_BENCH_RATIO_ONLY")) return 0;
    for (uint32_t nrep : {1u, 3u}) {
        cluster::stand_in_config cfg;
        cfg.base_port = 9001;
        cfg.rpc.checksum = false;
        client_cluster h(cfg);
        h.cluster().add_volume("vol", vid, h.cluster().make_layout({h.cluster().layer(vid, 1, npages, nrep, {0, 1, 2})}));
        h.start("vol");
        h.come_up();
        if (!dbd_client_ready(h.client())) std::abort();
        done_count done;
        op_t op{};
        iovec* data = iovec_alloc_writable(op_len);
        iovec_write(data, 0, op_len, page.data());
        auto one = [&](io_kind kind, uint64_t i) {
            uint64_t before = done.ok;
            for (int attempt = 0; attempt < 4 && done.ok == before; attempt++) {
                if (!(dbd_client_op_flat(&op, h.client(), kind, (i % npages) << DBD_PAGE_SHIFT, data,
                                         {done_count::handler, &done}) == DBD_STATUS_OK))
                    std::abort();
                h.settle();
            }
        };
        // Every page once first: connections, handles, pages in place.
        for (uint64_t i = 0; i < npages; i++) one(IO_WRITE, i);
        done = {};
        double t_w = seconds([&] {
            for (int i = 0; i < rounds; i++) one(IO_WRITE, (uint64_t)i);
        });
        double t_r = seconds([&] {
            for (int i = 0; i < rounds; i++) one(IO_READ, (uint64_t)i);
        });
        iovec_free(data);
        if (done.ok != 2ull * rounds || done.n != done.ok) {
            std::fprintf(stderr, "operations failed with %u replicas\n", nrep);
            return 1;
        }
        std::printf("%u replica%s, stand-in page stores: write %.2f GB/s, read %.2f GB/s (0x%x-byte operations)\n",
                    nrep, nrep == 1 ? "" : "s", gbs(t_w), gbs(t_r), op_len);
    }
    if (!sync_bench(rounds / 4 > 0 ? rounds / 4 : 1, page)) return 1;
    return 0;
}
