/*
 * Decides which trace points are on and carries their lines to clients. trace_register links a
 * point into a list and evaluates it against the rule table, caching the answer in the point as a
 * state and a bit mask of client slots. A change to the rules resets the points to unknown, so
 * their next use comes back through trace_register. trace_fire_str_id turns the mask into a copied
 * list of closures, calls them unlocked and frees the message.
 */
#include "infr/trace.h"

#include <cstring>

#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_irqlock.h"
#include "linux/sys_mem.h"

const char trace_info[] = "INFO";
const char trace_stat[] = "STAT";
const char trace_op[] = "_OP";

static void console_handler(void* env, struct trace_line* point, const char* text, uint64_t id, const char* message);

namespace {

// Rules change in control commands (command mutex) while device threads
// (global mutex) and socket callbacks (interrupt context) register and fire
// points, so the tables and the list of points are serialised by the
// platform's interrupt-saving lock for them. Nothing that allocates, logs or
// calls a client runs under it.

trace_rule traces[NTRACES];
// High-water mark of the table. Slots below it may be free, and it does not fall when rules are
// removed, so scans must test the kind.
uint32_t ntraces;
trace_client_t clients[NCLIENT] = {{0, {console_handler, nullptr}}};
// Starts at 1 because slot 0 holds the console from load. Like ntraces it only grows; emptied
// slots below it are reused.
uint32_t nclients = 1;
trace_line* points;
bool_t all_flag;
std::atomic<bool_t> latency_flag{FALSE};

const size_t name_keep = TRACE_NAME_LEN - 1;

// The caller holds the lock. Clearing the mask as well as the state means a point already past its
// state test delivers nothing under the old rules.
void reset_locked() {
    for (trace_line* p = points; p; p = p->next) {
        p->state.store(TRACE_UNKNOWN, std::memory_order_release);
        p->client_mask.store(0, std::memory_order_relaxed);
    }
}

// For module "DBD_CLIENT" and kind "_OP" the name must be exactly "DBD_CLIENT_OP": the first 10
// characters match the module and the rest equals the kind. If the prefix test passes, name has at
// least n characters, so name + n is still inside it.
bool name_matches(const char* name, const char* module, const char* kind) {
    size_t n = strlen(module);
    return strncmp(name, module, n) == 0 && strcmp(name + n, kind) == 0;
}

// Answers false on an unknown rule kind, with the lock still held.
bool evaluate_locked(trace_line* point) {
    // With all_flag set and no matching rule, the point ends up on with mask 0: its message is
    // formatted, then freed without reaching a client.
    bool on = all_flag != FALSE;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < ntraces; i++) {
        const trace_rule& r = traces[i];
        bool match;
        switch (r.kind) {
        case TRACE_RULE_FREE:
            // Slots emptied by a removal can lie between used ones, so the scan goes on past them.
            continue;
        case TRACE_RULE_NAME:
            match = name_matches(r.name, point->module, point->kind);
            break;
        case TRACE_RULE_FILE_LINE:
            match = r.at.file && point->file && strcmp(r.at.file, point->file) == 0 && r.at.line == point->line;
            break;
        default:
            return false;
        }
        if (match) {
            on = true;
            // There is no early exit, because further rules may add other clients. Slots 0 to 31
            // each own one bit of the 32-bit mask; with NCLIENT above 32, slot 32 would share bit
            // 0 with the console.
            mask |= 1u << (r.client % 32);
        }
    }
    point->client_mask.store(mask, std::memory_order_relaxed);
    // Stored after the mask with release order, so a thread that acquires TRACE_ON also sees the
    // mask that goes with it.
    point->state.store(on ? TRACE_ON : TRACE_OFF, std::memory_order_release);
    return true;
}

} // namespace

bool_t trace_register(const char* module, const char* kind, const char* prefix, const char* suffix, const char* file,
                      uint32_t line, struct trace_line* point) {
    sys_assert(point);
    sys_assert(module && kind && prefix && suffix && file);
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    // A set module marks the point as already linked. Linking it a second time would corrupt the
    // list, so later calls only evaluate it again.
    if (!point->module) {
        point->module = module;
        point->kind = kind;
        point->prefix = prefix;
        point->suffix = suffix;
        point->file = file;
        point->line = line;
        point->next = points;
        points = point;
    }
    if (!evaluate_locked(point)) {
        // The lock is given back first, since nothing that may log runs under it.
        hold.give();
        sys_abort();
    }
    return point->state.load(std::memory_order_relaxed) == TRACE_ON;
}

