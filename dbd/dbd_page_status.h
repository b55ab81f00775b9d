// Page status of one replica's copy of a page, the rule that says whether a
// copy counts as synced, and the accumulator that folds the answers of one
// layer's replicas into summary flags.
#pragma once
#include "dbd/dbd_enum.h"
#include "dbd/dbd_types.h"
#include "linux/sys_types.h"

// The flags share one byte: valid bit 0, cleaned bit 1, blocked bit 2,
// blocked_global bit 3 (also the bit numbers of the reply's bits byte).
struct dbd_page_status_t {
    dbd_sync sync;
    uint32_t valid : 1;
    uint32_t cleaned : 1;
    uint32_t blocked : 1;
    uint32_t blocked_global : 1;
};

#define DBD_PAGE_STATUS_VALID 0x1u
#define DBD_PAGE_STATUS_CLEANED 0x2u
#define DBD_PAGE_STATUS_BLOCKED 0x4u
#define DBD_PAGE_STATUS_BLOCKED_GLOBAL 0x8u

// Consistent: valid ==> mask != 0, blocked_global ==> blocked, cleaned ==> valid.
// The test is for statuses from stores (a failing one fails the message);
// the check asserts it on the module's own.
bool_t dbd_page_status_consistent(const dbd_page_status_t* ps);
void dbd_page_status_check(dbd_page_status_t ps);

uint8_t dbd_page_status_bits(const dbd_page_status_t* ps);
// Builds a status from a store's sync and bits byte (bits above bit 3 are
// ignored) for the region mod it was asked about; false (and an all-zero
// status) when the mask is 16 or more, the status is not consistent, or a
// valid copy names another region (folding it would be fatal).
bool_t dbd_page_status_of_bits(dbd_sync sync, uint8_t bits, uint16_t mod, dbd_page_status_t* ps);

bool_t dbd_page_status_synced_fast(bool_t valid, bool_t cleaned, bool_t blocked, dbd_chain_sync sync);
bool_t dbd_page_status_synced(const dbd_page_status_t* ps, dbd_chain_sync sync);
// Whether the local mask covers every bit of the global one (same region).
bool_t dbd_sync_is_clean(dbd_sync global, dbd_sync local);

char* dbd_page_status_to_string_alloc(dbd_page_status_t ps);
char* dbd_page_statusp_to_string_alloc(const dbd_page_status_t* ps);
char* dbd_page_status_to_string_alloc_no_sync(const dbd_page_status_t* ps);

// What was folded for one replica position.
struct dbd_page_status_accum_item_t {
    dbd_page_status_t ps;
    dbd_chain_sync sync;
    dbd_chain_status status;
    uint64_t store_id;
    uint32_t exists : 1;
    uint32_t deleted : 1;
    uint32_t active : 1; // this position has been folded
};

// Flags named exist_* start clear and are ORed; flags named all_* start set
// and are ANDed, so they stay vacuously true until a replica breaks them.
struct dbd_page_status_accum_t {
    struct {
        uint32_t pos; // DBD_MAX_REPLICA while there is none
        uint64_t store_id;
    } min_valid_up; // lowest UP replica position with a valid copy
    uint32_t nreplica;
    uint32_t exists : 1;
    uint32_t exist_valid : 1;
    uint32_t exist_clean : 1;
    uint32_t exist_deleted : 1;
    uint32_t exist_valid_up : 1;
    uint32_t all_up_valid : 1;
    uint32_t exist_page_dirty : 1;
    uint32_t exist_synced : 1;
    uint32_t all_blocked_global : 1;
    uint32_t all_blocked : 1;
    uint32_t all_deleted : 1;
    uint32_t all_clean : 1;
    uint32_t all_valid : 1;
    uint32_t all_synced : 1;
    dbd_page_status_accum_item_t items[DBD_MAX_REPLICA];
};

void dbd_page_status_accum_init(dbd_page_status_accum_t* acc, uint32_t nreplica);
// Folds a replica that answered with a page status.
void dbd_page_status_accum_ok(dbd_page_status_accum_t* acc, const dbd_page_status_t* ps, dbd_chain_sync sync,
                              dbd_sync global, dbd_chain_status status, uint32_t pos, uint64_t store_id);
// Folds a replica that answered without one (deleted or failed).
void dbd_page_status_accum_error(dbd_page_status_accum_t* acc, bool_t deleted, dbd_sync global,
                                 dbd_chain_status status, uint32_t pos, uint64_t store_id);
void dbd_page_status_accum_check(const dbd_page_status_accum_t* acc);
char* dbd_page_status_accum_to_string_alloc(const dbd_page_status_accum_t* acc);
char* dbd_page_status_accum_item_to_string_alloc(const dbd_page_status_accum_t* acc, uint32_t pos);
