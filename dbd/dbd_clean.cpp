/*
 * Chooses the next clean-up step for one page by matching the state of two held layers against an
 * ordered rule table. dbd_clean_probe asks for a layer's status and moves the pair from the bottom
 * of the stack to the top; dbd_clean_layer_set installs the answer, which must happen before
 * dbd_clean_action may run. That pass tries each condition in table order and lets the first one
 * that holds build the action. Actions are checked against the table's type and caller kinds. The
 * clean state lives in caller memory, while the rule counters are shared by the whole module.
 */
#include "dbd/dbd_clean.h"

#include <cstring>

#include "infr/queuep.h"
#include "infr/trace.h"
#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

namespace {

// Module-wide rule counters; every update happens under the driver's global
// mutex, which serialises them.
struct clean_stats {
    // Indexed by rule number. dbd_clean_action_add picks this array or the manager one by the
    // state's client flag, so a manager with manager_unknown set is counted under manager.
    uint64_t client[DBD_CLEAN_NRULE];
    uint64_t manager[DBD_CLEAN_NRULE];
} stats;

// Both point to const: conditions and action builders read the state and write nothing but the
// action, so a rule can be tried, or tried again in dbd_clean_action_check, without side effects.
typedef const dbd_clean_t* S;
typedef const dbd_clean_layer_t* L;

// --- building actions -------------------------------------------------------

dbd_clean_action_type rule_type(uint32_t rule);

// Starts every action built here. The whole record is cleared first, so union bytes that the
// chosen type does not use stay zero. Rule builders pass action->rule as the argument; it is taken
// by value, so the memset cannot lose it.
void action_make(dbd_clean_action_t* action, uint32_t rule, dbd_clean_action_type type) {
    sys_assert(type.DBD_OPAQUE_FIELD < DBD_CLEAN_ACTION_TYPE_MAX);
    // Ties a builder to its table row: giving a delete rule to action_zero, say, stops here
    // instead of producing an action whose rule and type disagree.
    sys_assert(dbd_clean_action_type_eq(type, rule_type(rule)));
    memset(action, 0, sizeof(*action));
    action->rule = rule;
    action->type = type;
}

// The flags say what the caller is to ask of the layer's replicas; all four FALSE makes a plain
// status query, as the probing rules use.
void action_status(dbd_clean_action_t* action, uint32_t rule, L layer, bool_t valid, bool_t cleaned, bool_t blocked,
                   bool_t blocked_global) {
    action_make(action, rule, DBD_CLEAN_ACTION_TYPE_STATUS);
    action->u.status.ofs = layer->ofs;
    action->u.status.ps.valid = valid ? 1 : 0;
    action->u.status.ps.cleaned = cleaned ? 1 : 0;
    action->u.status.ps.blocked = blocked ? 1 : 0;
    action->u.status.ps.blocked_global = blocked_global ? 1 : 0;
}

void action_zero(dbd_clean_action_t* action, uint32_t rule, L layer) {
    action_make(action, rule, DBD_CLEAN_ACTION_TYPE_ZERO);
    action->u.zero.ofs = layer->ofs;
}

void action_delete(dbd_clean_action_t* action, uint32_t rule, L layer) {
    action_make(action, rule, DBD_CLEAN_ACTION_TYPE_DELETE);
    action->u.delete_.ofs = layer->ofs;
}

// Copies into above (the target) from below's lowest valid UP replica.
void action_clean(dbd_clean_action_t* action, uint32_t rule, L above, L below) {
    // Data moves towards the top or stays within one layer, when both arguments are the same
    // layer. A copy into an older layer is refused.
    sys_assert(above->ofs <= below->ofs);
    sys_assert(below->active);
    action_make(action, rule, DBD_CLEAN_ACTION_TYPE_CLEAN);
    action->u.clean.above = above->ofs;
    action->u.clean.below = below->ofs;
    // Fixes the source replica at decision time. The id comes from the installed status, hence the
    // demand above that below be active.
    action->u.clean.mvu_id = below->a.min_valid_up.store_id;
}

// --- the conditions ------------------------------------------------------------

bool_t mu(S s) { return s->manager_unknown; }

// An incomplete, live layer is filled if it already holds the page somewhere, or if it is the top
// layer of a writing client, which needs the page in place. A missing page in layer 1 is thus left
// missing, while in layer 0 a client with client_write set gets it filled.
bool_t needs_filling(S s, L l) {
    return !l->a.exist_deleted && !l->a.all_up_valid && !l->deleting &&
           (l->a.exists || (s->client_write && l->ofs == 0));
}

// Rule 3's target: the below layer, or the top layer itself.
L rule3_target(L a, L b) {
    if (b) return b;
    if (a->ofs == 0) return a;
    return nullptr;
}

// Stands first in the table because rules 4, 11, 12 and the filling rules all refuse a layer with
// exist_deleted set; the delete has to be finished before they can apply.
bool_t r0(S, L a, L) { return a->a.exists && a->a.exist_deleted; }
// An incomplete copy in a deleting layer is removed, since needs_filling will not complete such a
// layer. Neither this rule nor rule 0 looks at manager_unknown, so both serve all four kinds of
// caller.
bool_t r1(S, L a, L) { return a->a.exists && a->deleting && !a->a.all_up_valid; }
// A deleting layer's page is dropped once a live layer above has it in full. between_deleting is
// essential: a live layer passed over in between may lack its own copy and still read the page
// through below.
bool_t r2(S s, L a, L b) {
    return !mu(s) && b && !a->deleting && a->a.all_valid && b->a.exists && b->deleting && s->between_deleting;
}
// Here above is itself deleting. With layers 1 and 2 both deleting and 1 complete, 2's copy is
// covered and goes. At offset 0 completeness is not required, as nothing above could read the
// page; with no below, the top layer's own copy is the target.
bool_t r3(S s, L a, L b) {
    L t = rule3_target(a, b);
    return !mu(s) && t && a->deleting && (a->a.all_up_valid || a->ofs == 0) && t->a.exists && t->deleting &&
           s->between_deleting;
}

// Tells whether the chain sync alone permits inferring a clean page. Unknown sync never does, and
// a value outside the three cases aborts, so a new sync kind needs a decision here.
bool_t r4_by_sync(L a) {
    switch (a->sync.DBD_OPAQUE_FIELD) {
    case DBD_CHAIN_SYNC_UNKNOWN.DBD_OPAQUE_FIELD:
        return FALSE;
    case DBD_CHAIN_SYNC_CONSERVATIVE.DBD_OPAQUE_FIELD:
        return a->a.all_valid && !a->a.all_blocked;
    case DBD_CHAIN_SYNC_SYNC.DBD_OPAQUE_FIELD:
        return a->a.all_valid;
    default:
        sys_abort();
    }
}

// A client infers a clean page only from copies that all cover the region's
// clean sync. One cleaned copy says nothing of the others: a replica that
// lacks the page, or holds an older copy because it missed a write, would be
// marked cleaned with what it holds (or answer no_such_page and leave the
// rule firing for ever). Rule 11 copies such a layer from its valid UP copy.
bool_t r4(S s, L a, L) {
    if (!a->a.exists || a->a.exist_deleted || a->a.all_clean) return FALSE;
    // The two callers differ when some copies are clean and others dirty. With one of each, a
    // manager infers clean at once, while a client needs r4_by_sync to agree and otherwise falls
    // through to the copying of rule 11.
    if (s->client) return !a->a.exist_page_dirty || r4_by_sync(a);
    return !(a->a.exist_page_dirty && !a->a.exist_clean) || r4_by_sync(a);
}

// Stops by itself: block first asks for blocked, then for blocked_global, and once
// all_blocked_global is set the condition no longer holds.
bool_t r5(S s, L a, L) {
    return mu(s) && a->a.exists && a->a.exist_page_dirty && !a->a.all_blocked_global && !a->a.all_clean;
}

// No complete layer was found beneath, so there is nothing to copy from and zeros are the right
// content. With a below layer, rule 14 takes over.
bool_t r10(S s, L a, L b) { return !mu(s) && !b && needs_filling(s, a); }

// For a client a synced copy (a cleaned one, under chain sync unknown) does
// not bar the copy: rule 4 no longer finishes such a layer for it.
bool_t r11(S s, L a, L) {
    return !mu(s) && !a->deleting && a->a.all_up_valid && (s->client || !a->a.exist_synced) &&
           !a->a.exist_deleted && !a->a.all_clean;
}

// The same for a client's deleting source layer, which rule 11 never copies.
bool_t r12(S s, L a, L b) {
    return !mu(s) && b && a->ofs < b->ofs && !a->a.all_up_valid && s->between_deleting && b->deleting &&
           b->a.all_up_valid && (s->client || !b->a.exist_synced) && !b->a.exist_deleted && !b->a.all_clean;
}

// Moves a page out of a deleting layer before that layer goes. Say layer 1 is live without the
// page and layer 2 is deleting and clean: rule 14 would not fire, as layer 1 has no copy to
// complete, but this one copies 2 to 1. When 1 is reported all_valid, rule 2 can delete the copy
// in 2.
bool_t r13(S s, L a, L b) {
    return !s->client && !mu(s) && !a->deleting && !a->a.exist_valid_up && b && b->deleting && b->a.all_clean &&
           s->between_deleting;
}

bool_t r14(S s, L a, L b) { return !mu(s) && b && needs_filling(s, a) && b->a.all_clean; }

// --- the actions -----------------------------------------------------------------

void delete_above(S, L a, L, dbd_clean_action_t* action) { action_delete(action, action->rule, a); }
void delete_below(S, L, L b, dbd_clean_action_t* action) { action_delete(action, action->rule, b); }

// Recomputes the target with the same helper as r3, so condition and action cannot pick different
// layers. The assertion spells out when a layer may be its own target: no below, a known manager,
// offset 0.
void delete_rule3(S s, L above, L below_arg, dbd_clean_action_t* action) {
    L below = rule3_target(above, below_arg);
    dbd_assert_implies(above == below, !below_arg && !s->manager_unknown && !above->ofs);
    action_delete(action, action->rule, below);
}

// No data moves: the replicas are told to mark what they hold as valid and clean. That is why r4
// must be strict about when it fires.
void infer_clean(S, L a, L, dbd_clean_action_t* action) {
    action_status(action, action->rule, a, TRUE, TRUE, FALSE, FALSE);
}

// Runs in two rounds. While some replica is not blocked, all_blocked is 0 and the action asks for
// blocked alone; when the next status shows all of them blocked, blocked_global is asked for as
// well.
void block(S s, L above, L, dbd_clean_action_t* action) {
    sys_assert_eq_uint64(s->nlayer, 1);
    sys_assert(dbd_chain_sync_eqc(above->sync, UNKNOWN));
    sys_assert(!s->client);
    action_status(action, action->rule, above, FALSE, FALSE, TRUE, above->a.all_blocked);
}

void zero_above(S, L a, L, dbd_clean_action_t* action) { action_zero(action, action->rule, a); }
void clean_above_from_above(S, L a, L, dbd_clean_action_t* action) { action_clean(action, action->rule, a, a); }
void clean_below_from_below(S, L, L b, dbd_clean_action_t* action) { action_clean(action, action->rule, b, b); }
void clean_above_from_below(S, L a, L b, dbd_clean_action_t* action) { action_clean(action, action->rule, a, b); }

constexpr dbd_clean_action_type STATUS = DBD_CLEAN_ACTION_TYPE_STATUS, ZERO = DBD_CLEAN_ACTION_TYPE_ZERO,
                                DELETE = DBD_CLEAN_ACTION_TYPE_DELETE, CLEAN = DBD_CLEAN_ACTION_TYPE_CLEAN;

// Row position is the rule number, since rule_get indexes with it, and also the priority. Rows can
// therefore not be reordered or inserted without renumbering, and the literal rule numbers 5 to 9
// used below must follow. Rows 6 to 9 have no condition; their actions are built directly by the
// probe, cleaned and deleted functions.
const dbd_clean_rule_t rules[DBD_CLEAN_NRULE] = {
    {0, "delete[0]:MURW(exist_deleted)", "delete0", "exist_deleted", DELETE, "MURW", r0, delete_above},
    {1, "delete[1]:MURW(deleting,exists,not_all_up_valid)", "delete1", "deleting,exists,not_all_up_valid", DELETE,
     "MURW", r1, delete_above},
    {2, "delete[2]:M_RW(below_covered,above_not_deleting)", "delete2", "below_covered,above_not_deleting", DELETE,
     "M_RW", r2, delete_below},
    {3, "delete[3]:M_RW(below_covered,above_deleting)", "delete3", "below_covered,above_deleting", DELETE, "M_RW", r3,
     delete_rule3},
    {4, "status[0]:MURW(infer_clean)", "status0", "infer_clean", STATUS, "MURW", r4, infer_clean},
    {5, "status[1]:MU__(blocking)", "status1", "blocking", STATUS, "MU__", r5, block},
    {6, "status[2]:MURW(probe_above)", "status2", "probe_above", STATUS, "MURW", nullptr, nullptr},
    {7, "status[3]:MURW(probe_below)", "status3", "probe_below", STATUS, "MURW", nullptr, nullptr},
    {8, "status[4]:M_RW(cleaned)", "status4", "cleaned", STATUS, "M_RW", nullptr, nullptr},
    {9, "status[5]:M_RW(deleted)", "status5", "deleted", STATUS, "M_RW", nullptr, nullptr},
    {10, "zero[0]:M_RW(filling_above_with_zeros)", "zero0", "filling_above_with_zeros", ZERO, "M_RW", r10,
     zero_above},
    {11, "clean[0]:M_RW(internal_above)", "clean0", "internal_above", CLEAN, "M_RW", r11, clean_above_from_above},
    {12, "clean[1]:M_RW(internal_below)", "clean1", "internal_below", CLEAN, "M_RW", r12, clean_below_from_below},
    {13, "clean[2]:M___(migrating)", "clean2", "migrating", CLEAN, "M___", r13, clean_above_from_below},
    {14, "clean[3]:M_RW(filling_above_from_below)", "clean3", "filling_above_from_below", CLEAN, "M_RW", r14,
     clean_above_from_below},
};

const dbd_clean_rule_t* rule_get(uint32_t rule) {
    if (rule >= DBD_CLEAN_NRULE) sys_abort();
    return &rules[rule];
}

dbd_clean_action_type rule_type(uint32_t rule) { return rule_get(rule)->type; }

// --- the state --------------------------------------------------------------------

dbd_clean_layer_t* layer_get(const dbd_clean_t* s, uint32_t ofs) {
    sys_assert(ofs < s->nlayer);
    if (ofs == s->above.ofs) return (dbd_clean_layer_t*)&s->above;
    if (s->below_active && ofs == s->below.ofs) return (dbd_clean_layer_t*)&s->below;
    sys_do_panic("DBD_CLEAN:layer_get:unknown layer ofs=%u", (unsigned)ofs);
}

// The caller kinds exclude each other: client_write needs client, and manager_unknown needs a
// manager. A state cleared by dbd_clean_free fails on nlayer.
void dbd_clean_check(const dbd_clean_t* s) {
    sys_assert(s->nlayer);
    dbd_assert_implies(s->client_write, s->client);
    dbd_assert_implies(s->manager_unknown, !s->client);
    if (s->below_active) {
        sys_assert(s->above.ofs < s->below.ofs);
        sys_assert(layer_get(s, s->below.ofs) == &s->below);
    }
}

void create(dbd_clean_t* s, uint64_t virt, uint32_t nlayer, bool_t client, bool_t client_write,
            bool_t manager_unknown) {
    sys_assert(nlayer);
    assert_bool(client);
    assert_bool(client_write);
    assert_bool(manager_unknown);
    dbd_assert_implies(client_write, client);
    memset(s, 0, sizeof(*s));
    // Counting starts at 1 so that a layer stamp of 0 can mean that no status is installed.
    s->ltime = 1;
    s->virt = virt;
    s->nlayer = nlayer;
    s->client = client ? 1 : 0;
    s->client_write = client_write ? 1 : 0;
    s->manager_unknown = manager_unknown ? 1 : 0;
    s->naction = 0;
    // Probing begins at the oldest layer: with nlayer 3, above starts at offset 2. The memset left
    // it inactive, so the first probe asks for its status.
    s->above.ofs = nlayer - 1;
    s->below_active = 0;
    // True while nothing has been passed over; dbd_clean_probe clears it on leaving a live
    // incomplete layer with a below held.
    s->between_deleting = 1;
    dbd_clean_check(s);
}

// --- texts ----------------------------------------------------------------------------

char* layer_short_alloc(const dbd_clean_layer_t* l) {
    return sys_sprintf("{%u;id=%llu}", (unsigned)l->ofs, (unsigned long long)l->voltime.volume_id);
}

struct text_item {
    queuep1_item_t link;
    char* text;
};

// Takes over text, which must be a heap string; lines_drain frees it together with the item.
void lines_add(queuep1* q, char* text) {
    text_item* item = (text_item*)sys_alloc(sizeof(text_item));
    item->text = text;
    queuep1_add<&text_item::link>(q, item);
}

// Every line of the state's text, as heap strings in a queue.
void lines_build(const dbd_clean_t* s, const char* prefix, queuep1* q) {
    queuep1_init(q);
    // The placeholder is copied to the heap too, so one string_free serves both cases.
    char* below = s->below_active ? sys_sprintf("%u", (unsigned)s->below.ofs) : string_copy("_");
    lines_add(q, sys_sprintf("%s:virt=%016llx nlayer=%u naction=%u above=%u below=%s client=%s(write=%s)", prefix,
                             (unsigned long long)s->virt, (unsigned)s->nlayer, (unsigned)s->naction,
                             (unsigned)s->above.ofs, below, bool_to_string(s->client),
                             bool_to_string(s->client_write)));
    string_free(below);
    for (uint32_t ofs = 0; ofs < s->nlayer; ofs++) {
        const dbd_clean_layer_t* l = nullptr;
        if (ofs == s->above.ofs) l = &s->above;
        else if (s->below_active && ofs == s->below.ofs) l = &s->below;
        // Offsets without a held layer are skipped, so at most two layers are printed, in stack
        // order.
        if (!l) continue;
        char* pg = l->active ? dbd_page_status_accum_to_string_alloc(&l->a) : string_copy("{_}");
        lines_add(q, sys_sprintf("  layer[%u]={ltime=%u;voltime={%llu;%llu};virt=%016llx;vol={d=%s;ro=%s;cs=%s};pg=%s}",
                                 (unsigned)ofs, (unsigned)l->ltime, (unsigned long long)l->voltime.volume_id,
                                 (unsigned long long)l->voltime.ltime, (unsigned long long)s->virt,
                                 bool_to_string(l->deleting), bool_to_string(l->read_only),
                                 dbd_chain_sync_to_string_short(l->sync), pg));
        string_free(pg);
        for (uint32_t pos = 0; pos < l->a.nreplica; pos++) {
            char* item = dbd_page_status_accum_item_to_string_alloc(&l->a, pos);
            lines_add(q, sys_sprintf("    item[%u]=%s", (unsigned)pos, item));
            string_free(item);
        }
    }
}

template <class F>
void lines_drain(queuep1* q, F each) {
    while (!queuep1_empty(q)) {
        text_item* item = queuep1_take<&text_item::link>(q);
        each(item->text);
        string_free(item->text);
        sys_free(item, sizeof(*item));
    }
}

void stats_print(const uint64_t* counts, const char* prefix, bool_t client) {
    for (uint32_t r = 0; r < DBD_CLEAN_NRULE; r++) {
        const dbd_clean_rule_t* rule = &rules[r];
        uint64_t count = counts[r];
        bool_t served = client ? (rule->kinds[2] == 'R' || rule->kinds[3] == 'W')
                               : (rule->kinds[0] == 'M' || rule->kinds[1] == 'U');
        // A rule whose kinds exclude this side must have a zero count. Rule 13, for managers
        // alone, is asserted to be 0 in the client table and is not printed there.
        if (!served) {
            sys_assert_eq_uint64(count, 0);
            continue;
        }
        sys_eprintf("%s:%s:%-7s:%07llu %s (%s)\n", "DBD_CLEAN", prefix, rule->stat_name, (unsigned long long)count,
                    rule->kinds, rule->description);
    }
}

} // namespace

