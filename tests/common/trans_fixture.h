#pragma once
// A device with an open management channel and the test in the role of its
// task thread: each pass takes the global mutex, drains both datagram
// sockets and runs the per-slot stream step, as the service pass does.
// The upcalls record what arrives; a test changes their behaviour through
// the hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/ccb_trans.h"
#include "infr/iovec.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "infr/trace.h"
#include "linux/kal_byteorder.h"
#include "linux/kal_lock.h"
#include "rpc/rpc_header.h"
#include "tests/support/net_peer.h"

inline std::string iovec_string(const iovec* v, uint32_t ofs, uint32_t n) {
    std::string s(n, '\0');
    if (n) iovec_read(v, ofs, n, s.data());
    return s;
}

inline std::string marsh_string(marsh* m) {
    iovec* v = marsh_to_iovec(m);
    std::string s = iovec_string(v, 0, iovec_len(v));
    iovec_free(v);
    return s;
}

inline marsh* marsh_of_string(const std::string& s) {
    return marsh_of_iovec(iovec_of_buf_copy((const uint8_t*)s.data(), 0, (uint32_t)s.size()));
}

// The 60 header bytes of a message with a body of frag_len bytes: only
// frag_len matters to the transport.
inline std::string stream_header(uint32_t frag_len, uint8_t tag = 0) {
    rpc_header_t h{};
    h.version = RPC_VERSION;
    h.frag_len = frag_len;
    h.slot = tag;
    return std::string((const char*)&h, sizeof h);
}

