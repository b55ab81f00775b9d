#include "dbd/dbd_clean.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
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
