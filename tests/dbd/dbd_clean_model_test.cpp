// The clean rules against a model of the stores: a seeded search over page
// situations that a history of writes, failures, snapshots and deletes
// leaves behind, each then synced by a client the way the storage client
// drives the engine. Every sync must end within a bound that grows with the
// layer count, leave the replicas of every layer agreeing, and keep every
// acknowledged write (an unacknowledged one may come back as old or new);
// a writer's sync also leaves layer 0 holding the page on every replica.
//
// The stores answer correctly. A replica that missed a write (or left UP)
// is never UP again until it holds the layer's copy, and its store drops its
// cleaned mark; a client that died mid-write may leave UP replicas apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbd/dbd_clean.h"
#include "infr/vmstring.h"

namespace {

using Rng = std::mt19937_64;

enum Kind { ABSENT, DELETED, PRESENT };

// One replica's copy of the page, as its store keeps it. Data 0 is zeros;
// a negative value is a torn copy that no reader may ever see.
struct Rep {
    Kind kind = ABSENT;
    int data = 0;
    bool valid = false, cleaned = false;
    uint16_t mask = 0;
    dbd_chain_status st = DBD_CHAIN_STATUS_UP;
    uint64_t store_id = 0;
};

struct Layer {
    std::vector<Rep> reps;
    bool deleting = false;
};

struct World {
    std::vector<Layer> layers; // 0 = top
    std::set<int> allowed;     // what the page may read as: the last acknowledged write and any later one
    std::ostringstream log;    // the history and the sync, for the failure message
};

bool up(const Rep& r) { return r.st == DBD_CHAIN_STATUS_UP; }
bool down(const Rep& r) { return r.st == DBD_CHAIN_STATUS_DOWN; }
bool current(const Rep& r, int data) { return r.kind == PRESENT && r.valid && r.data == data; }

uint16_t clean_mask(const Layer& l) {
    uint16_t m = 0;
    for (size_t p = 0; p < l.reps.size(); p++)
        if (!down(l.reps[p])) m |= (uint16_t)(1u << p);
    return m;
}

// What the layer's UP replicas hold: the lowest valid UP copy, if any.
const Rep* up_copy(const Layer& l) {
    for (const Rep& r : l.reps)
        if (up(r) && r.kind == PRESENT && r.valid) return &r;
    return nullptr;
}

// Every non-DOWN replica holds the layer's copy, as a delete below it needs.
bool complete(const Layer& l) {
    const Rep* cur = up_copy(l);
    if (!cur) return false;
    for (const Rep& r : l.reps)
        if (!down(r) && !current(r, cur->data)) return false;
    return true;
}

// What a reader of the volume sees: the topmost layer whose UP replicas
// hold the page; zeros when none does.
int view(const World& w) {
    for (const Layer& l : w.layers)
        if (const Rep* r = up_copy(l)) return r->data;
    return 0;
}

std::string rep_text(const Rep& r) {
    static const char* st[] = {"D", "S", "U"};
    std::ostringstream o;
    o << st[r.st.DBD_OPAQUE_FIELD] << ":";
    if (r.kind == ABSENT) o << "-";
    else if (r.kind == DELETED) o << "del";
    else o << r.data << (r.valid ? "v" : "") << (r.cleaned ? "c" : "") << "/" << r.mask;
    return o.str();
}

std::string world_text(const World& w) {
    std::ostringstream o;
    for (size_t i = 0; i < w.layers.size(); i++) {
        o << "  layer " << i << (w.layers[i].deleting ? " (deleting):" : ":");
        for (const Rep& r : w.layers[i].reps) o << " " << rep_text(r);
        o << "\n";
    }
    o << "  allowed:";
    for (int a : w.allowed) o << " " << a;
    o << " view " << view(w) << "\n";
    return o.str();
}

uint32_t below(Rng& rng, uint32_t n) { return (uint32_t)(rng() % n); }
bool chance(Rng& rng, uint32_t percent) { return below(rng, 100) < percent; }

// --- the history that makes a situation ------------------------------------------

struct History {
    World& w;
    Rng& rng;
    int next_data = 1;
    size_t top; // the layer that takes writes