const dbd_clean_rule_t* dbd_clean_rules(void) { return rules; }

void dbd_clean_create_client(dbd_clean_t* s, uint64_t virt, uint32_t nlayer, bool_t client_write) {
    create(s, virt, nlayer, TRUE, client_write, FALSE);
}

void dbd_clean_create_manager(dbd_clean_t* s, uint64_t virt, uint32_t nlayer, bool_t manager_unknown) {
    create(s, virt, nlayer, FALSE, FALSE, manager_unknown);
}

// Passing a null accumulator replaces a held layer by an inactive one, dropping its former status.
// dbd_clean_action then refuses to run until a status is installed.
void dbd_clean_layer_set(dbd_clean_t* s, uint32_t ofs, ::voltime voltime, bool_t deleting, bool_t read_only,
                         dbd_chain_sync sync, const dbd_page_status_accum_t* accum) {
    dbd_clean_check(s);
    sys_assert(ofs < s->nlayer);
    sys_assert(!dbd_volume_id_is_zero(voltime.volume_id));
    sys_assert(dbd_ltime_is_valid(voltime.ltime));
    assert_bool(deleting);
    assert_bool(read_only);
    dbd_assert_implies(deleting, read_only);
    dbd_chain_sync_check(sync);

    dbd_clean_layer_t l;
    memset(&l, 0, sizeof(l));
    l.ofs = ofs;
    l.voltime = voltime;
    l.deleting = deleting ? 1 : 0;
    l.read_only = read_only ? 1 : 0;
    l.sync = sync;
    if (accum) {
        dbd_page_status_accum_check(accum);
        l.ltime = s->ltime++;
        l.a = *accum;
        l.active = 1;
    }
    // A status for an offset no longer held matches neither branch and is dropped; its stamp is
    // used up all the same.
    if (ofs == s->above.ofs) s->above = l;
    else if (s->below_active && ofs == s->below.ofs) s->below = l;
    dbd_clean_check(s);
}

