/*
 * Runs a storage cluster inside one process: calls are routed by endpoint to per-store page and
 * RPC objects, while a manager holds the layouts. Layouts pass through follow, which tells the
 * stores their layers, before the manager gets them. Writes come back from the page stores through
 * callbacks that mark the copies left out as stale, and those marks later decide whether an entry
 * may go UP. Faults run from kill through tick and detect to DOWN, then from restart through
 * SYNCING back to UP, all timed by the clock of the last tick.
 */
#include "cluster/stand_in.h"

#include <cstdio>
#include <stdexcept>

namespace cluster {

// cfg is moved from first, so the other members are built from cfg_, which is declared ahead of
// them.
stand_in::stand_in(stand_in_config cfg)
    : cfg_(std::move(cfg)), mgr_(cfg_.manager), marked_down_(cfg_.nstores), pending_up_(cfg_.nstores) {
    for (size_t i = 0; i < cfg_.nstores; i++) {
        store_node n;
        n.id = i + 1;
        n.name = "store" + std::to_string(i + 1);
        sock_addr a{0x7F000001, uint16_t(cfg_.base_port + i)};
        n.endpt = endpoint{a, 0};
        n.addr = address{a, {a, a}};
        n.pages = std::make_unique<page_store>(n.id);
        // The callbacks capture the index and not the node, because push_back may move nodes while
        // the vector grows. They also capture this, so the object has to stay at one address.
        n.pages->on_write = [this, i](layer_id l, uint64_t index, sync_value clean) { missed(i, l, index, clean); };
        n.pages->peer_stale = [this, i](layer_id l, uint64_t index) { return peer_stale(i, l, index); };
        rpc_store_config rc = cfg_.rpc;
        rc.incarn = 1;
        n.rpc = std::make_unique<rpc_store>(rc, n.pages->handler());
        stores_.push_back(std::move(n));
    }
}

// No node is added after the constructor, so the returned pointer stays good as long as this
// object lives.
store_node* stand_in::store_at(const endpoint& e) {
    for (store_node& n : stores_) {
        if (n.endpt == e) return &n;
    }
    return nullptr;
}

store_record stand_in::record(size_t i) const {
    const store_node& n = stores_.at(i);
    store_record r;
    r.id = n.id;
    r.name = n.name;
    // Read at the time of the call: a layout built before a restart carries the older incarnation.
    r.incarn = n.rpc->incarn();
    r.endpt = n.endpt;
    r.addr = n.addr;
    return r;
}

layer_record stand_in::layer(uint64_t volume_id, uint64_t ltime, uint64_t npages, uint32_t nreplica,
                             const std::vector<size_t>& regions) const {
    layer_record l;
    l.volume_id = volume_id;
    l.ltime = ltime;
    l.npages = npages;
    l.nreplica = nreplica;
    // An index past the last store throws std::out_of_range here.
    for (size_t s : regions) l.regions.push_back({stores_.at(s).id, chain_status::up});
    return l;
}

layout stand_in::make_layout(std::vector<layer_record> layers) const {
    layout l;
    for (size_t i = 0; i < stores_.size(); i++) l.stores.push_back(record(i));
    l.layers = std::move(layers);
    return l;
}

// Layers without regions are passed over, so callers can take index % nregion without dividing by
// zero. The pointer leads into the manager's own layout; don't keep it across a layout change.
const layer_record* stand_in::find_layer(layer_id l) const {
    for (const std::string& name : volumes_) {
        for (const layer_record& v : mgr_.volume_layout(name).layers)
            if (v.volume_id == l.volume_id && v.ltime == l.ltime && !v.regions.empty()) return &v;
    }
    return nullptr;
}

size_t stand_in::index_of(uint64_t store_id) const {
    for (size_t i = 0; i < stores_.size(); i++)
        if (stores_[i].id == store_id) return i;
    // The store count stands for "not found"; callers compare against it before indexing.
    return stores_.size();
}

void stand_in::missed(size_t i, layer_id l, uint64_t index, sync_value clean) {
    const layer_record* v = find_layer(l);
    if (!v) return;
    size_t nregion = v->regions.size(), region = index % nregion;
    for (uint32_t j = 0; j < v->nreplica && j < 16; j++) {
        // Bit j is the replica position counted from the page's region, not a store number. With 3
        // regions and 2 replicas, page 7 belongs to region 1; mask 0b01 covers entry 1, so the
        // store of entry 2 missed the write.
        if (clean.mask & (1u << j)) continue;
        const region_entry& e = v->regions[(region + j) % nregion];
        size_t t = index_of(e.store_id);
        if (t == i || t >= stores_.size()) continue;
        // A killed store is marked too, so its copy is known to be behind when it returns.
        stores_[t].pages->mark_stale(l, index);
        // A writer with an older layout left out a replica that is UP again.
        if (e.status == chain_status::up) stores_[t].pages->bring_in_line(l, index, *stores_[i].pages->find(l, index));
    }
}

bool stand_in::peer_stale(size_t i, layer_id l, uint64_t index) const {
    const layer_record* v = find_layer(l);
    if (!v) return false;
    size_t nregion = v->regions.size(), region = index % nregion;
    for (uint32_t j = 0; j < v->nreplica; j++) {
        const region_entry& e = v->regions[(region + j) % nregion];
        size_t t = index_of(e.store_id);
        // A DOWN entry is left out, or a dead store would hold back the cleaned reports of the
        // others.
        if (t != i && t < stores_.size() && e.status != chain_status::down && stores_[t].pages->stale(l, index))
            return true;
    }
    return false;
}

bool stand_in::bring_in_line(const layer_record& v, size_t r, std::string* why) {
    size_t nregion = v.regions.size(), s = index_of(v.regions[r].store_id);
    // An entry naming a store outside this object has no copies here to mend.
    if (s >= stores_.size()) return true;
    layer_id l{v.volume_id, v.ltime};
    size_t lacking = 0;
    for (uint64_t index : stores_[s].pages->stale_pages(l)) {
        size_t region = index % nregion;
        bool through_r = false;
        const page* src = nullptr;
        for (uint32_t j = 0; j < v.nreplica; j++) {
            size_t e = (region + j) % nregion, t = index_of(v.regions[e].store_id);
            // One store may serve several entries, so only pages whose chain passes through entry
            // r count. With 3 regions, 2 replicas and r = 1, pages 3 and 4 pass through it, while
            // page 5 uses entries 2 and 0. The loop has no early exit because this must be settled
            // even after a source is found.
            through_r |= e == r;
            if (t == s || t >= stores_.size() || !stores_[t].alive || src) continue;
            const page* pg = stores_[t].pages->find(l, index);
            // The copy's own state decides, not its entry's chain status; the first live, valid
            // copy that isn't stale wins.
            if (pg && !pg->stale && (pg->bits & ps_valid)) src = pg;
        }
        if (!through_r) continue;
        if (src) {
            stores_[s].pages->bring_in_line(l, index, *src);
        } else {
            // The walk goes on after a failure, so whatever can be mended is mended even when the
            // result is false.
            lacking++;
        }
    }
    if (lacking && why)
        *why = stores_[s].name + " holds " + std::to_string(lacking) +
               " pages that missed writes and no live replica has them";
    return lacking == 0;
}

void stand_in::follow(const layout& l) {
    for (size_t k = 0; k < l.layers.size(); k++) {
        const layer_record& v = l.layers[k];
        // The second field is true just for the last layer, the bottom one as layouts list the top
        // first.
        layer_info info{v.read_only, k + 1 == l.layers.size()};
        for (const region_entry& e : v.regions) {
            for (store_node& n : stores_) {
                if (n.id == e.store_id) n.pages->add_layer({v.volume_id, v.ltime}, info);
            }
        }
    }
}

void stand_in::add_volume(const std::string& name, uint64_t volume_id, layout l, bool data_checksum) {
    // Has to come before the move below, which gives the layout away.
    follow(l);
    mgr_.add_volume(name, volume_id, std::move(l), data_checksum);
    volumes_.push_back(name);
}

void stand_in::set_layout(const std::string& name, layout l) {
    follow(l);
    // Statuses are settled before the manager sees the layout, so it never receives an UP entry
    // whose stale copies found no source.
    for (layer_record& v : l.layers)
        for (size_t r = 0; r < v.regions.size(); r++)
            if (v.regions[r].status == chain_status::up && !bring_in_line(v, r, nullptr))
                v.regions[r].status = chain_status::syncing;
    mgr_.set_layout(name, std::move(l));
}

void stand_in::to_store(const endpoint& e, peer_id from, const bytes& msg) {
    store_node* n = store_at(e);
    if (n && n->alive) n->rpc->receive(from, msg);
}

void stand_in::stream_opened(const endpoint& e, peer_id from) {
    if (store_node* n = store_at(e)) n->rpc->stream_opened(from);
}

void stand_in::stream_closed(const endpoint& e, peer_id from) {
    if (store_node* n = store_at(e)) n->rpc->stream_closed(from);
}

std::vector<store_out> stand_in::drain_stores() {
    std::vector<store_out> v;
    for (store_node& n : stores_) {
        if (!n.alive) continue;
        for (rpc_out& o : n.rpc->drain()) v.push_back({n.endpt, std::move(o)});
    }
    return v;
}

bool stand_in::set_chain_status(const std::string& name, size_t layer, size_t region, chain_status s,
                                std::string* why) {
    // A copy, so the checks and the layer's identity below don't depend on what the manager
    // changes.
    layout before = mgr_.volume_layout(name);
    if (layer >= before.layers.size() || region >= before.layers[layer].regions.size()) {
        if (why) *why = "no such layer or region";
        return false;
    }
    if (s == chain_status::up && before.layers[layer].regions[region].status == chain_status::down) {
        if (why) *why = "a DOWN entry comes back SYNCING first";
        return false;
    }
    // Mending comes before the status change; if it fails, the manager is not asked and the entry
    // keeps its status.
    if (s == chain_status::up && !bring_in_line(before.layers[layer], region, why)) return false;
    if (!mgr_.set_chain_status(name, layer, region, s)) return false;
    if (s != chain_status::up && layer < before.layers.size() && region < before.layers[layer].regions.size()) {
        const layer_record& v = before.layers[layer];
        for (store_node& n : stores_) {
            // This covers the store's copies in the whole layer, not just those of the region that
            // changed.
            if (n.id == v.regions[region].store_id) n.pages->drop_cleaned({v.volume_id, v.ltime});
        }
    }
    return true;
}

void stand_in::kill(size_t i) {
    store_node& n = stores_.at(i);
    // Killing a dead store again doesn't restart its detection delay.
    if (n.alive) n.died_at = now_;
    n.alive = false;
    n.rpc->drain();
    // Entries waiting to go UP are forgotten; while still SYNCING they can be marked DOWN afresh
    // by detect.
    pending_up_[i].clear();
}

void stand_in::restart(size_t i) {
    store_node& n = stores_.at(i);
    n.rpc->restart(n.rpc->incarn() + 1);
    n.pages->restart();
    n.alive = true;
    for (const std::string& name : volumes_) mgr_.update_incarn(name, n.id, n.rpc->incarn());
    for (entry_ref& e : marked_down_[i]) {
        // Somebody else may have changed the entry since detect marked it; then its status is left
        // alone.
        if (mgr_.volume_layout(e.volume).layers.at(e.layer).regions.at(e.region).status != chain_status::down) continue;
        set_chain_status(e.volume, e.layer, e.region, chain_status::syncing);
        e.due = now_ + cfg_.detect_delay;
        pending_up_[i].push_back(e);
    }
    marked_down_[i].clear();
}

bool stand_in::others_left(const layer_record& v, size_t r) {
    size_t nregion = v.regions.size();
    for (uint32_t j = 0; j < v.nreplica; j++) {
        // Entry r serves its own region and the nreplica - 1 before it, wrapping round. With 3
        // regions, 2 replicas and r = 0 these are regions 0 and 2, so entries 1 and 2 must both be
        // up or syncing. With a single replica the answer is always false.
        size_t region = (r + nregion - j % nregion) % nregion;
        bool left = false;
        for (uint32_t k = 0; k < v.nreplica; k++) {
            size_t e = (region + k) % nregion;
            left |= e != r && v.regions[e].status != chain_status::down;
        }
        if (!left) return false;
    }
    return true;
}

void stand_in::detect(size_t i) {
    for (const std::string& name : volumes_) {
        const layout& l = mgr_.volume_layout(name);
        for (size_t k = 0; k < l.layers.size(); k++)
            for (size_t r = 0; r < l.layers[k].regions.size(); r++) {
                // Looked up again for each entry, so others_left counts the entries this same loop
                // has just marked DOWN.
                const layer_record& v = mgr_.volume_layout(name).layers[k];
                if (v.regions[r].store_id != stores_[i].id || v.regions[r].status == chain_status::down ||
                    !others_left(v, r))
                    continue;
                if (set_chain_status(name, k, r, chain_status::down)) marked_down_[i].push_back({name, k, r});
            }
    }
}

void stand_in::tick(uint64_t now) {
    // kill and restart stamp their times from this, so their delays count from the latest tick.
    now_ = now;
    mgr_.tick(now);
    if (!cfg_.detect_delay) return;
    for (size_t i = 0; i < stores_.size(); i++) {
        // Repeats on every tick while the store is dead: entries already DOWN are skipped, and
        // those others_left held back get another try. A store killed at 100 with a delay of 50 is
        // first handled at 150.
        if (!stores_[i].alive && now >= stores_[i].died_at + cfg_.detect_delay) detect(i);
        std::vector<entry_ref>& pend = pending_up_[i];
        for (size_t p = 0; p < pend.size();) {
            const entry_ref& e = pend[p];
            chain_status st = mgr_.volume_layout(e.volume).layers.at(e.layer).regions.at(e.region).status;
            if (st == chain_status::syncing && now < e.due) {
                p++;
                continue;
            }
            // Up in line, or kept for the next tick while no live replica has what it lacks.
            if (st == chain_status::syncing && !set_chain_status(e.volume, e.layer, e.region, chain_status::up)) {
                p++;
                continue;
            }
            // Reached when the entry went UP or is no longer SYNCING. p stays put because the next
            // entry slides into its place.
            pend.erase(pend.begin() + (long)p);
        }
    }
}

}  // namespace cluster

