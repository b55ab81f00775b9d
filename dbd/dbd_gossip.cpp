/*
 * Encodes and decodes gossip messages and routes received ones to handlers. An encoder starts from
 * an empty buffer, prepends the body from its last field to its first and puts the header on at
 * the end, while the matching decoder reads forward. On receipt the dispatcher decodes the header,
 * compares system digests, and passes the rest to the handler registered for the type, which calls
 * the body decoder. The iSCSI lock messages use a smaller header of their own and do not pass
 * through dbd_marsh_gossip.
 */
#include "dbd/dbd_gossip.h"

#include <cstring>

#include "infr/trace.h"
#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"


namespace {

// Lets a decoder issue its reads in a row and ask once at the end, since a failure stays recorded
// in the decoder.
bool_t good(struct unmarsh* u) { return !unmarsh_failed(u); }

constexpr dbd_gossip_header_t make_empty_header() {
    dbd_gossip_header_t h = {};
    // Above the highest accepted version, so a header that was never filled in cannot pass for
    // version 0.
    h.proto_version = 0xFFFF;
    // One past the last type. Zero would not do, because it is the valid type STORE.
    h.type = dbd_gossip_type{DBD_GOSSIP_TYPE_MAX};
    return h;
}

const dbd_gossip_header_t empty_header = make_empty_header();

// A version text that holds a NUL within its length is not one that any
// encoder writes; it would read back shorter than it came.
void unmarsh_version_text(struct unmarsh* u, struct version_id* v) {
    // The offset is kept because the length of the text is later derived from how far the read
    // moved.
    uint32_t before = u->ofs;
    unmarsh_version_id(u, v);
    if (unmarsh_failed(u)) return;
    // Four of the bytes read are not text. An 11-character version moves the offset by 15, which
    // leaves 11.
    uint32_t chars = u->ofs - before - 4;
    // A NUL at index 3 of those 11 characters makes strnlen return 3, and the mismatch fails the
    // message.
    if (strnlen(v->buf, sizeof(v->buf)) != chars) {
        unmarsh_fail(u);
        memset(v, 0, sizeof(*v));
    }
}

bool_t is_iscsi_manager_type(dbd_gossip_type t) {
    // Covers the fields 6 to 9, and relies on those four types being adjacent in their list.
    return t.DBD_OPAQUE_FIELD >= DBD_GOSSIP_TYPE_ISCSI_MANAGER_UNI.DBD_OPAQUE_FIELD &&
           t.DBD_OPAQUE_FIELD <= DBD_GOSSIP_TYPE_MANAGER_ISCSI_MULTI.DBD_OPAQUE_FIELD;
}

void marsh_inet3(struct marsh* m, const uint32_t inet[3]) {
    // Prepending from index 2 down to 0 leaves them as 0, 1, 2 on the wire, the order in which the
    // status decoder reads them.
    for (int i = 2; i >= 0; i--) marsh_inet(m, inet[i]);
}

} // namespace

// The lock request and the lock release share their body: a number, a lock.
static struct marsh* marsh_number_lock(dbd_iscsi_gossip_type type, uint64_t number, const dbd_volume_lock_t* lock) {
    // On the wire this becomes version, type, number, lock: the reverse of the calls below.
    struct marsh* m = marsh_create();
    marsh_dbd_volume_lock(m, lock);
    marsh_uint64(m, number);
    dbd_marsh_iscsi_gossip_header(m, type);
    return m;
}

static bool_t unmarsh_number_lock(struct unmarsh* u, uint64_t* number, dbd_volume_lock_t* lock) {
    // Expects the iSCSI header to have been read already, since the number follows directly after
    // it.
    unmarsh_uint64(u, number);
    unmarsh_dbd_volume_lock(u, lock);
    return good(u);
}

// The header is shared and constant, so copy it before changing anything and do not free it.
const dbd_gossip_header_t* dbd_gossip_header_empty(void) { return &empty_header; }