// Advances the walk by one query. The answer must be installed before the next call: while above
// is inactive the same query repeats, but after a rule 7 query another call could step past the
// layer just asked for.
bool_t dbd_clean_probe(dbd_clean_t* s, dbd_clean_action_t* action) {
    memset(action, 0, sizeof(*action));
    dbd_clean_check(s);
    const dbd_clean_layer_t* a = &s->above;
    bool_t more = TRUE;
    if (!a->active) {
        // Example of the step below: above is 1 and complete, below is 4, and layers 2 and 3 were
        // passed over as deleting. Below moves to 3 and later to 2, letting rule 2 remove
        // leftovers there; at 2 the gap is closed and the walk goes on.
        action_status(action, 6, a, FALSE, FALSE, FALSE, FALSE);
    } else if (a->a.all_up_valid && s->below_active && s->between_deleting && s->below.ofs > a->ofs + 1) {
        // Every layer passed over since below was found is being deleted:
        // look at the nearest of them again, as the source to come.
        uint32_t ofs = s->below.ofs - 1;
        memset(&s->below, 0, sizeof(s->below));
        s->below.ofs = ofs;
        action_status(action, 7, &s->below, FALSE, FALSE, FALSE, FALSE);
    } else if (a->ofs == 0) {
        more = FALSE;
    } else {
        // Without a below there is no span to describe, so the flag stays as it was.
        if (s->below_active) s->between_deleting = s->between_deleting && a->deleting;
        if (a->a.all_up_valid) {
            // A complete layer hides those beneath it and becomes the new below; an incomplete one
            // is passed over and the old below is kept. The copy and the offset must be taken
            // before the memset, because a points at s->above.
            s->below = *a;
            s->below_active = 1;
            s->between_deleting = 1;
        }
        uint32_t ofs = a->ofs - 1;
        memset(&s->above, 0, sizeof(s->above));
        s->above.ofs = ofs;
        action_status(action, 6, &s->above, FALSE, FALSE, FALSE, FALSE);
    }
    if (more) dbd_clean_action_check(s, action);
    else sys_assert(record_is_zero(action));
    return more;
}

