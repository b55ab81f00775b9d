/*
 * Answers client reports with a volume's layout and a lock, or with a status that says why not. A
 * report enters through receive, which stores it in the client's view; send_volume then lets
 * decide settle the lock and queues the reply until drain collects it. Changes to a volume go
 * through push, which runs the same path again for its clients from their last stored reports.
 * While silent_ is set, nothing new is queued and reports are counted but not processed.
 */
#include "cluster/manager.h"

#include <stdexcept>
#include <utility>

namespace cluster {

manager::manager(manager_config cfg) : cfg_(std::move(cfg)) {}

void manager::add_volume(const std::string& name, uint64_t volume_id, layout l, bool data_checksum) {
    if (volume_id == 0) throw std::invalid_argument("volume id 0");
    volume_state& v = volumes_[name];
    // Adding a name again starts it afresh: grants, refusal and deletion mark are gone. Nothing is
    // pushed here.
    v = volume_state{};
    v.volume_id = volume_id;
    v.lay = std::move(l);
    v.data_checksum = data_checksum;
}

manager::volume_state& manager::vol(const std::string& name) {
    auto it = volumes_.find(name);
    if (it == volumes_.end()) throw std::out_of_range("no volume " + name);
    return it->second;
}

const manager::volume_state& manager::vol(const std::string& name) const {
    auto it = volumes_.find(name);
    if (it == volumes_.end()) throw std::out_of_range("no volume " + name);
    return it->second;
}

const layout& manager::volume_layout(const std::string& name) const { return vol(name).lay; }

uint64_t manager::volume_ltime(const std::string& name) const { return vol(name).ltime; }

void manager::changed(const std::string& name) {
    // Must rise before the push, because send_volume skips a client that already reported the
    // current ltime.
    vol(name).ltime++;
    push(name);
}

void manager::push(const std::string& name) {
    // Each client's lock request is decided again here, so a push can also grant a lock that was
    // denied earlier. Clients are served in key order, which settles who comes first.
    for (auto& [_, c] : clients_) {
        if (c.volume == name) send_volume(c);
    }
}

void manager::set_layout(const std::string& name, layout l) {
    vol(name).lay = std::move(l);
    changed(name);
}

bool manager::set_chain_status(const std::string& name, size_t layer, size_t region, chain_status s) {
    volume_state& v = vol(name);
    if (layer >= v.lay.layers.size() || region >= v.lay.layers[layer].regions.size()) return false;
    region_entry& e = v.lay.layers[layer].regions[region];
    // From down, only the direct step to up is refused; the layout and ltime then stay as they
    // were.
    if (e.status == chain_status::down && s == chain_status::up) return false;
    e.status = s;
    changed(name);
    return true;
}

bool manager::set_store(const std::string& name, uint64_t store_id, bool up, bool ready) {
    volume_state& v = vol(name);
    for (store_record& s : v.lay.stores) {
        if (s.id != store_id) continue;
        s.up = up;
        s.ready = ready;
        // Counts as a change even when both flags already had these values.
        changed(name);
        return true;
    }
    return false;
}

// Neither raises ltime nor pushes: the new incarn travels with the next layout that is sent. An
// unknown store id is ignored, an unknown volume throws.
void manager::update_incarn(const std::string& name, uint64_t store_id, uint32_t incarn) {
    for (store_record& s : vol(name).lay.stores) {
        if (s.id == store_id) s.incarn = incarn;
    }
}

void manager::delete_volume(const std::string& name) {
    volume_state& v = vol(name);
    // The entry stays in the map, so clients are told deleted rather than unknown.
    v.deleted = true;
    v.grants.clear();
    push(name);
}

void manager::refuse(const std::string& name, volume_status s) {
    if (s == volume_status::ok) throw std::invalid_argument("refusing with status ok");
    vol(name).refused = s;
    // Needs no new ltime, since a status other than ok is sent whatever the client has reported.
    push(name);
}

void manager::allow(const std::string& name) {
    vol(name).refused.reset();
    // Raises ltime so that a client which still reports the last layout gets a full volume message
    // again, not silence.
    changed(name);
}

gossip_header manager::header(gossip_type type) const {
    gossip_header h;
    h.type = type;
    h.sender = cfg_.self;
    h.endpt = cfg_.endpt;
    h.addr = cfg_.addr;
    h.system_md5 = cfg_.gossip_md5;
    return h;
}

void manager::send_body(const endpoint& to, gossip_type type, const bytes& body) {
    if (silent_) return;
    out_.push_back({to, gossip_payload(header(type), body)});
}

volume_status manager::decide(volume_state& v, client_view& c, const volume_lock& asked) {
    // Cleared first, so the view holds a grant only when ok is returned; send_volume dereferences
    // it on that promise.
    c.grant.reset();
    if (v.deleted) return volume_status::deleted;
    // A refused holder keeps its lock for when access comes back.
    if (v.refused) return *v.refused;
    client_key key{c.sig.name, c.sig.md5};
    auto own = v.grants.find(key);
    if (own != v.grants.end()) {
        // Asking again in the same mode returns the existing grant with its old ltime and
        // dlm_time, so repeated reports don't make new locks.
        if (own->second.mode == asked.mode) {
            c.grant = own->second;
            return volume_status::ok;
        }
        // The client asks in another mode now: its old grant goes.
        v.grants.erase(own);
    }
    // Only other clients' grants are left here. Exclusive against exclusive gives
    // client_not_owner, any other mix with exclusive or of unequal modes gives client_wrong_mode,
    // and equal modes other than exclusive coexist.
    for (const auto& [_, g] : v.grants) {
        if (asked.mode == lock_mode::exclusive && g.mode == lock_mode::exclusive)
            return volume_status::client_not_owner;
        if (asked.mode == lock_mode::exclusive || g.mode != asked.mode) return volume_status::client_wrong_mode;
    }
    volume_lock g;
    // One clock serves all volumes, so a later grant has a higher ltime whichever volume it is
    // for.
    g.ltime = ++lock_clock_;
    g.mode = asked.mode;
    if (asked.mode != lock_mode::shared) g.owner = c.sig;
    g.dlm_time = asked.dlm_time;
    v.grants[key] = g;
    c.grant = g;
    return volume_status::ok;
}

void manager::send_volume(client_view& c) {
    if (silent_) return;
    volume_message m;
    m.client = c.sig;
    m.volume = c.volume;
    auto it = volumes_.find(c.volume);
    if (it == volumes_.end()) {
        m.status = volume_status::unknown;
    } else {
        volume_state& v = it->second;
        m.status = decide(v, c, c.asked);
        if (m.status == volume_status::ok) {
            // The client is up to date, so no message goes out and no sequence number is used. The
            // lock has been decided by now, so the view's grant is current all the same.
            if (c.reported_id == v.volume_id && c.reported_ltime == v.ltime) return;
            m.volume_id = v.volume_id;
            m.ltime = v.ltime;
            m.lock = *c.grant;
            m.data_checksum = v.data_checksum;
            // A copy, so the read-only marks set below for one client don't reach the volume's own
            // layout.
            m.lay = v.lay;
            // A client without write access takes read-only layers only.
            if (!c.write_access) {
                for (layer_record& l : m.lay.layers) l.read_only = true;
            }
        }
    }
    m.seqno = take_seqno();
    (m.status == volume_status::ok ? stats_.volume_messages : stats_.status_messages)++;
    out_.push_back({c.endpt, gossip_payload(header(gossip_type::manager_uni), volume_body(m))});
}

void manager::receive(const bytes& payload) {
    stats_.received++;
    if (silent_) return;
    auto g = open_gossip(payload);
    static const md5_bytes zero{};
    // The digests are compared only if both sides carry a nonzero one.
    if (!g || (g->header.type != gossip_type::client_uni && g->header.type != gossip_type::client_multi) ||
        (g->header.system_md5 != zero && cfg_.gossip_md5 != zero && g->header.system_md5 != cfg_.gossip_md5)) {
        stats_.dropped++;
        return;
    }
    auto body = read_client_body(g->body);
    // Bytes left over after the body make the whole message invalid.
    if (!body || !g->body.done()) {
        stats_.dropped++;
        return;
    }
    // A first report creates the view, later ones overwrite it. All fields must be set before
    // send_volume, which answers from the view alone and sends to the endpoint stored there.
    client_view& c = clients_[client_key{g->header.sender.name, g->header.sender.md5}];
    c.sig = g->header.sender;
    c.endpt = g->header.endpt;
    c.volume = body->volume;
    c.reported_id = body->volume_id;
    c.reported_ltime = body->ltime;
    c.write_access = body->write_access;
    c.asked = body->lock;
    send_volume(c);
}

void manager::receive_frame(const bytes& f) {
    auto o = open_frame(f, cfg_.system_id);
    if (!o) {
        // Counted here because receive, which counts the frames that open, is not reached.
        stats_.received++;
        stats_.dropped++;
        return;
    }
    receive(o->payload);
}

void manager::tick(uint64_t now) {
    if (silent_) return;
    // The first tick sends at once, as no time is set yet.
    if (next_heartbeat_ && now < *next_heartbeat_) return;
    for (const auto& [_, c] : clients_) {
        out_.push_back({c.endpt, gossip_payload(header(gossip_type::manager_heartbeat), heartbeat_body(take_seqno()))});
        stats_.heartbeats++;
    }
    // Counted from now, so missed rounds are not made up: with an interval of 10, a round due at
    // 110 but ticked at 125 is sent once and the next is due at 135.
    next_heartbeat_ = now + cfg_.heartbeat_interval;
}

std::vector<datagram_out> manager::drain() { return std::exchange(out_, {}); }

std::vector<manager::client_view> manager::clients() const {
    std::vector<client_view> v;
    for (const auto& [_, c] : clients_) v.push_back(c);
    return v;
}

}  // namespace cluster
