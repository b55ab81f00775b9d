// Every protocol decoder against peer bytes: random strings, valid messages
// with flipped bytes, and valid messages cut at every length. Nothing may
// stop the module; a decoder's answer must agree with its decoder's state;
// a message that fails fails whole; and whatever is accepted is a value the
// module's own encoders take and write back to the very same bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dbd/dbd_enum.h"
#include "dbd/dbd_gossip.h"
#include "dbd/dbd_page_status.h"
#include "dbd/dbd_store_msg.h"
#include "dbd/dbd_types.h"
#include "dbd/dbd_volume_lock.h"
#include "dbd/dbd_window.h"
#include "tests/dbd/dbd_test_util.h"
#include "tests/support/test_support.h"

namespace {

using Rng = std::mt19937_64;

// The generator is passed by reference through all these helpers, so each draw advances one shared
// sequence. A fixed seed therefore repeats the same run with the same build. Adding, removing or
// reordering a draw changes every later sample of that run.
uint64_t r64(Rng& rng) { return rng(); }
uint32_t r32(Rng& rng) { return (uint32_t)rng(); }
// Gives a value from 0 to n - 1, so n must not be zero, since the remainder would then be
// undefined. Callers that want the upper bound included pass one more, as in below(rng, size + 1).
uint32_t below(Rng& rng, uint32_t n) { return (uint32_t)(rng() % n); }
bool_t rbool(Rng& rng) { return (bool_t)below(rng, 2); }

// One name in four is 127 bytes long and the others have 0 to 19 bytes, so both the empty name and
// a very long one turn up often. The bytes run from 1 to 255 and are never zero, because a zero in
// the middle would end the text early. What follows the text keeps the zeros of the initializer.
dbd_name_t rname(Rng& rng) {
    dbd_name_t n = {};
    uint32_t len = below(rng, 4) == 0 ? 127 : below(rng, 20);
    for (uint32_t i = 0; i < len; i++) n.buf[i] = (char)(1 + below(rng, 255));
    return n;
}

md5_t rmd5(Rng& rng) {
    md5_t d;
    for (auto& b : d.buf) b = (uint8_t)rng();
    return d;
}

// The first field takes any 16 bits, but the mask stays within 0 to 15. The last test in this file
// expects a page status with a mask of 16 or more to be refused, so a wider mask here would spoil
// samples that must be valid.
dbd_sync rsync(Rng& rng) { return dbd_sync{(uint16_t)rng(), (uint16_t)below(rng, 16)}; }
voltime rvoltime(Rng& rng) { return voltime{r64(rng), r64(rng)}; }

// The offset is drawn first and the second value is limited to what is left after it, so their sum
// never exceeds DBD_WINDOW_LEN. With the offset at DBD_WINDOW_LEN the second draw is below(rng,
// 1), which can only give 0, so an empty window at the very end is also a possible sample.
dbd_window_t rwindow(Rng& rng) {
    uint32_t ofs = below(rng, DBD_WINDOW_LEN + 1);
    return dbd_window_t{ofs, below(rng, DBD_WINDOW_LEN - ofs + 1)};
}

// The flags depend on one another, and the order of the lines keeps them consistent: valid needs a
// nonzero mask, cleaned needs valid, and blocked_global needs blocked. A mask of 0 thus forces
// valid and cleaned to false, while blocked may still be set. Independent draws would produce
// combinations that a valid sample must not hold.
dbd_page_status_t rps(Rng& rng) {
    dbd_page_status_t ps = {};
    ps.sync = rsync(rng);
    ps.valid = ps.sync.mask != 0 && rbool(rng);
    ps.cleaned = ps.valid && rbool(rng);
    ps.blocked = rbool(rng);
    ps.blocked_global = ps.blocked && rbool(rng);
    return ps;
}

template <class T>
T renum(Rng& rng, uint32_t max) {
    // max is one past the last value, so the result lies between 0 and max - 1. Callers pass the
    // _MAX constant of the enumeration itself; one from a larger enumeration would yield values
    // outside T.
    return T{below(rng, max)};
}

// Reads the type word of a request; a different (or no) type is not this
// message, as the store's dispatcher would see it.
bool_t type_is(unmarsh* u, dbd_store_header_type want) {
    // The failure test comes before the comparison because t still holds its initial zero if no
    // type word could be read, and that zero could equal the wanted type.
    dbd_store_header_type t{};
    unmarsh_dbd_store_header_type(u, &t);
    if (unmarsh_failed(u)) return FALSE;
    if (!(t == want)) {
        // The type word itself was read without trouble, so the decoder has to be failed by hand.
        // Otherwise the codec would answer FALSE while its decoder still counted as good, and
        // run() reports such a disagreement.
        unmarsh_fail(u);
        return FALSE;
    }
    return TRUE;
}

// A message kind under test: a valid sample with random fields, and the
// decode of a whole message that on success writes the decoded values back
// with the module's encoders.
struct Codec {
    // The name appears in every failure message and, with its punctuation replaced, becomes part
    // of the gtest test name. It must therefore stay unique among all codecs even after that
    // replacement.
    std::string name;
    // Must write one whole valid message and nothing more, since the test expects its bytes to be
    // accepted, to write back unchanged, and to fail at every shorter length.
    std::function<void(marsh*, Rng&)> sample;
    // Must answer TRUE only with a decoder that has not failed, and FALSE only with one that has.
    // After TRUE the second argument must hold the full message again; after FALSE its content is
    // dropped without being looked at. Bytes left unread are no matter for this function, as run()
    // detects them itself.
    std::function<bool_t(unmarsh*, marsh*)> decode;
};

// A value decoder without an answer of its own: its answer is the decoder state.
template <class T>
Codec value_codec(const char* name, void (*un)(unmarsh*, T*), std::function<void(marsh*, const T&)> en,
                  std::function<T(Rng&)> gen) {
    // Both lambdas capture by value, because the Codec outlives this call and must carry its own
    // copies of the two encoder and generator functions and of the decoder pointer.
    return Codec{name, [=](marsh* m, Rng& rng) { en(m, gen(rng)); },
                 [=](unmarsh* u, marsh* out) {
                     T v;
                     // The value starts as a nonzero pattern instead of zeros, so a field that the
                     // decoder forgets to set shows up as 0x5A bytes in the write-back and differs
                     // from the input, unless the message happened to hold the same bytes.
                     memset(&v, 0x5A, sizeof v);
                     un(u, &v);
                     if (unmarsh_failed(u)) return (bool_t)FALSE;
                     en(out, v);
                     return (bool_t)TRUE;
                 }};
}

// Builds one codec for each enumeration that DBD_ENUMS lists; LIST is part of the expected macro
// signature but is not used. The trailing comma lets the expansions stand side by side in the
// initializer list of codecs(). T is spelled out in value_codec<T> because it could not be deduced
// from lambdas that still have to convert to std::function.
#define ENUM_CODEC_(T, P, LIST)                                                                               \
    value_codec<T>(#T, unmarsh_##T, [](marsh* m, const T& v) { marsh_##T(m, v); },                           \
                   [](Rng& rng) { return renum<T>(rng, P##_MAX); }),

// --- gossip ---

dbd_volume_lock_t rlock(Rng& rng) {
    // The name and the digest need variables of their own because dbd_signature takes their
    // addresses.
    dbd_name_t n = rname(rng);
    md5_t d = rmd5(rng);
    return dbd_volume_lock_t{r64(rng), renum<dbd_volume_lock_mode>(rng, DBD_VOLUME_LOCK_MODE_MAX),
                             dbd_signature(&n, &d), r64(rng)};
}

// Starts from the module's empty header and leaves the version text as it is there, since the
// encoder stamps its own. The caller chooses the type, which has to match the body that will
// follow. Half of the headers use protocol version 2 and half use 0, so both header lengths are
// exercised.
dbd_gossip_header_t rheader(Rng& rng, dbd_gossip_type type) {
    dbd_gossip_header_t h = *dbd_gossip_header_empty();
    h.proto_version = below(rng, 2) ? 2 : 0;
    h.type = type;
    dbd_name_t n = rname(rng);
    md5_t d = rmd5(rng);
    h.sender = dbd_signature(&n, &d);
    h.endpt = {{r32(rng), (uint16_t)rng()}, r32(rng)};
    h.addr.addr = {r32(rng), (uint16_t)rng()};
    h.addr.tcp[0] = {r32(rng), (uint16_t)rng()};
    h.addr.tcp[1] = {r32(rng), (uint16_t)rng()};
    // Only a version 2 header carries system_md5, so setting it for version 0 would have no effect
    // on the bytes. One version 2 header in four keeps the digest of the empty header.
    if (h.proto_version == 2 && below(rng, 4)) h.system_md5 = rmd5(rng);
    return h;
}

// The header as it was decoded, its version text included (the module's
// encoder would stamp its own).
void marsh_header_as_read(marsh* m, const dbd_gossip_header_t& h) {
    // The encoder puts each new item in front of what it already holds, so fields are written last
    // to first: proto_version goes in last here and is read first. The digest, written first, ends
    // up directly before the body, and the version test must match the one by which the callers
    // choose how many header bytes to skip.
    if (h.proto_version >= 2) marsh_md5(m, &h.system_md5);
    marsh_dbd_addr(m, &h.addr);
    marsh_dbd_endpt(m, &h.endpt);
    marsh_version_id(m, &h.version);
    marsh_dbd_name(m, &h.sender.name);
    marsh_md5(m, &h.sender.md5);
    marsh_dbd_gossip_type(m, h.type);
    marsh_uint16(m, h.proto_version);
}

// Holds the fields of a client gossip body in the order in which both the module's encoder and
// decoder take them, so that a decoded body can be handed straight back to the encoder.
struct ClientBody {
    dbd_name_t authgroup, volume;
    uint64_t volume_id, ltime;
    bool_t r, w, x;
    dbd_volume_lock_t lock;
};

ClientBody rclient(Rng& rng) {
    return ClientBody{rname(rng), rname(rng), r64(rng), r64(rng), rbool(rng), rbool(rng), rbool(rng), rlock(rng)};
}

// The header comes by value because the encoder wants a pointer to it; callers can then pass the
// shared fixed header or a temporary.
marsh* marsh_client(dbd_gossip_header_t h, const ClientBody& b) {
    return dbd_marsh_gossip_client(&h, &b.authgroup, &b.volume, b.volume_id, b.ltime, b.r, b.w, b.x, &b.lock);
}

bool_t unmarsh_client(unmarsh* u, ClientBody* b) {
    return dbd_unmarsh_gossip_client(u, &b->authgroup, &b->volume, &b->volume_id, &b->ltime, &b->r, &b->w, &b->x,
                                     &b->lock);
}

struct StoreBody {
    uint32_t incarnation;
    uint64_t number;
    dbd_name_t name;
};

marsh* marsh_store(dbd_gossip_header_t h, const StoreBody& b) {
    return dbd_marsh_gossip_store(&h, b.incarnation, b.number, &b.name);
}

// One struct serves all three iscsi kinds. Lock requests and releases carry only number and lock;
// the status message uses every field.
struct IscsiBody {
    uint64_t seqno, number;
    dbd_volume_status status;
    dbd_volume_lock_t lock;
    uint32_t inet[3];
};

IscsiBody riscsi(Rng& rng) {
    return IscsiBody{r64(rng), r64(rng), renum<dbd_volume_status>(rng, DBD_VOLUME_STATUS_MAX), rlock(rng),
                     {r32(rng), r32(rng), r32(rng)}};
}

marsh* marsh_iscsi(dbd_iscsi_gossip_type t, const IscsiBody& b) {
    if (t == DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_REQUEST) return dbd_marsh_gossip_iscsi_vip_lock_request(b.number, &b.lock);
    if (t == DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_RELEASE) return dbd_marsh_gossip_iscsi_vip_lock_release(b.number, &b.lock);
    // Any type other than request and release is encoded as a status. The callers pass only the
    // three kinds of the table in gossip_codecs(), so a new kind needs its own branch both here
    // and in unmarsh_iscsi().
    return dbd_marsh_gossip_iscsi_vip_lock_status(b.seqno, b.number, b.status, &b.lock, b.inet);
}

bool_t unmarsh_iscsi(dbd_iscsi_gossip_type t, unmarsh* u, IscsiBody* b) {
    // Request and release decoders fill only number and lock, so clearing first gives seqno,
    // status and inet a defined value for those kinds.
    memset(b, 0, sizeof *b);
    if (t == DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_REQUEST) return dbd_unmarsh_gossip_iscsi_vip_lock_request(u, &b->number, &b->lock);
    if (t == DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_RELEASE) return dbd_unmarsh_gossip_iscsi_vip_lock_release(u, &b->number, &b->lock);
    return dbd_unmarsh_gossip_iscsi_vip_lock_status(u, &b->seqno, &b->number, &b->status, &b->lock, b->inet);
}

// The bytes of msg after its first skip bytes, as a new encoder's tail.
void put_tail(marsh* out, marsh* msg, uint32_t skip) {
    // The encoder is not used again after this call; run() treats its own encoder the same way and
    // does not free it once it has become an iovec. Only the iovec is released here.
    iovec* v = marsh_to_iovec(msg);
    // A skip equal to the message length leaves an empty tail, and a larger one makes substr throw
    // std::out_of_range. The skip must therefore never exceed the length of the header that was
    // really written.
    std::string bytes = vec_str(v).substr(skip);
    iovec_free(v);
    marsh_buf(out, bytes.data(), (uint32_t)bytes.size());
}

// Every gossip decoder: whole messages (header and body), and each body alone.
void gossip_codecs(std::vector<Codec>& c) {
    // One fixed header serves to encode bodies alone, since the module's encoders always write
    // header and body together. Being static, it outlives this function and can be used by the
    // stored lambdas without a capture.
    static const dbd_gossip_header_t fixed = [] {
        Rng rng(1);
        dbd_gossip_header_t h = rheader(rng, DBD_GOSSIP_TYPE_CLIENT_UNI);
        // Forced to 2 after the random draw, because fixed_len counts the header with its digest.
        // With version 0 the header would be 16 bytes shorter and the skip would cut into the
        // body.
        h.proto_version = 2;
        return h;
    }();
    // The number of bytes a version 2 header takes up in front of the body. The same value is used
    // for senders with names of any length, so it relies on the encoded header not growing with
    // the name. As a constant it can be read in lambdas without capture, as long as it is only
    // passed by value.
    const uint32_t fixed_len = DBD_GOSSIP_HEADER_FIXED_LEN + 11;

    c.push_back({"gossip client message",
                 [](marsh* m, Rng& rng) {
                     dbd_gossip_header_t h =
                         rheader(rng, below(rng, 2) ? DBD_GOSSIP_TYPE_CLIENT_UNI : DBD_GOSSIP_TYPE_CLIENT_MULTI);
                     // A skip of 0 keeps the header, so the sample is the complete message exactly
                     // as the module writes it.
                     put_tail(m, marsh_client(h, rclient(rng)), 0);
                 },
                 [](unmarsh* u, marsh* out) {
                     dbd_gossip_header_t h;
                     ClientBody b;
                     if (!dbd_unmarsh_gossip(u, &h)) {
                         unmarsh_fail(u);  // a refused header leaves the decoder as it was
                         return (bool_t)FALSE;
                     }
                     // A flipped type byte can turn the header into that of another valid message.
                     // Its body would follow a different layout, so it is refused here, and the
                     // decoder is failed by hand because the header itself was read correctly.
                     if (!(h.type == DBD_GOSSIP_TYPE_CLIENT_UNI || h.type == DBD_GOSSIP_TYPE_CLIENT_MULTI)) {
                         unmarsh_fail(u);
                         return (bool_t)FALSE;
                     }
                     if (!unmarsh_client(u, &b)) return (bool_t)FALSE;
                     // The body goes in first and the header is then put in front of it. The
                     // encoder's own header is dropped because it would carry the module's version
                     // text instead of the text received. For versions below 2 the skip is 16
                     // bytes shorter, the size of the MD5 digest that such a header does not have.
                     put_tail(out, marsh_client(h, b), h.proto_version >= 2 ? fixed_len : fixed_len - 16);
                     marsh_header_as_read(out, h);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"gossip store message",
                 [](marsh* m, Rng& rng) {
                     put_tail(m, marsh_store(rheader(rng, DBD_GOSSIP_TYPE_STORE), {r32(rng), r64(rng), rname(rng)}),
                              0);
                 },
                 [](unmarsh* u, marsh* out) {
                     dbd_gossip_header_t h;
                     StoreBody b;
                     if (!dbd_unmarsh_gossip(u, &h)) {
                         unmarsh_fail(u);
                         return (bool_t)FALSE;
                     }
                     // The counterpart of the type test in the client codec: only a header that
                     // announces a store body may be followed by the store decoder.
                     if (!(h.type == DBD_GOSSIP_TYPE_STORE)) {
                         unmarsh_fail(u);
                         return (bool_t)FALSE;
                     }
                     if (!dbd_unmarsh_gossip_store(u, &b.incarnation, &b.number, &b.name)) return (bool_t)FALSE;
                     put_tail(out, marsh_store(h, b), h.proto_version >= 2 ? fixed_len : fixed_len - 16);
                     marsh_header_as_read(out, h);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"gossip client body",
                 [](marsh* m, Rng& rng) { put_tail(m, marsh_client(fixed, rclient(rng)), fixed_len); },
                 [fixed_len](unmarsh* u, marsh* out) {
                     ClientBody b;
                     if (!unmarsh_client(u, &b)) return (bool_t)FALSE;
                     put_tail(out, marsh_client(fixed, b), fixed_len);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"gossip store body",
                 [](marsh* m, Rng& rng) {
                     dbd_gossip_header_t h = fixed;
                     put_tail(m, marsh_store(h, {r32(rng), r64(rng), rname(rng)}), fixed_len);
                 },
                 [fixed_len](unmarsh* u, marsh* out) {
                     StoreBody b;
                     if (!dbd_unmarsh_gossip_store(u, &b.incarnation, &b.number, &b.name)) return (bool_t)FALSE;
                     put_tail(out, marsh_store(fixed, b), fixed_len);
                     return (bool_t)TRUE;
                 }});
    const dbd_iscsi_gossip_type kinds[] = {DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_REQUEST, DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_STATUS,
                                           DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_RELEASE};
    const char* names[] = {"iscsi vip lock request", "iscsi vip lock status", "iscsi vip lock release"};
    for (int k = 0; k < 3; k++) {
        // A copy for each round, captured by value in the four lambdas below, which are still
        // called long after the loop has ended.
        dbd_iscsi_gossip_type t = kinds[k];
        c.push_back({std::string(names[k]) + " message",
                     [t](marsh* m, Rng& rng) { put_tail(m, marsh_iscsi(t, riscsi(rng)), 0); },
                     [t](unmarsh* u, marsh* out) {
                         dbd_iscsi_gossip_header_t h;
                         IscsiBody b;
                         // Unlike the gossip header above, a refusal here is passed on without
                         // failing the decoder by hand. This relies on the header decoder having
                         // marked the failure itself, which run() verifies.
                         if (!dbd_unmarsh_iscsi_gossip_header(u, &h)) return (bool_t)FALSE;
                         // The iscsi encoders take no header and write their own protocol version,
                         // so a message with another version could not be written back to the same
                         // bytes. It is refused before its body is read.
                         if (!(h.type == t) || h.proto_version != DBD_ISCSI_GOSSIP_PROTO_VERSION) {
                             unmarsh_fail(u);
                             return (bool_t)FALSE;
                         }
                         if (!unmarsh_iscsi(t, u, &b)) return (bool_t)FALSE;
                         put_tail(out, marsh_iscsi(t, b), 0);
                         return (bool_t)TRUE;
                     }});
        c.push_back({std::string(names[k]) + " body",
                     [t](marsh* m, Rng& rng) { put_tail(m, marsh_iscsi(t, riscsi(rng)), 3); },
                     [t](unmarsh* u, marsh* out) {
                         IscsiBody b;
                         if (!unmarsh_iscsi(t, u, &b)) return (bool_t)FALSE;
                         put_tail(out, marsh_iscsi(t, b), 3);
                         return (bool_t)TRUE;
                     }});
    }
}

std::vector<Codec> codecs() {
    // The position in this vector is the test parameter: it selects the codec and also enters the
    // random seed. The function is called several times, so it must return the same codecs in the
    // same order every time. Inserting an entry in the middle shifts the index, and with it the
    // seed, of all later ones.
    std::vector<Codec> c = {DBD_ENUMS(ENUM_CODEC_)};

    c.push_back(value_codec<dbd_name_t>(
        "name", unmarsh_dbd_name, [](marsh* m, const dbd_name_t& v) { marsh_dbd_name(m, &v); }, rname));
    c.push_back(value_codec<dbd_signature_t>(
        "signature", unmarsh_dbd_signature, [](marsh* m, const dbd_signature_t& v) { marsh_dbd_signature(m, &v); },
        [](Rng& rng) {
            dbd_name_t n = rname(rng);
            md5_t d = rmd5(rng);
            return dbd_signature(&n, &d);
        }));
    c.push_back(value_codec<dbd_endpt_t>(
        "endpoint", unmarsh_dbd_endpt, [](marsh* m, const dbd_endpt_t& v) { marsh_dbd_endpt(m, &v); },
        [](Rng& rng) {
            dbd_endpt_t e = {};
            e.addr.inet = r32(rng);
            e.addr.port = (uint16_t)rng();
            e.salt = r32(rng);
            return e;
        }));
    c.push_back(value_codec<dbd_addr_t>(
        "address record", unmarsh_dbd_addr, [](marsh* m, const dbd_addr_t& v) { marsh_dbd_addr(m, &v); },
        [](Rng& rng) {
            dbd_addr_t a;
            for (auto* s : {&a.addr, &a.tcp[0], &a.tcp[1]}) {
                s->inet = r32(rng);
                s->port = (uint16_t)rng();
            }
            return a;
        }));
    c.push_back(value_codec<dbd_sync>(
        "sync", unmarsh_dbd_sync, [](marsh* m, const dbd_sync& v) { marsh_dbd_sync(m, v); }, rsync));
    c.push_back(value_codec<voltime>(
        "voltime", unmarsh_voltime, [](marsh* m, const voltime& v) { marsh_voltime(m, v); }, rvoltime));
    c.push_back(value_codec<dbd_window_t>(
        "window", unmarsh_dbd_window, [](marsh* m, const dbd_window_t& v) { marsh_dbd_window(m, &v); }, rwindow));
    c.push_back(value_codec<dbd_volume_lock_t>(
        "volume lock", unmarsh_dbd_volume_lock,
        [](marsh* m, const dbd_volume_lock_t& v) { marsh_dbd_volume_lock(m, &v); },
        [](Rng& rng) {
            dbd_name_t n = rname(rng);
            md5_t d = rmd5(rng);
            return dbd_volume_lock_t{r64(rng), renum<dbd_volume_lock_mode>(rng, DBD_VOLUME_LOCK_MODE_MAX),
                                     dbd_signature(&n, &d), r64(rng)};
        }));

    // --- requests the client sends ---
    c.push_back({"page read request",
                 [](marsh* m, Rng& rng) {
                     // The draws are function arguments, whose order of evaluation C++ leaves
                     // open. The same seed may therefore give other field values with another
                     // compiler, which does no harm because no check depends on particular values.
                     dbd_marsh_store_page_read_request(m, rvoltime(rng), r64(rng), r32(rng),
                                                       renum<dbd_op_kind>(rng, DBD_OP_KIND_MAX));
                 },
                 [](unmarsh* u, marsh* out) {
                     voltime vt;
                     uint64_t virt;
                     uint32_t len;
                     dbd_op_kind kind;
                     // The type word is read first, and the || stops at the first failure, so the
                     // body decoder never runs on a message of another type. The other request
                     // codecs follow the same pattern.
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_PAGE_READ) ||
                         !dbd_unmarsh_store_page_read_request(u, &vt, &virt, &len, &kind))
                         return (bool_t)FALSE;
                     dbd_marsh_store_page_read_request(out, vt, virt, len, kind);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"page write request",
                 [](marsh* m, Rng& rng) {
                     // In a braced list the draws happen strictly from left to right. The last two
                     // fields are raw bytes in the struct, so they are limited by hand to a valid
                     // operation kind and to 0 or 1.
                     dbd_marsh_store_page_write_request_t r = {r64(rng), r64(rng), r64(rng), r64(rng),
                                                               {rsync(rng), rsync(rng)},
                                                               (uint8_t)below(rng, DBD_OP_KIND_MAX),
                                                               (uint8_t)below(rng, 2)};
                     dbd_marsh_store_page_write_request(m, &r);
                 },
                 [](unmarsh* u, marsh* out) {
                     dbd_marsh_store_page_write_request_t r;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_PAGE_WRITE) || !dbd_unmarsh_store_page_write_request(u, &r))
                         return (bool_t)FALSE;
                     dbd_marsh_store_page_write_request(out, &r);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"page status request",
                 [](marsh* m, Rng& rng) {
                     // rps() gives only consistent combinations of flags; a free choice of flags
                     // could produce a status that the decoder refuses, and the sample would then
                     // not count as valid.
                     dbd_page_status_t ps = rps(rng);
                     dbd_marsh_store_page_status_request(m, rvoltime(rng), r64(rng), &ps);
                 },
                 [](unmarsh* u, marsh* out) {
                     voltime vt;
                     uint64_t virt;
                     dbd_page_status_t ps;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_PAGE_STATUS) ||
                         !dbd_unmarsh_store_page_status_request(u, &vt, &virt, &ps))
                         return (bool_t)FALSE;
                     dbd_marsh_store_page_status_request(out, vt, virt, &ps);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"page delete request",
                 [](marsh* m, Rng& rng) { dbd_marsh_store_page_delete_request(m, rvoltime(rng), r64(rng)); },
                 [](unmarsh* u, marsh* out) {
                     voltime vt;
                     uint64_t virt;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_PAGE_DELETE) ||
                         !dbd_unmarsh_store_page_delete_request(u, &vt, &virt))
                         return (bool_t)FALSE;
                     dbd_marsh_store_page_delete_request(out, vt, virt);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"page copy request",
                 [](marsh* m, Rng& rng) {
                     dbd_marsh_store_page_copy_request(m, rvoltime(rng), renum<dbd_op_kind>(rng, DBD_OP_KIND_MAX),
                                                       rvoltime(rng), rsync(rng), r64(rng), rbool(rng));
                 },
                 [](unmarsh* u, marsh* out) {
                     voltime a, b;
                     dbd_op_kind kind;
                     dbd_sync sync;
                     uint64_t virt;
                     bool_t flag;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_PAGE_COPY) ||
                         !dbd_unmarsh_store_page_copy_request(u, &a, &kind, &b, &sync, &virt, &flag))
                         return (bool_t)FALSE;
                     dbd_marsh_store_page_copy_request(out, a, kind, b, sync, virt, flag);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"page zero request",
                 [](marsh* m, Rng& rng) {
                     dbd_marsh_store_page_zero_request(m, rvoltime(rng), r64(rng), rsync(rng));
                 },
                 [](unmarsh* u, marsh* out) {
                     voltime vt;
                     uint64_t virt;
                     dbd_sync sync;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_PAGE_ZERO) ||
                         !dbd_unmarsh_store_page_zero_request(u, &vt, &virt, &sync))
                         return (bool_t)FALSE;
                     dbd_marsh_store_page_zero_request(out, vt, virt, sync);
                     return (bool_t)TRUE;
                 }});
    // Keeps one decoded handle until all of them have been read, because they have to be written
    // back in the opposite order.
    struct HandleItem {
        voltime vt;
        dbd_sync clean, dirty;
        dbd_window_t w0, w1;
    };
    c.push_back({"handle request",
                 [](marsh* m, Rng& rng) {
                     // Between one and three handles. They are written before the request header
                     // that carries their count, since the encoder builds the message from back to
                     // front.
                     uint32_t n = 1 + below(rng, 3);
                     for (uint32_t i = 0; i < n; i++) {
                         dbd_window_t w0 = rwindow(rng), w1 = rwindow(rng);
                         dbd_marsh_store_handle(m, rvoltime(rng), rsync(rng), rsync(rng), &w0, &w1);
                     }
                     dbd_marsh_store_handle_request(m, rbool(rng), rbool(rng), n);
                 },
                 [](unmarsh* u, marsh* out) {
                     bool_t top, bottom;
                     uint32_t n;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_HANDLE) ||
                         !dbd_unmarsh_store_handle_request(u, &top, &bottom, &n))
                         return (bool_t)FALSE;
                     std::vector<HandleItem> items(n);
                     for (HandleItem& i : items)
                         if (!dbd_unmarsh_store_handle(u, &i.vt, &i.clean, &i.dirty, &i.w0, &i.w1))
                             return (bool_t)FALSE;
                     // Written back last to first, so that each handle lands in front of the ones
                     // that follow it. For three items k takes the values 2, 1 and 0; the test
                     // happens before the decrement, so the unsigned k does not wrap inside the
                     // body and an empty list skips the loop.
                     for (size_t k = items.size(); k-- > 0;) {
                         const HandleItem& i = items[k];
                         dbd_marsh_store_handle(out, i.vt, i.clean, i.dirty, &i.w0, &i.w1);
                     }
                     dbd_marsh_store_handle_request(out, top, bottom, n);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"handle read request",
                 [](marsh* m, Rng& rng) { dbd_marsh_store_handle_read_request(m, r64(rng), r64(rng), r32(rng)); },
                 [](unmarsh* u, marsh* out) {
                     uint64_t h, virt;
                     uint32_t len;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_HANDLE_READ) ||
                         !dbd_unmarsh_store_handle_read_request(u, &h, &virt, &len))
                         return (bool_t)FALSE;
                     dbd_marsh_store_handle_read_request(out, h, virt, len);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"handle write request",
                 [](marsh* m, Rng& rng) {
                     dbd_marsh_store_handle_write_request_t r = {r64(rng), r64(rng), r64(rng)};
                     dbd_marsh_store_handle_write_request(m, &r);
                 },
                 [](unmarsh* u, marsh* out) {
                     dbd_marsh_store_handle_write_request_t r;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_HANDLE_WRITE) ||
                         !dbd_unmarsh_store_handle_write_request(u, &r))
                         return (bool_t)FALSE;
                     dbd_marsh_store_handle_write_request(out, &r);
                     return (bool_t)TRUE;
                 }});

    // --- administrative vocabulary ---
    c.push_back({"status reply",
                 [](marsh* m, Rng& rng) { dbd_marsh_store_reply_status(m, renum<dbd_status>(rng, DBD_STATUS_MAX)); },
                 [](unmarsh* u, marsh* out) {
                     dbd_status s;
                     // Replies are decoded without type_is(): the reply decoder gets the message
                     // from its very first byte and the status is its first result.
                     if (!dbd_unmarsh_store_reply_status(u, &s)) return (bool_t)FALSE;
                     dbd_marsh_store_reply_status(out, s);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"store devices request",
                 [](marsh* m, Rng& rng) { dbd_marsh_store_devices_request(m, r64(rng), r64(rng), r32(rng)); },
                 [](unmarsh* u, marsh* out) {
                     uint64_t s, a;
                     uint32_t b;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_STORE_DEVICES) ||
                         !dbd_unmarsh_store_devices_request(u, &s, &a, &b))
                         return (bool_t)FALSE;
                     dbd_marsh_store_devices_request(out, s, a, b);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"store devices reply",
                 [](marsh* m, Rng& rng) {
                     // Zero to two items, so the reply without any device is covered as well. As
                     // with the handles, the items are written before the part that holds their
                     // count.
                     uint32_t n = below(rng, 3);
                     for (uint32_t i = 0; i < n; i++) {
                         dbd_marsh_store_devices_reply_item item;
                         // Clears the whole struct first, so that a field added to the item later
                         // is zero in the samples and not indeterminate.
                         memset(&item, 0, sizeof item);
                         item.val0 = r64(rng);
                         item.name0 = rname(rng);
                         item.name1 = rname(rng);
                         item.flag = rbool(rng);
                         for (auto& e : item.entry) {
                             e.name = rname(rng);
                             e.val0 = r64(rng);
                             e.val1 = r64(rng);
                         }
                         marsh_dbd_store_devices_reply_item(m, &item);
                     }
                     dbd_marsh_store_devices_reply(m, renum<dbd_status>(rng, DBD_STATUS_MAX), r64(rng), r64(rng),
                                                   rbool(rng), rbool(rng), rbool(rng), n);
                 },
                 [](unmarsh* u, marsh* out) {
                     dbd_status st;
                     uint64_t a, b;
                     bool_t f0, f1, f2;
                     uint32_t n;
                     if (!dbd_unmarsh_store_devices_reply(u, &st, &a, &b, &f0, &f1, &f2, &n)) return (bool_t)FALSE;
                     std::vector<dbd_marsh_store_devices_reply_item> items(n);
                     for (auto& i : items)
                         if (!unmarsh_dbd_store_devices_reply_item(u, &i)) return (bool_t)FALSE;
                     // The same reversal as for the handles. With two items, item 1 is written
                     // first and item 0 is put before it, which restores the order in which they
                     // were read.
                     for (size_t k = items.size(); k-- > 0;) marsh_dbd_store_devices_reply_item(out, &items[k]);
                     dbd_marsh_store_devices_reply(out, st, a, b, f0, f1, f2, n);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"store device format request",
                 [](marsh* m, Rng& rng) {
                     dbd_name_t n = rname(rng);
                     dbd_marsh_store_device_format_request(m, r64(rng), r64(rng), r64(rng), &n);
                 },
                 [](unmarsh* u, marsh* out) {
                     uint64_t s, a, b;
                     dbd_name_t n;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_STORE_DEVICE_FORMAT) ||
                         !dbd_unmarsh_store_device_format_request(u, &s, &a, &b, &n))
                         return (bool_t)FALSE;
                     dbd_marsh_store_device_format_request(out, s, a, b, &n);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"store device unformat request",
                 [](marsh* m, Rng& rng) { dbd_marsh_store_device_unformat_request(m, r64(rng), r64(rng)); },
                 [](unmarsh* u, marsh* out) {
                     uint64_t s, a;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_STORE_DEVICE_UNFORMAT) ||
                         !dbd_unmarsh_store_device_unformat_request(u, &s, &a))
                         return (bool_t)FALSE;
                     dbd_marsh_store_device_unformat_request(out, s, a);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"enum volumes request",
                 [](marsh* m, Rng& rng) { dbd_marsh_store_enum_volumes_request(m, r32(rng)); },
                 [](unmarsh* u, marsh* out) {
                     uint32_t a;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_ENUM_VOLUMES) ||
                         !dbd_unmarsh_store_enum_volumes_request(u, &a))
                         return (bool_t)FALSE;
                     dbd_marsh_store_enum_volumes_request(out, a);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"enum volumes reply",
                 [](marsh* m, Rng& rng) {
                     dbd_marsh_store_enum_volumes_reply(m, renum<dbd_status>(rng, DBD_STATUS_MAX), r32(rng), r32(rng));
                 },
                 [](unmarsh* u, marsh* out) {
                     dbd_status st;
                     uint32_t a, b;
                     if (!dbd_unmarsh_store_enum_volumes_reply(u, &st, &a, &b)) return (bool_t)FALSE;
                     dbd_marsh_store_enum_volumes_reply(out, st, a, b);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"volume add request",
                 [](marsh* m, Rng& rng) {
                     dbd_marsh_store_volume_add_request(m, r64(rng), r64(rng), rvoltime(rng), r64(rng), r64(rng),
                                                        r32(rng));
                 },
                 [](unmarsh* u, marsh* out) {
                     uint64_t a, s, b, c;
                     voltime vt;
                     uint32_t d;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_VOLUME_ADD) ||
                         !dbd_unmarsh_store_volume_add_request(u, &a, &s, &vt, &b, &c, &d))
                         return (bool_t)FALSE;
                     // The decoded values must go back in the order of the encoder's parameters.
                     // Several share the type uint64_t, so the compiler would accept two swapped
                     // ones; only the byte comparison in run() would notice.
                     dbd_marsh_store_volume_add_request(out, a, s, vt, b, c, d);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"volume status request",
                 [](marsh* m, Rng& rng) {
                     dbd_marsh_store_volume_status_request(m, rvoltime(rng),
                                                           renum<dbd_chain_sync>(rng, DBD_CHAIN_SYNC_MAX));
                 },
                 [](unmarsh* u, marsh* out) {
                     voltime vt;
                     dbd_chain_sync cs;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_VOLUME_STATUS) ||
                         !dbd_unmarsh_store_volume_status_request(u, &vt, &cs))
                         return (bool_t)FALSE;
                     dbd_marsh_store_volume_status_request(out, vt, cs);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"volume status reply",
                 [](marsh* m, Rng& rng) {
                     dbd_marsh_store_volume_status_reply(m, renum<dbd_status>(rng, DBD_STATUS_MAX), r64(rng),
                                                         renum<dbd_chain_sync>(rng, DBD_CHAIN_SYNC_MAX), r64(rng));
                 },
                 [](unmarsh* u, marsh* out) {
                     dbd_status st;
                     uint64_t a, b;
                     dbd_chain_sync cs;
                     if (!dbd_unmarsh_store_volume_status_reply(u, &st, &a, &cs, &b)) return (bool_t)FALSE;
                     dbd_marsh_store_volume_status_reply(out, st, a, cs, b);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"volume enum pages request",
                 [](marsh* m, Rng& rng) {
                     // The window needs a variable because the encoder takes its address, and
                     // rwindow() keeps it within DBD_WINDOW_LEN.
                     dbd_window_t w = rwindow(rng);
                     dbd_marsh_store_volume_enum_pages_request(m, rvoltime(rng), r32(rng), rbool(rng), &w);
                 },
                 [](unmarsh* u, marsh* out) {
                     voltime vt;
                     uint32_t a;
                     bool_t flag;
                     dbd_window_t w;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_VOLUME_ENUM_PAGES) ||
                         !dbd_unmarsh_store_volume_enum_pages_request(u, &vt, &a, &flag, &w))
                         return (bool_t)FALSE;
                     dbd_marsh_store_volume_enum_pages_request(out, vt, a, flag, &w);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"volume enum pages reply",
                 [](marsh* m, Rng& rng) {
                     dbd_marsh_store_volume_enum_pages_reply(m, renum<dbd_status>(rng, DBD_STATUS_MAX),
                                                             renum<dbd_chain_sync>(rng, DBD_CHAIN_SYNC_MAX), r64(rng),
                                                             r32(rng));
                 },
                 [](unmarsh* u, marsh* out) {
                     dbd_status st;
                     dbd_chain_sync cs;
                     uint64_t a;
                     uint32_t b;
                     if (!dbd_unmarsh_store_volume_enum_pages_reply(u, &st, &cs, &a, &b)) return (bool_t)FALSE;
                     dbd_marsh_store_volume_enum_pages_reply(out, st, cs, a, b);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"volume delete request",
                 [](marsh* m, Rng& rng) { dbd_marsh_store_volume_delete_request(m, rvoltime(rng)); },
                 [](unmarsh* u, marsh* out) {
                     voltime vt;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_VOLUME_DELETE) ||
                         !dbd_unmarsh_store_volume_delete_request(u, &vt))
                         return (bool_t)FALSE;
                     dbd_marsh_store_volume_delete_request(out, vt);
                     return (bool_t)TRUE;
                 }});
    c.push_back({"page clean request",
                 [](marsh* m, Rng& rng) { dbd_marsh_store_page_clean_request(m, r32(rng)); },
                 [](unmarsh* u, marsh* out) {
                     uint32_t a;
                     if (!type_is(u, DBD_STORE_HEADER_TYPE_PAGE_CLEAN) || !dbd_unmarsh_store_page_clean_request(u, &a))
                         return (bool_t)FALSE;
                     dbd_marsh_store_page_clean_request(out, a);
                     return (bool_t)TRUE;
                 }});
    gossip_codecs(c);
    return c;
}

