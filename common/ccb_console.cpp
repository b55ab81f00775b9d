// The console responder's thread, its request parsing, the device list and
// reply packet, and the pushes to the consoles it remembers.
#include "common/ccb_console.h"

#include <atomic>
#include <cstring>

#include "common/ccb.h"
#include "common/ccb_device.h"
#include "linux/kal_atoi.h"
#include "linux/kal_byteorder.h"
#include "linux/kal_hostname.h"
#include "linux/kal_thread.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_time.h"

struct scc_endpoint scc_list[CCB_CONSOLE_ENDPOINTS];
uint16_t ccb_console_port = CCB_CONSOLE_PORT;

static std::atomic<struct kal_thread*> mgr_thread{nullptr};
static std::atomic<int32_t> mgr_shutdown{0};
// Set only once bound, and set and cleared under the global mutex, so a push
// never sends from a socket being made or closed.
static std::atomic<struct kal_sock*> mgr_sock{nullptr};

static const char reply_marker[] = "DrvReply:ver0.02";
static const char reply_magic[] = "BADD0GF00D";
static const char reply_system[] = "Linux";

static void endpoints_clear(void) {
    for (struct scc_endpoint& e : scc_list) e.added = 0;
}

// ---- the device list

static const char* access_text(const struct ccb* d) {
    if (!d->plugged) return "---";
    if (d->lock_mode == DBD_VOLUME_LOCK_MODE_SHARED) return "r--";
    if (d->lock_mode == DBD_VOLUME_LOCK_MODE_EXCLUSIVE) return "rw-";
    return "???";
}

static const char* name_or_empty(const char* s) { return s ? s : ""; }

// Walks the table once: with out, writes the list (without its NUL) and
// answers its length; without, answers the storage the list needs.
static uint32_t list_walk(char* out) {
    uint32_t n = out ? 0 : 1 + 16;
    bool_t first = TRUE;
    for (const struct ccb* d : ccb_state.devices) {
        if (!d) continue;
        const char* group = name_or_empty(d->mgmt_group);
        const char* volume = name_or_empty(d->volume);
        size_t lg = strlen(group), lv = strlen(volume);
        if (!out) {
            n += (uint32_t)(lg + 1 + lv + 1 + 4);
            continue;
        }
        if (!first) out[n++] = '\t';
        first = FALSE;
        memcpy(out + n, group, lg);
        n += (uint32_t)lg;
        out[n++] = '\n';
        memcpy(out + n, volume, lv);
        n += (uint32_t)lv;
        out[n++] = '\n';
        memcpy(out + n, access_text(d), 3);
        n += 3;
    }
    return n;
}

// Sized and filled in one hold of the global mutex: no device comes or goes
// in between.
char* manager_buildVolumeList(uint32_t* length) {
    uint32_t size = list_walk(nullptr);
    char* text = (char*)sys_alloc_hint(size, SYS_HINT_POOL);
    uint32_t n = list_walk(text);
    sys_assert(n < size);
    text[n] = 0;
    *length = size;
    return text;
}

uint8_t* manager_buildPacket(const char* host, const char* marker, const char* list, uint32_t* length,
                             const char* version, const char* system) {
    const char* parts[] = {marker, host, reply_magic, list, version, system};
    uint32_t total = 1;
    for (const char* p : parts) total += (uint32_t)strlen(p) + 1;
    uint8_t* packet = (uint8_t*)sys_alloc_hint(total, SYS_HINT_POOL);
    uint32_t at = 0;
    for (const char* p : parts) {
        size_t n = strlen(p) + 1;
        memcpy(packet + at, p, n);
        at += (uint32_t)n;
    }
    packet[at] = 0;
    *length = total;
    return packet;
}

void mgr_getHostName(char* buffer) { kal_gethostname(buffer); }

static uint8_t* reply_packet(uint32_t* length) {
    char host[CCB_CONSOLE_HOSTNAME_LEN];
    mgr_getHostName(host);
    uint32_t list_size;
    char* list = manager_buildVolumeList(&list_size);
    uint8_t* packet = manager_buildPacket(host, reply_marker, list, length, ovix_driver_version, reply_system);
    sys_free_hint(list, list_size, SYS_HINT_POOL);
    return packet;
}

static void send_packet(struct kal_sock* sock, const uint8_t* packet, uint32_t length, uint32_t inet, uint16_t port) {
    struct kal_iovec element = {(uint8_t*)packet, length};
    struct kal_sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr = inet;
    kal_sock_iovec_sendto(sock, &element, 1, (int)length, MSG_DONTWAIT, &to);
}

// ---- consoles

void manager_add_endpoint(const struct sys_addr* address) {
    int32_t oldest = -1;
    for (int32_t i = 0; i < CCB_CONSOLE_ENDPOINTS; i++) {
        const struct scc_endpoint& e = scc_list[i];
        if (e.added && e.port == address->port && e.addr == address->inet) return;
        // Ties go to the higher index; empty entries read 0, the oldest.
        if (oldest < 0 || e.added <= scc_list[oldest].added) oldest = i;
    }
    struct scc_endpoint& e = scc_list[oldest];
    e.family = 0;
    e.port = address->port;
    e.addr = address->inet;
    e.added = (uint64_t)sys_gettime();
}

int32_t mgr_find_next_token(const uint8_t* datagram, uint32_t length, uint32_t position) {
    for (uint32_t i = position; i < length; i++)
        if (datagram[i] == 0) return i + 1 < length ? (int32_t)(i + 1) : -1;
    return -1;
}

