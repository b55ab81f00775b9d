// Enumerations of the storage protocol and the reply status counters.
//
// Every enumeration is a value type with one member and a bound ending in
// _MAX; a value is valid below its bound. Each value's text is its constant's
// name in lower case. Encoded, a value is one byte, except the store request
// type word (32 bits).
#pragma once
#include "linux/sys_types.h"

// The declarations below need only pointers to these two, so they stay incomplete here and the
// codec definitions include infr/marsh.h.
struct marsh;
struct unmarsh;

// Each list holds X(type, prefix, NAME, "text"[, "short"]) in value order.
#define DBD_STORE_HEADER_TYPE_LIST(X, T, P)                                                                    \
    X(T, P, NOP, "nop") X(T, P, HEARTBEAT, "heartbeat") X(T, P, STORE_STATUS, "store_status")                  \
    X(T, P, STORE_DEVICES, "store_devices") X(T, P, STORE_DEVICE_FORMAT, "store_device_format")                \
    X(T, P, STORE_DEVICE_UNFORMAT, "store_device_unformat") X(T, P, ENUM_VOLUMES, "enum_volumes")              \
    X(T, P, VOLUME_ADD, "volume_add") X(T, P, VOLUME_STATUS, "volume_status")                                  \
    X(T, P, VOLUME_ENUM_PAGES, "volume_enum_pages") X(T, P, VOLUME_DELETE, "volume_delete")                    \
    X(T, P, PAGE_READ, "page_read") X(T, P, PAGE_WRITE, "page_write") X(T, P, PAGE_STATUS, "page_status")      \
    X(T, P, PAGE_DELETE, "page_delete") X(T, P, PAGE_COPY, "page_copy") X(T, P, PAGE_ZERO, "page_zero")        \
    X(T, P, PAGE_CLEAN, "page_clean") X(T, P, HANDLE, "handle") X(T, P, HANDLE_READ, "handle_read")            \
    X(T, P, HANDLE_WRITE, "handle_write")

// Position fixes the encoded number: OK is 0, TIMEOUT is 7, UNKNOWN_DEVICE is 19. A new status can
// go only at the end without renumbering those after it. The last argument is the short text for
// the counter string, whose buffer of 26 bytes per status leaves room for four characters beside
// the separator, the equals sign and 20 digits.
#define DBD_STATUS_LIST(X, T, P)                                                                               \
    X(T, P, OK, "ok", "ok") X(T, P, UNKNOWN_VOLUME, "unknown_volume", "uv")                                    \
    X(T, P, STALE_LTIME, "stale_ltime", "sl") X(T, P, NO_SUCH_PAGE, "no_such_page", "nsp")                     \
    X(T, P, VOLUME_IN_USE, "volume_in_use", "viu") X(T, P, ZERO_PAGE, "zero_page", "zp")                       \
    X(T, P, UNSYNCED_PAGE, "unsynced_page", "up") X(T, P, TIMEOUT, "timeout", "to")                            \
    X(T, P, UNKNOWN_HANDLE, "unknown_handle", "uh") X(T, P, OUT_OF_SPACE, "out_of_space", "oos")               \
    X(T, P, NOT_READY, "not_ready", "nr") X(T, P, READ_ONLY, "read_only", "ro") X(T, P, BUSY, "busy", "bu")   \
    X(T, P, IO, "io", "io") X(T, P, VOLUME_SYNCED, "volume_synced", "vs")                                      \
    X(T, P, PAGE_DELETED, "page_deleted", "pd") X(T, P, QUOTA, "quota", "qu")                                  \
    X(T, P, NOT_SUPPORTED, "not_supported", "ns") X(T, P, BOUNDS, "bounds", "bd")                              \
    X(T, P, UNKNOWN_DEVICE, "unknown_device", "ud")

