// RPC reply throughput: 256 KiB replies (two stream fragments) delivered
// through the RPC client and the test transport, with and without the data
// checksum, against a plain copy of the same bytes (and copy plus CRC),
// measured in the same run. The transport's read into the reply vector is
// the one copy the path may make; the ratios show what the RPC layer costs
// on top of it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "infr/crc.h"
#include "infr/iovec.h"
#include "infr/marsh.h"
#include "infr/iovec_ops.h"
#include "rpc/rpc_client.h"
#include "tests/support/trans/test_trans.h"

// The driver serves the panic hook; a benchmark has no driver.
__attribute__((weak)) int ovix_ccbPanic(void) { return 0; }

namespace {

constexpr uint32_t reply_len = 256 * 1024;

// The seed is fixed, so both setups carry the same payload and runs are comparable. Each byte is
// the top one of the state, because the low bits of such a generator repeat after short periods.
std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    uint64_t x = 9;
    for (auto& c : s) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        c = (char)(x >> 56);
    }
    return s;
}

// The hook counts each completion in delivered and the successful ones in ok; all_ok needs both to
// match.
struct bench_ctx {
    int delivered = 0;
    int ok = 0;
};

marsh* msg(void*) {
    marsh* m = marsh_create();
    marsh_uint64(m, 42); // a small request: the reply is what is measured
    return m;
}

void hook(void* ctx, bool_t ok, iovec*) {
    bench_ctx* c = static_cast<bench_ctx*>(ctx);
    c->delivered++;
    c->ok += ok;
}

// Requests that reach the store side are dropped, since round builds the replies itself.
struct sink_discard : test_trans_sink {
    void client_msg(TestTrans&, const test_trans_msg&) override {}
};

// One RPC client on the test transport, synced, replying from a store that
// holds its two fragments ready (payload CRC precomputed: the store's cost).
class rpc_setup {
  public:
    // Brings the client to the synced state by hand: create, register the upcalls, one heartbeat,
    // then an RPC_CONN frame from the store. Only after that are the payload, its fragments and
    // the reply vector prepared, so none of this falls into the timed rounds.
    explicit rpc_setup(bool checksum) : checksum_(checksum) {
        trans_.set_sink(&sink_);
        xmit_ = trans_.connect(9000);
        store_ = TestTrans::endpt_of(9000);
        rpc_client_create_flat(&s_, "bench", checksum, 1, 0, 0x100000, xmit_, 0);
        // The object's own address becomes the upcall env, so it must not be copied or moved once
        // built.
        dbd_trans_handler(trans_.device(), dgram, nullptr, init, done, alarm, this);
        rpc_client_heartbeat(&s_, 1);
        trans_.flush();
        // Built after the client exists, because header copies its current incarn and ltime.
        rpc_header_t h = header(RPC_CONN);
        // The lengths are explicit because the literals contain zero bytes; without them each
        // string would end after its first byte.
        std::string p = std::string("\x01\0\0\0", 4) + std::string("\x01\0\0\0\0\0\0\0", 8);
        send_frame(h, p, true);
        trans_.deliver(store_);
        if (!s_.synced) std::abort();
        payload_ = random_bytes(reply_len);
        for (uint32_t i = 0; i < 2; i++) {
            // The second fragment takes what the first leaves. The count is fixed at two here and
            // in round, so reply_len must not exceed twice rpc_frag_len.
            uint32_t ofs = i * rpc_frag_len, n = std::min(rpc_frag_len, reply_len - ofs);
            // Held by shared pointer so that each round passes the same string again instead of
            // building a new one.
            frag_[i] = std::make_shared<const std::string>(payload_.substr(ofs, n));
            crc_[i] = checksum ? checksum_done(checksum_update(0, frag_[i]->data(), n)) : 0;
        }
        // One vector serves every round, so it holds the bytes of the latest reply.
        reply_ = iovec_alloc_writable(reply_len);
    }
    ~rpc_setup() {
        // The client goes first, while the transmit handle and the reply vector it was given still
        // exist.
        rpc_client_free_flat(&s_);
        dbd_trans_xmit_free(xmit_);
        iovec_free(reply_);
    }
    // One request and its whole reply.
    void round() {
        // The request comes before the headers are built: they take slot and seqno from req_, and
        // the reply must carry those of this request.
        rpc_request_flat(&req_, &s_, "bench", msg, hook, &ctx_, reply_);
        trans_.flush();
        for (uint32_t i = 0; i < 2; i++) {
            rpc_header_t h = header(RPC_DATA);
            h.fragi = (uint8_t)i;
            h.fragn = 2;
            h.slot = (uint8_t)req_.slot;
            h.seqno = req_.seqno;
            h.tot_len = reply_len;
            h.frag_len = (uint32_t)frag_[i]->size();
            h.checksum_pay = crc_[i];
            // Computed last, once the other fields have their final values.
            h.checksum_hdr = rpc_header_checksum(&h);
            // Header and payload are sent separately, header first, so the payload need not be
            // joined to it in a new string as send_frame does.
            trans_.peer_send(store_, std::string((const char*)&h, sizeof h));
            trans_.peer_send(store_, frag_[i]);
        }
        trans_.deliver(store_);
    }
    // Comparing for equality catches a reply delivered twice as well as a lost one.
    bool all_ok(int rounds) const { return ctx_.delivered == rounds && ctx_.ok == rounds; }
    // Compares the last round's bytes with the payload; main calls it after the timed passes, so
    // its copy costs them nothing.
    bool reply_right() const {
        std::string got(reply_len, '\0');
        iovec_read(reply_, 0, reply_len, got.data());
        return got == payload_;
    }
    const std::string& payload() const { return payload_; }

