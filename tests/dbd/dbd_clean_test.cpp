#include "dbd/dbd_clean.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "infr/trace.h"
#include "tests/dbd/dbd_test_util.h"
#include "tests/support/test_support.h"

namespace {

const char* type_text(dbd_clean_action_type t) { return dbd_clean_action_type_to_string(t); }

// A layer's replicas by chain status and answer: U, S or D, then c (valid
// and cleaned), v (valid, covering the region's clean sync), d (valid, only
// its own position), - (no such page) or x (page deleted). DOWN replicas
// are not asked.
dbd_page_status_accum_t accum(uint32_t layer, const std::string& spec) {
    std::vector<std::string> reps;
    std::istringstream in(spec);
    for (std::string r; in >> r;) reps.push_back(r);
    dbd_page_status_accum_t acc;
    dbd_page_status_accum_init(&acc, (uint32_t)reps.size());
    uint16_t region_mask = 0;
    for (size_t p = 0; p < reps.size(); p++)
        if (reps[p][0] != 'D') region_mask |= (uint16_t)(1u << p);
    dbd_sync region{0, region_mask};
    for (size_t p = 0; p < reps.size(); p++) {
        char st = reps[p][0], answer = reps[p][1];
        if (st == 'D') continue;
        dbd_chain_status cs = st == 'U' ? DBD_CHAIN_STATUS_UP : DBD_CHAIN_STATUS_SYNCING;
        uint64_t id = 10 * layer + p + 1;
        if (answer == '-' || answer == 'x') {
            dbd_page_status_accum_error(&acc, answer == 'x', region, cs, (uint32_t)p, id);
            continue;
        }
        dbd_page_status_t ps = {};
        ps.sync = dbd_sync{0, answer == 'd' ? (uint16_t)(1u << p) : region_mask};
        ps.valid = 1;
        ps.cleaned = answer == 'c';
        dbd_page_status_accum_ok(&acc, &ps, DBD_CHAIN_SYNC_UNKNOWN, region, cs, (uint32_t)p, id);
    }
    return acc;
}

enum Kind { M, U, R, W };

struct Stack {
    std::vector<std::string> layers; // replicas of layer 0, 1, ...
    std::vector<bool> deleting;
};

void create(dbd_clean_t* s, Kind kind, uint32_t nlayer) {
    if (kind == R || kind == W) dbd_clean_create_client(s, 0x80000, nlayer, kind == W);
    else dbd_clean_create_manager(s, 0x80000, nlayer, kind == U);
}

void install(dbd_clean_t* s, const Stack& st, uint32_t ofs, bool with_status) {
    bool del = ofs < st.deleting.size() && st.deleting[ofs];
    dbd_page_status_accum_t acc = accum(ofs, st.layers[ofs]);
    dbd_clean_layer_set(s, ofs, voltime{100 + ofs, 3}, del, del || ofs > 0, DBD_CHAIN_SYNC_UNKNOWN,
                        with_status ? &acc : nullptr);
}

// Drives the engine as the storage client does while the replicas keep
// answering as given: the rules of the probing and status steps, up to the
// first action that would change a store ("rule:type:target<-source"), or
// "end".
std::string decide(Kind kind, const Stack& st) {
    dbd_clean_t s;
    dbd_clean_action_t a;
    uint32_t n = (uint32_t)st.layers.size();
    create(&s, kind, n);
    for (uint32_t i = 0; i < n; i++) install(&s, st, i, false);
    std::string out;
    EXPECT_TRUE(dbd_clean_probe(&s, &a));
    for (int step = 0; step < 12; step++) {
        out += std::to_string(a.rule) + " ";
        if (a.rule != 6 && a.rule != 7) break;
        install(&s, st, a.u.status.ofs, true);
        if (dbd_clean_action(&s, &a)) continue;
        if (!dbd_clean_probe(&s, &a)) {
            EXPECT_TRUE(record_is_zero(&a));
            return out + "end";
        }
        install(&s, st, a.u.status.ofs, false);
    }
    std::ostringstream o;
    o << out.substr(0, out.size() - 1) << ":" << type_text(a.type);
    if (a.type == DBD_CLEAN_ACTION_TYPE_CLEAN)
        o << ":" << a.u.clean.above << "<-" << a.u.clean.below << ":mvu=" << a.u.clean.mvu_id;
    else if (a.type == DBD_CLEAN_ACTION_TYPE_STATUS)
        o << ":" << a.u.status.ofs << ":v=" << a.u.status.ps.valid << ",c=" << a.u.status.ps.cleaned
          << ",b=" << a.u.status.ps.blocked;
    else o << ":" << a.u.zero.ofs;
    return o.str();
}

} // namespace

