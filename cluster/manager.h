// A stand-in manager with no sockets and no threads: whole client gossip
// messages go in, manager messages come out, and tick(now) drives the
// heartbeats.
//
// It keeps a catalogue of volumes (name, id, layout with stores, layers and
// region entries, lock holders) and answers each client's gossip: a client
// whose layout is not the volume's current one (by the logical time it
// reports) gets a volume message with the layout, a client that may not have
// the volume gets a volume message with the status that says why. Every
// change of a volume's layout or access raises the volume's logical time and
// is sent at once to the volume's clients.
//
// Lock policy: an exclusive lock goes to the first client that asks, shared
// locks to any number of clients while nobody holds it exclusively, dlm locks
// likewise with the client's own dlm time. A grant keeps its logical time for
// the life of the holder, so that the holder's ownership check passes on
// every later message. A conflicting exclusive request is answered
// client_not_owner, a request in another mode than the holders'
// client_wrong_mode.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster/manager_wire.h"

namespace cluster {

struct manager_config {
    signature self{"manager", {0x4d, 0x47, 0x52, 1}};
    endpoint endpt{{0x7F000001, 8454}, 0};
    address addr{{0x7F000001, 8454}, {}};
    md5_bytes system_id{};   // of the management group: datagram frames
    md5_bytes gossip_md5{};  // in the gossip header (zero: none)
    uint64_t heartbeat_interval = 0x100000;  // microseconds
};

// A manager message for a client: the RPC gossip message (what the client's
// datagram upcall reads after the frame) and where it goes.
struct datagram_out {
    endpoint to;
    bytes payload;
};

struct manager_stats {
    uint64_t received = 0;
    uint64_t dropped = 0;  // frames or gossip that failed a check
    uint64_t heartbeats = 0;
    uint64_t volume_messages = 0;
    uint64_t status_messages = 0;  // volume messages without a layout
};

class manager {
public:
    explicit manager(manager_config cfg = {});

    // --- catalogue
    void add_volume(const std::string& name, uint64_t volume_id, layout l, bool data_checksum = false);
    const layout& volume_layout(const std::string& name) const;
    // The logical time of the volume's current layout (starts at 1).
    uint64_t volume_ltime(const std::string& name) const;

    // --- controls; each sends the news to the volume's clients at once
    void set_layout(const std::string& name, layout l);
    // A region entry of a layer (top layer 0). DOWN may go to SYNCING only:
    // a replica that comes back missed writes. False when refused or out of
    // range; nothing changes then.
    bool set_chain_status(const std::string& name, size_t layer, size_t region, chain_status s);
    // A store's status and ready flag in the volume's store table.
    bool set_store(const std::string& name, uint64_t store_id, bool up, bool ready);
    // A store's new incarnation, kept for the next layout; nothing is sent.
    void update_incarn(const std::string& name, uint64_t store_id, uint32_t incarn);
    void delete_volume(const std::string& name);
    // Every client of the volume is told this status until allow.
    void refuse(const std::string& name, volume_status s = volume_status::client_not_permitted);
    void allow(const std::string& name);
    // A silent manager sends nothing at all and ignores what it receives.
    void set_silent(bool silent) { silent_ = silent; }
    bool silent() const { return silent_; }

    // --- core
    // A client gossip message as the datagram upcall would see it.
    void receive(const bytes& payload);
    // A whole datagram frame as a client's transport sends it.
    void receive_frame(const bytes& frame);
    void tick(uint64_t now);
    std::vector<datagram_out> drain();
    // The frame around a message, as the manager's socket would send it.
    bytes frame(const datagram_out& d) const { return frame_datagram(cfg_.system_id, cfg_.endpt, d.payload); }

    // --- raw messages, for tests of the client's checks
    // The seqno the next message gets; taking it uses it up.
    uint64_t take_seqno() { return seqno_++; }
    void send_body(const endpoint& to, gossip_type type, const bytes& body);
    gossip_header header(gossip_type type) const;

    // --- inspection
    struct client_view {
        signature sig;
        endpoint endpt;
        std::string volume;
        std::optional<volume_lock> grant;
        uint64_t reported_id = 0, reported_ltime = 0;  // from its last gossip
        bool write_access = false;
        volume_lock asked;  // the lock of its last gossip
    };
    std::vector<client_view> clients() const;
    const manager_stats& stats() const { return stats_; }
    const manager_config& config() const { return cfg_; }

private:
    struct volume_state {
        uint64_t volume_id = 0;
        uint64_t ltime = 1;
        layout lay;
        bool data_checksum = false;
        bool deleted = false;
        std::optional<volume_status> refused;
        std::map<std::pair<std::string, md5_bytes>, volume_lock> grants;
    };
    using client_key = std::pair<std::string, md5_bytes>;

    volume_state& vol(const std::string& name);
    const volume_state& vol(const std::string& name) const;
    // Decides the client's access; ok with the grant, or the status.
    volume_status decide(volume_state& v, client_view& c, const volume_lock& asked);
    void send_volume(client_view& c);
    void push(const std::string& name);
    void changed(const std::string& name);

    manager_config cfg_;
    std::map<std::string, volume_state> volumes_;
    std::map<client_key, client_view> clients_;
    uint64_t seqno_ = 1;
    uint64_t lock_clock_ = 0;
    bool silent_ = false;
    std::optional<uint64_t> next_heartbeat_;
    std::vector<datagram_out> out_;
    manager_stats stats_;
};

}  // namespace cluster