void dbd_marsh_gossip(struct marsh* m, dbd_gossip_header_t* header) {
    // Overwrites whatever the caller had put there, which is one reason the header is not const.
    header->version = version_id_create();
    // Version 1 is refused by dbd_unmarsh_gossip, so it must not be sent. The caller sets
    // proto_version, as nothing here fills it in.
    sys_assert(!dbd_version_auto_discovery_eqc(header->proto_version, 1));
    // These types may go out only in a header that carries the system digest.
    if (is_iscsi_manager_type(header->type))
        sys_assert(dbd_version_auto_discovery_greater_eqc(header->proto_version, 2));
    dbd_gossip_type_check(header->type);
    // Prepended first, so it ends up as the header's last field. Version 0 simply lacks it: with
    // an 11-character version text such a header takes 190 bytes instead of 206.
    if (dbd_version_auto_discovery_greater_eqc(header->proto_version, 2)) marsh_md5(m, &header->system_md5);
    marsh_dbd_addr(m, &header->addr);
    marsh_dbd_endpt(m, &header->endpt);
    marsh_version_id(m, &header->version);
    marsh_dbd_name(m, &header->sender.name);
    marsh_md5(m, &header->sender.md5);
    marsh_dbd_gossip_type(m, header->type);
    // Prepended last so that it comes first on the wire, where the reader needs it to decide
    // whether and how to read the rest.
    marsh_uint16(m, header->proto_version);
}

bool_t dbd_unmarsh_gossip(struct unmarsh* u, dbd_gossip_header_t* header) {
    // Gives the fields that are not read a defined value. For version 0 the system digest stays
    // zero, which the dispatcher accepts for any system.
    memcpy(header, &empty_header, sizeof(*header));
    unmarsh_uint16(u, &header->proto_version);
    if (unmarsh_failed(u)) return FALSE;
    // A refused version returns FALSE without failing the decoder, so callers must go by the
    // result and not by unmarsh_failed.
    if (header->proto_version == 1) return FALSE;
    if (header->proto_version > DBD_GOSSIP_PROTO_VERSION_MAX) {
        sys_eprintf("unmarsh_auto_discovery:bad version %u > max supported version %u\n",
                    (unsigned)header->proto_version, (unsigned)DBD_GOSSIP_PROTO_VERSION_MAX);
        return FALSE;
    }
    unmarsh_dbd_gossip_type(u, &header->type);
    if (unmarsh_failed(u)) return FALSE;
    // A header that stops after its type announces nothing.
    if (unmarsh_length(u) == 0) return FALSE;
    unmarsh_md5(u, &header->sender.md5);
    unmarsh_dbd_name(u, &header->sender.name);
    unmarsh_version_text(u, &header->version);
    unmarsh_dbd_endpt(u, &header->endpt);
    unmarsh_dbd_addr(u, &header->addr);
    // The encoder tests for 2 or more. The two agree because anything above 2 has been refused by
    // now.
    if (header->proto_version == 2) unmarsh_md5(u, &header->system_md5);
    return good(u);
}

// --- bodies ---------------------------------------------------------------

struct marsh* dbd_marsh_gossip_client(dbd_gossip_header_t* header, const dbd_name_t* authgroup,
                                      const dbd_name_t* volume, uint64_t volume_id, uint64_t ltime,
                                      bool_t read_access, bool_t write_access, bool_t exclusive,
                                      const dbd_volume_lock_t* lock) {
    // The type is the caller's choice between the two, so it is checked here rather than set.
    sys_assert(header->type == DBD_GOSSIP_TYPE_CLIENT_UNI || header->type == DBD_GOSSIP_TYPE_CLIENT_MULTI);
    struct marsh* m = marsh_create();
    // The lock is the body's last field, hence the first one prepended. A changed order has to be
    // mirrored in dbd_unmarsh_gossip_client.
    marsh_dbd_volume_lock(m, lock);
    marsh_bool(m, exclusive);
    marsh_bool(m, write_access);
    marsh_bool(m, read_access);
    marsh_uint64(m, ltime);
    marsh_uint64(m, volume_id);
    marsh_dbd_name(m, volume);
    marsh_dbd_name(m, authgroup);
    dbd_marsh_gossip(m, header);
    return m;
}