// The rule set as a table: each row's names, type and kinds agree with one
// another, and only the probing and report rules have no condition.
TEST(DbdClean, RuleTable) {
    const dbd_clean_rule_t* rules = dbd_clean_rules();
    std::map<std::string, int> per_type;
    for (uint32_t r = 0; r < DBD_CLEAN_NRULE; r++) {
        const dbd_clean_rule_t& row = rules[r];
        SCOPED_TRACE(row.long_name);
        EXPECT_EQ(row.rule, r);
        std::string type = type_text(row.type);
        int index = per_type[type]++;
        EXPECT_EQ(std::string(row.stat_name), type + std::to_string(index));
        EXPECT_EQ(std::string(row.long_name),
                  type + "[" + std::to_string(index) + "]:" + row.kinds + "(" + row.description + ")");
        ASSERT_EQ(strlen(row.kinds), 4u);
        for (int k = 0; k < 4; k++) EXPECT_TRUE(row.kinds[k] == "MURW"[k] || row.kinds[k] == '_');
        EXPECT_STREQ(dbd_clean_rule_to_string_long(r), row.long_name);
        bool probing_or_report = r >= 6 && r <= 9;
        EXPECT_EQ(row.fires == nullptr, probing_or_report);
        EXPECT_EQ(row.act == nullptr, probing_or_report);
        const char* want = r <= 3 ? "delete" : r <= 9 ? "status" : r == 10 ? "zero" : "clean";
        EXPECT_EQ(type, want);
    }
    EXPECT_DEATH(dbd_clean_rule_to_string_long(15), "SYS:abort:file=dbd_clean.cpp");
    EXPECT_DEATH(dbd_clean_action_type_to_string(dbd_clean_action_type{4}), "SYS:abort:file=dbd_clean.cpp");
}

// The engine's choices in the situations worth knowing, the mended client
// rules among them.
TEST(DbdClean, Situations) {
    struct Case {
        const char* what;
        Kind kind;
        Stack stack;
        const char* want;
    };
    const Case cases[] = {
        {"every replica cleaned: one status exchange, then nothing", R, {{"Uc Uc Sc"}, {}}, "6 end"},
        {"valid copies covering the clean sync: infer clean", R, {{"Uv Uv Uv"}, {}}, "6 4:status:0:v=1,c=1,b=0"},
        {"... and once they report cleaned copies, nothing", R, {{"Uc Uc Uc"}, {}}, "6 end"},
        {"an UP replica without the page: dirty, no below, zero it", R, {{"Uv U-"}, {}}, "6 10:zero:0"},
        {"no replica has the page: a reader has nothing to do", R, {{"U- U-"}, {}}, "6 end"},
        {"no replica has the page: a writer zeroes layer 0", W, {{"U- U-"}, {}}, "6 10:zero:0"},
        {"snapshot page not copied up: a writer fills layer 0 from layer 1", W, {{"U- U-", "Uc Uc"}, {}},
         "6 6 14:clean:0<-1:mvu=11"},
        {"... a reader leaves it", R, {{"U- U-", "Uc Uc"}, {}}, "6 6 end"},
        {"a delete that reached some replicas is finished", R, {{"U-", "Ux Uv Ux"}, {false, true}},
         "6 0:delete:1"},
        {"deleting layer covered by layer 0: delete it", R, {{"Uc Uc", "Ud Uv"}, {false, true}}, "6 6 2:delete:1"},
        {"passed-over deleting layer is probed again as below", R, {{"Uc Uc", "U- U-", "Uc Uc"}, {false, true}},
         "6 6 6 7 end"},
        // The mends: a cleaned copy proves nothing of the others for a client.
        {"cleaned copy, a SYNCING replica without the page: copy within the layer", R, {{"Uc S-"}, {}},
         "6 11:clean:0<-0:mvu=1"},
        {"cleaned copy, a SYNCING replica with an older copy: copy within the layer", W, {{"Sd Uc Uc"}, {}},
         "6 11:clean:0<-0:mvu=2"},
        {"cleaned copy, the lowest UP replica's copy is the source", R, {{"Dc Ud Uc S-"}, {}},
         "6 11:clean:0<-0:mvu=2"},
        {"the same in a deleting source layer: copy within it", W, {{"U- U-", "Uc S-"}, {false, true}},
         "6 6 12:clean:1<-1:mvu=11"},
        {"a manager still infers clean from one cleaned copy", M, {{"Uc S-"}, {}}, "6 4:status:0:v=1,c=1,b=0"},
        {"a manager migrates a deleting layer's clean page up", M, {{"U- U-", "Uc Uc"}, {false, true}},
         "6 6 13:clean:0<-1:mvu=11"},
        {"a manager without chain sync knowledge blocks a dirty page", U, {{"Ud Ud"}, {}},
         "6 5:status:0:v=0,c=0,b=1"},
    };
    for (const Case& c : cases) EXPECT_EQ(decide(c.kind, c.stack), c.want) << c.what;
}

