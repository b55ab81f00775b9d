// The stand-in cluster on real sockets: the manager on UDP (its unicast
// port, and the multicast group where the host has a route), and each store
// with a datagram socket and a stream listener on the same loopback port.
// One thread serves every socket and drives the manager's clock; the core
// (stand_in) is reached only under the cluster's lock.
//
// A store's streams start with the client's 38-byte greeting, which the
// store reads and never answers (the client takes everything on a stream
// as RPC messages); the greeting names the client, whose datagrams and
// streams are then one peer of the store.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/stand_in.h"

namespace cluster {

inline constexpr uint32_t mc_group_ip = 0xEFFF007B;  // 239.255.0.123
inline constexpr uint16_t mc_group_port = 8455;
inline constexpr uint16_t manager_port = 8454;

struct net_config {
    stand_in_config core;      // core.manager.system_id: the management group's MD5
    uint32_t manager_ip = 0x7F000001;
    uint16_t manager_port = cluster::manager_port;  // 0: the system chooses
    bool multicast = true;     // join the group where the host has a route
    // Stores bind 127.0.0.1 from base_port on (core.base_port is set to
    // where they bound); 0 picks a free run of ports.
    uint16_t store_base_port = 0;
    // Microseconds for the manager's heartbeats; the steady clock if empty
    // (a test on the kernel stand-in's manual clock passes that one).
    std::function<uint64_t()> clock;
};

class net_cluster {
public:
    explicit net_cluster(net_config cfg);
    ~net_cluster();
    net_cluster(const net_cluster&) = delete;
    net_cluster& operator=(const net_cluster&) = delete;

    // Runs f on the core under the lock (catalogue, inspection, faults).
    template <typename F>
    auto with(F f) {
        std::lock_guard<std::mutex> g(mu_);
        return f(*core_);
    }

    endpoint manager_endpoint() const { return mgr_endpt_; }
    bool multicast_joined() const { return mc_fd_ >= 0; }
    const std::string& multicast_note() const { return mc_note_; }
    endpoint store_endpoint(size_t i) const;
    size_t nstores() const { return stores_.size(); }
    // One line per server: where it listens.
    std::vector<std::string> describe() const;

    // --- faults while running
    // A killed store closes its streams and its listener (clients see the
    // streams reset and new connects refused) and ignores its datagrams.
    void kill(size_t i);
    // Back with the next incarnation, listening again on the same port.
    void restart(size_t i);
    // As the in-process stand-in does it (cleaned marks, copies brought in line).
    bool set_chain_status(const std::string& volume, size_t layer, size_t region, chain_status s,
                          std::string* why = nullptr);
    void set_layout(const std::string& volume, layout l);
    void delete_volume(const std::string& volume);
    void silence(bool on);

    // Streams accepted so far, over all stores (greeted or not).
    uint64_t streams_accepted() const {
        std::lock_guard<std::mutex> g(mu_);
        return accepted_;
    }
    // Streams a store closed because of what the client sent.
    uint64_t streams_refused() const {
        std::lock_guard<std::mutex> g(mu_);
        return refused_;
    }

private:
    struct conn;
    struct store_sock {
        int udp = -1;
        int listen = -1;
        bool alive = true;
    };

    void run();
    void serve_once(int timeout_ms);
    void on_manager_datagram(int fd);
    void on_store_datagram(size_t i);
    void on_accept(size_t i);
    void on_conn_readable(conn& c);
    void on_conn_writable(conn& c);
    void close_conn(conn& c);
    void flush_core();  // under the lock
    int open_listener(uint16_t port);
    void wake();

    net_config cfg_;
    std::unique_ptr<stand_in> core_;
    mutable std::mutex mu_;
    endpoint mgr_endpt_;
    int mgr_fd_ = -1;
    int mc_fd_ = -1;
    std::string mc_note_;
    std::vector<store_sock> stores_;
    std::vector<std::unique_ptr<conn>> conns_;
    std::map<peer_id, endpoint> peers_;  // where each client's datagrams go
    int wake_fd_[2] = {-1, -1};
    bool stop_ = false;
    uint64_t accepted_ = 0;
    uint64_t refused_ = 0;
    std::thread thread_;
};

}  // namespace cluster
