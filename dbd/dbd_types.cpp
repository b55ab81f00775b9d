/*
 * Builds, checks, compares, prints and encodes the protocol's small values. Encoders prepend, so
 * one with several fields writes them last first and its decoder reads them in the opposite order;
 * a change to one side needs the mirrored change on the other. A malformed name or sync trips an
 * assertion when it is encoded, while one decoded from a message fails the decoder and is zeroed.
 * Operation ids of both kinds share one counter.
 */
#include "dbd/dbd_types.h"

#include <cstring>

#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "infr/vmstring.h"
#include "linux/sys_mem.h"
#include "linux/sys_random.h"

namespace {

// Shared constants: all zero, so static zero-initialisation builds them.
const dbd_name_t name_empty = {};
const dbd_signature_t signature_empty = {};
const md5_t system_id_zero = {};

// Shared by every client of the module; only touched under the global mutex.
uint16_t op_id_counter = 2;

// The counter starts even and moves by two, so it stays even and leaves the odd value above it for
// manager ids. After 65534 the 16-bit sum wraps to 0, which is skipped in favour of 2, so values
// repeat after 32767 steps.
void op_id_step() {
    op_id_counter = (uint16_t)(op_id_counter + 2);
    if (op_id_counter == 0) op_id_counter = (uint16_t)(op_id_counter + 2);
}

} // namespace

// --- names ---------------------------------------------------------------

bool_t dbd_name_string_ok(const char* text) { return strnlen(text, DBD_NAME_LEN) < DBD_NAME_LEN; }

// Requires a terminator and zeros in every byte after it, since all 128 bytes go on the wire. The
// text ab followed by a zero and then an x is refused, although as a C string it looks fine.
bool_t dbd_name_ok(const dbd_name_t* name) {
    size_t end = strnlen(name->buf, DBD_NAME_LEN);
    if (end == DBD_NAME_LEN) return FALSE; // byte 127 is not zero
    for (size_t i = end; i < DBD_NAME_LEN; i++)
        if (name->buf[i] != '\0') return FALSE;
    return TRUE;
}

void dbd_name_check(const dbd_name_t* s) { sys_assert(dbd_name_ok(s)); }

// The length test must precede the copy: 127 bytes still leave room for the terminator, 128 panic.
// Clearing the whole buffer first supplies both terminator and padding.
void dbd_name_set(dbd_name_t* name, const char* text, const char* context) {
    size_t len = strlen(text);
    if (len >= DBD_NAME_LEN)
        sys_do_panic("DBD_NAME:set:string too long (%u > %u) for '%s'", (unsigned)len, (unsigned)DBD_NAME_LEN,
                     context);
    memset(name, 0, sizeof(*name));
    memcpy(name->buf, text, len);
    if (!dbd_name_ok(name)) sys_do_panic("DBD_NAME:set:problem with name formatting for '%s'", context);
}

void dbd_name_set_truncate(dbd_name_t* name, const char* text) {
    memset(name, 0, sizeof(*name));
    memcpy(name->buf, text, strnlen(text, DBD_NAME_LEN - 1));
}

// A 64-bit number has at most 20 digits, so a prefix of up to 107 bytes always fits; a longer one
// can panic in dbd_name_set.
void dbd_name_set_number(dbd_name_t* name, const char* prefix, uint64_t n) {
    char* text = sys_sprintf("%s%llu", prefix, (unsigned long long)n);
    dbd_name_set(name, text, "name_set_number:should always be OK");
    string_free(text);
}

const dbd_name_t* dbd_name_empty(void) { return &name_empty; }

bool_t dbd_name_is_empty(const dbd_name_t* name) { return dbd_name_eq(name, &name_empty); }

// The checks guarantee a terminator inside each buffer before the string comparison runs. As the
// padding is all zero too, equal text means equal 128 bytes.
bool_t dbd_name_eq(const dbd_name_t* a, const dbd_name_t* b) {
    dbd_name_check(a);
    dbd_name_check(b);
    return string_eq(a->buf, b->buf);
}

