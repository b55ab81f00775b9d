// Tracing facility: rules by name, clients that receive the lines of the
// points those rules switch on, and the console client that logs them.
#pragma once
#include "linux/sys_trace.h"
#include "linux/sys_types.h"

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
void trace_add(const char* name);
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