    int up_count(const Layer& l) {
        int n = 0;
        for (const Rep& r : l.reps) n += up(r);
        return n;
    }

    // A replica that leaves UP or misses a write can no longer vouch that
    // its copy is clean: its store drops the cleaned mark (no flag would tell
    // a stale cleaned copy from a current one, and a layer whose replicas all
    // report cleaned copies is in line).
    void leave(Rep& r) {
        r.st = chance(rng, 50) ? DBD_CHAIN_STATUS_DOWN : DBD_CHAIN_STATUS_SYNCING;
        r.cleaned = false;
    }

    // A write that each non-DOWN replica takes whole, misses or takes torn.
    // A replica that does not take it leaves UP (the manager sees the
    // failure); at least one UP replica always takes it.
    void write() {
        Layer& l = w.layers[top];
        int data = next_data++;
        uint16_t mask = clean_mask(l);
        std::vector<int> outcome(l.reps.size(), 0); // 0 takes it, 1 misses it, 2 torn
        bool some_up_takes = false;
        for (size_t p = 0; p < l.reps.size(); p++) {
            if (down(l.reps[p])) continue;
            outcome[p] = chance(rng, 75) ? 0 : (chance(rng, 50) ? 1 : 2);
            some_up_takes |= up(l.reps[p]) && outcome[p] == 0;
        }
        if (!some_up_takes)
            for (size_t p = 0; p < l.reps.size(); p++)
                if (up(l.reps[p])) {
                    outcome[p] = 0;
                    break;
                }
        bool acked = true;
        for (size_t p = 0; p < l.reps.size(); p++) {
            Rep& r = l.reps[p];
            if (down(r)) continue;
            if (outcome[p] == 1) {
                acked = false;
                r.cleaned = false; // the failure reaches its store, which drops its mark
            } else {
                r.kind = PRESENT;
                r.data = outcome[p] == 0 ? data : -data;
                r.valid = outcome[p] == 0;
                r.cleaned = false;
                r.mask = (uint16_t)(1u << p);
                acked &= outcome[p] == 0;
            }
            if (outcome[p] != 0 && up(r)) leave(r);
        }
        // A completed write may have been confirmed to its replicas since.
        if (acked && chance(rng, 40))
            for (Rep& r : l.reps)
                if (!down(r)) r.mask = mask;
        if (acked) w.allowed.clear();
        w.allowed.insert(data);
        w.log << "write " << data << " to layer " << top << (acked ? " (acknowledged)" : "") << "\n";
    }

    // A client that died mid-write: some replicas took it, maybe UP ones
    // too, and no status changed (nobody saw a failure). Never
    // acknowledged; only a replica that is not UP keeps a torn copy.
    void abandoned_write() {
        Layer& l = w.layers[top];
        int data = next_data++;
        for (size_t p = 0; p < l.reps.size(); p++) {
            Rep& r = l.reps[p];
            if (down(r) || chance(rng, 50)) continue;
            bool torn = !up(r) && chance(rng, 40);
            r = Rep{PRESENT, torn ? -data : data, !torn, false, (uint16_t)(1u << p), r.st, r.store_id};
        }
        w.allowed.insert(data);
        w.log << "abandoned write " << data << " to layer " << top << "\n";
    }

