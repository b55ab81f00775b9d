/*
 * Puts the cluster core behind real sockets: one thread polls the manager, multicast, store and
 * stream sockets, turns what arrives into calls on the core, ticks it, then sends what the core
 * has queued. The poll list is built under the lock, poll runs without it, and the events are
 * handled under it again, so control calls from other threads may change sockets in between. Those
 * calls take the same lock and write to a pipe that ends the poll early. Replies wait in the core
 * until the flush that closes each round, and a stream that cannot take all its bytes gets the
 * rest when it turns writable.
 */
#include "cluster/net_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

namespace cluster {

// A stream accepted by a store. fd -1 marks it closed while its record stays in conns_, because a
// poll round may still hold a pointer to it; serve_once erases such records once its events are
// handled. peer means something only after greeted is set.
struct net_cluster::conn {
    int fd = -1;
    size_t store = 0;
    bool greeted = false;
    peer_id peer = 0;
    bytes in;
    bytes out;
    // Bytes of out before this offset are already sent; the poll asks for POLLOUT while out is
    // longer than this.
    size_t out_ofs = 0;
};

namespace {

// Steady time, so a change of the wall clock cannot make the manager's heartbeats jump.
uint64_t now_us() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sockaddr_in sin_of(uint32_t ip, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

// The socket is non-blocking, and -1 means that nothing is left open. With reuse off, a port in
// use fails the bind, which the search for store ports relies on; the multicast port sets reuse so
// that other sockets doing the same can share it.
int udp_at(uint32_t ip, uint16_t port, bool reuse) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = sin_of(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel for the port, since a configured port of 0 lets the system choose one.
uint16_t bound_port(int fd) {
    sockaddr_in a;
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// The result is ignored: a datagram that cannot go out now is lost, as UDP permits.
void send_to(int fd, const bytes& b, const sock_addr& to) {
    sockaddr_in a = sin_of(to.ip, to.port);
    sendto(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// One peer per client endpoint, salt included.
peer_id peer_of(const endpoint& e) {
    return ((uint64_t)e.addr.ip << 16 | e.addr.port) ^ ((uint64_t)e.salt << 48);
}

std::string text(const sock_addr& a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a.ip >> 24, (a.ip >> 16) & 255, (a.ip >> 8) & 255, a.ip & 255,
                  (unsigned)a.port);
    return buf;
}

}  // namespace

net_cluster::net_cluster(net_config cfg) : cfg_(std::move(cfg)) {
    if (pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    // The manager first: its port is fixed unless told otherwise.
    mgr_fd_ = udp_at(cfg_.manager_ip, cfg_.manager_port, false);
    if (mgr_fd_ < 0)
        throw std::runtime_error("manager: cannot bind " + text({cfg_.manager_ip, cfg_.manager_port}) + ": " +
                                 std::strerror(errno));
    mgr_endpt_ = endpoint{{cfg_.manager_ip, bound_port(mgr_fd_)}, 0};
    // Failing to join the group is not an error: mc_fd_ stays -1, the note keeps the reason, and
    // the manager goes on with its unicast port alone.
    if (cfg_.multicast) {
        int fd = udp_at(INADDR_ANY, mc_group_port, true);
        ip_mreq m;
        m.imr_multiaddr.s_addr = htonl(mc_group_ip);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        if (fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
            mc_fd_ = fd;
            mc_note_ = "joined";
        } else {
            mc_note_ = std::string("not joined (") + std::strerror(errno) + ")";
            if (fd >= 0) close(fd);
        }
    } else {
        mc_note_ = "off";
    }

    // A run of free ports for the stores: each takes one for its datagrams
    // and its stream listener.
    size_t n = cfg_.core.nstores;
    std::mt19937 rng((unsigned)now_us() ^ (unsigned)getpid());
    // All stores need consecutive ports, because a store's index is later taken from its port.
    // With base 12000 and three stores, 12000, 12001 and 12002 must each be free for both UDP and
    // TCP; one failure closes the whole run and another base is drawn.
    for (int attempt = 0; attempt < 200 && stores_.size() < n; attempt++) {
        // Below the ephemeral range: no outgoing connect takes these ports.
        uint16_t base = cfg_.store_base_port ? cfg_.store_base_port : (uint16_t)(10000 + rng() % 20000);
        std::vector<store_sock> got;
        for (size_t i = 0; i < n; i++) {
            store_sock s;
            s.udp = udp_at(0x7F000001, (uint16_t)(base + i), false);
            s.listen = s.udp >= 0 ? open_listener((uint16_t)(base + i)) : -1;
            if (s.listen < 0) {
                if (s.udp >= 0) close(s.udp);
                break;
            }
            got.push_back(s);
        }
        if (got.size() == n) {
            stores_ = std::move(got);
            cfg_.core.base_port = base;
            break;
        }
        for (store_sock& s : got) {
            close(s.udp);
            close(s.listen);
        }
        // A base port given by the configuration is tried once, as another attempt would use the
        // same ports.
        if (cfg_.store_base_port) break;
    }
    if (stores_.size() != n) throw std::runtime_error("stores: no free run of ports");
    // The core is built only now because its configuration needs the ports really bound. The
    // thread starts last, since it uses the core and all the sockets at once.
    cfg_.core.manager.endpt = mgr_endpt_;
    cfg_.core.manager.addr = address{mgr_endpt_.addr, {}};
    core_ = std::make_unique<stand_in>(cfg_.core);
    thread_ = std::thread([this] { run(); });
}

net_cluster::~net_cluster() {
    {
        // The lock is released before the join: the thread needs it to see stop_ and to finish its
        // round. After the join nothing else runs here, so the sockets are closed without it.
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    wake();
    thread_.join();
    for (auto& c : conns_) close(c->fd);
    for (store_sock& s : stores_) {
        if (s.udp >= 0) close(s.udp);
        if (s.listen >= 0) close(s.listen);
    }
    if (mc_fd_ >= 0) close(mc_fd_);
    close(mgr_fd_);
    close(wake_fd_[0]);
    close(wake_fd_[1]);
}

int net_cluster::open_listener(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets restart bind the same port while connections of the killed listener still linger in the
    // kernel.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = sin_of(0x7F000001, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Needs no lock: base_port is fixed before the thread starts.
endpoint net_cluster::store_endpoint(size_t i) const {
    return endpoint{{0x7F000001, (uint16_t)(cfg_.core.base_port + i)}, 0};
}

std::vector<std::string> net_cluster::describe() const {
    std::vector<std::string> v;
    v.push_back("manager " + text(mgr_endpt_.addr) + " udp");
    v.push_back("multicast " + text({mc_group_ip, mc_group_port}) + " udp " + mc_note_);
    for (size_t i = 0; i < stores_.size(); i++)
        v.push_back("store" + std::to_string(i + 1) + " " + text(store_endpoint(i).addr) + " udp+tcp");
    return v;
}

// The pipe is non-blocking, so this cannot stall a caller holding the lock. If the pipe is full
// the write fails, but the unread bytes already wake the poll.
void net_cluster::wake() {
    char c = 1;
    (void)!write(wake_fd_[1], &c, 1);
}

void net_cluster::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stop_) return;
        }
        // The 5 ms limit keeps the clock ticking when no socket stirs. It also bounds the delay of
        // changes made through with(), which does not wake the poll.
        serve_once(5);
    }
}

void net_cluster::serve_once(int timeout_ms) {
    enum kind { k_wake, k_mgr, k_mc, k_udp, k_listen, k_conn };
    struct src {
        kind k;
        size_t i;
        conn* c;
        int fd;
    };
    std::vector<pollfd> fds;
    std::vector<src> what;
    auto add = [&](int fd, short ev, src s) {
        fds.push_back({fd, ev, 0});
        what.push_back(s);
    };
    {
        std::lock_guard<std::mutex> g(mu_);
        add(wake_fd_[0], POLLIN, {k_wake, 0, nullptr, wake_fd_[0]});
        add(mgr_fd_, POLLIN, {k_mgr, 0, nullptr, mgr_fd_});
        if (mc_fd_ >= 0) add(mc_fd_, POLLIN, {k_mc, 0, nullptr, mc_fd_});
        for (size_t i = 0; i < stores_.size(); i++) {
            add(stores_[i].udp, POLLIN, {k_udp, i, nullptr, stores_[i].udp});
            if (stores_[i].listen >= 0) add(stores_[i].listen, POLLIN, {k_listen, i, nullptr, stores_[i].listen});
        }
        for (auto& c : conns_) {
            short ev = POLLIN;
            if (c->out.size() > c->out_ofs) ev |= POLLOUT;
            add(c->fd, ev, {k_conn, 0, c.get(), c->fd});
        }
    }
    // Waiting without the lock lets control calls proceed. A socket may therefore be closed, and
    // its number reused, before the lock is taken again, which is why the handlers below first
    // compare the polled fd with the current one.
    poll(fds.data(), fds.size(), timeout_ms);
    std::lock_guard<std::mutex> g(mu_);
    for (size_t j = 0; j < fds.size(); j++) {
        if (!fds[j].revents) continue;
        const src& s = what[j];
        switch (s.k) {
        case k_wake: {
            char buf[64];
            while (read(wake_fd_[0], buf, sizeof buf) > 0) {
            }
            break;
        }
        case k_mgr:
        case k_mc:
            on_manager_datagram(s.fd);
            break;
        case k_udp:
            if (stores_[s.i].udp == s.fd) on_store_datagram(s.i);
            break;
        case k_listen:
            if (stores_[s.i].listen == s.fd) on_accept(s.i);
            break;
        case k_conn: {
            // A fault may have closed it meanwhile.
            bool live = false;
            // The record itself still exists, since only this thread erases records; the fd
            // comparison finds one that was closed meanwhile.
            for (auto& c : conns_) live |= c.get() == s.c && c->fd == s.fd;
            if (!live) break;
            if (fds[j].revents & POLLOUT) on_conn_writable(*s.c);
            // Writing may have closed the stream, so fd is checked again. Hang-ups and errors go
            // to the read path, where recv reports them and the stream is closed.
            if (s.c->fd >= 0 && (fds[j].revents & (POLLIN | POLLHUP | POLLERR))) on_conn_readable(*s.c);
            break;
        }
        }
    }
    // Connections closed above leave their records until here.
    for (size_t j = 0; j < conns_.size();) {
        if (conns_[j]->fd < 0) {
            conns_.erase(conns_.begin() + (long)j);
        } else {
            j++;
        }
    }
    // Ticking after the events and before the flush sends replies and due heartbeats in the same
    // round.
    core_->tick(cfg_.clock ? cfg_.clock() : now_us());
    flush_core();
}

void net_cluster::on_manager_datagram(int fd) {
    uint8_t buf[65536];
    for (;;) {
        long n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        core_->mgr().receive_frame(bytes(buf, buf + n));
    }
}

void net_cluster::on_store_datagram(size_t i) {
    uint8_t buf[65536];
    for (;;) {
        long n = recv(stores_[i].udp, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        // A killed store keeps its UDP socket and still reads it; left unread, the datagrams would
        // make every poll return at once.
        if (!stores_[i].alive) continue;
        auto f = open_frame(bytes(buf, buf + n), cfg_.core.manager.system_id);
        if (!f) continue;
        core_->to_store(store_endpoint(i), peer_of(f->from), f->payload);
        // Remembers where this peer's datagrams go. Setting it after the call is early enough, as
        // replies leave only in flush_core.
        peers_[peer_of(f->from)] = f->from;
    }
}

void net_cluster::on_accept(size_t i) {
    for (;;) {
        int fd = accept4(stores_[i].listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        accepted_++;
        auto c = std::make_unique<conn>();
        c->fd = fd;
        c->store = i;
        conns_.push_back(std::move(c));
    }
}

// May be called again on a closed stream and then does nothing. The core hears of the close only
// if the stream was greeted, because only then was it told of the opening.
void net_cluster::close_conn(conn& c) {
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
    if (!c.greeted) return;
    // The peer's stream is down unless a newer one of it is up.
    for (auto& o : conns_) {
        if (o.get() != &c && o->fd >= 0 && o->greeted && o->store == c.store && o->peer == c.peer) return;
    }
    if (stores_[c.store].alive) core_->stream_closed(store_endpoint(c.store), c.peer);
}

void net_cluster::on_conn_readable(conn& c) {
    uint8_t buf[65536];
    for (;;) {
        long n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return close_conn(c);
        if (n < 0) break;
        c.in.insert(c.in.end(), buf, buf + n);
    }
    size_t at = 0;
    if (!c.greeted) {
        if (c.in.size() < frame_head_len) return;
        // Read and never answered; a greeting of another system ends the stream.
        reader r(c.in.data() + 28, 10);
        endpoint from = r.endpt();
        bytes expect = frame_datagram(cfg_.core.manager.system_id, from, {});
        if (!std::equal(expect.begin(), expect.end(), c.in.begin())) {
            refused_++;
            return close_conn(c);
        }
        c.greeted = true;
        c.peer = peer_of(from);
        peers_[c.peer] = from;
        core_->stream_opened(store_endpoint(c.store), c.peer);
        at = frame_head_len;
    }
    // A stream has no message borders, so one read may hold several messages or part of one. Each
    // message is a header plus the length at its byte 20; an incomplete one stays in c.in for the
    // next read.
    while (c.in.size() - at >= rpc_header_len) {
        uint32_t frag_len = get_u32(c.in.data() + at + 20);
        // Checked before waiting for the body, so a bad length cannot make the buffer grow without
        // limit. A length equal to rpc_frag_len still passes.
        if (frag_len > rpc_frag_len) {
            refused_++;
            c.in.clear();
            return close_conn(c);
        }
        if (c.in.size() - at < rpc_header_len + frag_len) break;
        bytes msg(c.in.begin() + (long)at, c.in.begin() + (long)(at + rpc_header_len + frag_len));
        at += rpc_header_len + frag_len;
        if (stores_[c.store].alive) core_->to_store(store_endpoint(c.store), c.peer, msg);
    }
    c.in.erase(c.in.begin(), c.in.begin() + (long)at);
}

// Sends until the kernel takes no more. If 65536 of 100000 bytes go out, out_ofs keeps 65536 and
// the next poll asks for POLLOUT for the other 34464; messages added meanwhile queue behind them.
void net_cluster::on_conn_writable(conn& c) {
    while (c.out_ofs < c.out.size()) {
        long n = send(c.fd, c.out.data() + c.out_ofs, c.out.size() - c.out_ofs, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            return close_conn(c);
        }
        c.out_ofs += (size_t)n;
    }
    c.out.clear();
    c.out_ofs = 0;
}

void net_cluster::flush_core() {
    for (const datagram_out& d : core_->mgr().drain()) send_to(mgr_fd_, core_->mgr().frame(d), d.to.addr);
    for (store_out& o : core_->drain_stores()) {
        // Store ports run on from base_port, so with base 12000 a message from port 12002 belongs
        // to index 2.
        size_t i = (size_t)(o.from.addr.port - cfg_.core.base_port);
        if (o.out.datagram) {
            auto p = peers_.find(o.out.peer);
            if (p == peers_.end()) continue;
            send_to(stores_[i].udp, frame_datagram(cfg_.core.manager.system_id, o.from, o.out.msg), p->second.addr);
            continue;
        }
        // The newest stream of the peer at this store.
        conn* to = nullptr;
        // The last match wins: streams are appended as accepted and erasing keeps their order.
        // With no open stream for the peer the message is dropped.
        for (auto& c : conns_) {
            if (c->fd >= 0 && c->greeted && c->store == i && c->peer == o.out.peer) to = c.get();
        }
        if (!to) continue;
        to->out.insert(to->out.end(), o.out.msg.begin(), o.out.msg.end());
        on_conn_writable(*to);
    }
}

// ---- faults

void net_cluster::kill(size_t i) {
    std::lock_guard<std::mutex> g(mu_);
    store_sock& s = stores_.at(i);
    if (!s.alive) return;
    // alive is still true here, so close_conn tells the core of each peer's lost stream before the
    // core's own kill.
    for (auto& c : conns_) {
        if (c->fd >= 0 && c->store == i) {
            linger l = {1, 0};  // the client sees a reset
            setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close_conn(*c);
        }
    }
    // The network thread's poll holds the socket until it returns: only the
    // shutdown stops the listening at once, so that a connect is refused.
    shutdown(s.listen, SHUT_RDWR);
    close(s.listen);
    s.listen = -1;
    s.alive = false;
    core_->kill(i);
    wake();
}

void net_cluster::restart(size_t i) {
    std::lock_guard<std::mutex> g(mu_);
    store_sock& s = stores_.at(i);
    // The UDP socket was never closed, so only the listener needs reopening; a store that was not
    // killed keeps the one it has.
    if (s.listen < 0) s.listen = open_listener((uint16_t)(cfg_.core.base_port + i));
    s.alive = true;
    core_->restart(i);
    wake();
}

bool net_cluster::set_chain_status(const std::string& volume, size_t layer, size_t region, chain_status st,
                                   std::string* why) {
    std::lock_guard<std::mutex> g(mu_);
    bool ok = core_->set_chain_status(volume, layer, region, st, why);
    // Ends the poll so that messages the change has queued go out now, not at the timeout.
    wake();
    return ok;
}

void net_cluster::set_layout(const std::string& volume, layout l) {
    std::lock_guard<std::mutex> g(mu_);
    core_->set_layout(volume, std::move(l));
    wake();
}

void net_cluster::delete_volume(const std::string& volume) {
    std::lock_guard<std::mutex> g(mu_);
    core_->mgr().delete_volume(volume);
    wake();
}

void net_cluster::silence(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    core_->mgr().set_silent(on);
    wake();
}

}  // namespace cluster