int dbd_name_cmp(const dbd_name_t* a, const dbd_name_t* b) {
    dbd_name_check(a);
    dbd_name_check(b);
    return string_cmp(a->buf, b->buf);
}

void marsh_dbd_name(struct marsh* m, const dbd_name_t* name) {
    dbd_name_check(name);
    marsh_buf(m, name->buf, DBD_NAME_LEN);
}

void unmarsh_dbd_name(struct unmarsh* u, dbd_name_t* name) {
    unmarsh_buf(u, name->buf, DBD_NAME_LEN);
    if (!dbd_name_ok(name)) {
        unmarsh_fail(u);
        // Clearing the rejected name keeps it well formed, so a later dbd_name_check on it passes
        // even if the caller has not yet looked at the decoder's state.
        memset(name, 0, sizeof(*name));
    }
}

// --- signatures ----------------------------------------------------------

dbd_signature_t dbd_signature(const dbd_name_t* name, const md5_t* md5) {
    dbd_name_check(name);
    dbd_signature_t s;
    s.name = *name;
    s.md5 = *md5;
    return s;
}

void dbd_signature_check(const dbd_signature_t* signature) { dbd_name_check(&signature->name); }

bool_t dbd_signature_eq(const dbd_signature_t* a, const dbd_signature_t* b) {
    return dbd_name_eq(&a->name, &b->name) && md5_eq(&a->md5, &b->md5);
}

const dbd_signature_t* dbd_signature_empty(void) { return &signature_empty; }

bool_t dbd_signature_is_empty(const dbd_signature_t* s) { return dbd_signature_eq(s, &signature_empty); }

char* dbd_signature_to_string_alloc(const dbd_signature_t* s) {
    dbd_signature_check(s);
    char* md5 = md5_to_string_alloc(&s->md5);
    char* text = sys_sprintf("{'%s', %s}", s->name.buf, md5);
    string_free(md5);
    return text;
}

void marsh_dbd_signature(struct marsh* m, const dbd_signature_t* s) {
    marsh_dbd_name(m, &s->name);
    marsh_md5(m, &s->md5);
}

void unmarsh_dbd_signature(struct unmarsh* u, dbd_signature_t* s) {
    unmarsh_md5(u, &s->md5);
    unmarsh_dbd_name(u, &s->name);
}

// --- endpoints and address records ---------------------------------------

bool_t dbd_endpt_eq(const dbd_endpt_t* a, const dbd_endpt_t* b) {
    return sys_addr_eq(&a->addr, &b->addr) && a->salt == b->salt;
}

void marsh_dbd_endpt(struct marsh* m, const dbd_endpt_t* e) {
    marsh_sys_addr(m, &e->addr);
    marsh_uint32(m, e->salt);
}

void unmarsh_dbd_endpt(struct unmarsh* u, dbd_endpt_t* e) {
    memset(e, 0, sizeof(*e));
    unmarsh_uint32(u, &e->salt);
    unmarsh_sys_addr(u, &e->addr);
}

char* dbd_endpt_to_string_alloc(const dbd_endpt_t* e) {
    char* addr = sys_addr_to_string_alloc(&e->addr);
    char* text = sys_sprintf("{addr=%s;salt=%08x}", addr, (unsigned)e->salt);
    string_free(addr);
    return text;
}

// Hashes field by field, using the address and salt that dbd_endpt_eq compares, so padding in the
// struct cannot make equal endpoints hash apart.
void hash_dbd_endpt(uint32_t* h, const dbd_endpt_t* e) {
    // The address and the port are folded in memory order (network order),
    // the port widened with two zero bytes after it.
    uint8_t port[4] = {0, 0, 0, 0};
    memcpy(port, &e->addr.port, sizeof(e->addr.port));
    hash_buf(h, &e->addr.inet, sizeof(e->addr.inet));
    hash_buf(h, port, sizeof(port));
    hash_uint32(h, e->salt);
}