std::string sample_bytes(const Codec& c, Rng& rng) {
    return encode([&](marsh* m) { c.sample(m, rng); });
}

// One decode of bytes (cut into two pieces at split). Answers whether the
// whole message was accepted, after checking the properties above.
bool run(const Codec& c, const std::string& bytes, size_t split, const char* how) {
    // The split decides where the input is divided into two pieces, so that fields lying across
    // the boundary are tested too. A split of 0 or of the full length leaves one piece empty.
    unmarsh* u = decoder(bytes, split);
    marsh* out = marsh_create();
    bool_t answer = c.decode(u, out);
    bool failed = unmarsh_failed(u);
    // The double negation turns any nonzero answer into true, so only the meaning is compared with
    // the decoder's state. These checks do not abort the function, so the cleanup below is still
    // reached when one fails.
    EXPECT_EQ(!!answer, !failed) << c.name << " (" << how << "): the answer disagrees with the decoder: "
                                 << hex(bytes);
    // True only if the message was read to its end without failure. If the codec accepts but bytes
    // are left over, done is false: that is no error here, but the write-back is not compared,
    // since it could not contain the extra bytes.
    bool done = unmarsh_done(u);
    if (!answer) {
        EXPECT_FALSE(done) << c.name << " (" << how << "): a failed message read as done: " << hex(bytes);
    } else if (done) {
        iovec* v = marsh_to_iovec(out);
        // The encoder was used up when it became an iovec, so the pointer is cleared to keep the
        // marsh_free() below from releasing it again. On all other paths the encoder is still
        // owned here and is freed there.
        out = nullptr;
        std::string back = vec_str(v);
        iovec_free(v);
        // Compares hex text instead of raw strings, so that a mismatch prints readable bytes.
        EXPECT_EQ(hex(back), hex(bytes)) << c.name << " (" << how << "): accepted bytes do not write back";
    }
    if (out) marsh_free(out);
    return done;
}