bool_t dbd_clean_action(dbd_clean_t* s, dbd_clean_action_t* action) {
    memset(action, 0, sizeof(*action));
    dbd_clean_check(s);
    const dbd_clean_layer_t* above = &s->above;
    // Both held layers need an installed status, because the conditions read it without testing
    // active.
    sys_assert(above->active);
    const dbd_clean_layer_t* below = nullptr;
    if (s->below_active) {
        below = &s->below;
        sys_assert(below->active);
    }
    for (uint32_t r = 0; r < DBD_CLEAN_NRULE; r++) {
        const dbd_clean_rule_t* rule = &rules[r];
        if (!rule->fires || !rule->fires(s, above, below)) continue;
        // Set before act runs, since the builders take their rule number from the action.
        action->rule = r;
        rule->act(s, above, below, action);
        dbd_clean_action_check(s, action);
        return TRUE;
    }
    // Conditions leave the action untouched, so with no rule firing it is still as cleared at the
    // top.
    sys_assert(record_is_zero(action));
    return FALSE;
}

void dbd_clean_cleaned(dbd_clean_t* s, uint32_t ofs, bool_t cleaned, dbd_clean_action_t* action) {
    dbd_clean_check(s);
    assert_bool(cleaned);
    action_status(action, 8, layer_get(s, ofs), TRUE, cleaned, FALSE, FALSE);
}