void marsh_dbd_addr(struct marsh* m, const dbd_addr_t* a) {
    marsh_sys_addr(m, &a->tcp[1]);
    marsh_sys_addr(m, &a->tcp[0]);
    marsh_sys_addr(m, &a->addr);
}

void unmarsh_dbd_addr(struct unmarsh* u, dbd_addr_t* a) {
    memset(a, 0, sizeof(*a));
    unmarsh_sys_addr(u, &a->addr);
    unmarsh_sys_addr(u, &a->tcp[0]);
    unmarsh_sys_addr(u, &a->tcp[1]);
}

char* dbd_addr_to_string_alloc(const dbd_addr_t* a) {
    char* addr = sys_addr_to_string_alloc(&a->addr);
    char* tcp = sys_addr_to_string_alloc(&a->tcp[0]);
    char* text = sys_sprintf("{addr=%s;tcp=%s}", addr, tcp);
    string_free(addr);
    string_free(tcp);
    return text;
}

bool_t dbd_addr_eq(const dbd_addr_t* a, const dbd_addr_t* b) {
    return sys_addr_eq(&a->addr, &b->addr) && sys_addr_eq(&a->tcp[0], &b->tcp[0]) &&
           sys_addr_eq(&a->tcp[1], &b->tcp[1]);
}

// --- system id -----------------------------------------------------------

const md5_t* dbd_system_id_zero(void) { return &system_id_zero; }

// --- sync values ---------------------------------------------------------

void dbd_sync_check(dbd_sync sync) { sys_assert(sync.mask < (1UL << DBD_MAX_REPLICA)); }

void marsh_dbd_sync(struct marsh* m, dbd_sync sync) {
    dbd_sync_check(sync);
    marsh_uint16(m, sync.mod);
    marsh_uint16(m, sync.mask);
}

void unmarsh_dbd_sync(struct unmarsh* u, dbd_sync* sync) {
    unmarsh_uint16(u, &sync->mask);
    unmarsh_uint16(u, &sync->mod);
    // Also taken when the decoder had already failed, so the caller gets a zero sync, never a
    // half-read one.
    if (unmarsh_failed(u) || !dbd_sync_mask_ok(sync->mask)) {
        unmarsh_fail(u);
        sync->mask = 0;
        sync->mod = 0;
    }
}

char* dbd_sync_to_string_alloc(dbd_sync sync) {
    return sys_sprintf("{%u;%04x}", (unsigned)sync.mod, (unsigned)sync.mask);
}

// --- volume layer instances ----------------------------------------------

void marsh_voltime(struct marsh* m, voltime v) {
    marsh_uint64(m, v.ltime);
    marsh_uint64(m, v.volume_id);
}

void unmarsh_voltime(struct unmarsh* u, voltime* v) {
    unmarsh_uint64(u, &v->volume_id);
    unmarsh_uint64(u, &v->ltime);
}

char* voltime_to_string_alloc(voltime v) {
    return sys_sprintf("{%llu;%llu}", (unsigned long long)v.volume_id, (unsigned long long)v.ltime);
}

// --- operation ids and random digests ------------------------------------

dbd_op_id_t dbd_op_id_client(void) {
    op_id_step();
    return op_id_counter;
}

// Steps the same counter as the client ids, then adds one: from 4 the step gives 6 and the id is
// 7. The two kinds cannot collide, as their parity differs.
dbd_op_id_t dbd_op_id_manager(void) {
    op_id_step();
    return (dbd_op_id_t)op_id_counter + 1;
}

// The random number and then the time go in front of the caller's message before the digest is
// taken, so equal messages still give different digests in practice. The caller's encoder is
// changed by this.
void dbd_marsh_rand(uint64_t now, struct marsh* m, md5_t* digest) {
    marsh_uint64(m, sys_random64(UINT64_MAX));
    marsh_time(m, now);
    marsh_md5_calc(m, digest);
    // Keeps the zero value free: an all-zero digest becomes 1 followed by fifteen zero bytes.
    if (md5_is_zero(digest)) digest->buf[0] = 1;
}
