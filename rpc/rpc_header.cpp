/*
 * Frames RPC messages with a fixed header and checks it again on arrival, with one CRC over the
 * header and another over the payload. For sending, marsh_rpc_header_ctrl fills a header from the
 * payload already in the marsh and passes it to marsh_rpc_header, which seals and prepends it. For
 * receiving, unmarsh_rpc_header pulls the bytes and rpc_header_check judges them; the payload CRC
 * is a separate step, as in rpc_ungossip. The process-wide error rate makes the send paths damage
 * bytes after their CRC is taken, so that the receiver's comparison fails.
 */
#include "rpc/rpc_header.h"

#include <atomic>
#include <cstring>

#include "infr/crc.h"
#include "linux/sys_random.h"
#include "linux/sys_diag.h"
#include "infr/trace.h"

namespace {

uint64_t rpc_error_rate;
std::atomic<bool_t> rate_printed{FALSE};

} // namespace

const char* rpc_type_to_string(uint32_t type) {
    switch (type) {
    case RPC_DATA:
        return "data";
    case RPC_NAK:
        return "nak";
    case RPC_SYNC:
        return "sync";
    case RPC_CONN:
        return "conn";
    case RPC_GOSSIP:
        return "gossip";
    default:
        sys_abort();
    }
}

uint32_t rpc_header_checksum(const rpc_header_t* hdr) {
    // Works on a copy, so the received checksum_hdr survives for the comparison in
    // rpc_header_check.
    rpc_header_t h = *hdr;
    h.checksum_hdr = 0;
    return checksum_done(checksum_update(0, &h, sizeof h));
}

void rpc_set_error_rate(uint64_t rate) {
    // The exchange lets one caller print even when several set the rate together; the rate itself
    // is stored on every call.
    if (!rate_printed.exchange(TRUE)) {
        sys_eprintf("RPC:error rate is being set to %llu", (unsigned long long)rate);
        sys_eprintf("  (will not print this again)\n");
    }
    rpc_error_rate = rate;
}

uint64_t rpc_get_error_rate(void) { return rpc_error_rate; }

// Rate 0 turns injection off and is tested first, so sys_random64 is not asked for a range of 0.
bool_t rpc_error_draw(void) { return rpc_error_rate && sys_random64(rpc_error_rate) == 0; }

void rpc_corrupt_payload(struct marsh* m) {
    uint32_t len = marsh_length(m);
    // The payload may be slices of the caller's buffers: corrupt a copy.
    uint8_t* buf = marsh_privatize(m);
    if (buf) checksum_corrupt_buffer(buf, len, "payload");
}

void marsh_rpc_header(struct marsh* m, rpc_header_t* hdr) {
    sys_assert(hdr->type < RPC_MAX);
    hdr->version = RPC_VERSION;
    hdr->checksum_hdr = rpc_header_checksum(hdr);
    uint8_t bytes[RPC_HEADER_LEN];
    memcpy(bytes, hdr, sizeof bytes);
    // Damages the outgoing bytes after sealing; *hdr keeps the good values.
    if (rpc_error_draw()) checksum_corrupt_buffer(bytes, sizeof bytes, "header");
    marsh_buf(m, bytes, sizeof bytes);
}

void marsh_rpc_header_ctrl(struct marsh* m, uint32_t type, uint32_t incarn, uint64_t ltime, uint64_t client_seqno,
                           uint64_t server_seqno) {
    sys_assert(type < RPC_MAX);
    rpc_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.type = (uint8_t)type;
    hdr.incarn = incarn;
    // Must be read before the header is prepended, or the length would include those 60 bytes.
    hdr.frag_len = marsh_length(m);
    hdr.ltime = ltime;
    hdr.client_seqno = client_seqno;
    hdr.server_seqno = server_seqno;
    uint32_t crc = 0;
    marsh_checksum_calc(m, &crc);
    hdr.checksum_pay = checksum_done(crc);
    // This draw and the one in marsh_rpc_header are independent, so one message can have both
    // parts damaged.
    if (rpc_error_draw()) rpc_corrupt_payload(m);
    marsh_rpc_header(m, &hdr);
}

bool_t rpc_header_check(const uint8_t* bytes, rpc_header_t* hdr) {
    memcpy(hdr, bytes, sizeof *hdr);
    // Tested before the CRC, so a peer with another version is reported as that and not as
    // corruption.
    if (hdr->version != RPC_VERSION) {
        trace_point("RPC_INTERNAL", "", "RPC_INTERNAL", "", "bad version number %u(net) != %u(my)",
                    (unsigned)hdr->version, (unsigned)RPC_VERSION);
        return FALSE;
    }
    uint32_t calc = rpc_header_checksum(hdr);
    if (!checksum_eq(calc, hdr->checksum_hdr)) {
        sys_eprintf("RPC:BAD HEADER CHECKSUM calc=%08x msg=%08x\n", (unsigned)calc, (unsigned)hdr->checksum_hdr);
        return FALSE;
    }
    return hdr->type < RPC_MAX;
}

bool_t unmarsh_rpc_header(struct unmarsh* u, rpc_header_t* hdr) {
    uint8_t bytes[RPC_HEADER_LEN];
    unmarsh_buf(u, bytes, sizeof bytes);
    if (unmarsh_failed(u)) return FALSE;
    return rpc_header_check(bytes, hdr);
}

bool_t rpc_payload_check(const struct unmarsh* u, uint32_t expected, uint32_t* calc) {
    uint32_t crc = 0;
    unmarsh_checksum_calc(u, &crc);
    *calc = checksum_done(crc);
    return checksum_eq(*calc, expected);
}

void rpc_gossip(struct marsh* m) { marsh_rpc_header_ctrl(m, RPC_GOSSIP, 0, 0, 0, 0); }

struct unmarsh* rpc_ungossip(struct unmarsh* u) {
    rpc_header_t hdr;
    // A valid header of another type is refused too. On each refusal u is freed here, so the
    // caller must drop its pointer.
    if (!unmarsh_rpc_header(u, &hdr) || hdr.type != RPC_GOSSIP) {
        unmarsh_free(u);
        return nullptr;
    }
    uint32_t calc;
    // Control payloads always carry a CRC: 0 is refused like a mismatch.
    if (!rpc_payload_check(u, hdr.checksum_pay, &calc)) {
        sys_eprintf("BAD PAYLOAD CHECKSUM %08x %08x\n", (unsigned)hdr.checksum_pay, (unsigned)calc);
        unmarsh_free(u);
        return nullptr;
    }
    return u;
}

uint64_t rpc_request_id(void) { return 0; }