// Random bytes, biased towards the values that pass boolean and enumerated
// checks so that decodes get past their first fields.
std::string random_bytes(Rng& rng, size_t len) {
    static const uint8_t common[] = {0, 0, 0, 1, 1, 2, 3, 0x0F, 0x10, 0x14, 0x7F, 0x80, 0xFF};
    std::string s(len, '\0');
    // Half of the bytes come from the table and half are uniform. Repeated entries weigh more: 0
    // stands in 3 of the 13 places, so it appears in about 12 percent of all positions, against
    // 0.4 percent in uniform data. sizeof works as the entry count only because each entry is a
    // single byte.
    for (char& ch : s) ch = (char)(below(rng, 2) ? common[below(rng, sizeof common)] : (uint8_t)rng());
    return s;
}

class DbdDecodeRobustness : public ::testing::TestWithParam<size_t> {
  protected:
    // gtest also calls this after a test that returned early on a failure, so the log is cleared
    // on those paths too and does not carry over into the next codec.
    void TearDown() override { klog_clear_all(); }
};

} // namespace

TEST_P(DbdDecodeRobustness, RandomTruncatedAndMutatedMessages) {
    const std::vector<Codec> all = codecs();
    // A reference into the local vector, which therefore has to live as long as the test body.
    const Codec& c = all[GetParam()];
    // Each codec has its own seed, so it can be run alone with a test filter and still see the
    // same messages as in a full run.
    Rng rng(0x7A40 + GetParam());

    // Valid messages decode whole and write back; every shorter cut fails.
    for (int i = 0; i < 40; i++) {
        std::string good = sample_bytes(c, rng);
        // The split may be anything from 0 to the full length, both ends included. A sample that
        // is refused ends the test at once, because the cuts and additions below only mean
        // something for a message that was valid.
        ASSERT_TRUE(run(c, good, below(rng, (uint32_t)good.size() + 1), "valid")) << c.name << ": " << hex(good);
        // Starts with the empty message and ends one byte short. This demands that no encoding is
        // the beginning of a shorter valid one, which also holds for lists because their count is
        // read before the items.
        for (size_t len = 0; len < good.size(); len++)
            EXPECT_FALSE(run(c, good.substr(0, len), len / 2, "cut")) << c.name << " cut at " << len;
        // One to four extra bytes form the second piece. The codec may accept the message in front
        // of them, but run() must not report the input as fully read.
        ASSERT_FALSE(run(c, good + random_bytes(rng, 1 + below(rng, 4)), good.size(), "one byte over"));
        // The checks inside run() only record a failure, so the loop looks for one after each
        // sample and stops, which keeps a single defect from flooding the output.
        if (::testing::Test::HasFailure()) return;
    }

    // Flipped bytes of valid messages: nothing stops, answers stay coherent.
    for (int i = 0; i < 40; i++) {
        std::string good = sample_bytes(c, rng);
        for (size_t at = 0; at < good.size(); at++) {
            std::string bad = good;
            // The XOR value lies between 1 and 255 and is never 0, so the byte is certain to
            // change: 0x5A with 1 becomes 0x5B.
            bad[at] = (char)(bad[at] ^ (uint8_t)(1 + below(rng, 255)));
            // The result is ignored on purpose. A changed byte in a plain number still makes a
            // valid message, while one in a type or an enumeration may not, so only the checks
            // inside run() apply.
            run(c, bad, below(rng, (uint32_t)bad.size() + 1), "flipped");
        }
        if (::testing::Test::HasFailure()) return;
        klog_clear_all();
    }

    // Random strings up to a little past the sample's length.
    const size_t typical = sample_bytes(c, rng).size();
    for (int i = 0; i < 3000; i++) {
        // Lengths run from 0 to twice the sample's length plus 7; for a sample of 20 bytes that is
        // 0 to 47. Short, fitting and overlong inputs are all drawn.
        std::string bytes = random_bytes(rng, below(rng, (uint32_t)(2 * typical + 8)));
        run(c, bytes, below(rng, (uint32_t)bytes.size() + 1), "random");
        // Checked in rounds 0, 500 and so on up to 2500, which is enough to stop early. A failure
        // after the last check still counts for gtest, and TearDown() clears what the log holds by
        // then.
        if (i % 500 == 0) {
            if (::testing::Test::HasFailure()) return;
            klog_clear_all();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryDecoder, DbdDecodeRobustness, ::testing::Range<size_t>(0, codecs().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // gtest accepts only letters, digits and underscores in these names
                             // and requires them to be unique, so "page read request" becomes
                             // page_read_request. Two codec names that differ only in punctuation
                             // would collide.
                             std::string n = codecs()[info.param].name;
                             // The cast to unsigned char in the test below is needed because
                             // isalnum() is undefined for negative values, which a plain char can
                             // have.
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

// A store's page status reply: any sync and bits byte either gives a
// consistent status or fails, never the module.
TEST(DbdDecodeRobustnessBits, PageStatusOfEveryBitsByte) {
    // Runs one bit past the four valid mask bits, so half of the masks, 16 to 31, must be refused
    // for every value of bits.
    for (uint32_t mask = 0; mask < 0x20; mask++) {
        for (uint32_t bits = 0; bits < 256; bits++) {
            dbd_page_status_t ps;
            // The pattern would leave nonzero flags and a nonzero mask behind, so the checks on a
            // refused status show that the function really cleared it and did not just leave it
            // alone.
            memset(&ps, 0x5A, sizeof ps);
            bool ok = dbd_page_status_of_bits(dbd_sync{7, (uint16_t)mask}, (uint8_t)bits, 7, &ps);
            if (!ok) {
                // Refusal must leave an empty status, without flags and without mask, so that a
                // caller who goes on using ps finds nothing valid in it.
                EXPECT_EQ(dbd_page_status_bits(&ps), 0) << mask << " " << bits;
                EXPECT_EQ(ps.sync.mask, 0) << mask << " " << bits;
                continue;
            }
            EXPECT_LT(mask, 16u);
            EXPECT_TRUE(dbd_page_status_consistent(&ps));
            // Gives no result to compare; the test only needs it to return for a status that was
            // accepted.
            dbd_page_status_check(ps);
            // Only the low four bits have to survive. If 0xF3 is accepted, for example, the status
            // must give back 3.
            EXPECT_EQ(dbd_page_status_bits(&ps), bits & 0xF) << mask << " " << bits;
        }
    }
}
