// Tracing facility: trace points, rules by name, clients that receive the
// lines of the points those rules switch on, and the console client that
// logs them.
#pragma once
#include <atomic>

#include "linux/sys_diag.h"
#include "linux/sys_types.h"

// States of a point.
#define TRACE_UNKNOWN 0u // not evaluated since load or the last change of the rules
#define TRACE_OFF 1u
#define TRACE_ON 2u

// One static record per trace point, zero at load. The text fields, the link
// and the line are written once, at registration, under the facility's lock;
// state and mask are read without it, so they are atomic.
struct trace_line {
    const char* module = nullptr; // first half of the name, e.g. "DBD_CLIENT"
    const char* kind = nullptr;   // second half, e.g. "_OP" or ""
    const char* prefix = nullptr; // printed first
    const char* suffix = nullptr; // printed right after the prefix, e.g. ":OP"
    const char* file = nullptr;
    uint32_t line = 0;
    std::atomic<uint32_t> state{TRACE_UNKNOWN};
    struct trace_line* next = nullptr;
    std::atomic<uint32_t> client_mask{0}; // bit i: client i gets the lines
};

// Registers the point on its first use, evaluates it against the rules and
// answers whether it is on. Safe in interrupt context (takes no sleeping lock).
bool_t trace_register(const char* module, const char* kind, const char* prefix, const char* suffix, const char* file,
                      uint32_t line, struct trace_line* point);

// Deliver a formatted line to the point's clients and free message (a text
// from sys_sprintf); text stays the caller's. Take no sleeping lock.
void trace_fire(struct trace_line* point, char* message);
void trace_fire_str(struct trace_line* point, const char* text, char* message);
void trace_fire_id(struct trace_line* point, uint64_t id, char* message);
void trace_fire_str_id(struct trace_line* point, const char* text, uint64_t id, char* message);

// The state test of a call site: one load while the point is evaluated.
inline bool_t trace_line_on(struct trace_line* point, const char* module, const char* kind, const char* prefix,
                            const char* suffix, const char* file, uint32_t line) {
    uint32_t s = point->state.load(std::memory_order_acquire);
    if (s == TRACE_OFF) return FALSE;
    if (s == TRACE_ON) return TRUE;
    return trace_register(module, kind, prefix, suffix, file, line, point);
}

// Whether the named static point is on, for call sites that build more than
// one line or need to know before they build anything:
//   static constinit trace_line tl;
//   if (trace_point_on(tl, "DBD_CLEAN", "", "DBD_CLEAN", "")) ... trace_fire(&tl, msg);
#define trace_point_on(tl, module, kind, prefix, suffix) \
    trace_line_on(&(tl), (module), (kind), (prefix), (suffix), SYS_FILE, (uint32_t)__LINE__)

// A trace point with its own static record. The message (a printf format and
// its arguments) and the text and id arguments are evaluated only when the
// point is on.
#define trace_point(module, kind, prefix, suffix, ...)                                   \
    do {                                                                                 \
        static constinit struct trace_line trace_point_;                                 \
        if (trace_point_on(trace_point_, module, kind, prefix, suffix))                  \
            trace_fire(&trace_point_, sys_sprintf(__VA_ARGS__));                         \
    } while (0)

#define trace_point_str(module, kind, prefix, suffix, text, ...)                         \
    do {                                                                                 \
        static constinit struct trace_line trace_point_;                                 \
        if (trace_point_on(trace_point_, module, kind, prefix, suffix))                  \
            trace_fire_str(&trace_point_, (text), sys_sprintf(__VA_ARGS__));             \
    } while (0)

#define trace_point_id(module, kind, prefix, suffix, id, ...)                            \
    do {                                                                                 \
        static constinit struct trace_line trace_point_;                                 \
        if (trace_point_on(trace_point_, module, kind, prefix, suffix))                  \
            trace_fire_id(&trace_point_, (uint64_t)(id), sys_sprintf(__VA_ARGS__));      \
    } while (0)

#define trace_point_str_id(module, kind, prefix, suffix, text, id, ...)                  \
    do {                                                                                 \
        static constinit struct trace_line trace_point_;                                 \
        if (trace_point_on(trace_point_, module, kind, prefix, suffix))                  \
            trace_fire_str_id(&trace_point_, (text), (uint64_t)(id), sys_sprintf(__VA_ARGS__)); \
    } while (0)


#define NCLIENT 32
#define NTRACES 256
#define TRACE_NAME_LEN 64 // bytes of a rule name, NUL included

// Shared module and kind texts: one rule "INFO" or "STAT" switches on the
// information or statistics lines of every component.
extern const char trace_info[]; // "INFO"
extern const char trace_stat[]; // "STAT"
extern const char trace_op[];   // "_OP"

// handler(env, point, text or null, id, message)
typedef void (*trace_handler)(void* env, struct trace_line* point, const char* text, uint64_t id,
                              const char* message);

struct trace_closure {
    trace_handler handler;
    void* env;
};

// A client slot; free while its handler is empty.
struct trace_client_t {
    uint32_t idx;
    struct trace_closure closure;
};

enum trace_rule_kind : uint32_t {
    TRACE_RULE_FREE = 0,
    TRACE_RULE_NAME = 1,
    TRACE_RULE_FILE_LINE = 2,
};

struct trace_rule {
    uint32_t kind; // trace_rule_kind
    union {
        char name[TRACE_NAME_LEN]; // by name: NUL-terminated, zero-padded
        struct {
            const char* file;
            uint32_t line;
        } at; // by file and line
    };
    uint32_t client;
};
static_assert(sizeof(decltype(trace_rule::at)) <= TRACE_NAME_LEN, "a file and line rule fits in the name bytes");

// Rules of the console client; nothing happens without a console client.
// trace_add answers FALSE when the rule table is full.
bool_t trace_add(const char* name);
void trace_remove(const char* name);

void trace_client_add(struct trace_client_t* client, const char* s);
void trace_client_remove(struct trace_client_t* client, const char* s);

// Every point is evaluated again at its next use.
void trace_reset(void);
// Every point evaluates to on; lines still go only where rules send them.
void trace_all(bool_t flag);

struct trace_client_t* trace_client(trace_handler handler, void* env); // null when all slots are taken
void trace_client_free(struct trace_client_t* c);
uint32_t trace_client_idx(struct trace_client_t* c);
// A heap array of *count heap texts, one per rule of the client in table
// order; *list is null when the client has no rule.
void trace_client_active(struct trace_client_t* c, char*** list, uint32_t* count);
struct trace_client_t* trace_console(void); // null when the console slot is empty

bool_t trace_check(const char* module, const char* kind);
struct trace_line* trace_lines(void); // first registered point; follow next

void trace_latency(bool_t flag);
void trace_interval(void);