bool_t dbd_unmarsh_gossip_client(struct unmarsh* u, dbd_name_t* authgroup, dbd_name_t* volume, uint64_t* volume_id,
                                 uint64_t* ltime, bool_t* read_access, bool_t* write_access, bool_t* exclusive,
                                 dbd_volume_lock_t* lock) {
    // Use the outputs only when the result is TRUE, as a failure at a late field comes after
    // earlier ones were stored. Bytes left after the lock do not affect the result.
    unmarsh_dbd_name(u, authgroup);
    unmarsh_dbd_name(u, volume);
    unmarsh_uint64(u, volume_id);
    unmarsh_uint64(u, ltime);
    unmarsh_bool(u, read_access);
    unmarsh_bool(u, write_access);
    unmarsh_bool(u, exclusive);
    unmarsh_dbd_volume_lock(u, lock);
    return good(u);
}

struct marsh* dbd_marsh_gossip_store(dbd_gossip_header_t* header, uint32_t incarnation, uint64_t number,
                                     const dbd_name_t* name) {
    // This changes the caller's header, so one reused for a client message needs its type set
    // again.
    header->type = DBD_GOSSIP_TYPE_STORE;
    struct marsh* m = marsh_create();
    marsh_dbd_name(m, name);
    marsh_uint64(m, number);
    marsh_uint32(m, incarnation);
    dbd_marsh_gossip(m, header);
    return m;
}

bool_t dbd_unmarsh_gossip_store(struct unmarsh* u, uint32_t* incarnation, uint64_t* number, dbd_name_t* name) {
    // Reads incarnation, number and name, the reverse of the order in which the encoder prepends
    // them.
    unmarsh_uint32(u, incarnation);
    unmarsh_uint64(u, number);
    unmarsh_dbd_name(u, name);
    return good(u);
}

// --- iSCSI lock messages ------------------------------------------------------

void dbd_marsh_iscsi_gossip_header(struct marsh* m, dbd_iscsi_gossip_type type) {
    // The type goes on before the version and so follows it on the wire: two bytes of version,
    // then one of type.
    marsh_enum(m, type.DBD_OPAQUE_FIELD, DBD_ISCSI_GOSSIP_TYPE_MAX);
    marsh_uint16(m, DBD_ISCSI_GOSSIP_PROTO_VERSION);
}

bool_t dbd_unmarsh_iscsi_gossip_header(struct unmarsh* u, dbd_iscsi_gossip_header_t* header) {
    memset(header, 0, sizeof(*header));
    unmarsh_uint16(u, &header->proto_version);
    // Zero is below the bound and decodes, although no constant has it. Callers should match the
    // type against the three constants.
    header->type.DBD_OPAQUE_FIELD = unmarsh_enum_ret(u, DBD_ISCSI_GOSSIP_TYPE_MAX);
    return good(u);
}

struct marsh* dbd_marsh_gossip_iscsi_vip_lock_request(uint64_t number, const dbd_volume_lock_t* lock) {
    // Differs from a release only in the type, so the receiver must look at the header to tell
    // them apart.
    return marsh_number_lock(DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_REQUEST, number, lock);
}

bool_t dbd_unmarsh_gossip_iscsi_vip_lock_request(struct unmarsh* u, uint64_t* number, dbd_volume_lock_t* lock) {
    return unmarsh_number_lock(u, number, lock);
}

struct marsh* dbd_marsh_gossip_iscsi_vip_lock_status(uint64_t seqno, uint64_t number, dbd_volume_status status,
                                                     const dbd_volume_lock_t* lock, const uint32_t inet[3]) {
    struct marsh* m = marsh_create();
    // The addresses close the message, after the lock.
    marsh_inet3(m, inet);
    marsh_dbd_volume_lock(m, lock);
    marsh_dbd_volume_status(m, status);
    marsh_uint64(m, number);
    marsh_uint64(m, seqno);
    dbd_marsh_iscsi_gossip_header(m, DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_STATUS);
    return m;
}

bool_t dbd_unmarsh_gossip_iscsi_vip_lock_status(struct unmarsh* u, uint64_t* seqno, uint64_t* number,
                                                dbd_volume_status* status, dbd_volume_lock_t* lock,
                                                uint32_t inet[3]) {
    unmarsh_uint64(u, seqno);
    unmarsh_uint64(u, number);
    unmarsh_dbd_volume_status(u, status);
    unmarsh_dbd_volume_lock(u, lock);
    // Ascending order matches what marsh_inet3 leaves on the wire.
    for (int i = 0; i < 3; i++) unmarsh_inet(u, &inet[i]);
    return good(u);
}

