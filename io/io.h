// I/O kinds and status, and the generic I/O object with its close protocol.
#pragma once
#include "linux/sys_types.h"

// The functions below take kinds and statuses as plain uint32_t; the to-string functions abort on
// a value outside these enums instead of returning a placeholder.
enum io_kind : uint32_t { IO_READ = 0, IO_WRITE = 1 };
enum io_status : uint32_t { IO_STATUS_OK = 0, IO_STATUS_ERROR = 1 };

#define IO_MAX_ALIGN_LEN 4096
#define IO_MAX_OP_LEN 0x100000

void io_kind_check(uint32_t kind);
const char* io_kind_to_string(uint32_t kind);
const char* io_kind_to_string_short(uint32_t kind);
const char* io_status_to_string(uint32_t status);
uint64_t io_len_max(void);

struct io;
typedef void (*io_handler_t)(void* state, void* a, void* b);
typedef void (*io_stats_handler_t)(void* state, const char* name);
typedef void (*io_closed_fn)(struct io* io);
// The backend must call closed(io) exactly once, when it no longer needs the io. That call frees
// the object, so a second one would free it twice.
typedef void (*io_close_handler_t)(void* state, io_closed_fn closed, struct io* io);
typedef void (*io_close_closure_fn)(void* env);

// Created by io_create and freed only through the close protocol. The state pointer is passed as
// the first argument to the stats and close handlers and stays the backend's to release.
struct io {
    void* state;
    io_handler_t handler;
    uint64_t len;
    uint32_t sector_len;
    uint32_t align_len;
    uint32_t max_op_len;
    io_close_handler_t close;
    // Owned by the io.
    char* name;
    io_stats_handler_t stats;
    // Set by io_close; may be null.
    io_close_closure_fn closure_handler;
    void* closure_env;
};

struct io* io_create(void* state, const char* name, uint64_t len, uint32_t sector_len, uint32_t align_len,
                     io_handler_t handler, io_stats_handler_t stats, io_close_handler_t close);
const char* io_name(struct io* io);
void io_stats(struct io* io);
void io_close(struct io* io, io_close_closure_fn handler, void* env);

// Both entry points of an io_master share this shape; a and b are passed on untouched, so their
// meaning is between caller and backend.
typedef void (*io_master_fn)(void* state, void* a, void* b);
struct io_master {
    void* state;
    io_master_fn io;
    io_master_fn info;
    void* word;
};
struct io_master* io_master_create(void* state, io_master_fn io, io_master_fn info, void* word);
void io_master_io(struct io_master* m, void* a, void* b);
void io_master_info(struct io_master* m, void* a, void* b);
void* io_master_subclass_state(struct io_master* m);