void dbd_clean_deleted(dbd_clean_t* s, uint32_t ofs, dbd_clean_action_t* action) {
    dbd_clean_check(s);
    action_status(action, 9, layer_get(s, ofs), FALSE, FALSE, FALSE, FALSE);
}

// Verifies an action against the current state, so it has to be called before the state moves on;
// layer_get panics if a named layer is no longer held.
void dbd_clean_action_check(const dbd_clean_t* s, const dbd_clean_action_t* action) {
    dbd_clean_check(s);
    sys_assert(action->type.DBD_OPAQUE_FIELD < DBD_CLEAN_ACTION_TYPE_MAX);
    sys_assert(dbd_clean_action_type_eq(action->type, rule_type(action->rule)));

    const char* cases = rule_get(action->rule)->kinds;
    // Each position of the string stands for one caller kind, and the branches below test exactly
    // one of them. For rule 13, "M___", a client fails at position 2 or 3.
    sys_assert_eq_uint64(string_length(cases), 4);
    if (s->manager_unknown) sys_assert_eq_uint64(cases[1], 'U');
    else if (!s->client) sys_assert_eq_uint64(cases[0], 'M');
    else if (!s->client_write) sys_assert_eq_uint64(cases[2], 'R');
    else sys_assert_eq_uint64(cases[3], 'W');

    switch (action->type.DBD_OPAQUE_FIELD) {
    case DBD_CLEAN_ACTION_TYPE_STATUS.DBD_OPAQUE_FIELD: {
        const dbd_clean_layer_t* layer = layer_get(s, action->u.status.ofs);
        sys_assert(layer->ofs == s->above.ofs || (s->below_active && layer->ofs == s->below.ofs));
        if (s->client) {
            sys_assert(!action->u.status.ps.blocked);
            sys_assert(!action->u.status.ps.blocked_global);
        }
        break;
    }
    case DBD_CLEAN_ACTION_TYPE_ZERO.DBD_OPAQUE_FIELD: {
        sys_assert(!s->manager_unknown);
        const dbd_clean_layer_t* layer = layer_get(s, action->u.zero.ofs);
        sys_assert_eq_uint64(layer->ofs, s->above.ofs);
        sys_assert(!layer->deleting);
        sys_assert(layer->active);
        sys_assert(!layer->a.exist_deleted);
        sys_assert(!layer->a.all_up_valid || layer->a.exist_synced);
        break;
    }
    case DBD_CLEAN_ACTION_TYPE_DELETE.DBD_OPAQUE_FIELD: {
        const dbd_clean_layer_t* layer = layer_get(s, action->u.delete_.ofs);
        sys_assert(layer->active);
        sys_assert(layer->a.exists);
        // Rules 0 and 1 may delete for any caller. A delete that neither of them explains came
        // from rule 2 or 3, which need a known manager or a client.
        if (!r0(s, layer, nullptr) && !r1(s, layer, nullptr)) sys_assert(!s->manager_unknown);
        break;
    }
    case DBD_CLEAN_ACTION_TYPE_CLEAN.DBD_OPAQUE_FIELD: {
        sys_assert(!s->manager_unknown);
        const dbd_clean_layer_t* above = layer_get(s, action->u.clean.above);
        const dbd_clean_layer_t* below = layer_get(s, action->u.clean.below);
        sys_assert(above->ofs <= below->ofs);
        sys_assert(above->active);
        sys_assert(below->active);
        sys_assert(!above->a.exist_deleted);
        sys_assert(!below->a.exist_deleted);
        // A deleting layer may be the target only of a copy within itself, as rule 12 asks for.
        dbd_assert_implies(above->deleting, (above->ofs == below->ofs));
        break;
    }
    default:
        sys_abort();
    }
}

