// Small value types of the storage protocol: names, signatures, endpoints and
// address records, the system id, sync values, volume layer instances,
// operation ids and random digests.
#pragma once
#include <cstddef>
#include <type_traits>

#include "infr/md5.h"
#include "linux/sys_addr.h"
#include "linux/sys_diag.h"
#include "linux/sys_types.h"

struct marsh;
struct unmarsh;

#define DBD_NAME_LEN 128
#define DBD_MAX_REPLICA 4
#define DBD_PAGE_LEN 0x40000u

inline bool_t dbd_page_aligned(uint64_t ofs) { return (ofs % DBD_PAGE_LEN) == 0; }

// Asserts "a ==> b" on the module's own values, naming both sides.
#define dbd_assert_implies(a, b) \
    ((!(a) || (b)) ? (void)0 : sys_assert_fail(#a " ==> " #b, SYS_FILE, __LINE__, __func__))

// Offset of a member given the record's pointer type, as layout checks name it.
#define member_offset(ptr_type, member) offsetof(std::remove_pointer_t<ptr_type>, member)

// --- names ---------------------------------------------------------------

// A text of at most 127 bytes, zero-padded to 128.
struct dbd_name_t {
    char buf[DBD_NAME_LEN];
};
static_assert(sizeof(dbd_name_t) == DBD_NAME_LEN, "dbd_name_t is 128 bytes");

bool_t dbd_name_string_ok(const char* text);
bool_t dbd_name_ok(const dbd_name_t* name);
void dbd_name_check(const dbd_name_t* s);
void dbd_name_set(dbd_name_t* name, const char* text, const char* context);
void dbd_name_set_truncate(dbd_name_t* name, const char* text);
void dbd_name_set_number(dbd_name_t* name, const char* prefix, uint64_t n);
const dbd_name_t* dbd_name_empty(void);
bool_t dbd_name_is_empty(const dbd_name_t* name);
bool_t dbd_name_eq(const dbd_name_t* a, const dbd_name_t* b);
int dbd_name_cmp(const dbd_name_t* a, const dbd_name_t* b);
void marsh_dbd_name(struct marsh* m, const dbd_name_t* name);
// A name that is not well formed fails the decoder and reads as empty.
void unmarsh_dbd_name(struct unmarsh* u, dbd_name_t* name);

// --- signatures ----------------------------------------------------------

// On the wire md5 first, then name (144 bytes).
struct dbd_signature_t {
    dbd_name_t name;
    md5_t md5;
};
static_assert(sizeof(dbd_signature_t) == 144, "dbd_signature_t is 144 bytes");
#define DBD_SIGNATURE_MARSH_LEN 144

dbd_signature_t dbd_signature(const dbd_name_t* name, const md5_t* md5);
void dbd_signature_check(const dbd_signature_t* signature);
bool_t dbd_signature_eq(const dbd_signature_t* a, const dbd_signature_t* b);
const dbd_signature_t* dbd_signature_empty(void);
bool_t dbd_signature_is_empty(const dbd_signature_t* s);
char* dbd_signature_to_string_alloc(const dbd_signature_t* s);
void marsh_dbd_signature(struct marsh* m, const dbd_signature_t* s);
void unmarsh_dbd_signature(struct unmarsh* u, dbd_signature_t* s);

// --- endpoints and address records ---------------------------------------

struct dbd_endpt_t {
    struct sys_addr addr; // datagram address, network byte order
    uint32_t salt;        // tells incarnations at one address apart
};

bool_t dbd_endpt_eq(const dbd_endpt_t* a, const dbd_endpt_t* b);
void marsh_dbd_endpt(struct marsh* m, const dbd_endpt_t* e);
void unmarsh_dbd_endpt(struct unmarsh* u, dbd_endpt_t* e);
char* dbd_endpt_to_string_alloc(const dbd_endpt_t* e);
void hash_dbd_endpt(uint32_t* h, const dbd_endpt_t* e);

#pragma pack(push, 1)
struct dbd_addr_t {
    struct sys_addr addr;   // datagram address
    struct sys_addr tcp[2]; // stream candidates
};
#pragma pack(pop)
static_assert(sizeof(dbd_addr_t) == 18, "dbd_addr_t is 18 packed bytes");

void marsh_dbd_addr(struct marsh* m, const dbd_addr_t* a);
void unmarsh_dbd_addr(struct unmarsh* u, dbd_addr_t* a);
char* dbd_addr_to_string_alloc(const dbd_addr_t* a);
bool_t dbd_addr_eq(const dbd_addr_t* a, const dbd_addr_t* b);

// --- system id -----------------------------------------------------------

// The MD5 of the management group's name; all zero when none is given.
const md5_t* dbd_system_id_zero(void);

// --- sync values ---------------------------------------------------------

// In memory (and in raw records) mod in the low half, mask in the high half;
// encoded, mask first.
struct dbd_sync {
    uint16_t mod;  // region index within the layer
    uint16_t mask; // replica positions, below 1 << DBD_MAX_REPLICA
};
static_assert(sizeof(dbd_sync) == 4, "dbd_sync is 4 bytes");

inline bool_t dbd_sync_mask_ok(uint32_t mask) { return mask < (1UL << DBD_MAX_REPLICA); }
void dbd_sync_check(dbd_sync sync);
void marsh_dbd_sync(struct marsh* m, dbd_sync sync);
// A mask of 16 or more fails the decoder.
void unmarsh_dbd_sync(struct unmarsh* u, dbd_sync* sync);
char* dbd_sync_to_string_alloc(dbd_sync sync);

// --- volume layer instances ----------------------------------------------

struct voltime {
    uint64_t volume_id; // 0: no volume
    uint64_t ltime;     // the layer's logical time, valid when not 0
};

inline bool_t dbd_volume_id_is_zero(uint64_t volume_id) { return volume_id == 0; }
inline bool_t dbd_ltime_is_valid(uint64_t ltime) { return ltime != 0; }

void marsh_voltime(struct marsh* m, voltime v);
void unmarsh_voltime(struct unmarsh* u, voltime* v);
char* voltime_to_string_alloc(voltime v);

// --- operation ids and random digests ------------------------------------

typedef uint32_t dbd_op_id_t;

// Client ids are even, manager ids odd; 0 is never handed out.
dbd_op_id_t dbd_op_id_client(void);
dbd_op_id_t dbd_op_id_manager(void);

// MD5 over the time, a random number and the encoder's message; never zero.
// The encoder stays the caller's.
void dbd_marsh_rand(uint64_t now, struct marsh* m, md5_t* digest);
