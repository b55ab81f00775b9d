// Assertions, panic, error lines, the allocating formatter and coded events.
#pragma once
#include "linux/sys_types.h"

#define MAX_FMT 1024
#define MAX_STRING 1024

#ifdef __FILE_NAME__
#define SYS_FILE __FILE_NAME__
#else
#define SYS_FILE __FILE__
#endif

[[noreturn]] void sys_assert_fail(const char* expr, const char* file, int line, const char* function);
[[noreturn]] void sys_assert_eq_uint64_fail(const char* expr_a, const char* expr_b, uint64_t value_a, uint64_t value_b,
                                            const char* file, int line, const char* function);
[[noreturn]] void sys_assert_eq_bool_fail(const char* expr_a, const char* expr_b, bool_t value_a, bool_t value_b,
                                          const char* file, int line, const char* function);

#define sys_assert(e) ((e) ? (void)0 : sys_assert_fail(#e, SYS_FILE, __LINE__, __func__))

#define sys_assert_eq_uint64(a, b)                                                                   \
    do {                                                                                             \
        uint64_t sys_a_ = (uint64_t)(a); uint64_t sys_b_ = (uint64_t)(b);                                  \
        if (sys_a_ != sys_b_) sys_assert_eq_uint64_fail(#a, #b, sys_a_, sys_b_, SYS_FILE, __LINE__, __func__); \
    } while (0)

#define sys_assert_eq_bool(a, b)                                                                     \
    do {                                                                                             \
        bool_t sys_a_ = (a); bool_t sys_b_ = (b);                                                        \
        if (sys_a_ != sys_b_) sys_assert_eq_bool_fail(#a, #b, sys_a_, sys_b_, SYS_FILE, __LINE__, __func__); \
    } while (0)

[[noreturn]] void sys_do_panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void sys_do_abort(void);

// For the default branch of a switch that covers every case.
#define sys_abort() sys_do_panic("SYS:abort:file=%s line=%d", SYS_FILE, __LINE__)

void sys_eprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A new text of exactly its length + 1 bytes; texts of 1024 characters or more
// are cut to 1023 (they may carry peer data).
char* sys_sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ovix_logError(int32_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Event codes of coded log lines and their texts.
#define OVIX_EV_NO_IO_THREAD 0x1010003
#define OVIX_EV_DEVICE_STATUS 0x1010006
#define OVIX_EV_NO_MCAST_CHANNEL 0x1010009
#define OVIX_EV_LOCK_MODE_INVALID 0x2000100
#define OVIX_EV_VOLUME_DELETED 0x2000102
#define OVIX_EV_NO_MGMT_CHANNEL 0x2000103
#define OVIX_EV_LOST_MANAGER 0x2000104
#define OVIX_EV_NO_SYNC_CALLS 0x2021000
#define OVIX_EV_ACQUIRED_MANAGER 0x3000104

#define OVIX_MSG_NO_IO_THREAD "tavo:Could not start IO processing thread."
#define OVIX_MSG_DEVICE_STATUS "tavo:Device status [%s] on ( Volume: %s )"
#define OVIX_MSG_NO_MCAST_CHANNEL "tavo:Could not create multicast managemnt channel."
#define OVIX_MSG_LOCK_MODE_INVALID "tavo:Lock Mode Invalid, setting RO. ( Volume: %s ) "
#define OVIX_MSG_VOLUME_DELETED "tavo:Volume deleted from cluster. ( Volume: %s )"
#define OVIX_MSG_NO_MGMT_CHANNEL "tavo:Could not create management channel. ( Volume: %s )"
#define OVIX_MSG_LOST_MANAGER "tavo:Volume lost manager. ( Volume: %s )"
#define OVIX_MSG_NO_SYNC_CALLS "tavo:Kernel version does not support _sync calls.\nrdisk performance will be degraded."
#define OVIX_MSG_ACQUIRED_MANAGER "tavo:Volume acquired manager. ( Volume: %s )"

struct ovix_event {
    int32_t code;
    const char* text;
};
extern const struct ovix_event ovix_events[];
extern const int ovix_nevents;

// The driver registers its panic hook (which marks it panicked, so that no
// device is served) at start; a panic calls it, then parks the thread. Until
// a hook is registered a panic only parks. Null takes the hook away.
typedef int (*sys_panic_hook)(void);
void sys_panic_register(sys_panic_hook hook);