// Counts a step in both the module-wide table and this page's naction. The driver's global mutex
// must be held, as the increments are plain.
void dbd_clean_action_add(dbd_clean_t* s, const dbd_clean_action_t* action) {
    uint64_t* counts = s->client ? stats.client : stats.manager;
    if (action->rule >= DBD_CLEAN_NRULE) sys_abort();
    // Blocking is a manager's step: no client may ever have counted one.
    if (stats.client[5]) sys_assert_fail("!stats.client.status1", SYS_FILE, __LINE__, __func__);
    counts[action->rule]++;
    // Tested again after the increment, so a client's blocking step is caught at once and not at
    // the next call.
    if (stats.client[5]) sys_assert_fail("!stats.client.status1", SYS_FILE, __LINE__, __func__);
    s->naction++;
}

// Releases no memory, as the state belongs to the caller. Zeroing nlayer makes a second free, or
// further use without a new create, fail an assertion.
void dbd_clean_free(dbd_clean_t* s) {
    sys_assert(s->nlayer);
    memset(s, 0, sizeof(*s));
}

void dbd_clean_dump(const dbd_clean_t* s, const char* prefix) {
    static constinit struct trace_line tl;
    // Leaves before any text is built, so a switched-off trace point costs no allocations.
    if (!trace_point_on(tl, "DBD_CLEAN", "", "DBD_CLEAN", "")) return;
    queuep1 q;
    lines_build(s, prefix, &q);
    // The copy is needed because lines_drain frees its own text after the callback.
    lines_drain(&q, [](char* text) { trace_fire(&tl, string_copy(text)); });
}