    // Replicas come and go; one that missed a write only returns to UP once
    // it holds the layer's current copy again.
    void membership() {
        size_t li = below(rng, (uint32_t)w.layers.size());
        Layer& l = w.layers[li];
        size_t p = below(rng, (uint32_t)l.reps.size());
        Rep& r = l.reps[p];
        const Rep* cur = up_copy(l);
        switch (below(rng, 5)) {
        case 0: // leaves
            if (up(r) && up_count(l) > 1) leave(r);
            break;
        case 1: // comes back, being rebuilt
            if (down(r)) r.st = DBD_CHAIN_STATUS_SYNCING;
            break;
        case 2: // its rebuild wiped the page
            if (r.st == DBD_CHAIN_STATUS_SYNCING) r = Rep{ABSENT, 0, false, false, 0, r.st, r.store_id};
            break;
        case 3: // rebuilt with the current copy
            if (!up(r) && cur) {
                r = Rep{PRESENT, cur->data, true, false, (uint16_t)(1u << p), DBD_CHAIN_STATUS_SYNCING, r.store_id};
            }
            break;
        default: // back to UP when it holds what the UP replicas hold
            if (!up(r) && (cur ? current(r, cur->data) : r.kind != PRESENT)) r.st = DBD_CHAIN_STATUS_UP;
            break;
        }
        w.log << "membership layer " << li << " replica " << p << " -> " << rep_text(r) << "\n";
    }

    // An earlier sync cleaned a layer whose replicas all held its copy; its
    // cleaned report may have reached only some of them.
    void cleaned_before() {
        size_t li = below(rng, (uint32_t)w.layers.size());
        Layer& l = w.layers[li];
        const Rep* cur = up_copy(l);
        if (!cur) return;
        int data = cur->data;
        for (const Rep& r : l.reps)
            if (!down(r) && !current(r, data)) return;
        bool all = chance(rng, 60);
        for (Rep& r : l.reps)
            if (!down(r) && (all || chance(rng, 50))) {
                r.cleaned = true;
                r.mask = clean_mask(l);
            }
        w.log << "cleaned layer " << li << (all ? "" : " (report partly lost)") << "\n";
    }

    // A delete of a deleting layer's page, started where a layer above
    // covers it, reached some replicas.
    void partial_delete() {
        for (size_t k = 1; k < w.layers.size(); k++) {
            Layer& l = w.layers[k];
            if (!l.deleting) continue;
            bool covered = false;
            for (size_t j = 0; j < k; j++) covered |= !w.layers[j].deleting && complete(w.layers[j]);
            if (!covered) continue;
            for (Rep& r : l.reps)
                if (!down(r) && r.kind == PRESENT && chance(rng, 50)) r = Rep{DELETED, 0, false, false, 0, r.st, r.store_id};
            w.log << "partial delete of layer " << k << "\n";
        }
    }
};

World make_world(Rng& rng) {
    World w;
    w.allowed.insert(0);
    size_t nlayer = 1 + below(rng, 3);
    uint64_t store = 1;
    w.layers.resize(nlayer);
    for (Layer& l : w.layers) {
        l.reps.resize(1 + below(rng, 4));
        for (Rep& r : l.reps) r.store_id = store++;
    }
    History h{w, rng, 1, nlayer - 1};
    int events = (int)below(rng, 14);
    size_t snapshots = nlayer - 1;
    for (int e = 0; e < events || snapshots; e++) {
        uint32_t pick = below(rng, 100);
        if (snapshots && (pick < 15 || e >= events)) {
            h.top--;
            snapshots--;
            w.log << "snapshot: layer " << h.top << " on top\n";
        } else if (pick < 50) {
            h.write();
        } else if (pick < 60) {
            h.abandoned_write();
        } else if (pick < 85) {
            h.membership();
        } else {
            h.cleaned_before();
        }
    }
    for (size_t k = 1; k < nlayer; k++) w.layers[k].deleting = chance(rng, 30);
    if (chance(rng, 50)) h.partial_delete();
    for (int e = (int)below(rng, 3); e > 0; e--) h.membership();
    return w;
}

// --- the sync, driven as the storage client drives the engine --------------------------

struct Sync {
    World& w;
    dbd_clean_t s;
    dbd_clean_action_t action;
    std::string failure; // the sync could not go on
    uint64_t* fired;     // actions by rule

    voltime vt(size_t i) { return voltime{100 + i, 7}; }

    void install(uint32_t ofs, const dbd_page_status_accum_t* acc) {
        const Layer& l = w.layers[ofs];
        dbd_clean_layer_set(&s, ofs, vt(ofs), l.deleting, l.deleting || ofs > 0, DBD_CHAIN_SYNC_UNKNOWN, acc);
    }

