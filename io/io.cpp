/*
 * Turns I/O kinds and statuses into text, and wraps a backend's state and callbacks in heap
 * objects that forward calls to them. Closing an io takes two steps: io_close stores the caller's
 * closure and calls the backend's close handler, and the backend then calls io_closed, which frees
 * the object and runs the closure. The second step may come before io_close returns or later, so
 * the io is off limits to its user once io_close has been called.
 */
#include "io/io.h"

#include <cstring>

#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

void io_kind_check(uint32_t kind) { sys_assert(kind == IO_READ || kind == IO_WRITE); }

const char* io_kind_to_string(uint32_t kind) {
    switch (kind) {
    case IO_READ:
        return "read";
    case IO_WRITE:
        return "write";
    default:
        sys_abort();
    }
}

const char* io_kind_to_string_short(uint32_t kind) {
    switch (kind) {
    case IO_READ:
        return "r";
    case IO_WRITE:
        return "w";
    default:
        sys_abort();
    }
}

const char* io_status_to_string(uint32_t status) {
    switch (status) {
    case IO_STATUS_OK:
        return "ok";
    case IO_STATUS_ERROR:
        return "error";
    default:
        sys_abort();
    }
}

uint64_t io_len_max(void) { return ~(uint64_t)0; }

struct io* io_create(void* state, const char* name, uint64_t len, uint32_t sector_len, uint32_t align_len,
                     io_handler_t handler, io_stats_handler_t stats, io_close_handler_t close) {
    sys_assert(align_len <= IO_MAX_ALIGN_LEN);
    // Zeroed memory leaves closure_handler and closure_env null until io_close sets them.
    struct io* io = (struct io*)sys_alloc_zero(sizeof *io);
    io->state = state;
    io->handler = handler;
    io->len = len;
    io->sector_len = sector_len;
    io->align_len = align_len;
    io->max_op_len = IO_MAX_OP_LEN;
    io->close = close;
    // The io keeps its own copy, which io_closed frees, so the caller's string need not outlive
    // this call.
    io->name = string_copy(name);
    io->stats = stats;
    return io;
}

const char* io_name(struct io* io) {
    sys_assert(io->name);
    return io->name;
}

void io_stats(struct io* io) { io->stats(io->state, io->name); }

static void io_closed(struct io* io) {
    // Both fields are copied out first because the io is already freed when the closure runs.
    io_close_closure_fn handler = io->closure_handler;
    void* env = io->closure_env;
    string_free(io->name);
    sys_free(io, sizeof *io);
    // Running last lets the closure release whatever the backend or the io depended on. A null
    // handler means nobody waits for the close.
    if (handler) handler(env);
}

void io_close(struct io* io, io_close_closure_fn handler, void* env) {
    sys_assert(io->name);
    // The closure must be in place before the backend is called, which may call io_closed at once.
    // For the same reason nothing touches io after that call.
    io->closure_handler = handler;
    io->closure_env = env;
    io->close(io->state, io_closed, io);
}

struct io_master* io_master_create(void* state, io_master_fn io, io_master_fn info, void* word) {
    struct io_master* m = (struct io_master*)sys_alloc_zero(sizeof *m);
    m->state = state;
    m->io = io;
    m->info = info;
    m->word = word;
    return m;
}

void io_master_io(struct io_master* m, void* a, void* b) { m->io(m->state, a, b); }
void io_master_info(struct io_master* m, void* a, void* b) { m->info(m->state, a, b); }
// Hands back the pointer given to io_master_create, so a backend can reach its own state from the
// generic object.
void* io_master_subclass_state(struct io_master* m) { return m->state; }