TEST(DbdClean, ProbeAtTheTopEndsWithAZeroAction) {
    dbd_clean_t s;
    dbd_clean_action_t a;
    dbd_clean_create_client(&s, 0, 1, FALSE);
    dbd_clean_layer_set(&s, 0, voltime{5, 1}, FALSE, FALSE, DBD_CHAIN_SYNC_UNKNOWN, nullptr);
    ASSERT_TRUE(dbd_clean_probe(&s, &a));
    EXPECT_EQ(a.rule, 6u);
    dbd_page_status_accum_t acc = accum(0, "Uc");
    dbd_clean_layer_set(&s, 0, voltime{5, 1}, FALSE, FALSE, DBD_CHAIN_SYNC_UNKNOWN, &acc);
    memset(&a, 0x5A, sizeof a);
    EXPECT_FALSE(dbd_clean_probe(&s, &a));
    EXPECT_TRUE(record_is_zero(&a));
    memset(&a, 0x5A, sizeof a);
    EXPECT_FALSE(dbd_clean_action(&s, &a));
    EXPECT_TRUE(record_is_zero(&a));
    dbd_clean_free(&s);
    EXPECT_TRUE(record_is_zero(&s));
}

TEST(DbdClean, Reports) {
    dbd_clean_t s;
    dbd_clean_action_t a;
    dbd_clean_create_client(&s, 0, 2, TRUE);
    dbd_clean_layer_set(&s, 1, voltime{6, 1}, FALSE, TRUE, DBD_CHAIN_SYNC_UNKNOWN, nullptr);
    dbd_clean_cleaned(&s, 1, FALSE, &a);
    EXPECT_EQ(a.rule, 8u);
    EXPECT_EQ(a.type, DBD_CLEAN_ACTION_TYPE_STATUS);
    EXPECT_EQ(a.u.status.ofs, 1u);
    EXPECT_EQ(dbd_page_status_bits(&a.u.status.ps), DBD_PAGE_STATUS_VALID);
    dbd_clean_cleaned(&s, 1, TRUE, &a);
    EXPECT_EQ(dbd_page_status_bits(&a.u.status.ps), DBD_PAGE_STATUS_VALID | DBD_PAGE_STATUS_CLEANED);
    dbd_clean_deleted(&s, 1, &a);
    EXPECT_EQ(a.rule, 9u);
    EXPECT_EQ(dbd_page_status_bits(&a.u.status.ps), 0);
    EXPECT_EQ(a.u.status.ps.sync.mask, 0);
    // Layer 0 is neither above nor below yet.
    EXPECT_DEATH(dbd_clean_deleted(&s, 0, &a), "DBD_CLEAN:layer_get:unknown layer ofs=0");
}

TEST(DbdClean, FatalChecks) {
    dbd_clean_t s;
    dbd_clean_action_t a;
    EXPECT_DEATH(dbd_clean_create_client(&s, 0, 0, FALSE), "nlayer");
    EXPECT_DEATH(dbd_clean_create_client(&s, 0, 1, 2), "TRUE");
    dbd_clean_create_client(&s, 0, 2, FALSE);
    EXPECT_DEATH(dbd_clean_layer_set(&s, 2, voltime{1, 1}, FALSE, FALSE, DBD_CHAIN_SYNC_UNKNOWN, nullptr),
                 "ofs < s->nlayer");
    EXPECT_DEATH(dbd_clean_layer_set(&s, 1, voltime{0, 1}, FALSE, FALSE, DBD_CHAIN_SYNC_UNKNOWN, nullptr),
                 "!dbd_volume_id_is_zero\\(voltime.volume_id\\)");
    EXPECT_DEATH(dbd_clean_layer_set(&s, 1, voltime{1, 0}, FALSE, FALSE, DBD_CHAIN_SYNC_UNKNOWN, nullptr),
                 "dbd_ltime_is_valid\\(voltime.ltime\\)");
    EXPECT_DEATH(dbd_clean_layer_set(&s, 1, voltime{1, 1}, TRUE, FALSE, DBD_CHAIN_SYNC_UNKNOWN, nullptr),
                 "deleting ==> read_only");
    dbd_clean_layer_set(&s, 1, voltime{1, 1}, FALSE, TRUE, DBD_CHAIN_SYNC_UNKNOWN, nullptr);
    EXPECT_DEATH(dbd_clean_action(&s, &a), "above->active");
    dbd_clean_t none = {};
    EXPECT_DEATH(dbd_clean_free(&none), "s->nlayer");
}