// These numbers are independent of DBD_STATUS_LIST even where names agree. READ_ONLY is 10 here
// and 11 there, so a value must not be carried from one type to the other by its field.
#define DBD_VOLUME_STATUS_LIST(X, T, P)                                                                        \
    X(T, P, OK, "ok") X(T, P, UNAVAILABLE, "unavailable") X(T, P, UNKNOWN, "unknown") X(T, P, DELETED, "deleted") \
    X(T, P, CLIENT_NOT_AUTHENTICATED, "client_not_authenticated")                                              \
    X(T, P, CLIENT_INVALID_LTIME, "client_invalid_ltime") X(T, P, CLIENT_WRONG_MODE, "client_wrong_mode")      \
    X(T, P, CLIENT_NOT_PERMITTED, "client_not_permitted") X(T, P, CLIENT_NOT_OWNER, "client_not_owner")        \
    X(T, P, DLM_BLOCKED, "dlm_blocked") X(T, P, READ_ONLY, "read_only")

// The four iSCSI entries must stay adjacent and in this order, 6 to 9. The gossip encoder
// recognizes them by a range test from ISCSI_MANAGER_UNI to MANAGER_ISCSI_MULTI, and an entry
// placed between them would be held to the same version rule.
#define DBD_GOSSIP_TYPE_LIST(X, T, P)                                                                          \
    X(T, P, STORE, "store") X(T, P, CLIENT_UNI, "client_uni") X(T, P, CLIENT_MULTI, "client_multi")            \
    X(T, P, MANAGER_UNI, "manager_uni") X(T, P, MANAGER_MULTI, "manager_multi")                                \
    X(T, P, MANAGER_HEARTBEAT, "manager_heartbeat") X(T, P, ISCSI_MANAGER_UNI, "iscsi_manager_uni")            \
    X(T, P, ISCSI_MANAGER_MULTI, "iscsi_manager_multi") X(T, P, MANAGER_ISCSI_UNI, "manager_iscsi_uni")        \
    X(T, P, MANAGER_ISCSI_MULTI, "manager_iscsi_multi")

// EXCLUSIVE is zero, so a zero-filled value reads as an exclusive lock rather than as no mode.
#define DBD_VOLUME_LOCK_MODE_LIST(X, T, P) X(T, P, EXCLUSIVE, "exclusive") X(T, P, SHARED, "shared") X(T, P, DLM, "dlm")
// DOWN is zero, so a zero-filled value reads as down.
#define DBD_STORE_STATUS_LIST(X, T, P) X(T, P, DOWN, "down") X(T, P, UP, "up")
// SYNCING takes 1, which makes UP 2 here but 1 in the store status. Compare with the constants,
// not with numbers.
#define DBD_CHAIN_STATUS_LIST(X, T, P) X(T, P, DOWN, "down") X(T, P, SYNCING, "syncing") X(T, P, UP, "up")
// Besides the status list, this is the one list with short texts. Both of its texts must be given
// for a new entry, or the short table does not compile.
#define DBD_CHAIN_SYNC_LIST(X, T, P) \
    X(T, P, UNKNOWN, "unknown", "u") X(T, P, CONSERVATIVE, "conservative", "c") X(T, P, SYNC, "sync", "s")
// The order is not one of strength: STRONG is 0, WEAK is 1 and STRONGEST is 2. Comparing the
// fields as numbers therefore does not rank two kinds.
#define DBD_OP_KIND_LIST(X, T, P) X(T, P, STRONG, "strong") X(T, P, WEAK, "weak") X(T, P, STRONGEST, "strongest")
// CHAIN is the zero value.
#define DBD_LAYOUT_LIST(X, T, P) X(T, P, CHAIN, "chain") X(T, P, STACK, "stack")
// A zero-filled schedule type is NORMAL.
#define DBD_SNAPSHOT_SCHEDULE_TYPE_LIST(X, T, P) \
    X(T, P, NORMAL, "normal") X(T, P, PRIMARY, "primary") X(T, P, BACKUP, "backup")