// The reply port of a request, network order; 0 for none.
static uint16_t request_port(uint8_t* datagram, uint32_t length) {
    int32_t at = mgr_find_next_token(datagram, length, 0);
    if (at < 0) return 0;
    // The buffer has room for this terminator: a token that runs to the
    // datagram's end is read no further.
    datagram[length] = 0;
    uint16_t port = (uint16_t)kal_atoi((const char*)datagram + at);
    return kal_htons(port);
}

// Answers one request; false when none was waiting. *more is cleared when
// the socket failed rather than ran dry.
static bool_t answer_one(struct kal_sock* sock, bool_t* more) {
    // A longer datagram is cut to the largest request and parsed as far as
    // it got; one byte more for the terminator.
    uint8_t buf[CCB_CONSOLE_REQUEST_MAX + 1];
    struct kal_iovec element = {buf, CCB_CONSOLE_REQUEST_MAX};
    struct sys_addr from = {};
    kal_error n = kal_sock_iovec_recvfrom(sock, &element, 1, CCB_CONSOLE_REQUEST_MAX, MSG_DONTWAIT, &from);
    if (n == KAL_EAGAIN) return FALSE;
    if (n < 0) {
        *more = FALSE;
        return TRUE;
    }
    uint16_t port = request_port(buf, (uint32_t)n);
    if (!port) return TRUE;
    struct sys_addr reply_to = {from.inet, port};
    manager_add_endpoint(&reply_to);
    uint32_t length;
    uint8_t* packet = reply_packet(&length);
    send_packet(sock, packet, length, reply_to.inet, reply_to.port);
    sys_free_hint(packet, length, SYS_HINT_POOL);
    return TRUE;
}

// Every request waiting, a batch at a time: after a full batch the thread
// wakes itself, so a flood gives the global mutex up between batches.
void managerTask(void) {
    struct kal_sock* sock = mgr_sock.load();
    if (!sock) return;
    bool_t more = TRUE;
    int32_t n = 0;
    while (n < CCB_CONSOLE_BATCH && answer_one(sock, &more)) n++;
    struct kal_thread* self = mgr_thread.load();
    if (n == CCB_CONSOLE_BATCH && more && self) kal_thread_wake(self);
}

void manager_receive_event(struct kal_sock*, int, void*) {
    struct kal_thread* t = mgr_thread.load();
    if (t) kal_thread_wake(t);
}

// ---- the thread

static struct kal_sock* open_socket(void) {
    struct kal_sock* s = kal_sock_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!s) return nullptr;
    kal_sock_setHandler(s, KAL_SOCK_RECV, manager_receive_event, nullptr);
    struct kal_sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = kal_htons(ccb_console_port);
    any.sin_addr = INADDR_ANY;
    if (kal_sock_bind(s, &any) < 0) {
        kal_sock_close(s);
        return nullptr;
    }
    return s;
}

void managerThread(void*) {
    ccb_global_lock();
    endpoints_clear();
    ccb_global_unlock();
    while (!mgr_thread.load() && !mgr_shutdown.load()) kal_sleep_ms(CCB_CONSOLE_WAIT_MS);
    struct kal_thread* self = mgr_thread.load();
    kal_thread_demonize("tavo:mgr");
    kal_thread_setPriority(self, CCB_CONSOLE_NICE);

    while (!mgr_shutdown.load()) {
        struct kal_sock* s = open_socket();
        if (s) {
            ccb_global_lock();
            mgr_sock.store(s);
            ccb_global_unlock();
            sys_eprintf(" + Driver Manager Enabled\n");
            break;
        }
        kal_sleep_ms(CCB_CONSOLE_RETRY_MS);
    }

    while (!mgr_shutdown.load()) {
        ccb_global_lock();
        managerTask();
        ccb_global_unlock();
        kal_thread_sleep_idle(self);
    }

    ccb_global_lock();
    struct kal_sock* s = mgr_sock.exchange(nullptr);
    ccb_global_unlock();
    if (s) kal_sock_close(s);
    mgr_shutdown.store(0);
    kal_thread_terminate(self);
}

// ---- entry points

int32_t ovix_manager_start(void) {
    if (mgr_thread.load()) return 0;
    // A stop that found no thread leaves the flag set.
    mgr_shutdown.store(0);
    endpoints_clear();
    struct kal_thread* t = kal_thread_create(managerThread, &ccb_state, "manager");
    if (!t) return -1;
    mgr_thread.store(t);
    return 0;
}

int32_t ovix_manager_stop(void) {
    mgr_shutdown.store(1);
    struct kal_thread* t = mgr_thread.load();
    if (t) {
        kal_thread_wake(t);
        kal_thread_join(t);
        kal_thread_free(t);
        mgr_thread.store(nullptr);
    }
    return 0;
}

int32_t ovix_manager_update(void) {
    if (!mgr_thread.load()) return -1;
    struct kal_sock* sock = mgr_sock.load();
    bool anyone = false;
    for (const struct scc_endpoint& e : scc_list) anyone = anyone || e.added;
    // Built only when somebody gets it: this runs in the device's pass.
    if (!sock || !anyone) return 0;
    uint32_t length;
    uint8_t* packet = reply_packet(&length);
    for (const struct scc_endpoint& e : scc_list)
        if (e.added) send_packet(sock, packet, length, e.addr, e.port);
    sys_free_hint(packet, length, SYS_HINT_POOL);
    return 0;
}