struct marsh* dbd_marsh_gossip_iscsi_vip_lock_release(uint64_t number, const dbd_volume_lock_t* lock) {
    return marsh_number_lock(DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_RELEASE, number, lock);
}

bool_t dbd_unmarsh_gossip_iscsi_vip_lock_release(struct unmarsh* u, uint64_t* number, dbd_volume_lock_t* lock) {
    return unmarsh_number_lock(u, number, lock);
}

// --- dispatcher -----------------------------------------------------------------

dbd_gossip_dispatcher_t* dbd_gossip_dispatcher_alloc(void) {
    // Zeroed memory is a working start: with no handlers every message is dropped, and a zero
    // digest turns the system filter off.
    return (dbd_gossip_dispatcher_t*)sys_alloc_zero(sizeof(dbd_gossip_dispatcher_t));
}

void dbd_gossip_dispatcher_free(dbd_gossip_dispatcher_t* d) {
    if (!d) return;
    // Frees the table only. The env pointers belong to whoever registered them.
    sys_free(d, sizeof(*d));
}

bool_t dbd_gossip_dispatcher_register(dbd_gossip_dispatcher_t* d, dbd_gossip_type type, dbd_gossip_handler handler,
                                      void* env) {
    // Must come before the slot is taken, because the type is used as an index.
    dbd_gossip_type_check(type);
    dbd_gossip_dispatch* slot = &d->dispatch[type.DBD_OPAQUE_FIELD];
    // Read before the slot is overwritten. Registering a null handler empties the slot, and the
    // next registration then reports TRUE.
    bool_t was_empty = slot->handler == nullptr;
    slot->handler = handler;
    slot->env = env;
    return was_empty;
}

void dbd_gossip_dispatcher_set_system_md5(dbd_gossip_dispatcher_t* d, const md5_t* digest) {
    // Copied by value, so the caller's digest need not outlive the call.
    d->system_md5 = *digest;
    static constinit struct trace_line tl;
    if (trace_point_on(tl, "DBD_GOSSIP_DISPATCHER", "", "DBD_GOSSIP_DISPATCHER", "")) {
        // Built only when the trace point is on, and freed after the message has been formatted
        // from it.
        char* text = md5_to_string_alloc(digest);
        trace_fire(&tl, sys_sprintf("************* setting system_md5 to %s", text));
        string_free(text);
    }
}

// Points into the dispatcher, so it is valid only as long as that is, and a later set shows
// through it.
const md5_t* dbd_gossip_dispatcher_get_system_md5(const dbd_gossip_dispatcher_t* d) { return &d->system_md5; }

void dbd_gossip_dispatcher_dispatch(dbd_gossip_dispatcher_t* d, struct unmarsh* message) {
    dbd_gossip_header_t header;
    if (!dbd_unmarsh_gossip(message, &header)) {
        // Each path below either frees the message or gives it to a handler, so the caller must
        // not touch it after this call.
        unmarsh_free(message);
        return;
    }
    // Drops a message only when both digests are set and differ. If either is zero it passes,
    // which includes every version 0 message.
    if (!md5_is_zero(&d->system_md5) && !md5_is_zero(&header.system_md5) &&
        !md5_eq(&d->system_md5, &header.system_md5)) {
        static constinit struct trace_line tl;
        if (trace_point_on(tl, "DBD_GOSSIP_DISPATCHER", "", "DBD_GOSSIP_DISPATCHER", "")) {
            char* msg = md5_to_string_alloc(&header.system_md5);
            char* own = md5_to_string_alloc(&d->system_md5);
            trace_fire(&tl, sys_sprintf("dispatch: msg md5 %s != system md5 %s", msg, own));
            string_free(msg);
            string_free(own);
        }
        unmarsh_free(message);
        return;
    }
    // A decoded type is below 10, so the index stays inside the table.
    const dbd_gossip_dispatch* slot = &d->dispatch[header.type.DBD_OPAQUE_FIELD];
    if (!slot->handler) {
        unmarsh_free(message);
        return;
    }
    // The header lives in this stack frame, so a handler that defers its work must copy it. The
    // message may already be freed when the handler returns.
    slot->handler(slot->env, &header, message);
}
