// A stand-in store wired to the test transport through a lossy channel:
// what the client sends crosses one fault link into the store, what the
// store sends crosses the other back, on the client's stream or as
// datagrams. Stream opens and closes reach the store as they happen, so a
// stream the client closes (on a corrupt frame, a reset) is one the store
// stops writing on.
#pragma once
#include <string>

#include "cluster/fault_link.h"
#include "cluster/rpc_store.h"
#include "tests/support/trans/test_trans.h"

class store_link : public test_trans_sink {
  public:
    static constexpr cluster::peer_id peer = 1;

    store_link(TestTrans& trans, cluster::rpc_store& store, const dbd_endpt_t& endpt, uint64_t seed,
               cluster::fault_config up_cfg = {}, cluster::fault_config down_cfg = {})
        : up(seed * 2 + 1, up_cfg), down(seed * 2 + 2, down_cfg), trans_(trans), store_(store), endpt_(endpt) {
        trans_.set_sink(this);
    }
    ~store_link() override { trans_.set_sink(nullptr); }

    void client_msg(TestTrans&, const test_trans_msg& m) override {
        if (!dbd_endpt_eq(&m.endpt, &endpt_)) return;
        if (m.kind == test_trans_msg::OPEN) {
            store_.stream_opened(peer);
        } else if (m.kind == test_trans_msg::MESSAGE || m.kind == test_trans_msg::DATAGRAM) {
            up.send(cluster::bytes(m.bytes.begin(), m.bytes.end()));
        }
    }
    void stream_closed(TestTrans&, uint64_t, const dbd_endpt_t& e, const std::string&) override {
        if (dbd_endpt_eq(&e, &endpt_)) store_.stream_closed(peer);
    }

    // One pass both ways; whether anything moved. Never call it from inside
    // a client upcall or hook.
    bool step() {
        bool moved = pump();
        for (cluster::link_msg& m : up.take()) {
            store_.receive(peer, m.msg);
            moved = true;
        }
        // Tagged with the stream it was written for: bytes meant for a stream
        // that closed meanwhile never show up on the next one.
        for (cluster::rpc_out& o : store_.drain()) down.send(std::move(o.msg), o.datagram ? 0 : trans_.stream_id(endpt_));
        for (cluster::link_msg& m : down.take()) {
            std::string b(m.msg.begin(), m.msg.end());
            if (m.tag == 0) {
                datagrams_++;
                trans_.peer_datagram(endpt_, b);
            } else if (m.tag == trans_.stream_id(endpt_)) {
                stream_frames_++;
                trans_.peer_send(endpt_, b);
            }
            moved = true;
        }
        return pump() || moved;
    }
    // At most n stream bytes are read per pass (0: all), so that bodies are
    // in progress when heartbeats, resets and closes come.
    void set_stream_chunk(size_t n) { chunk_ = n; }
    // Passes until nothing moves (at most max times).
    void settle(int max = 8) {
        for (int i = 0; i < max && step(); i++) {
        }
    }
    void release_held() {
        up.release_held();
        down.release_held();
    }
    // The store comes back with a new incarnation; its end of the stream is gone.
    void restart(uint32_t incarn) {
        store_.restart(incarn);
        trans_.peer_close(endpt_);
    }

    uint64_t datagrams() const { return datagrams_; }       // store messages handed over as datagrams
    uint64_t stream_frames() const { return stream_frames_; } // and on the stream

    cluster::fault_link up, down;

  private:
    bool pump() {
        if (!chunk_) return trans_.pump();
        size_t n = trans_.flush();
        return (trans_.deliver(endpt_, chunk_) + n) != 0;
    }

    TestTrans& trans_;
    cluster::rpc_store& store_;
    dbd_endpt_t endpt_;
    uint64_t datagrams_ = 0, stream_frames_ = 0;
    size_t chunk_ = 0;
};
