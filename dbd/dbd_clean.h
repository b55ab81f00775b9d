// The page clean rule engine: from the page statuses of the layers of one
// page's snapshot stack it chooses, one step at a time, what must be done to
// bring the page's replicas and layers back in line. It never talks to a
// store; its caller carries out each action, installs the statuses it
// collected and asks again until nothing is left to do.
//
// Layer 0 is the top (the volume itself); higher indexes are older snapshot
// layers beneath it. The engine holds the layer it examines (above) and the
// nearest complete layer beneath it (below), probing from the bottom layer up.
#pragma once
#include "dbd/dbd_enum.h"
#include "dbd/dbd_page_status.h"
#include "dbd/dbd_types.h"
#include "linux/sys_types.h"

#define DBD_CLEAN_NRULE 15

struct dbd_clean_action_type {
    uint32_t DBD_OPAQUE_FIELD;
    constexpr bool operator==(const dbd_clean_action_type&) const = default;
};
enum : uint32_t { DBD_CLEAN_ACTION_TYPE_MAX = 4 };
inline constexpr dbd_clean_action_type DBD_CLEAN_ACTION_TYPE_STATUS{0};
inline constexpr dbd_clean_action_type DBD_CLEAN_ACTION_TYPE_ZERO{1};
inline constexpr dbd_clean_action_type DBD_CLEAN_ACTION_TYPE_DELETE{2};
inline constexpr dbd_clean_action_type DBD_CLEAN_ACTION_TYPE_CLEAN{3};

inline bool_t dbd_clean_action_type_eq(dbd_clean_action_type a, dbd_clean_action_type b) { return a == b; }
#define dbd_clean_action_type_eqc(v, NAME) dbd_clean_action_type_eq((v), DBD_CLEAN_ACTION_TYPE_##NAME)
#define dbd_chain_sync_eqc(v, NAME) ((v) == DBD_CHAIN_SYNC_##NAME)

// One layer as the engine sees it.
struct dbd_clean_layer_t {
    uint32_t ofs; // 0 = top
    ::voltime voltime;
    uint32_t deleting : 1;
    uint32_t read_only : 1; // always set for a deleting layer
    dbd_chain_sync sync;    // the storage client always gives unknown
    uint32_t ltime;         // stamp of the installed status; 0 while none
    dbd_page_status_accum_t a;
    uint32_t active : 1; // a holds a collected status
};

// The state of one page's clean-up, in caller memory.
struct dbd_clean_t {
    uint32_t nlayer;
    uint32_t naction;
    uint64_t virt;
    uint32_t ltime; // stamp counter of installed statuses
    uint32_t client : 1;
    uint32_t client_write : 1;
    uint32_t manager_unknown : 1;
    dbd_clean_layer_t above;
    uint32_t below_active;
    dbd_clean_layer_t below;
    uint32_t between_deleting; // every layer passed over between below and above is deleting
};

// One step to carry out; all zero means none. The members of u share storage.
struct dbd_clean_action_t {
    uint32_t rule;
    dbd_clean_action_type type;
    union {
        struct {
            uint32_t ofs;
            dbd_page_status_t ps; // zero sync; only the four flags count
        } status;
        struct {
            uint32_t ofs;
        } zero;
        struct {
            uint32_t ofs;
        } delete_;
        struct {
            uint32_t above;  // target layer
            uint32_t below;  // source layer (above == below: within one layer)
            uint64_t mvu_id; // store id of the source replica
        } clean;
    } u;
};

// The rule set in one place: what a rule is called, which kinds of caller may
// receive it (letters M, U, R, W at positions 1 to 4, '_' forbids), when it
// fires and what it asks for. The engine tries the rules in table order.
struct dbd_clean_rule_t {
    uint32_t rule;
    const char* long_name;
    const char* stat_name;
    const char* description;
    dbd_clean_action_type type;
    const char* kinds;
    // Whether the rule fires for above a and below b (null when none); null
    // for the probing rules, which never fire in a pass.
    bool_t (*fires)(const dbd_clean_t* s, const dbd_clean_layer_t* a, const dbd_clean_layer_t* b);
    // Builds the action of a rule that fired.
    void (*act)(const dbd_clean_t* s, const dbd_clean_layer_t* a, const dbd_clean_layer_t* b,
                dbd_clean_action_t* action);
};

const dbd_clean_rule_t* dbd_clean_rules(void); // DBD_CLEAN_NRULE rows, row i is rule i

void dbd_clean_create_client(dbd_clean_t* s, uint64_t virt, uint32_t nlayer, bool_t client_write);
void dbd_clean_create_manager(dbd_clean_t* s, uint64_t virt, uint32_t nlayer, bool_t manager_unknown);
// Installs layer ofs where it belongs (above or below), or discards it; with
// an accumulator the layer is marked active with a copy of it.
void dbd_clean_layer_set(dbd_clean_t* s, uint32_t ofs, voltime vt, bool_t deleting, bool_t read_only,
                         dbd_chain_sync sync, const dbd_page_status_accum_t* accum);
// 1 with a status action (rules 6, 7); 0 with an all-zero action once the
// whole stack has been probed.
bool_t dbd_clean_probe(dbd_clean_t* s, dbd_clean_action_t* action);
// 1 with the action of the first rule that fires; 0 with an all-zero action.
bool_t dbd_clean_action(dbd_clean_t* s, dbd_clean_action_t* action);
// A zero or clean of layer ofs finished: a status asking for valid, and
// cleaned as given.
void dbd_clean_cleaned(dbd_clean_t* s, uint32_t ofs, bool_t cleaned, dbd_clean_action_t* action);
// A delete of layer ofs finished: a status that only asks.
void dbd_clean_deleted(dbd_clean_t* s, uint32_t ofs, dbd_clean_action_t* action);
void dbd_clean_action_check(const dbd_clean_t* s, const dbd_clean_action_t* action);
void dbd_clean_action_add(dbd_clean_t* s, const dbd_clean_action_t* action);
void dbd_clean_free(dbd_clean_t* s);

void dbd_clean_dump(const dbd_clean_t* s, const char* prefix);
void dbd_clean_print(const dbd_clean_t* s, const char* prefix);
void dbd_clean_action_dump(const dbd_clean_t* s, const dbd_clean_action_t* action, const char* prefix);
char* dbd_clean_action_to_string_alloc(const dbd_clean_t* s, const dbd_clean_action_t* action);
const char* dbd_clean_rule_to_string_long(uint32_t rule);
const char* dbd_clean_action_type_to_string(dbd_clean_action_type type);
void dbd_clean_stats_global(void);
