// /proc entries with the read_proc convention: the routine fills page from
// the position off, up to count bytes, sets *eof at the end, and may set
// *start to say where its data is, or, as a value below the page's address,
// by how much the position advances. A call gets at most 3072 bytes of room.
// Routines run under the /proc lock: they never create or remove entries,
// and removing an entry waits for a read in progress.
#pragma once
#include "kernel/types.h"

typedef int(read_proc_t)(char* page, char** start, long off, int count, int* eof, void* data);

#ifndef S_IFDIR
#define S_IFDIR 0040000
#define S_IFREG 0100000
#endif

struct proc_dir_entry {
    const char* name;
    unsigned short mode;
    read_proc_t* read_proc;
    void* data;
    struct proc_dir_entry* parent;
    struct proc_dir_entry* subdir;
    struct proc_dir_entry* next;
};

extern struct proc_dir_entry proc_root;

// A null parent is the /proc root. Null when the name is taken or no memory.
struct proc_dir_entry* create_proc_entry(const char* name, unsigned short mode, struct proc_dir_entry* parent);
struct proc_dir_entry* proc_mkdir(const char* name, struct proc_dir_entry* parent);
// Removes the entry (and anything below it).
void remove_proc_entry(const char* name, struct proc_dir_entry* parent);