    void status(uint32_t ofs, const dbd_page_status_t& ask) {
        Layer& l = w.layers[ofs];
        dbd_sync region{0, clean_mask(l)};
        dbd_page_status_accum_t acc;
        dbd_page_status_accum_init(&acc, (uint32_t)l.reps.size());
        for (size_t p = 0; p < l.reps.size(); p++) {
            Rep& r = l.reps[p];
            if (down(r)) continue;
            if ((ask.valid || ask.cleaned) && r.kind == PRESENT) {
                r.valid = true;
                r.cleaned = ask.cleaned;
                r.mask = ask.cleaned ? region.mask : (uint16_t)(1u << p);
            }
            if (r.kind == PRESENT) {
                dbd_page_status_t ps = {};
                ps.sync = dbd_sync{0, r.valid ? r.mask : (uint16_t)0};
                ps.valid = r.valid;
                ps.cleaned = r.cleaned;
                dbd_page_status_accum_ok(&acc, &ps, DBD_CHAIN_SYNC_UNKNOWN, region, r.st, (uint32_t)p, r.store_id);
            } else if (r.kind == DELETED && !l.deleting) {
                failure = "page_deleted from a layer that is not deleting";
                return;
            } else {
                dbd_page_status_accum_error(&acc, r.kind == DELETED, region, r.st, (uint32_t)p, r.store_id);
            }
        }
        install(ofs, &acc);
    }

    void write(Layer& l, size_t p, int data) {
        Rep& r = l.reps[p];
        r = Rep{PRESENT, data, true, false, (uint16_t)(1u << p), r.st, r.store_id};
    }

    // Carries out the current action; the zero, clean and delete reports
    // leave the next (status) action in place.
    void carry_out() {
        dbd_clean_action_add(&s, &action);
        switch (action.type.DBD_OPAQUE_FIELD) {
        case DBD_CLEAN_ACTION_TYPE_ZERO.DBD_OPAQUE_FIELD: {
            Layer& l = w.layers[action.u.zero.ofs];
            for (size_t p = 0; p < l.reps.size(); p++)
                if (!down(l.reps[p])) write(l, p, 0);
            dbd_clean_cleaned(&s, action.u.zero.ofs, TRUE, &action);
            return;
        }
        case DBD_CLEAN_ACTION_TYPE_DELETE.DBD_OPAQUE_FIELD: {
            Layer& l = w.layers[action.u.delete_.ofs];
            for (Rep& r : l.reps)
                if (!down(r)) r = Rep{DELETED, 0, false, false, 0, r.st, r.store_id};
            dbd_clean_deleted(&s, action.u.delete_.ofs, &action);
            return;
        }
        case DBD_CLEAN_ACTION_TYPE_CLEAN.DBD_OPAQUE_FIELD: {
            uint32_t t = action.u.clean.above, src = action.u.clean.below;
            Layer& from = w.layers[src];
            Layer& to = w.layers[t];
            const Rep* reader = nullptr;
            for (const Rep& r : from.reps)
                if (r.store_id == action.u.clean.mvu_id) {
                    reader = &r;
                    break;
                }
            if (!reader || !up(*reader)) {
                failure = "no valid UP replica to copy from (not_ready)";
                return;
            }
            if (reader->kind != PRESENT) {
                failure = "the source replica has no copy";
                return;
            }
            int nstore = 0;
            for (const Rep& r : from.reps) nstore += !down(r);
            if (t == src && nstore < 2) {
                failure = "a clean within a layer of one replica";
                return;
            }
            int data = reader->data;
            for (size_t p = 0; p < to.reps.size(); p++) {
                if (down(to.reps[p])) continue;
                if (t == src && to.reps[p].store_id == action.u.clean.mvu_id) continue;
                write(to, p, data);
            }
            dbd_clean_cleaned(&s, t, TRUE, &action);
            return;
        }
        default:
            status(action.u.status.ofs, action.u.status.ps);
            next();
        }
    }

