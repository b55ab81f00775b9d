// The lock a manager grants a client on its volume, and the rule that decides
// whether the client still owns the volume under a granted lock.
#pragma once
#include "dbd/dbd_enum.h"
#include "dbd/dbd_types.h"
#include "linux/sys_types.h"

struct marsh;
struct unmarsh;

struct dbd_volume_lock_t {
    uint64_t ltime; // logical time of the grant; 0 while no lock is held
    dbd_volume_lock_mode mode;
    dbd_signature_t owner; // empty when nobody owns the volume
    uint64_t dlm_time;     // the lock manager's grant time, compared in dlm mode
};

// ltime, mode, owner.md5, owner.name, dlm_time.
#define DBD_VOLUME_LOCK_MARSH_LEN 161

void marsh_dbd_volume_lock(struct marsh* m, const dbd_volume_lock_t* lock);
// A mode of 3 or more or a malformed owner name fails the decoder.
void unmarsh_dbd_volume_lock(struct unmarsh* u, dbd_volume_lock_t* lock);
char* dbd_volume_lock_to_string_alloc(const dbd_volume_lock_t* lock);

// True only when the client owns the volume under the granted lock; status is
// always set to the volume status that explains the answer.
bool_t dbd_volume_lock_is_owner(dbd_volume_lock_t granted, dbd_volume_lock_t own, dbd_volume_status* status);
