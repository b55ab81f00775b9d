// A transport for tests: serves the dbd_trans_* contract in process and
// models what the stream transport promises, with a peer side that a test
// (or a store model) drives.
//
// Client side (module code): dbd_trans_connect, dbd_trans_xmit and the rest,
// with the upcalls registered by dbd_trans_handler.
// Stream model, per endpoint: one stream, opened by the first send to that
// endpoint (the 38-byte greeting goes first); sends wait in the stream until
// the peer takes them (flush), at most 64 behind the pending one, the rest
// dropped; bytes the peer writes are read as a 60-byte header (init upcall)
// and a body straight into the bound vector (done upcall with ok 1), in as
// many steps as the test likes; a close (kick, peer close, a non-zero
// upcall result) ends a body in progress with ok 0, also when it happens
// inside an upcall of the same stream, and then at most once per body. The
// next send opens a new stream.
#pragma once
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbd/dbd_trans.h"
#include "dbd/dbd_types.h"
#include "infr/md5.h"

struct test_trans_stream;
class TestTrans;

// What the client sent, as the peer sees it.
struct test_trans_msg {
    enum kind_t { OPEN, MESSAGE, DATAGRAM, GOSSIP } kind;
    uint64_t stream; // stream id (OPEN, MESSAGE); 0 for datagrams
    dbd_endpt_t endpt; // the peer the client addressed (0 for gossip)
    std::string bytes; // OPEN: the greeting; else the whole message
};

// A store model plugged in instead of the inbox: gets every client message
// as the peer takes it, and answers with peer_send / peer_datagram.
class test_trans_sink {
  public:
    virtual ~test_trans_sink() = default;
    virtual void client_msg(TestTrans& t, const test_trans_msg& msg) = 0;
    // A stream ended (client kick, peer close or handler request).
    virtual void stream_closed(TestTrans& t, uint64_t stream, const dbd_endpt_t& endpt, const std::string& reason) {}
};

// The device record of the test transport. The contract names the device
// `struct ccb`, which only the driver defines; here a ccb pointer is a handle
// to this record and is never dereferenced as a ccb, so that programs that
// link the driver can use this transport too.
struct test_trans_device {
    TestTrans* trans;
    dbd_endpt_t endpt; // the device's own endpoint
    md5_t system_id;
    dbd_trans_handler_t trans_handler;
    dbd_trans_stream_t stream_init;
    dbd_trans_stream_t stream_done;
    dbd_trans_alarm_t alarm_handler;
    void* env;
};
inline ccb* test_trans_handle(test_trans_device* d) { return reinterpret_cast<ccb*>(d); }
inline test_trans_device* test_trans_record(ccb* d) { return reinterpret_cast<test_trans_device*>(d); }

class TestTrans {
  public:
    static constexpr size_t queue_limit = 64;
    static constexpr size_t all = std::numeric_limits<size_t>::max();

    TestTrans();
    ~TestTrans(); // every stream must be closed by then (like a device)
    TestTrans(const TestTrans&) = delete;
    TestTrans& operator=(const TestTrans&) = delete;

    ccb* device() { return test_trans_handle(&device_); }
    test_trans_device* record() { return &device_; }
    // A handle to a store at 127.0.0.1:port with salt (both stream
    // candidates set, so a stream can always be opened).
    trans_xmit* connect(uint16_t port, uint32_t salt = 0);
    static dbd_endpt_t endpt_of(uint16_t port, uint32_t salt = 0);

    // ---- peer side
    // Takes everything the client has queued on every stream (or one
    // endpoint's) and hands it to the sink, or to the inbox without one.
    // Returns the number of messages taken (greetings included).
    size_t flush();
    size_t flush(const dbd_endpt_t& endpt);
    // When set, every client send is taken at once.
    void set_autoflush(bool on) { autoflush_ = on; }
    std::vector<test_trans_msg> take_sent(); // the inbox, emptied
    std::vector<test_trans_msg> take_sent(const dbd_endpt_t& endpt); // that peer's part of it
    void set_sink(test_trans_sink* sink) { sink_ = sink; }

    bool stream_open(const dbd_endpt_t& endpt) const;
    uint64_t stream_id(const dbd_endpt_t& endpt) const; // 0 when none is open
    size_t streams_opened() const { return next_id_ - 1; }
    size_t queued(const dbd_endpt_t& endpt) const; // pending + queue
    size_t dropped() const { return dropped_; }     // sends lost to a full queue

    // Appends bytes that the store wrote on the endpoint's open stream (a
    // store cannot open one); false when no stream is open. Nothing is read
    // until deliver or pump.
    bool peer_send(const dbd_endpt_t& endpt, const std::string& bytes);
    // The same without copying bytes that the store sends again and again.
    bool peer_send(const dbd_endpt_t& endpt, std::shared_ptr<const std::string> bytes);
    // Receive steps on the endpoint's stream until at most max_bytes of the
    // written bytes are consumed, or all of them; returns bytes consumed.
    size_t deliver(const dbd_endpt_t& endpt, size_t max_bytes = all);
    size_t unread(const dbd_endpt_t& endpt) const; // bytes written, not yet read
    bool body_in_progress(const dbd_endpt_t& endpt) const;
    // The store closes the stream (a body in progress ends with ok 0).
    void peer_close(const dbd_endpt_t& endpt);
    // A datagram from a store: the datagram upcall with the sender and a
    // decoder over bytes that must be unreferenced when it returns.
    void peer_datagram(const dbd_endpt_t& from, const std::string& bytes);
    // The same, held until the next pump: for a sink, whose callbacks run
    // inside the client's sends, where no upcall may run.
    void peer_datagram_later(const dbd_endpt_t& from, const std::string& bytes);
    // Flushes, hands over held datagrams and delivers on every stream until
    // nothing moves; returns whether anything moved.
    bool pump();
    // The alarm upcall, as the device's service pass calls it.
    void alarm(etime now);

    // ---- what the tests check
    std::vector<std::string> close_reasons; // in order
    uint64_t done_calls = 0;
    uint64_t undetached = 0; // done upcalls that left a destination behind

    // ---- served to the contract's functions
    void xmit(trans_xmit* x, struct marsh* m);
    void kick(const dbd_endpt_t& endpt);
    void record(test_trans_msg msg);

  private:
    test_trans_stream* find(const dbd_endpt_t& endpt) const;
    test_trans_stream* open(const dbd_endpt_t& endpt);
    void close(test_trans_stream* st, const char* reason);
    void finish_close(test_trans_stream* st);
    int32_t call_done(test_trans_stream* st, bool_t ok);
    size_t flush_stream(test_trans_stream* st);
    void release(test_trans_stream* st);

    test_trans_device device_;
    std::map<uint64_t, test_trans_stream*> streams_; // open or closing
    std::deque<test_trans_msg> inbox_;
    std::deque<std::pair<dbd_endpt_t, std::string>> later_;
    test_trans_sink* sink_ = nullptr;
    bool autoflush_ = false;
    uint64_t next_id_ = 1;
    size_t dropped_ = 0;
};

// Builders of store frames for tests.
struct rpc_header_t;
// The 60 header bytes and the payload, sealed (both CRCs) unless told.
std::string test_trans_frame(rpc_header_t hdr, const std::string& payload, bool pay_crc = true);
