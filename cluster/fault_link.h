// One direction of a lossy channel between client and store: drops,
// duplicates, holds back (reorders) and corrupts messages, deterministically
// from a seed.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "cluster/rpc_wire.h"

namespace cluster {

enum class corrupt_scope {
    any,                  // any bit of any message
    headers_and_control,  // a data frame only in its 60 header bytes, for runs without data CRCs
};

struct fault_config {
    double drop = 0;       // probabilities per message, 0 to 1
    double duplicate = 0;  // a second copy follows the first
    double reorder = 0;    // a copy is held back behind 1 .. max_delay later messages
    double corrupt = 0;    // a copy gets one or two distinct bits flipped
    corrupt_scope scope = corrupt_scope::any;
    uint32_t max_delay = 4;
};

struct fault_stats {
    uint64_t sent = 0;        // messages given to send
    uint64_t delivered = 0;   // copies handed out by take
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;   // copies held back
    uint64_t corrupted = 0;
};

struct link_msg {
    uint64_t tag;  // the sender's, carried untouched (peer, channel)
    bytes msg;
};

class fault_link {
public:
    explicit fault_link(uint64_t seed, fault_config cfg = {});

    void send(bytes msg, uint64_t tag = 0);
    // What has come out of the link so far, in order; the link keeps none of it.
    std::vector<link_msg> take();
    // Held-back copies come out now, in the order they were held.
    void release_held();
    size_t held() const { return held_.size(); }

    // Takes effect for messages sent from now on.
    void set_config(const fault_config& cfg);
    const fault_config& config() const { return cfg_; }
    const fault_stats& stats() const { return stats_; }

private:
    struct held_msg {
        uint32_t wait;  // later messages still to pass it
        link_msg m;
    };
    bool chance(double p);
    void corrupt(bytes& b);

    fault_config cfg_;
    std::mt19937_64 rng_;
    std::vector<held_msg> held_;
    std::vector<link_msg> out_;
    fault_stats stats_;
};

}  // namespace cluster
