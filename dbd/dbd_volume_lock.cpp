/*
 * Decides whether a client owns its volume by comparing the granted lock with the client's own,
 * and encodes, decodes and prints such locks. The mode picks the test: shared asks nothing more,
 * exclusive compares owners, dlm compares grant times. FALSE may come with an OK status, so
 * callers need both results.
 */
#include "dbd/dbd_volume_lock.h"

#include <cstring>

#include "infr/marsh.h"
#include "infr/vmstring.h"
#include "linux/sys_diag.h"

// Writes the fields in the reverse of the order in which unmarsh_dbd_volume_lock reads them, so a
// change to one must be mirrored in the other.
void marsh_dbd_volume_lock(struct marsh* m, const dbd_volume_lock_t* lock) {
    dbd_volume_lock_mode_check(lock->mode);
    dbd_signature_check(&lock->owner);
    marsh_uint64(m, lock->dlm_time);
    marsh_dbd_signature(m, &lock->owner);
    marsh_dbd_volume_lock_mode(m, lock->mode);
    marsh_uint64(m, lock->ltime);
}

void unmarsh_dbd_volume_lock(struct unmarsh* u, dbd_volume_lock_t* lock) {
    memset(lock, 0, sizeof(*lock));
    unmarsh_uint64(u, &lock->ltime);
    unmarsh_dbd_volume_lock_mode(u, &lock->mode);
    unmarsh_dbd_signature(u, &lock->owner);
    unmarsh_uint64(u, &lock->dlm_time);
}

char* dbd_volume_lock_to_string_alloc(const dbd_volume_lock_t* lock) {
    char* owner = dbd_signature_to_string_alloc(&lock->owner);
    char* text = sys_sprintf("{ltime=%llu;mode=%s;dlm_time=%llu;owner=%s}", (unsigned long long)lock->ltime,
                             dbd_volume_lock_mode_to_string(lock->mode), (unsigned long long)lock->dlm_time, owner);
    string_free(owner);
    return text;
}

bool_t dbd_volume_lock_is_owner(dbd_volume_lock_t granted, dbd_volume_lock_t own, dbd_volume_status* status) {
    // An own ltime of 0 skips this test; otherwise 4 against a granted 5 is refused, while 5 or 6
    // goes on.
    if (own.ltime != 0 && own.ltime < granted.ltime) {
        *status = DBD_VOLUME_STATUS_CLIENT_INVALID_LTIME;
        return FALSE;
    }
    // Decoded locks were checked when read: an invalid mode here is our own.
    dbd_volume_lock_mode_check(granted.mode);
    dbd_volume_lock_mode_check(own.mode);
    if (!(granted.mode == own.mode)) {
        *status = DBD_VOLUME_STATUS_CLIENT_WRONG_MODE;
        return FALSE;
    }
    *status = DBD_VOLUME_STATUS_OK;
    switch (granted.mode.DBD_OPAQUE_FIELD) {
    case DBD_VOLUME_LOCK_MODE_SHARED.DBD_OPAQUE_FIELD:
        return TRUE;
    case DBD_VOLUME_LOCK_MODE_EXCLUSIVE.DBD_OPAQUE_FIELD:
        if (dbd_signature_eq(&granted.owner, &own.owner)) return TRUE;
        // Nobody owns it: neither does this client, and nothing is wrong.
        if (dbd_signature_is_empty(&granted.owner)) return FALSE;
        *status = DBD_VOLUME_STATUS_CLIENT_NOT_OWNER;
        return FALSE;
    case DBD_VOLUME_LOCK_MODE_DLM.DBD_OPAQUE_FIELD:
        if (own.dlm_time == granted.dlm_time) return TRUE;
        // With own 7 and granted 5 the status stays OK; with own 5 and granted 7 it becomes
        // DLM_BLOCKED.
        if (own.dlm_time > granted.dlm_time) return FALSE;
        *status = DBD_VOLUME_STATUS_DLM_BLOCKED;
        return FALSE;
    default:
        sys_abort();
    }
}