void dbd_clean_print(const dbd_clean_t* s, const char* prefix) {
    queuep1 q;
    lines_build(s, prefix, &q);
    lines_drain(&q, [](char* text) { sys_eprintf("%s\n", text); });
}

void dbd_clean_action_dump(const dbd_clean_t* s, const dbd_clean_action_t* action, const char* prefix) {
    static constinit struct trace_line tl;
    if (!trace_point_on(tl, "DBD_CLEAN", "", "DBD_CLEAN", "")) return;
    char* text = dbd_clean_action_to_string_alloc(s, action);
    trace_fire(&tl, sys_sprintf("%s:action %s", prefix, text));
    string_free(text);
}

// Returns a heap string for the caller to free. A copy from layer 2 to 1 reads
// "{2;id=7}->{1;id=5};mvu_id=3;" in its middle part, source first, although the union lists the
// target first.
char* dbd_clean_action_to_string_alloc(const dbd_clean_t* s, const dbd_clean_action_t* action) {
    char* operand = nullptr;
    switch (action->type.DBD_OPAQUE_FIELD) {
    case DBD_CLEAN_ACTION_TYPE_STATUS.DBD_OPAQUE_FIELD: {
        char* layer = layer_short_alloc(layer_get(s, action->u.status.ofs));
        char* ps = dbd_page_status_to_string_alloc(action->u.status.ps);
        operand = sys_sprintf("%s;ps=%s;", layer, ps);
        string_free(layer);
        string_free(ps);
        break;
    }
    case DBD_CLEAN_ACTION_TYPE_ZERO.DBD_OPAQUE_FIELD:
    case DBD_CLEAN_ACTION_TYPE_DELETE.DBD_OPAQUE_FIELD: {
        // zero and delete name their layer at the same place.
        char* layer = layer_short_alloc(layer_get(s, action->u.zero.ofs));
        operand = sys_sprintf("%s;", layer);
        string_free(layer);
        break;
    }
    case DBD_CLEAN_ACTION_TYPE_CLEAN.DBD_OPAQUE_FIELD: {
        char* source = layer_short_alloc(layer_get(s, action->u.clean.below));
        char* target = layer_short_alloc(layer_get(s, action->u.clean.above));
        operand = sys_sprintf("%s->%s;mvu_id=%llu;", source, target, (unsigned long long)action->u.clean.mvu_id);
        string_free(source);
        string_free(target);
        break;
    }
    default:
        sys_abort();
    }
    char* text = sys_sprintf("{virt=%016llx;%s;%s'%s'}", (unsigned long long)s->virt,
                             dbd_clean_action_type_to_string(action->type), operand,
                             dbd_clean_rule_to_string_long(action->rule));
    string_free(operand);
    return text;
}

const char* dbd_clean_rule_to_string_long(uint32_t rule) { return rule_get(rule)->long_name; }

const char* dbd_clean_action_type_to_string(dbd_clean_action_type type) {
    switch (type.DBD_OPAQUE_FIELD) {
    case DBD_CLEAN_ACTION_TYPE_STATUS.DBD_OPAQUE_FIELD:
        return "status";
    case DBD_CLEAN_ACTION_TYPE_ZERO.DBD_OPAQUE_FIELD:
        return "zero";
    case DBD_CLEAN_ACTION_TYPE_DELETE.DBD_OPAQUE_FIELD:
        return "delete";
    case DBD_CLEAN_ACTION_TYPE_CLEAN.DBD_OPAQUE_FIELD:
        return "clean";
    default:
        sys_abort();
    }
}

void dbd_clean_stats_global(void) {
    stats_print(stats.manager, "manager", FALSE);
    // The trailing underscore pads the prefix to the length of "manager", keeping the columns of
    // both tables aligned.
    stats_print(stats.client, "client_", TRUE);
}