// Kinds may only receive the rules their letter permits.
TEST(DbdClean, PermissionCheck) {
    struct Case {
        Kind kind;
        uint32_t rule;
        dbd_clean_action_type type;
        const char* refusal; // null: permitted
    };
    const Case cases[] = {
        {R, 5, DBD_CLEAN_ACTION_TYPE_STATUS, "cases\\[2\\]"},  {W, 5, DBD_CLEAN_ACTION_TYPE_STATUS, "cases\\[3\\]"},
        {R, 13, DBD_CLEAN_ACTION_TYPE_CLEAN, "cases\\[2\\]"}, {W, 13, DBD_CLEAN_ACTION_TYPE_CLEAN, "cases\\[3\\]"},
        {U, 13, DBD_CLEAN_ACTION_TYPE_CLEAN, "cases\\[1\\]"}, {U, 2, DBD_CLEAN_ACTION_TYPE_DELETE, "cases\\[1\\]"},
        {M, 5, DBD_CLEAN_ACTION_TYPE_STATUS, nullptr},        {U, 5, DBD_CLEAN_ACTION_TYPE_STATUS, nullptr},
        {W, 4, DBD_CLEAN_ACTION_TYPE_STATUS, nullptr},
    };
    for (const Case& c : cases) {
        dbd_clean_t s;
        create(&s, c.kind, 1);
        dbd_page_status_accum_t acc = accum(0, "Uc Uc");
        dbd_clean_layer_set(&s, 0, voltime{5, 1}, FALSE, FALSE, DBD_CHAIN_SYNC_UNKNOWN, &acc);
        dbd_clean_action_t a = {};
        a.rule = c.rule;
        a.type = c.type;
        if (c.refusal) EXPECT_DEATH(dbd_clean_action_check(&s, &a), c.refusal) << c.rule;
        else dbd_clean_action_check(&s, &a);
    }
    dbd_clean_t s;
    create(&s, R, 1);
    dbd_clean_action_t a = {};
    a.rule = 4;
    a.type = DBD_CLEAN_ACTION_TYPE_DELETE;
    EXPECT_DEATH(dbd_clean_action_check(&s, &a), "dbd_clean_action_type_eq\\(action->type, rule_type\\(action->rule\\)\\)");
    a.type = DBD_CLEAN_ACTION_TYPE_STATUS;
    a.u.status.ps.blocked = 1;
    EXPECT_DEATH(dbd_clean_action_check(&s, &a), "!action->u.status.ps.blocked");
}