void trace_fire_str_id(struct trace_line* point, const char* text, uint64_t id, char* message) {
    sys_assert(point);
    sys_assert(message);
    // Room for every slot, on the stack, so collecting the closures needs no allocation under the
    // lock.
    trace_closure to[NCLIENT];
    uint32_t n = 0;
    {
        sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
        // The rules may have changed since the caller's state test. If the mask was reset
        // meanwhile, no client is called and the message is just freed.
        uint32_t mask = point->client_mask.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < nclients && mask; i++) {
            if (!(mask & (1u << (i % 32)))) continue;
            to[n++] = clients[i].closure;
        }
    }
    // Clients are called without the lock: they log, and may trace again.
    for (uint32_t i = 0; i < n; i++) {
        const trace_closure& closure = to[i];
        sys_assert(closure.handler);
        closure.handler(closure.env, point, text, id, message);
    }
    // The size is worked out from the text, so the allocation must end right after its NUL.
    sys_free(message, strlen(message) + 1);
}

void trace_fire(struct trace_line* point, char* message) { trace_fire_str_id(point, nullptr, 0, message); }

void trace_fire_str(struct trace_line* point, const char* text, char* message) {
    trace_fire_str_id(point, text, 0, message);
}

void trace_fire_id(struct trace_line* point, uint64_t id, char* message) {
    trace_fire_str_id(point, nullptr, id, message);
}

static void console_handler(void* env, struct trace_line* point, const char* text, uint64_t id, const char* message) {
    trace_interval();
    const char* prefix = point->prefix;
    const char* suffix = point->suffix;
    unsigned long long ll = (unsigned long long)id;
    // An id of 0 counts as no id and is left out. Prefix "DBD_CLIENT", suffix ":OP", text "a" and
    // id 31 print as "DBD_CLIENT:OP:a:001f:" and then the message.
    if (text && id)
        sys_eprintf("%s%s:%s:%04llx:%s\n", prefix, suffix, text, ll, message);
    else if (text)
        sys_eprintf("%s%s:%s:%s\n", prefix, suffix, text, message);
    else if (id)
        sys_eprintf("%s%s:%04llx:%s\n", prefix, suffix, ll, message);
    else
        sys_eprintf("%s%s:%s\n", prefix, suffix, message);
}

namespace {

// Adds a by-name rule for slot idx unless it is there already; answers
// false when the table is full.
bool add_locked(uint32_t idx, const char* s) {
    for (uint32_t i = 0; i < ntraces; i++) {
        const trace_rule& r = traces[i];
        // Only the first 63 characters are kept, so compare those.
        if (r.kind == TRACE_RULE_NAME && r.client == idx && strncmp(r.name, s, name_keep) == 0) return true;
    }
    // Takes the first free slot, else the one past the end. With ntraces 3 and slot 1 free, at is
    // 1 and ntraces stays 3; with none free, at is 3 and ntraces becomes 4.
    uint32_t at = ntraces;
    for (uint32_t i = 0; i < ntraces; i++) {
        if (traces[i].kind == TRACE_RULE_FREE) {
            at = i;
            break;
        }
    }
    if (at == NTRACES) return false;
    if (at == ntraces) ntraces++;
    trace_rule& r = traces[at];
    // Zeroing first supplies the NUL, as at most 63 of the 64 name bytes are copied next.
    memset((void*)&r, 0, sizeof r);
    r.kind = TRACE_RULE_NAME;
    memcpy(r.name, s, strnlen(s, name_keep));
    r.client = idx;
    reset_locked();
    return true;
}

void remove_locked(uint32_t idx, const char* s) {
    for (uint32_t i = 0; i < ntraces; i++) {
        trace_rule& r = traces[i];
        if (r.kind == TRACE_RULE_NAME && r.client == idx && strcmp(r.name, s) == 0) {
            // An all-zero slot has kind TRACE_RULE_FREE, so this frees it. Stopping at the first
            // match is enough because add_locked refuses a second equal rule.
            memset((void*)&r, 0, sizeof r);
            reset_locked();
            return;
        }
    }
}

void report_full() { sys_eprintf("TRACE:trace_client_add:table overflow\n"); }

const uint32_t console_idx = 0;

bool console_locked() { return clients[console_idx].closure.handler != nullptr; }

} // namespace