  private:
    rpc_header_t header(uint8_t type) const {
        rpc_header_t h;
        // The struct goes out as raw bytes, so padding and fields not set here must be zero too.
        memset(&h, 0, sizeof h);
        h.version = 1;
        h.type = type;
        h.incarn = s_.incarn;
        h.ltime = s_.ltime;
        return h;
    }
    // h is a copy, so filling in the length and checksums leaves the caller's header as it was.
    void send_frame(rpc_header_t h, const std::string& p, bool crc) {
        h.frag_len = (uint32_t)p.size();
        h.checksum_pay = crc ? checksum_done(checksum_update(0, p.data(), p.size())) : 0;
        h.checksum_hdr = rpc_header_checksum(&h);
        trans_.peer_send(store_, std::string((const char*)&h, sizeof h) + p);
    }
    // Nothing here uses plain messages, but the handler still has to free the decoder it is given.
    static void dgram(void*, const dbd_endpt_t*, unmarsh* u) { unmarsh_free(u); }
    // The constructor's heartbeat is the only one this class gives the client, so alarms do
    // nothing.
    static void alarm(void*, etime) {}
    static int32_t init(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
        return rpc_client_receive_stream_init(&static_cast<rpc_setup*>(env)->s_, h, x);
    }
    static int32_t done(void* env, const dbd_endpt_t*, const uint8_t* h, trans_xfer* x) {
        return rpc_client_receive_stream_done(&static_cast<rpc_setup*>(env)->s_, h, x);
    }

    bool checksum_;
    // Declared before trans_, which is given its address: members are destroyed in reverse order,
    // so the sink outlives the transport.
    sink_discard sink_;
    TestTrans trans_;
    trans_xmit* xmit_;
    dbd_endpt_t store_;
    rpc_client_t s_;
    rpc_request_t req_{};
    bench_ctx ctx_;
    std::string payload_;
    std::shared_ptr<const std::string> frag_[2];
    uint32_t crc_[2];
    iovec* reply_ = nullptr;
};

// Uses the steady clock, so a change of the system time during a pass cannot distort the result.
template <class F>
double seconds(F f) {
    auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

} // namespace

int main(int argc, char** argv) {
    // The default of 4000 rounds moves 4000 * 262144 = 1048576000 bytes per pass and kind.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 4000;
    rpc_setup plain(false), checked(true);
    std::vector<uint8_t> dst(reply_len);
    const std::string& src = plain.payload();
    // Volatile, so the compiler must store each CRC and cannot drop the work that computes it.
    volatile uint32_t sink_crc = 0;
    // Best of several passes, each kind in turn so that they share the
    // machine's state.
    double t_plain = 1e9, t_checked = 1e9, t_copy = 1e9, t_copy_crc = 1e9;
    for (int pass = 0; pass < 5; pass++) {
        t_plain = std::min(t_plain, seconds([&] {
                               for (int i = 0; i < rounds; i++) plain.round();
                           }));
        t_copy = std::min(t_copy, seconds([&] {
                              for (int i = 0; i < rounds; i++) {
                                  memcpy(dst.data(), src.data(), reply_len);
                                  // Tells the compiler that the copied bytes may be read here;
                                  // otherwise it could remove a memcpy whose result is unused.
                                  asm volatile("" ::"r"(dst.data()) : "memory");
                              }
                          }));
        t_checked = std::min(t_checked, seconds([&] {
                                 for (int i = 0; i < rounds; i++) checked.round();
                             }));
        t_copy_crc = std::min(t_copy_crc, seconds([&] {
                                  for (int i = 0; i < rounds; i++) {
                                      memcpy(dst.data(), src.data(), reply_len);
                                      asm volatile("" ::"r"(dst.data()) : "memory");
                                      sink_crc = checksum_done(checksum_update(0, dst.data(), reply_len));
                                  }
                              }));
    }
    (void)sink_crc;
    // Checked before anything is printed, so a broken run gives no figures. With 4000 rounds each
    // client must have delivered 20000 good replies over the five passes.
    if (!plain.all_ok(5 * rounds) || !checked.all_ok(5 * rounds) || !plain.reply_right() || !checked.reply_right()) {
        std::fprintf(stderr, "replies were not delivered whole\n");
        return 1;
    }
    double bytes = (double)reply_len * rounds;
    auto gbs = [&](double t) { return bytes / t / 1e9; };
    std::printf("256 KiB replies, %d per pass, best of 5 passes (decimal GB/s)\n", rounds);
    std::printf("  rpc, no data checksum   %8.2f GB/s\n", gbs(t_plain));
    std::printf("  plain copy              %8.2f GB/s\n", gbs(t_copy));
    std::printf("  rpc, data checksum      %8.2f GB/s\n", gbs(t_checked));
    std::printf("  copy + CRC              %8.2f GB/s\n", gbs(t_copy_crc));
    // Both times cover the same bytes, so the ratio of rates is the inverse ratio of times: a copy
    // in 0.08 s against rpc in 0.10 s gives 0.8.
    std::printf("ratio rpc/copy (no checksum)       %.3f (target >= 0.8)\n", t_copy / t_plain);
    std::printf("ratio rpc/(copy+CRC) (checksum)    %.3f (target >= 0.9)\n", t_copy_crc / t_checked);
    return 0;
}