namespace cluster {

std::string stand_in::check(const std::string& name) const {
    const layer_record& v = mgr_.volume_layout(name).layers.at(0);
    layer_id l{v.volume_id, v.ltime};
    size_t nregion = v.regions.size();
    static const bytes zeros(page_len, 0);
    std::vector<uint64_t> hash(v.nreplica, 0xcbf29ce484222325ull);
    uint64_t differ = 0, stale = 0;
    for (uint64_t index = 0; index < v.npages; index++) {
        const bytes* first = nullptr;
        bool same = true;
        for (uint32_t j = 0; j < v.nreplica; j++) {
            size_t t = index_of(v.regions[(index % nregion + j) % nregion].store_id);
            const page* pg = t < stores_.size() ? stores_[t].pages->find(l, index) : nullptr;
            if (pg && pg->stale) stale++;
            // A missing, invalid or stale copy reads as zeros, so a stale copy also makes its page
            // differ when another replica holds nonzero data.
            const bytes& b = pg && !pg->stale && (pg->bits & ps_valid) ? pg->data : zeros;
            for (uint8_t c : b) hash[j] = (hash[j] ^ c) * 0x100000001b3ull;
            if (!first) first = &b;
            same = same && b == *first;
        }
        // Adds one per page, however many of its replicas disagree.
        differ += !same;
    }
    std::string out = "check " + name + ": pages " + std::to_string(v.npages) + " differ " + std::to_string(differ) +
                      " stale " + std::to_string(stale);
    for (uint32_t j = 0; j < v.nreplica; j++) {
        char buf[48];
        std::snprintf(buf, sizeof buf, " position%u %016llx", (unsigned)j, (unsigned long long)hash[j]);
        out += buf;
    }
    return out;
}

}  // namespace cluster