// There is no neutral entry, so a zero-filled value means BY_TIME.
#define DBD_RETAIN_TYPE_LIST(X, T, P) X(T, P, BY_TIME, "by_time") X(T, P, BY_NUM, "by_num")
// UNKNOWN holds zero, so a value that was never set is distinct from the six named kinds of
// client.
#define DBD_GLOBAL_CLIENT_TYPE_LIST(X, T, P)                                                                   \
    X(T, P, UNKNOWN, "unknown") X(T, P, MANAGER, "manager") X(T, P, GUI, "gui") X(T, P, SCRIPT, "script")      \
    X(T, P, TEXT, "text") X(T, P, API, "api") X(T, P, GATEWAY, "gateway")
// INIT lies between the other two, so INUSE is 2, and NONE is what zero-filled memory holds.
#define DBD_PRIMARY_VOLUME_STATUS_LIST(X, T, P) X(T, P, NONE, "none") X(T, P, INIT, "init") X(T, P, INUSE, "inuse")

// Every enumeration, as X(type, PREFIX, LIST).
#define DBD_ENUMS(X)                                                                                           \
    X(dbd_store_header_type, DBD_STORE_HEADER_TYPE, DBD_STORE_HEADER_TYPE_LIST)                                \
    X(dbd_status, DBD_STATUS, DBD_STATUS_LIST)                                                                 \
    X(dbd_volume_status, DBD_VOLUME_STATUS, DBD_VOLUME_STATUS_LIST)                                            \
    X(dbd_gossip_type, DBD_GOSSIP_TYPE, DBD_GOSSIP_TYPE_LIST)                                                  \
    X(dbd_volume_lock_mode, DBD_VOLUME_LOCK_MODE, DBD_VOLUME_LOCK_MODE_LIST)                                   \
    X(dbd_store_status, DBD_STORE_STATUS, DBD_STORE_STATUS_LIST)                                               \
    X(dbd_chain_status, DBD_CHAIN_STATUS, DBD_CHAIN_STATUS_LIST)                                               \
    X(dbd_chain_sync, DBD_CHAIN_SYNC, DBD_CHAIN_SYNC_LIST)                                                     \
    X(dbd_op_kind, DBD_OP_KIND, DBD_OP_KIND_LIST)                                                              \
    X(dbd_layout, DBD_LAYOUT, DBD_LAYOUT_LIST)                                                                 \
    X(dbd_snapshot_schedule_type, DBD_SNAPSHOT_SCHEDULE_TYPE, DBD_SNAPSHOT_SCHEDULE_TYPE_LIST)                 \
    X(dbd_retain_type, DBD_RETAIN_TYPE, DBD_RETAIN_TYPE_LIST)                                                  \
    X(dbd_global_client_type, DBD_GLOBAL_CLIENT_TYPE, DBD_GLOBAL_CLIENT_TYPE_LIST)                             \
    X(dbd_primary_volume_status, DBD_PRIMARY_VOLUME_STATUS, DBD_PRIMARY_VOLUME_STATUS_LIST)

// Gives each entry an enumerator such as DBD_STATUS_OK_INDEX_, counted up from zero by the
// compiler. Pasting takes the name unexpanded, so a macro that happens to be called BUSY or IO
// would not disturb it.
#define DBD_ENUM_INDEX_(T, P, N, ...) P##_##N##_INDEX_,
// Wraps the number in its value type, which gives DBD_STATUS_TIMEOUT the type dbd_status and the
// field 7. Being inline, the constant may be defined in every source that includes this header.
#define DBD_ENUM_CONST_(T, P, N, ...) inline constexpr T P##_##N{P##_##N##_INDEX_};

