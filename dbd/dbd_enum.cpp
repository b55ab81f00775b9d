/*
 * Expands the header's enumeration lists into text tables, range checks, wire codecs and counter
 * text. DBD_ENUMS runs each list through a different macro at each stage, so one list entry yields
 * both its table slot and its share of the bound, and the two cannot drift apart. A value's field
 * doubles as the index into its table, which is why the lookups compare the field with the bound
 * before they read. The counter functions walk the statuses by index under that same bound.
 */
#include "dbd/dbd_enum.h"

#include <cinttypes>
#include <cstdio>
#include <type_traits>

#include "infr/marsh.h"
#include "infr/vmstring.h"
#include "linux/sys_diag.h"

namespace {

// A text is its constant's name in lower case: underscores match, every other
// character is an upper-case letter whose lower-case form matches, and both
// end together.
constexpr bool check(const char* name, const char* text) {
    for (;; name++, text++) {
        // Reached when either side ends. The result is true only if both end here, so a text that
        // is a mere prefix is rejected: "STALE_LTIME" against "stale" stops at '_' against NUL and
        // gives false.
        if (*name == '\0' || *text == '\0') return *name == *text;
        if (*name == '_') {
            if (*text != '_') return false;
        } else if (*name < 'A' || *name > 'Z' || *name - 'A' + 'a' != *text) {
            // A digit fails the range test, so names in the lists may hold only A to Z and
            // underscores. For 'Q' the sum is 81 - 65 + 97 = 113, which is 'q'.
            return false;
        }
    }
}

// The trailing "..." swallows a short text if there is one, so entries with four and with five
// arguments both fit.
#define DBD_ENUM_TEXT_(T, P, N, text, ...) text,
// Names all five arguments, so only a list whose entries carry a short text can be expanded with
// it.
#define DBD_ENUM_SHORT_(T, P, N, text, short_text) short_text,
#define DBD_ENUM_CHECK_(T, P, N, text, ...) static_assert(check(#N, text), #P "_" #N " has the wrong text");

// The array states no length, so its size is the number of list entries. The last assertion ties
// that size to the _MAX which the header's enum counts from the same list.
#define DBD_ENUM_TABLE_(T, P, LIST)                                                                            \
    LIST(DBD_ENUM_CHECK_, T, P)                                                                                \
    constexpr const char* T##_texts[] = {LIST(DBD_ENUM_TEXT_, T, P)};                                          \
    static_assert(sizeof(T##_texts) / sizeof(T##_texts[0]) == P##_MAX);

DBD_ENUMS(DBD_ENUM_TABLE_)

constexpr const char* dbd_status_short_texts[] = {DBD_STATUS_LIST(DBD_ENUM_SHORT_, dbd_status, DBD_STATUS)};
// Short texts do not pass through check, because "nsp" or "u" cannot be derived from a constant's
// name. The list entry alone decides them.
constexpr const char* dbd_chain_sync_short_texts[] = {
    DBD_CHAIN_SYNC_LIST(DBD_ENUM_SHORT_, dbd_chain_sync, DBD_CHAIN_SYNC)};

} // namespace

#define DBD_ENUM_DEFINE_(T, P, LIST)                                                                           \
    void T##_check(T v) { sys_assert(v.DBD_OPAQUE_FIELD < P##_MAX); }                                          \
    const char* T##_to_string(T v) {                                                                           \
        if (v.DBD_OPAQUE_FIELD >= P##_MAX) sys_abort();                                                        \
        return T##_texts[v.DBD_OPAQUE_FIELD];                                                                  \
    }

DBD_ENUMS(DBD_ENUM_DEFINE_)

// One byte on the wire, below the bound; the request type word is 32 bits.
#define DBD_ENUM_CODEC_(T, P, LIST)                                                                            \
    void marsh_##T(struct marsh* m, T v) {                                                                     \
        sys_assert(v.DBD_OPAQUE_FIELD < P##_MAX);                                                              \
        if constexpr (std::is_same_v<T, dbd_store_header_type>)                                                \
            marsh_uint32(m, v.DBD_OPAQUE_FIELD);                                                               \
        else                                                                                                   \
            marsh_enum(m, v.DBD_OPAQUE_FIELD, P##_MAX);                                                        \
    }                                                                                                          \
    void unmarsh_##T(struct unmarsh* u, T* v) {                                                                \
        if constexpr (std::is_same_v<T, dbd_store_header_type>) {                                              \
            uint32_t w = 0;                                                                                    \
            unmarsh_uint32(u, &w);                                                                             \
            if (w >= P##_MAX) {                                                                                \
                unmarsh_fail(u);                                                                               \
                w = 0;                                                                                         \
            }                                                                                                  \
            v->DBD_OPAQUE_FIELD = w;                                                                           \
        } else {                                                                                               \
            v->DBD_OPAQUE_FIELD = unmarsh_enum_ret(u, P##_MAX);                                                \
        }                                                                                                      \
    }

DBD_ENUMS(DBD_ENUM_CODEC_)

const char* dbd_status_to_string_short(dbd_status v) {
    if (v.DBD_OPAQUE_FIELD >= DBD_STATUS_MAX) sys_abort();
    // The result points to a string literal, so callers must not free it.
    return dbd_status_short_texts[v.DBD_OPAQUE_FIELD];
}

const char* dbd_chain_sync_to_string_short(dbd_chain_sync v) {
    if (v.DBD_OPAQUE_FIELD >= DBD_CHAIN_SYNC_MAX) sys_abort();
    return dbd_chain_sync_short_texts[v.DBD_OPAQUE_FIELD];
}

char* dbd_status_count_to_string_alloc(const dbd_status_count_t* counts) {
    // 20 entries of at most "oos=" and 20 digits and a separator each.
    char text[DBD_STATUS_MAX * 26 + 1];
    // The write position, which also tells whether a separator is due. With OK at 5 and TIMEOUT at
    // 2, "ok=5" moves it to 4 and ";to=2" moves it to 9.
    size_t n = 0;
    // Without this the text would be uninitialized when no counter is set, since the loop then
    // writes nothing.
    text[0] = '\0';
    for (uint32_t i = 0; i < DBD_STATUS_MAX; i++) {
        if (counts->count[i] == 0) continue;
        // snprintf returns the length it wanted, not the length it wrote. An entry that outgrew
        // its share of the buffer could push n past the end, and sizeof(text) - n would wrap to a
        // huge size.
        n += (size_t)snprintf(text + n, sizeof(text) - n, "%s%s=%llu", n ? ";" : "",
                              dbd_status_short_texts[i], (unsigned long long)counts->count[i]);
    }
    // The buffer lives on the stack, so the caller has to get a copy.
    return string_copy(text);
}

uint64_t dbd_status_count_total(const dbd_status_count_t* counts) {
    uint64_t total = 0;
    // The sum is unsigned and wraps modulo 2^64.
    for (uint32_t i = 0; i < DBD_STATUS_MAX; i++) total += counts->count[i];
    return total;
}