    bool done = false;

    void next() {
        if (!failure.empty()) return;
        if (dbd_clean_action(&s, &action)) return;
        if (dbd_clean_probe(&s, &action)) {
            install(action.u.status.ofs, nullptr);
            return;
        }
        done = true;
    }

    std::string action_text() {
        char* t = dbd_clean_action_to_string_alloc(&s, &action);
        std::string r(t);
        string_free(t);
        return r;
    }

    // Runs to the end; false when the bound is passed.
    bool run(bool for_write, uint32_t bound) {
        uint32_t nlayer = (uint32_t)w.layers.size();
        dbd_clean_create_client(&s, 0x40000, nlayer, for_write);
        for (uint32_t i = 0; i < nlayer; i++) install(i, nullptr);
        if (!dbd_clean_probe(&s, &action)) {
            failure = "no initial probe";
            return true;
        }
        for (uint32_t steps = 0; !done && failure.empty(); steps++) {
            if (steps == bound) return false;
            fired[action.rule]++;
            w.log << "  " << action_text() << "\n";
            carry_out();
        }
        dbd_clean_free(&s);
        return true;
    }
};

// The replicas of every layer agree: no page on any, or the same valid copy.
std::string disagreement(const World& w) {
    for (size_t i = 0; i < w.layers.size(); i++) {
        const Rep* first = nullptr;
        for (const Rep& r : w.layers[i].reps) {
            if (down(r)) continue;
            if (!first) {
                first = &r;
                continue;
            }
            bool a = first->kind == PRESENT, b = r.kind == PRESENT;
            if (a != b || (a && (first->data != r.data || first->valid != r.valid)))
                return "the replicas of layer " + std::to_string(i) + " disagree";
        }
    }
    return "";
}

uint64_t soak() {
    const char* v = getenv("TAVO_SOAK");
    long n = v ? atol(v) : 0;
    return n > 1 ? (uint64_t)n : 1;
}

} // namespace

TEST(DbdCleanModel, SeededSearchOverPageSituations) {
    const uint64_t seed = 0xC1EA17;
    const uint64_t runs = 20000 * soak();
    int failures = 0;
    uint64_t fired[DBD_CLEAN_NRULE] = {};
    for (uint64_t i = 0; i < runs && failures < 3; i++) {
        Rng rng(seed + i);
        World w = make_world(rng);
        bool for_write = chance(rng, 50);
        std::string before = world_text(w);
        ASSERT_TRUE(w.allowed.count(view(w))) << "the model itself lost a write, seed " << seed + i << "\n"
                                              << w.log.str() << before;
        Sync sync{w, {}, {}, "", fired};
        // Each layer takes a probe, a repair and its report; a little room on top.
        const uint32_t bound = 4 + 4 * (uint32_t)w.layers.size();
        bool ended = sync.run(for_write, bound);
        std::string fault;
        if (!ended) fault = "no end within " + std::to_string(bound) + " actions";
        else if (!sync.failure.empty()) fault = sync.failure;
        else if (!disagreement(w).empty()) fault = disagreement(w);
        else if (!w.allowed.count(view(w))) fault = "an acknowledged write was lost";
        else if (for_write && !complete(w.layers[0])) fault = "a writer's sync left layer 0 unfilled";
        if (fault.empty()) continue;
        failures++;
        ADD_FAILURE() << fault << " (seed " << seed + i << ", kind " << (for_write ? "W" : "R") << ")\nhistory:\n"
                      << w.log.str() << "before:\n"
                      << before << "after:\n"
                      << world_text(w);
    }
    // The search reaches every rule a client may receive.
    for (uint32_t r = 0; r < DBD_CLEAN_NRULE; r++) {
        const char* kinds = dbd_clean_rules()[r].kinds;
        if (kinds[2] == 'R' || kinds[3] == 'W') EXPECT_GT(fired[r], 0u) << dbd_clean_rule_to_string_long(r);
        else EXPECT_EQ(fired[r], 0u) << dbd_clean_rule_to_string_long(r);
    }
}
