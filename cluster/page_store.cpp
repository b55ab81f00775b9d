/*
 * Keeps the pages of volume layers in memory and answers binary requests on them. handle picks a
 * member by the request's leading type and counts the outcome from the reply's status byte; an
 * empty reply stands for a malformed request. An ordinary write changes the page at once, leaves
 * it dirty and hands out a token, and a later write that brings the token back makes the page
 * clean. Staged writes, copies and zeroes gather beside the page and become its data when
 * page_status reports it valid and the stage is full. write_gen_ ties these paths together: a new
 * number on a page makes older tokens for it void.
 */
#include "cluster/page_store.h"

#include <algorithm>
#include <cstring>

#include "cluster/manager_wire.h"

namespace cluster {

namespace {

// The 4-byte memory form: mod, then mask.
sync_value sync_at(const uint8_t* p) { return {uint16_t(p[0] | p[1] << 8), uint16_t(p[2] | p[3] << 8)}; }

// The encoded form: mask, then mod.
sync_value read_sync(reader& r) {
    sync_value s;
    s.mask = r.u16();
    s.mod = r.u16();
    // The caller learns of a bad mask from the reader, not from the value returned, so it must
    // check the reader before it uses the sync.
    if (s.mask >= 16) r.failed = true;
    return s;
}

// A write names its region's clean sync and the replica's own position in it.
bool syncs_agree(sync_value clean, sync_value dirty) {
    // dirty must be a single bit taken from clean's mask. With clean.mask 7, dirty.mask 2 passes;
    // 3 fails because 3 & 2 isn't zero, and 8 fails because bit 8 isn't in 7.
    return clean.mask < 16 && dirty.mask < 16 && clean.mod == dirty.mod && dirty.mask != 0 &&
           (dirty.mask & (dirty.mask - 1)) == 0 && (dirty.mask & ~clean.mask) == 0;
}

// A run inside one page of at most one operation's length.
bool run_ok(uint64_t virt, uint64_t len) {
    // len is held to oper_len before the addition, so a huge len can't wrap the sum. The mask
    // gives the offset in the page, which needs page_len to be a power of two. A run of 1024 bytes
    // that starts 512 before a page's end is refused.
    return len >= 1 && len <= oper_len && (virt & (page_len - 1)) + len <= page_len;
}

// The 4-byte memory form of a sync in a reply.
void put_sync(uint8_t* p, sync_value s) {
    // Low byte first: mod 0x0102 with mask 3 is stored as 02 01 03 00, the order sync_at reads.
    p[0] = uint8_t(s.mod);
    p[1] = uint8_t(s.mod >> 8);
    p[2] = uint8_t(s.mask);
    p[3] = uint8_t(s.mask >> 8);
}

layer_id read_layer(reader& r) {
    layer_id l;
    l.volume_id = r.u64();
    l.ltime = r.u64();
    return l;
}

bytes one_byte(store_status s) { return {uint8_t(s)}; }

// The buffer must have its full length from the start, as write copies into it without resizing.
page zero_page_record() {
    page p;
    p.data.assign(page_len, 0);
    return p;
}

}  // namespace

// Copies a piece into the staged page and records which bytes are now present. The caller must
// have checked that ofs + len stays within page_len.
void page_stage::add(uint32_t ofs, const uint8_t* p, uint32_t len) {
    if (data.empty()) data.assign(page_len, 0);
    std::memcpy(data.data() + ofs, p, len);
    runs.push_back({ofs, ofs + len});
    // In order of start, a run can touch just the last merged one, so one pass is enough.
    std::sort(runs.begin(), runs.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (auto r : runs) {
        // The <= joins runs that merely meet: [0,512) and [512,1024) become [0,1024). Without it a
        // page written in adjoining pieces would stay split into several runs.
        if (!merged.empty() && r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    runs = std::move(merged);
}

// For a layer already held this replaces the info and keeps the pages.
void page_store::add_layer(layer_id l, layer_info info) { layers_[l].info = info; }

// Handles and tokens may still name the layer afterwards. handle_read and write check layer_status
// on each use, and token_back skips a layer that is gone.
void page_store::remove_layer(layer_id l) { layers_.erase(l); }

std::vector<layer_id> page_store::layers() const {
    std::vector<layer_id> v;
    for (const auto& [l, _] : layers_) v.push_back(l);
    return v;
}

// Pages and layers outlive a restart, while handles and tokens don't. An old handle then gets
// unknown_handle, and an old token is ignored, so its page stays dirty. The counters for both run
// on, so an old number isn't handed out again.
void page_store::restart() {
    handles_.clear();
    tokens_.clear();
}

void page_store::put_page(layer_id l, uint64_t index, bytes data, sync_value sync, uint8_t bits) {
    // Shorter data is padded with zeros and longer data cut, because reads and writes index up to
    // page_len without looking at the size.
    data.resize(page_len, 0);
    page& pg = layers_[l].pages[index];
    pg.data = std::move(data);
    pg.sync = sync;
    pg.bits = bits;
    pg.write_gen = ++write_gen_;
}

page* page_store::find_mut(layer_id l, uint64_t index) {
    // The cast is sound because this member isn't const, so the page found belongs to an object
    // that may be changed.
    return const_cast<page*>(static_cast<const page_store*>(this)->find(l, index));
}

void page_store::drop_page(layer_id l, uint64_t index) {
    auto it = layers_.find(l);
    if (it != layers_.end()) it->second.pages.erase(index);
}

// Leaves a record marked deleted instead of erasing it, so that later requests can answer
// page_deleted; drop_page erases the record and leaves no such trace. A page that was never held
// gets a record too.
void page_store::delete_page(layer_id l, uint64_t index) {
    page& pg = layers_[l].pages[index];
    pg = page{};
    pg.deleted = true;
    pg.write_gen = ++write_gen_;
}

void page_store::drop_cleaned(layer_id l) {
    auto it = layers_.find(l);
    if (it == layers_.end()) return;
    for (auto& [_, pg] : it->second.pages) pg.bits &= uint8_t(~ps_cleaned);
}

// Marks a copy that missed a write. Until bring_in_line or a full stage replaces it, reads answer
// io and writes no_such_page.
void page_store::mark_stale(layer_id l, uint64_t index) {
    auto it = layers_.find(l);
    if (it == layers_.end()) return;
    auto pg = it->second.pages.find(index);
    // A page the store doesn't hold gets a record as well, since the missed write may have been
    // the one to create it. Without the record, handle_read would pass on to a lower layer and
    // return older data.
    if (pg == it->second.pages.end()) pg = it->second.pages.emplace(index, zero_page_record()).first;
    pg->second.stale = true;
    pg->second.deleted = false;
    pg->second.stage.reset();
    pg->second.bits = 0;
    // The new number voids tokens issued earlier for this page, so token_back can't call the
    // outdated copy clean.
    pg->second.write_gen = ++write_gen_;
}

// Takes over the page given as current. A page that is missing or not stale is left alone, so a
// copy that is already in line isn't overwritten.
void page_store::bring_in_line(layer_id l, uint64_t index, const page& current) {
    page* pg = find_mut(l, index);
    if (!pg || !pg->stale) return;
    pg->data = current.data;
    pg->sync = current.sync;
    // Being cleaned isn't carried over from the other copy; a status report has to set it for this
    // one.
    pg->bits = uint8_t(current.bits & ~ps_cleaned);
    pg->stale = false;
    pg->stage.reset();
    pg->write_gen = ++write_gen_;
}

bool page_store::stale(layer_id l, uint64_t index) const {
    const page* pg = find(l, index);
    return pg && pg->stale;
}

std::vector<uint64_t> page_store::stale_pages(layer_id l) const {
    std::vector<uint64_t> v;
    auto it = layers_.find(l);
    if (it == layers_.end()) return v;
    for (const auto& [index, pg] : it->second.pages)
        if (pg.stale) v.push_back(index);
    return v;
}

const page* page_store::find(layer_id l, uint64_t index) const {
    auto it = layers_.find(l);
    if (it == layers_.end()) return nullptr;
    auto pg = it->second.pages.find(index);
    return pg == it->second.pages.end() ? nullptr : &pg->second;
}

store_status page_store::layer_status(layer_id l) const {
    if (layers_.count(l)) return store_status::ok;
    // Relies on layers_ being sorted by volume and then ltime. With (7,5) held, a request for
    // (7,9) finds (7,5) from (7,0) on and is stale_ltime; one for (8,1) finds no layer of volume 8
    // and is unknown_volume.
    auto it = layers_.lower_bound(layer_id{l.volume_id, 0});
    return it != layers_.end() && it->first.volume_id == l.volume_id ? store_status::stale_ltime
                                                                      : store_status::unknown_volume;
}

bytes page_store::read_reply(store_status s, uint32_t depth) const {
    bytes r(9);
    put_u32(r.data(), load_);
    put_u32(r.data() + 4, depth);
    r[8] = uint8_t(s);
    return r;
}

bytes page_store::write_reply(store_status s, uint64_t token) const {
    bytes r(9);
    put_u64(r.data(), token);
    r[8] = uint8_t(s);
    return r;
}

bytes page_store::handle(peer_id, const bytes& req) {
    stats_.requests++;
    bytes reply;
    // Must match the reply chosen below: 8 in the nine-byte read and write replies, 34 in a page
    // status reply and 0 in a one-byte reply. Both a forced status and the count by status use it.
    size_t status_at = 8;  // the fixed reply record's status byte
    if (req.size() >= 4) {
        uint32_t type = get_u32(req.data());
        stats_.by_type[type]++;
        if (intercept) {
            // An intercepted reply goes out as it is and isn't counted by status or as malformed.
            if (std::optional<bytes> r = intercept(type, req)) return *r;
        }
        const uint8_t* p = req.data() + 4;
        size_t n = req.size() - 4;
        bool read = type == req_page_read || type == req_handle_read;
        std::optional<store_answer> forced;
        if (answer_ && (read || type == req_page_write || type == req_handle_write)) forced = answer_(type);
        // A forced answer that does not apply leaves the store as it was.
        if (forced && !forced->apply) type = ~0u;
        switch (type) {
        case req_page_read: reply = page_read(p, n); break;
        case req_page_write: reply = page_write(p, n); break;
        case req_handle: reply = handle_request(p, n); break;
        case req_handle_read: reply = handle_read(p, n); break;
        case req_handle_write: reply = handle_write(p, n); break;
        case req_page_status:
            reply = page_status(p, n);
            status_at = 34;
            break;
        case req_page_delete:
            reply = page_delete(p, n);
            status_at = 0;
            break;
        case req_page_copy:
            reply = page_copy(p, n);
            status_at = 0;
            break;
        case req_page_zero:
            reply = page_zero(p, n);
            status_at = 0;
            break;
        default: break;
        }
        if (forced) {
            // A read's reply carries data only when it is the store's own ok.
            if (read) {
                if (!forced->apply || forced->status != 0 || reply.empty()) reply = read_reply(store_status(forced->status));
            } else if (!forced->apply || reply.empty()) {
                reply = write_reply(store_status(forced->status), 0);
            } else {
                // The write was applied and just its status byte is replaced, so the reply still
                // carries the token that was issued.
                reply[status_at] = forced->status;
            }
        }
    }
    // Reached by a request under four bytes, an unknown type or a body that a member refused to
    // parse. The empty reply has no status byte, so this must come before the count below.
    if (reply.empty()) {
        stats_.malformed++;
        return reply;
    }
    stats_.by_status[reply[status_at]]++;
    return reply;
}

bytes page_store::page_read(const uint8_t* p, size_t n) {
    reader r(p, n);
    // Braces fix the order of evaluation from left to right, so the volume id is read before the
    // ltime; arguments in a plain call would have no such order.
    layer_id l{r.u64(), r.u64()};
    uint64_t virt = r.u64();
    uint32_t len = r.u32();
    r.enumerated(3);  // op kind: every kind reads the same here
    if (!r.done()) return {};
    if (!run_ok(virt, len)) return read_reply(store_status::bounds);
    if (store_status s = layer_status(l); s != store_status::ok) return read_reply(s);
    const page* pg = find(l, virt / page_len);
    // Stale is tested before the other states, because mark_stale clears the bits and the page
    // would otherwise pass for one that was never written.
    if (pg && pg->stale) return read_reply(store_status::io);
    if (pg && pg->deleted) return read_reply(store_status::page_deleted);
    if (!pg || !(pg->bits & ps_valid)) return read_reply(store_status::no_such_page);
    bytes reply = read_reply(store_status::ok);
    size_t ofs = virt & (page_len - 1);
    reply.insert(reply.end(), pg->data.begin() + ofs, pg->data.begin() + ofs + len);
    return reply;
}

// Makes the pages of a completed write clean. Zero or an unknown token does nothing, and a token
// works once, since it is erased at the end.
void page_store::token_back(uint64_t token) {
    auto it = tokens_.find(token);
    if (token == 0 || it == tokens_.end()) return;
    stats_.tokens_returned++;
    for (const written& w : it->second) {
        auto l = layers_.find(w.layer);
        if (l == layers_.end()) continue;
        auto pg = l->second.pages.find(w.index);
        // The page changed after this token was issued. If write A left generation 5 and write B
        // generation 6, A's token finds 6 and leaves the page dirty; B's token still makes it
        // clean.
        if (pg == l->second.pages.end() || pg->second.write_gen != w.gen) continue;
        pg->second.sync = w.clean;
        stats_.pages_cleaned++;
    }
    tokens_.erase(it);
}

bytes page_store::write(layer_id l, uint64_t virt, sync_value clean, sync_value dirty, const uint8_t* data,
                        uint32_t len) {
    if (!run_ok(virt, len)) return write_reply(store_status::bounds, 0);
    if (store_status s = layer_status(l); s != store_status::ok) return write_reply(s, 0);
    layer_state& ls = layers_[l];
    if (ls.info.read_only) return write_reply(store_status::read_only, 0);
    uint64_t index = virt / page_len;
    auto it = ls.pages.find(index);
    // A write covers just part of the page, so taking it would leave the older bytes around it in
    // a copy that looks current.
    if (it != ls.pages.end() && it->second.stale) {
        // What a clean staged lacks this write now.
        it->second.stage.reset();
        return write_reply(store_status::no_such_page, 0);
    }
    if (it == ls.pages.end() || !(it->second.bits & ps_valid)) {
        // Above the base a missing page can't be filled with zeros: handle_read would stop at this
        // layer and return them in place of the data of a lower one. In the base layer there is
        // nothing beneath, so zeros are right.
        if (!ls.info.base) return write_reply(store_status::no_such_page, 0);
        it = ls.pages.insert_or_assign(index, zero_page_record()).first;
    }
    page& pg = it->second;
    pg.stage.reset();  // a newer write than any clean in progress
    std::memcpy(pg.data.data() + (virt & (page_len - 1)), data, len);
    // Dirty until the write is known complete everywhere.
    pg.sync = dirty;
    // Also drops ps_cleaned, which no longer holds once the data has changed.
    pg.bits = ps_valid;
    pg.write_gen = ++write_gen_;
    uint64_t token = next_token_++;
    // Records the generation just given to the page, so the number must be raised before this
    // line, and the clean sync that token_back will set.
    tokens_[token].push_back(written{l, index, pg.write_gen, clean});
    stats_.tokens_issued++;
    // Called last, when the page and its token are both in place; refused writes don't reach it.
    if (on_write) on_write(l, index, clean);
    return write_reply(store_status::ok, token);
}

bytes page_store::page_write(const uint8_t* p, size_t n) {
    // The fixed part is 42 bytes: layer 16, virt 8, token 8, two syncs of 4 and two single bytes.
    // What follows is data, and an empty run is refused later by run_ok.
    if (n < 42) return {};
    layer_id l{get_u64(p), get_u64(p + 8)};
    uint64_t virt = get_u64(p + 16);
    uint64_t token = get_u64(p + 24);
    sync_value clean = sync_at(p + 32), dirty = sync_at(p + 36);
    if (p[40] >= 3 || p[41] >= 2 || !syncs_agree(clean, dirty)) return {};
    // The token belongs to an earlier write, so it is honoured even when this one is then refused
    // for its bounds or layer. A malformed request returns before this and leaves the token in
    // force.
    token_back(token);
    // The last header byte chooses between staging the data and writing it to the page. The length
    // is clamped because a plain cast would turn 2^32 + 512 into 512 and accept a cut run.
    if (p[41]) return stage_write(l, virt, dirty, p + 42, uint32_t(std::min<size_t>(n - 42, UINT32_MAX)));
    return write(l, virt, clean, dirty, p + 42, uint32_t(std::min<size_t>(n - 42, UINT32_MAX)));
}

bytes page_store::handle_request(const uint8_t* p, size_t n) {
    reader r(p, n);
    r.boolean();  // top
    r.boolean();  // bottom
    uint32_t nitem = r.u32();
    // An item takes 40 bytes: layer 16, two syncs of 4 and two windows. With 100 bytes left two
    // items fit and a count of 3 is refused. Dividing avoids the overflow that nitem * 40 could
    // have, and the check comes before the loop grows the vector.
    if (r.failed || nitem == 0 || r.left() / 40 < nitem) return {};
    std::vector<handle_item> items;
    for (uint32_t i = 0; i < nitem; i++) {
        handle_item it;
        it.layer = {r.u64(), r.u64()};
        it.clean = read_sync(r);
        it.dirty = read_sync(r);
        for (int w = 0; w < 2; w++) {
            window win = r.win();
            // The sum is taken in 64 bits so that a large offset and length can't wrap to a small
            // number.
            if (uint64_t(win.ofs) + win.len > 1000) r.failed = true;
        }
        items.push_back(it);
    }
    if (!r.done()) return {};
    bytes reply(9, 0);
    // One layer the store doesn't hold refuses the whole group, and the reply then carries handle
    // 0. No handle number is used up.
    for (const handle_item& it : items) {
        if (store_status s = layer_status(it.layer); s != store_status::ok) {
            reply[8] = uint8_t(s);
            return reply;
        }
    }
    uint64_t h = next_handle_++;
    handles_[h] = std::move(items);
    put_u64(reply.data(), h);
    return reply;
}

bytes page_store::handle_read(const uint8_t* p, size_t n) {
    reader r(p, n);
    uint64_t h = r.u64();
    uint64_t virt = r.u64();
    uint32_t len = r.u32();
    if (!r.done()) return {};
    if (!run_ok(virt, len)) return read_reply(store_status::bounds);
    auto it = handles_.find(h);
    if (it == handles_.end()) return read_reply(store_status::unknown_handle);
    // The first layer of the group that holds the page answers; depth says
    // which one, counted from the group's first layer.
    for (uint32_t k = 0; k < it->second.size(); k++) {
        layer_id l = it->second[k].layer;
        // Checked again on each read, because a layer can be removed after the handle was made.
        if (store_status s = layer_status(l); s != store_status::ok) return read_reply(s);
        const page* pg = find(l, virt / page_len);
        // Stops here instead of trying the next layer, which could hold an older version of the
        // page.
        if (pg && pg->stale) return read_reply(store_status::io);
        if (!pg || !(pg->bits & ps_valid)) continue;
        // k becomes the depth: a page missing from the first layer and found in the second is
        // answered with depth 1.
        bytes reply = read_reply(store_status::ok, k);
        size_t ofs = virt & (page_len - 1);
        reply.insert(reply.end(), pg->data.begin() + ofs, pg->data.begin() + ofs + len);
        return reply;
    }
    return read_reply(store_status::no_such_page);
}

bytes page_store::handle_write(const uint8_t* p, size_t n) {
    if (n < 24) return {};
    uint64_t token = get_u64(p);
    uint64_t h = get_u64(p + 8);
    uint64_t virt = get_u64(p + 16);
    token_back(token);
    auto it = handles_.find(h);
    if (it == handles_.end()) return write_reply(store_status::unknown_handle, 0);
    // Writes go to the group's first layer alone. handle_request refuses an empty group, so there
    // is a first item.
    const handle_item& top = it->second.front();
    // handle_request bounds the masks but doesn't compare the two syncs, so that is done here,
    // before write takes them.
    if (!syncs_agree(top.clean, top.dirty)) return write_reply(store_status::io, 0);
    return write(top.layer, virt, top.clean, top.dirty, p + 24, uint32_t(std::min<size_t>(n - 24, UINT32_MAX)));
}

// ---- the sync engine's requests

bytes page_store::stage_write(layer_id l, uint64_t virt, sync_value dirty, const uint8_t* data, uint32_t len) {
    if (!run_ok(virt, len)) return write_reply(store_status::bounds, 0);
    if (store_status s = layer_status(l); s != store_status::ok) return write_reply(s, 0);
    // Makes a record if there is none. The page's own data, sync and bits stay as they are, so
    // reads don't see the staged bytes.
    page& pg = layers_[l].pages[virt / page_len];
    if (!pg.stage) pg.stage.emplace();
    pg.stage->add(uint32_t(virt & (page_len - 1)), data, len);
    pg.stage->sync = dirty;
    // Token 0, because there is nothing for token_back to make clean: the later status report
    // settles the page.
    return write_reply(store_status::ok, 0);
}

bytes page_store::status_reply(store_status s, layer_id l, uint64_t virt, const page* pg) const {
    bytes r(35, 0);
    put_u32(r.data(), 1);
    put_u64(r.data() + 4, l.volume_id);
    put_u64(r.data() + 12, l.ltime);
    put_u64(r.data() + 20, virt);
    if (s == store_status::ok && pg) {
        put_sync(r.data() + 28, pg->sync);
        r[33] = pg->bits;
        // While another replica's copy is stale the page isn't reported as cleaned, though the
        // stored bit stays set and shows again once peer_stale says no.
        if (peer_stale && peer_stale(l, virt / page_len)) r[33] &= uint8_t(~ps_cleaned);
    }
    r[32] = 0;  // chain sync unknown
    r[34] = uint8_t(s);
    return r;
}

// Answers a query when valid is false, and otherwise first records the reported state. This is the
// step that turns staged bytes into the page's data.
bytes page_store::page_status(const uint8_t* p, size_t n) {
    reader r(p, n);
    layer_id l = read_layer(r);
    uint64_t virt = r.u64();
    sync_value sync = read_sync(r);
    bool blocked_global = r.boolean(), blocked = r.boolean(), cleaned = r.boolean(), valid = r.boolean();
    // Refuses flags that contradict each other: valid without a sync mask, cleaned without valid,
    // or blocked_global without blocked.
    if (!r.done() || (valid && !sync.mask) || (cleaned && !valid) || (blocked_global && !blocked)) return {};
    if (virt % page_len) return status_reply(store_status::bounds, l, virt, nullptr);
    if (store_status s = layer_status(l); s != store_status::ok) return status_reply(s, l, virt, nullptr);
    page* pg = find_mut(l, virt / page_len);
    if (pg && pg->deleted) return status_reply(store_status::page_deleted, l, virt, nullptr);
    // A stale copy can be replaced by a full stage and by nothing less. A valid report with a
    // partial stage drops that stage, so the clean has to start over; a mere query leaves it to
    // fill up.
    if (pg && pg->stale && !(valid && pg->stage && pg->stage->full())) {
        if (valid) pg->stage.reset();
        return status_reply(store_status::no_such_page, l, virt, nullptr);
    }
    if (valid && pg) {
        // The cleaned report: a fully written stage becomes the copy.
        if (pg->stage && pg->stage->full()) {
            pg->data = std::move(pg->stage->data);
            pg->bits = ps_valid;
            pg->stale = false;
            // The data is new, so tokens from writes to the old data must not touch its sync any
            // more.
            pg->write_gen = ++write_gen_;
        }
        pg->stage.reset();
        if (pg->bits & ps_valid) {
            // The sync comes from the report, not from the one kept in the stage.
            pg->sync = sync;
            pg->bits = uint8_t(ps_valid | (cleaned ? ps_cleaned : 0));
        }
    }
    if (!pg || !(pg->bits & ps_valid)) return status_reply(store_status::no_such_page, l, virt, nullptr);
    return status_reply(store_status::ok, l, virt, pg);
}

bytes page_store::page_delete(const uint8_t* p, size_t n) {
    reader r(p, n);
    layer_id l = read_layer(r);
    uint64_t virt = r.u64();
    if (!r.done()) return {};
    if (virt % page_len) return one_byte(store_status::bounds);
    if (store_status s = layer_status(l); s != store_status::ok) return one_byte(s);
    const page* pg = find(l, virt / page_len);
    if (pg && pg->deleted) return one_byte(store_status::page_deleted);
    delete_page(l, virt / page_len);
    return one_byte(store_status::ok);
}

bytes page_store::page_copy(const uint8_t* p, size_t n) {
    reader r(p, n);
    layer_id from = read_layer(r);
    r.enumerated(3);  // op kind
    layer_id to = read_layer(r);
    sync_value sync = read_sync(r);
    uint64_t virt = r.u64();
    r.boolean();  // the source layer is being deleted
    if (!r.done() || !sync.mask) return {};
    if (virt % page_len) return one_byte(store_status::bounds);
    if (store_status s = layer_status(from); s != store_status::ok) return one_byte(s);
    if (store_status s = layer_status(to); s != store_status::ok) return one_byte(s);
    const page* src = find(from, virt / page_len);
    // Copying a stale source would spread data that lacks a write, so it is answered as if the
    // page weren't there.
    if (src && src->stale) return one_byte(store_status::no_such_page);
    if (src && src->deleted) return one_byte(store_status::page_deleted);
    if (!src || !(src->bits & ps_valid)) return one_byte(store_status::no_such_page);
    bytes data = src->data;
    page& pg = layers_[to].pages[virt / page_len];
    // Replaces whatever was staged before. The copy covers the whole page in one run, and it stays
    // out of sight of reads until page_status reports the page valid.
    pg.stage.emplace();
    pg.stage->add(0, data.data(), page_len);
    pg.stage->sync = sync;
    return one_byte(store_status::ok);
}

bytes page_store::page_zero(const uint8_t* p, size_t n) {
    reader r(p, n);
    layer_id l = read_layer(r);
    uint64_t virt = r.u64();
    sync_value sync = read_sync(r);
    if (!r.done() || !sync.mask) return {};
    if (virt % page_len) return one_byte(store_status::bounds);
    if (store_status s = layer_status(l); s != store_status::ok) return one_byte(s);
    page& pg = layers_[l].pages[virt / page_len];
    bytes zeros(page_len, 0);
    // Takes the same path as page_copy, with zeros as the source: the current data stays readable
    // until the report, and the single run over the page fills the stage.
    pg.stage.emplace();
    pg.stage->add(0, zeros.data(), page_len);
    pg.stage->sync = sync;
    return one_byte(store_status::ok);
}

}  // namespace cluster
