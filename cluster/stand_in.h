// One manager and N stores in one process, routed by endpoint, with the
// fault controls the tests need. A transport in front of it feeds client
// messages in and takes the answers out; nothing here has a socket or a
// thread.
//
// Store i listens at 127.0.0.1:(base_port + i) with salt 0 on both its
// datagram address and its stream candidates, has id i + 1 and name
// "store<i+1>", and starts at incarnation 1. The stores learn the layers
// they hold from the volumes' layouts: every layout given through this
// object is handed to each store its regions name.
//
// Driving it: build a layout (make_layout over layer()), add_volume; then
// loop: client gossip to mgr().receive, client RPC messages to to_store
// (stream_opened first for a client's stream), mgr().tick(now) on the
// test's clock; deliver mgr().drain() to each datagram_out's client (from
// the manager's endpoint) and drain_stores() to the client as datagrams or
// on its stream (store_out.out.datagram). Faults: kill, restart, and the
// manager's controls (set_layout here, the rest on mgr()).
//
// The stores know the copies that missed writes: a write a store takes
// names its region's clean sync, whose mask leaves out the DOWN replicas,
// and the copies of those replicas are marked stale (at once brought in line
// from the store that took it when their entry is UP meanwhile). A stale
// copy keeps the other copies of its page from reporting theirs cleaned
// while its own entry is not DOWN.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/manager.h"
#include "cluster/page_store.h"
#include "cluster/rpc_store.h"

namespace cluster {

struct stand_in_config {
    manager_config manager;
    size_t nstores = 3;
    uint16_t base_port = 9000;
    rpc_store_config rpc;  // incarn is each store's own
    // Microseconds after which the manager takes a killed store for dead
    // (tick's clock); 0: it never does.
    uint64_t detect_delay = 0;
};

struct store_node {
    uint64_t id = 0;
    std::string name;
    endpoint endpt;
    address addr;
    std::unique_ptr<page_store> pages;
    std::unique_ptr<rpc_store> rpc;
    bool alive = true;
    uint64_t died_at = 0;  // tick's clock
};

// A message a store sends to a client.
struct store_out {
    endpoint from;  // the store
    rpc_out out;    // peer: the client's peer id, as given to receive
};

class stand_in {
public:
    explicit stand_in(stand_in_config cfg = {});

    manager& mgr() { return mgr_; }
    size_t nstores() const { return stores_.size(); }
    store_node& store(size_t i) { return stores_.at(i); }
    // The store at an endpoint, if any.
    store_node* store_at(const endpoint& e);

    // --- layouts over these stores
    // The store's record as a layout names it (with its current incarnation).
    store_record record(size_t i) const;
    // A layer whose region r has its first replica on store regions[r]
    // (store indexes, not ids), all UP.
    layer_record layer(uint64_t volume_id, uint64_t ltime, uint64_t npages, uint32_t nreplica,
                       const std::vector<size_t>& regions) const;
    // Every store's record and the given layers (top first).
    layout make_layout(std::vector<layer_record> layers) const;

    // --- the catalogue, through the manager; the stores follow
    void add_volume(const std::string& name, uint64_t volume_id, layout l, bool data_checksum = false);
    // An UP entry of the new layout is brought in line as set_chain_status
    // does, or goes SYNCING when it cannot be.
    void set_layout(const std::string& name, layout l);

    // --- store traffic
    // A whole message (datagram or stream) from a client peer to a store;
    // ignored for an unknown endpoint or a killed store.
    void to_store(const endpoint& store, peer_id from, const bytes& msg);
    void stream_opened(const endpoint& store, peer_id from);
    void stream_closed(const endpoint& store, peer_id from);
    // What the stores send, in store order.
    std::vector<store_out> drain_stores();

    // --- inspection
    // The top layer's copies compared over every replica position: the
    // pages whose copies differ and the stale copies, and for each position
    // p the FNV-1a 64 hash of the volume as position p's copies hold it (a
    // page without a current copy as zeros). One line.
    std::string check(const std::string& name) const;

    // --- the manager's clock: its heartbeats, and what it makes of stores
    // that died. detect_delay after a kill it marks the store's entries
    // DOWN, but never a region's last entry that is not DOWN (that region
    // waits for the restart); detect_delay after the restart the entries it
    // marked, SYNCING meanwhile, go UP in line.
    void tick(uint64_t now);

    // --- faults
    // A region entry's chain status through the manager; a replica that
    // leaves UP loses the cleaned marks of its copies in that layer. An
    // entry goes UP only in line: the copies of its store that missed
    // writes and that no client's sync has mended take the current data of
    // a live replica first; refused (with the reason in *why) when some
    // copy has no live current replica to come from.
    bool set_chain_status(const std::string& name, size_t layer, size_t region, chain_status s,
                          std::string* why = nullptr);
    // The store stops answering; what it had queued is lost.
    void kill(size_t i);
    // The store comes back with the next incarnation, its pages kept (its
    // handles and unreturned tokens lost); the catalogue's records of it
    // take the new incarnation without telling the clients. The entries
    // the manager marked DOWN come back SYNCING.
    void restart(size_t i);

private:
    void follow(const layout& l);
    // The layer with that identity in a volume's current layout, or none.
    const layer_record* find_layer(layer_id l) const;
    size_t index_of(uint64_t store_id) const;
    // Store i took a write of the page naming that clean sync.
    void missed(size_t i, layer_id l, uint64_t index, sync_value clean);
    bool peer_stale(size_t i, layer_id l, uint64_t index) const;
    // The stale copies that the store of entry r serves through that entry
    // take a live current copy; false (why set) if one has none.
    bool bring_in_line(const layer_record& v, size_t r, std::string* why);

    // A region entry of a volume's layer.
    struct entry_ref {
        std::string volume;
        size_t layer = 0, region = 0;
        uint64_t due = 0;  // pending: when it goes UP
        bool operator==(const entry_ref& o) const {
            return volume == o.volume && layer == o.layer && region == o.region;
        }
    };
    void detect(size_t i);
    // Whether every region that entry r serves keeps a non-DOWN entry
    // without it.
    static bool others_left(const layer_record& v, size_t r);

    stand_in_config cfg_;
    manager mgr_;
    uint64_t now_ = 0;
    std::vector<std::vector<entry_ref>> marked_down_;  // by store
    std::vector<std::vector<entry_ref>> pending_up_;   // by store
    std::vector<store_node> stores_;
    std::vector<std::string> volumes_;
};

}  // namespace cluster