// Close reasons and other stream lines.
struct stream_lines {
    std::vector<std::string> lines;
    trace_client_t* c = nullptr;
    static void handler(void* env, trace_line*, const char*, uint64_t, const char* message) {
        static_cast<stream_lines*>(env)->lines.push_back(message);
    }
    stream_lines() {
        c = trace_client(handler, this);
        trace_client_add(c, "DBD_TRANS_STREAM");
        trace_client_add(c, "CCB");
    }
    ~stream_lines() {
        trace_client_remove(c, "DBD_TRANS_STREAM");
        trace_client_remove(c, "CCB");
        trace_client_free(c);
    }
    int count(const std::string& part) const {
        int n = 0;
        for (const std::string& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

struct received_body {
    uint8_t tag; // the header's slot byte
    bool ok;
    bool ignore;
    std::string bytes; // the body as it landed (ok and not ignored)
};

class TransDevice {
  public:
    // One body destination per message unless a hook says otherwise.
    std::function<int32_t(const uint8_t* header, trans_xfer* xfer)> on_init;
    std::function<int32_t(const uint8_t* header, trans_xfer* xfer)> on_done;
    std::function<void(const dbd_endpt_t* sender, unmarsh* u)> on_datagram; // owns u
    std::vector<std::string> datagrams; // payloads
    std::vector<dbd_endpt_t> senders;
    std::vector<received_body> bodies;
    int inits = 0;

    // own_upcalls false: a storage client registers its own.
    explicit TransDevice(bool multicast = false, std::vector<uint32_t> managers = {}, const md5_t* system_id = nullptr,
                         bool own_upcalls = true) {
        if (!ccb_state.global_lock_mutex) ccb_state.global_lock_mutex = kal_mutex_create();
        d = new ccb();
        for (int i = 0; i < 16; i++) d->system_id.buf[i] = (uint8_t)(0x30 + i);
        if (system_id) d->system_id = *system_id;
        d->ip_bind = peer_loopback();
        d->use_multicast = multicast;
        d->mc_addr = ccb_mc_group_addr();
        for (uint32_t m : managers) d->unicast_list[d->unicast_count++] = m;
        opened = create_management_channel(d);
        if (opened == 0 && own_upcalls)
            dbd_trans_handler(d, &TransDevice::dgram, nullptr, &TransDevice::init, &TransDevice::done,
                              &TransDevice::alarm, this);
    }
    ~TransDevice() {
        for (trans_stream& s : d->stream) EXPECT_EQ(s.status, STREAM_UNUSED) << "stream left open";
        close_management_channel(d);
        delete d;
    }

    ccb* d;
    int32_t opened;

    // One pass; true when anything moved.
    bool pass() {
        kal_mutex_lock(ccb_state.global_lock_mutex);
        bool traffic = false;
        while (d->sock && datagram_receive(d, d->sock)) traffic = true;
        while (d->mc_sock && datagram_receive(d, d->mc_sock)) traffic = true;
        for (uint32_t i = 0; i < CCB_MAX_STREAMS; i++) traffic |= ccb_stream_step(d, i) != 0;
        kal_mutex_unlock(ccb_state.global_lock_mutex);
        return traffic;
    }
    template <typename P>
    bool run_until(P pred, int timeout_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            pass();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    // A few passes whatever happens (to show that something does not).
    void settle(int ms = 50) {
        run_until([] { return false; }, ms);
    }

    // Runs f as the task thread does: under the global mutex.
    template <typename F>
    void locked(F f) {
        kal_mutex_lock(ccb_state.global_lock_mutex);
        f();
        kal_mutex_unlock(ccb_state.global_lock_mutex);
    }

    // A handle to 127.0.0.1:port (network order) with both stream
    // candidates there, or those given.
    trans_xmit* connect(uint16_t port, uint32_t salt = 0, int candidates = 2) {
        dbd_endpt_t e{};
        e.addr.inet = peer_loopback();
        e.addr.port = port;
        e.salt = salt;
        dbd_addr_t a{};
        a.addr = e.addr;
        if (candidates > 0) a.tcp[0] = e.addr;
        if (candidates > 1) a.tcp[1] = e.addr;
        return dbd_trans_connect(d, &e, &a);
    }
    void send(trans_xmit* x, const std::string& bytes) {
        locked([&] { dbd_trans_xmit(x, marsh_of_string(bytes)); });
    }
    void free(trans_xmit* x) {
        locked([&] { dbd_trans_xmit_free(x); });
    }
    int open_streams() const {
        int n = 0;
        for (const trans_stream& s : d->stream) n += s.status != STREAM_UNUSED;
        return n;
    }
    trans_stream* stream_of(const trans_xmit* x) {
        for (trans_stream& s : d->stream)
            if (s.status != STREAM_UNUSED && dbd_endpt_eq(&s.endpt, &x->endpt)) return &s;
        return nullptr;
    }

    // The default destination: a vector of its own for the whole body.
    static int32_t bind_own(const uint8_t* header, trans_xfer* xfer) {
        rpc_header_t h;
        memcpy(&h, header, sizeof h);
        xfer->iovec = iovec_alloc_writable(h.frag_len);
        xfer->ofs = 0;
        xfer->len = h.frag_len;
        xfer->ignore = FALSE;
        return 0;
    }
    // The default end: record and release the destination.
    int32_t record_done(const uint8_t* header, trans_xfer* xfer) {
        received_body b{header[15], xfer->ok != 0, xfer->ignore != 0, {}};
        if (xfer->ok && !xfer->ignore) b.bytes = iovec_string(xfer->iovec, xfer->ofs, xfer->len);
        bodies.push_back(b);
        iovec_free(xfer->iovec);
        xfer->iovec = nullptr;
        return 0;
    }

  private:
    static void dgram(void* env, const dbd_endpt_t* sender, unmarsh* u) {
        auto* t = static_cast<TransDevice*>(env);
        if (t->on_datagram) return t->on_datagram(sender, u);
        t->senders.push_back(*sender);
        iovec* rest = unmarsh_to_iovec(u);
        t->datagrams.push_back(iovec_string(rest, 0, iovec_len(rest)));
        iovec_free(rest);
    }
    static int32_t init(void* env, const dbd_endpt_t*, const uint8_t* header, trans_xfer* xfer) {
        auto* t = static_cast<TransDevice*>(env);
        t->inits++;
        return t->on_init ? t->on_init(header, xfer) : bind_own(header, xfer);
    }
    static int32_t done(void* env, const dbd_endpt_t*, const uint8_t* header, trans_xfer* xfer) {
        auto* t = static_cast<TransDevice*>(env);
        return t->on_done ? t->on_done(header, xfer) : t->record_done(header, xfer);
    }
    static void alarm(void*, etime) {}
};

// The store's side of a stream: the listener and the accepted connection.
struct StreamPeer {
    int lfd = -1;
    int fd = -1;
    uint16_t port = 0; // network order
    StreamPeer() { lfd = peer_tcp_listen(&port, 0); }
    ~StreamPeer() {
        if (fd >= 0) peer_close(fd);
        if (lfd >= 0) peer_close(lfd);
    }
    // Accepts the next stream while the device runs its passes.
    bool accept(TransDevice& t) {
        if (fd >= 0) peer_close(fd);
        fd = -1;
        t.run_until([&] {
            fd = peer_accept(lfd, 0);
            return fd >= 0;
        });
        return fd >= 0;
    }
    // Reads exactly n bytes while the device runs its passes.
    std::string read(TransDevice& t, size_t n) {
        std::string s;
        t.run_until([&] {
            char buf[65536];
            long r = peer_recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
            if (r > 0) s.append(buf, (size_t)r);
            return s.size() == n || r == 0;
        });
        return s;
    }
    void write(const std::string& s) { ASSERT_EQ(peer_send(fd, s.data(), s.size()), (long)s.size()); }
};