TEST(DbdClean, Texts) {
    dbd_clean_t s;
    dbd_clean_action_t a;
    dbd_clean_create_client(&s, 0x40000, 2, TRUE);
    dbd_clean_layer_set(&s, 1, voltime{21, 4}, TRUE, TRUE, DBD_CHAIN_SYNC_UNKNOWN, nullptr);
    klog_clear_all();
    dbd_clean_print(&s, "client(start)");
    EXPECT_EQ(klog_text(),
              "<3>client(start):virt=0000000000040000 nlayer=2 naction=0 above=1 below=_ client=T(write=T)\n"
              "<3>  layer[1]={ltime=0;voltime={21;4};virt=0000000000040000;vol={d=T;ro=T;cs=u};pg={_}}\n");

    dbd_page_status_accum_t acc = accum(1, "Uc D-");
    dbd_clean_layer_set(&s, 1, voltime{21, 4}, TRUE, TRUE, DBD_CHAIN_SYNC_UNKNOWN, &acc);
    ASSERT_TRUE(dbd_clean_probe(&s, &a));
    dbd_clean_action_add(&s, &a);
    char* acc_text = dbd_page_status_accum_to_string_alloc(&acc);
    char* item0 = dbd_page_status_accum_item_to_string_alloc(&acc, 0);
    klog_clear_all();
    trace_add("DBD_CLEAN");
    dbd_clean_dump(&s, "client");
    dbd_clean_action_dump(&s, &a, "client");
    trace_remove("DBD_CLEAN");
    EXPECT_EQ(klog_text(), std::string("<3>DBD_CLEAN:client:virt=0000000000040000 nlayer=2 naction=1 above=0 below=1 "
                                       "client=T(write=T)\n") +
                               "<3>DBD_CLEAN:  layer[0]={ltime=0;voltime={0;0};virt=0000000000040000;vol={d=f;ro=f;"
                               "cs=u};pg={_}}\n" +
                               "<3>DBD_CLEAN:  layer[1]={ltime=1;voltime={21;4};virt=0000000000040000;vol={d=T;ro=T;"
                               "cs=u};pg=" + acc_text + "}\n" +
                               "<3>DBD_CLEAN:    item[0]=" + item0 + "\n" + "<3>DBD_CLEAN:    item[1]={_}\n" +
                               "<3>DBD_CLEAN:client:action {virt=0000000000040000;status;{0;id=0};ps={sync={0;0000};"
                               "v=f;c=f;b=f;bg=f};'status[2]:MURW(probe_above)'}\n");
    string_free(acc_text);
    string_free(item0);
    klog_clear_all();
    dbd_clean_dump(&s, "client");  // off: nothing
    EXPECT_EQ(klog_text(), "");

    // Clean text: source, then target.
    dbd_clean_layer_set(&s, 0, voltime{20, 4}, FALSE, FALSE, DBD_CHAIN_SYNC_UNKNOWN, nullptr);
    a = {};
    a.rule = 14;
    a.type = DBD_CLEAN_ACTION_TYPE_CLEAN;
    a.u.clean = {0, 1, 11};
    EXPECT_EQ(take(dbd_clean_action_to_string_alloc(&s, &a)),
              "{virt=0000000000040000;clean;{1;id=21}->{0;id=20};mvu_id=11;'clean[3]:M_RW(filling_above_from_below)'}");
    a = {};
    a.rule = 1;
    a.type = DBD_CLEAN_ACTION_TYPE_DELETE;
    a.u.delete_.ofs = 1;
    EXPECT_EQ(take(dbd_clean_action_to_string_alloc(&s, &a)),
              "{virt=0000000000040000;delete;{1;id=21};'delete[1]:MURW(deleting,exists,not_all_up_valid)'}");
}

// 15 manager lines and 13 client lines (no blocking, no migrating), counts
// of at least seven digits; counting adds to the caller kind's array.
TEST(DbdClean, Statistics) {
    auto lines = [] {
        klog_clear_all();
        dbd_clean_stats_global();
        std::map<std::string, uint64_t> counts;
        std::istringstream in(klog_text());
        const std::regex line("<3>DBD_CLEAN:(manager|client_):([a-z0-9 ]{7}):([0-9]{7,}) ([MURW_]{4}) \\(([a-z_,]+)\\)");
        int n = 0;
        for (std::string l; std::getline(in, l); n++) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, line)) << l;
            std::string name = m[2].str();
            name.erase(name.find_last_not_of(' ') + 1);
            counts[m[1].str() + name] = std::stoull(m[3].str());
        }
        EXPECT_EQ(n, 28);
        return counts;
    };
    auto before = lines();
    EXPECT_EQ(before.count("managerstatus1"), 1u);
    EXPECT_EQ(before.count("managerclean2"), 1u);
    EXPECT_EQ(before.count("client_status1"), 0u);
    EXPECT_EQ(before.count("client_clean2"), 0u);

    dbd_clean_t s;
    dbd_clean_action_t a;
    dbd_clean_create_client(&s, 0, 1, FALSE);
    dbd_clean_layer_set(&s, 0, voltime{5, 1}, FALSE, FALSE, DBD_CHAIN_SYNC_UNKNOWN, nullptr);
    ASSERT_TRUE(dbd_clean_probe(&s, &a));
    dbd_clean_action_add(&s, &a);
    dbd_clean_action_add(&s, &a);
    EXPECT_EQ(s.naction, 2u);
    auto after = lines();
    EXPECT_EQ(after["client_status2"], before["client_status2"] + 2);
    EXPECT_EQ(after["managerstatus2"], before["managerstatus2"]);
    klog_clear_all();
}

// --- the model ---------------------------------------------------------------
//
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
namespace model {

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

} // namespace model

TEST(DbdCleanModel, SeededSearchOverPageSituations) {
    using namespace model;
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
