#include "infr/udp_header.h"

#include <atomic>
#include <cstring>

#include "infr/crc.h"
#include "infr/iovec_ops.h"
#include "infr/trace.h"
#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_random.h"

namespace {

constexpr uint64_t proto_magic[UDP_PROTOCOL_TYPE_MAX] = {
    0xBABEFACEBABEFACEull,  // "corvane1", known and never sent
    0xDEADBEEFDEADBEEFull,  // "user1", the one sent and expected
};

uint64_t error_rate;

// Once per module life; an exchange keeps two first warnings from both printing.
std::atomic<bool_t> warned_invalid{FALSE};
std::atomic<bool_t> warned_checksum{FALSE};

void udp_protocol_type_check(struct udp_protocol_type p) { sys_assert(p.id < UDP_PROTOCOL_TYPE_MAX); }

// CRC over the payload continued over the 8 magic bytes in wire order.
uint32_t magic_checksum(uint32_t crc, uint64_t magic) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(magic >> (8 * i));
    return checksum_done(checksum_update(crc, b, sizeof(b)));
}

// Logs the warning the first time only.
void log_once(std::atomic<bool_t>* warned, const char* text) {
    if (!warned->exchange(TRUE)) {
        sys_eprintf("%s", text);
        sys_eprintf("  (will not print this again)\n");
    }
}

// The trace point gets the warning (a text from sys_sprintf) every time. It
// expands where the warning is raised, so each warning is a point of its own
// and a file-and-line rule tells them apart.
#define udp_warn(warned, text)                                                  \
    do {                                                                        \
        char* udp_text_ = (text);                                               \
        log_once((warned), udp_text_);                                          \
        static constinit struct trace_line udp_point_;                          \
        if (trace_point_on(udp_point_, "UDP_HEADER", "", "UDP_HEADER", ""))     \
            trace_fire(&udp_point_, udp_text_);                                 \
        else                                                                    \
            string_free(udp_text_);                                             \
    } while (0)

// Replaces the message with a copy in which one random bit is inverted.
void corrupt_payload(struct marsh* m) {
    uint32_t len = marsh_length(m);
    uint8_t* buf = marsh_privatize(m);
    if (!buf) return;
    buf[sys_random(len)] ^= (uint8_t)(1u << sys_random(8));
    sys_eprintf("UDP_HEADER:random error\n");
}

}  // namespace

struct udp_protocol_type udp_protocol_type(uint32_t type) {
    sys_assert(type < UDP_PROTOCOL_TYPE_MAX);
    struct udp_protocol_type p = {type};
    return p;
}

bool_t udp_protocol_type_is_invalid(struct udp_protocol_type type) { return type.id == UDP_PROTOCOL_TYPE_MAX; }

bool_t udp_protocol_type_eq(struct udp_protocol_type a, struct udp_protocol_type b) {
    if (udp_protocol_type_is_invalid(a) || udp_protocol_type_is_invalid(b)) return FALSE;
    udp_protocol_type_check(a);
    udp_protocol_type_check(b);
    return a.id == b.id;
}

uint64_t udp_protocol_type_magic(struct udp_protocol_type type) {
    udp_protocol_type_check(type);
    return proto_magic[type.id];
}

void marsh_udp_protocol_type(struct marsh* m, struct udp_protocol_type type) {
    marsh_uint64(m, udp_protocol_type_magic(type));
}

uint32_t udp_protocol_type_id_from_magic(uint64_t magic) {
    for (uint32_t id = 0; id < UDP_PROTOCOL_TYPE_MAX; id++) {
        if (proto_magic[id] == magic) return id;
    }
    return UDP_PROTOCOL_TYPE_MAX;
}

const char* udp_protocol_type_id_to_string(uint32_t id) {
    switch (id) {
    case 0:
        return "corvane1";
    case 1:
        return "user1";
    case 2:
        return "invalid";
    default:
        sys_abort();
    }
}

char* udp_protocol_type_to_string_alloc(struct udp_protocol_type type) {
    return sys_sprintf("%s(%016llx)", udp_protocol_type_id_to_string(type.id),
                       (unsigned long long)udp_protocol_type_magic(type));
}

void udp_set_error_rate(uint64_t rate) { error_rate = rate; }

void marsh_udp_header(struct marsh* m, struct udp_protocol_type type) {
    uint64_t magic = udp_protocol_type_magic(type);
    uint32_t crc = 0;
    marsh_checksum_calc(m, &crc);
    crc = magic_checksum(crc, magic);
    // The corrupted copy goes out with the checksum of the original.
    if (error_rate && sys_random64(error_rate) == 0) corrupt_payload(m);
    marsh_uint32(m, crc);
    marsh_uint64(m, magic);
}

bool_t unmarsh_udp_header(struct unmarsh* m, struct udp_protocol_type want) {
    uint64_t magic;
    unmarsh_uint64(m, &magic);
    if (unmarsh_failed(m)) return FALSE;
    struct udp_protocol_type got = {udp_protocol_type_id_from_magic(magic)};
    if (udp_protocol_type_eq(got, want)) {
        uint32_t sent;
        unmarsh_uint32(m, &sent);
        if (unmarsh_failed(m)) return FALSE;
        uint32_t calc = 0;
        unmarsh_checksum_calc(m, &calc);
        calc = magic_checksum(calc, magic);
        if (checksum_eq(sent, calc)) return TRUE;
        udp_warn(&warned_checksum,
                 sys_sprintf("UDP_HEADER:unmarsh:bad checksum msg=%08x calc=%08x", (unsigned)sent, (unsigned)calc));
        return FALSE;
    }
    if (udp_protocol_type_is_invalid(got)) {
        char* want_text = udp_protocol_type_to_string_alloc(want);
        udp_warn(&warned_invalid, sys_sprintf("UDP_HEADER:unmarsh:invalid udp protocol got=%016llx want=%s",
                                              (unsigned long long)magic, want_text));
        string_free(want_text);
    }
    return FALSE;
}