void trace_client_add(struct trace_client_t* client, const char* s) {
    sys_assert(client);
    sys_assert(s);
    bool added;
    {
        sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
        added = add_locked(client->idx, s);
    }
    // Reported only after the hold has ended, because it logs.
    if (!added) report_full();
}

void trace_client_remove(struct trace_client_t* client, const char* s) {
    sys_assert(client);
    sys_assert(s);
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    remove_locked(client->idx, s);
}

// The console slot is tested under the same hold as the change, so a rule
// never lands on a slot emptied in between (its lines would find no handler).
bool_t trace_add(const char* s) {
    sys_assert(s);
    bool added = true;
    {
        sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
        if (console_locked()) added = add_locked(console_idx, s);
    }
    if (!added) report_full();
    return added ? TRUE : FALSE;
}

void trace_remove(const char* s) {
    sys_assert(s);
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    if (console_locked()) remove_locked(console_idx, s);
}

void trace_reset(void) {
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    reset_locked();
}

void trace_all(bool_t flag) {
    assert_bool(flag);
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    all_flag = flag;
    reset_locked();
}

struct trace_client_t* trace_client(trace_handler handler, void* env) {
    trace_closure closure = {handler, env};
    sys_assert(closure.handler);
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    uint32_t at = nclients;
    // The search starts at 1, so the console slot is not handed out even when it is empty.
    for (uint32_t i = 1; i < nclients; i++) {
        if (!clients[i].closure.handler) {
            at = i;
            break;
        }
    }
    if (at == NCLIENT) return nullptr;
    if (at == nclients) nclients++;
    clients[at].idx = at;
    clients[at].closure = closure;
    return &clients[at];
}

void trace_client_free(struct trace_client_t* c) {
    sys_assert(c);
    sys_assert(c->idx < NCLIENT);
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    clients[c->idx].closure = {nullptr, nullptr};
    // The client's rules go under the same hold as its handler. A rule left behind would set the
    // mask bit of an empty slot, and trace_fire_str_id would stop on its handler assert, or send
    // the lines to the slot's next owner.
    for (uint32_t i = 0; i < ntraces; i++) {
        trace_rule& r = traces[i];
        if (r.kind != TRACE_RULE_FREE && r.client == c->idx) memset((void*)&r, 0, sizeof r);
    }
    reset_locked();
}

uint32_t trace_client_idx(struct trace_client_t* c) {
    sys_assert(c);
    return c->idx;
}

void trace_client_active(struct trace_client_t* c, char*** list, uint32_t* count) {
    sys_assert(c && list && count);
    // Copy the client's rules out under the lock, format them after it.
    trace_rule* mine = (trace_rule*)sys_alloc(sizeof(trace_rule) * NTRACES);
    // The copy has room for the whole table, because the number of matches is known only under the
    // lock, where nothing may be allocated.
    uint32_t n = 0;
    {
        sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
        for (uint32_t i = 0; i < ntraces; i++) {
            if (traces[i].kind != TRACE_RULE_FREE && traces[i].client == c->idx) mine[n++] = traces[i];
        }
    }
    *list = nullptr;
    *count = n;
    if (n) {
        *list = (char**)sys_alloc(sizeof(char*) * n);
        for (uint32_t i = 0; i < n; i++) {
            if (mine[i].kind == TRACE_RULE_NAME)
                (*list)[i] = sys_sprintf("%s", mine[i].name);
            else
                (*list)[i] = sys_sprintf("file='%s' line=%u", mine[i].at.file, (unsigned)mine[i].at.line);
        }
    }
    sys_free(mine, sizeof(trace_rule) * NTRACES);
}

struct trace_client_t* trace_console(void) {
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    return console_locked() ? &clients[console_idx] : nullptr;
}

// Looks at the by-name rules of all clients, but not at file and line rules or all_flag, so FALSE
// does not mean that such a point is off.
bool_t trace_check(const char* module, const char* kind) {
    sys_assert(module && kind);
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    for (uint32_t i = 0; i < ntraces; i++) {
        if (traces[i].kind == TRACE_RULE_NAME && name_matches(traces[i].name, module, kind)) return TRUE;
    }
    return FALSE;
}

// The list can be followed after the lock is released: points are added at the head and not
// unlinked, and next is set before a point becomes the head.
struct trace_line* trace_lines(void) {
    sys_irqlock_hold hold(SYS_IRQLOCK_TRACE);
    return points;
}

void trace_latency(bool_t flag) { latency_flag.store(flag, std::memory_order_relaxed); }

void trace_interval(void) {}