// The value type, its bound, its constants (DBD_STATUS_OK, ...) and its
// operations. Texts of values outside the bound stop the module; encoders
// assert the bound and decoders fail the message at it.
#define DBD_ENUM_DECLARE_(T, P, LIST)                                                                          \
    struct T {                                                                                                 \
        uint32_t DBD_OPAQUE_FIELD;                                                                             \
        constexpr bool operator==(const T&) const = default;                                                   \
    };                                                                                                         \
    enum : uint32_t { LIST(DBD_ENUM_INDEX_, T, P) P##_MAX };                                                   \
    LIST(DBD_ENUM_CONST_, T, P)                                                                                \
    inline bool_t T##_ok(T v) { return v.DBD_OPAQUE_FIELD < P##_MAX; }                                         \
    void T##_check(T v);                                                                                       \
    const char* T##_to_string(T v);                                                                            \
    void marsh_##T(struct marsh* m, T v);                                                                      \
    void unmarsh_##T(struct unmarsh* u, T* v);

// Each type is a struct of its own, so passing a dbd_status where a dbd_volume_status is expected
// does not compile. Only equality is defined, and range tests have to compare the field.
// Construction checks nothing: a value at or above the bound can be built, so test a doubtful one
// with the _ok function before asking for its text.
DBD_ENUMS(DBD_ENUM_DECLARE_)

static_assert(DBD_STORE_HEADER_TYPE_MAX == 21 && DBD_STORE_HEADER_TYPE_HANDLE_WRITE.DBD_OPAQUE_FIELD == 20);
// Adding an entry stops the build here until the count is updated. That matters beyond this
// module, since a decoder built with the old bound fails a message that holds the new number. Two
// swapped middle entries would keep both figures, so the order between them has to be kept by
// hand.
static_assert(DBD_STATUS_MAX == 20 && DBD_STATUS_UNKNOWN_DEVICE.DBD_OPAQUE_FIELD == 19);
// Pinning CLIENT_NOT_OWNER at 8 also fixes the two entries after it as 9 and 10.
static_assert(DBD_VOLUME_STATUS_MAX == 11 && DBD_VOLUME_STATUS_CLIENT_NOT_OWNER.DBD_OPAQUE_FIELD == 8);
// The gossip bound sizes the dispatcher's table as well, and 10 serves as the type of a header
// that has not been decoded.
static_assert(DBD_GOSSIP_TYPE_MAX == 10 && DBD_VOLUME_LOCK_MODE_MAX == 3 && DBD_STORE_STATUS_MAX == 2);
// Equal bounds do not make these interchangeable: 2 is UP for a chain status, SYNC for a chain
// sync and STRONGEST for an operation kind.
static_assert(DBD_CHAIN_STATUS_MAX == 3 && DBD_CHAIN_SYNC_MAX == 3 && DBD_OP_KIND_MAX == 3 && DBD_LAYOUT_MAX == 2);
static_assert(DBD_SNAPSHOT_SCHEDULE_TYPE_MAX == 3 && DBD_RETAIN_TYPE_MAX == 2);
static_assert(DBD_GLOBAL_CLIENT_TYPE_MAX == 7 && DBD_PRIMARY_VOLUME_STATUS_MAX == 3);

// Stops the module when the value is not below the bound, as the long form does.
const char* dbd_status_to_string_short(dbd_status v);
const char* dbd_chain_sync_to_string_short(dbd_chain_sync v);

// Reply counters by status.
struct dbd_status_count_t {
    // Indexed by a status's field, so count[7] belongs to TIMEOUT. Check the bound before indexing
    // with a received value, because there is no slot for anything else.
    uint64_t count[DBD_STATUS_MAX];
};

// The non-zero counters in status order as "%s=%llu" (short text, count)
// joined by ";"; empty (not null) when all are zero. The caller frees it.
char* dbd_status_count_to_string_alloc(const dbd_status_count_t* counts);
// The sum includes OK, so the replies with another status are the total less count[0].
uint64_t dbd_status_count_total(const dbd_status_count_t* counts);
