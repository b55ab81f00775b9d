/*
 * Encodes and decodes the messages exchanged with a store: page and handle requests, then
 * administrative requests and replies. The field-by-field writers emit their fields in the reverse
 * of the order the matching reader takes them, so what is written last is read first. Request
 * writers end with the header type, and the readers here start after it, once the caller has
 * consumed it. Two write requests are instead packed structs copied whole, which makes their
 * layout, asserted in check_align, the message format. A reader's outputs may be used only when it
 * returns TRUE.
 */
#include "dbd/dbd_store_msg.h"

#include <cstring>

#include "infr/marsh.h"
#include "linux/sys_diag.h"

namespace {

// A failed decode is remembered in u, so a reader can run its whole chain of unmarsh calls and
// test once at the end.
bool_t good(struct unmarsh* u) { return !unmarsh_failed(u); }

// Fails the whole message and leaves the record zero, as a failed read would.
template <typename T>
bool_t reject(struct unmarsh* u, T* record) {
    // T is deduced from the argument, so the same code clears a whole struct or a single uint32_t
    // count; it must be plain data for memset. Other outputs of the reader are not touched and
    // keep what was decoded.
    unmarsh_fail(u);
    memset(record, 0, sizeof(*record));
    return FALSE;
}


} // namespace

// Asserts at run time the sizes and offsets that raw copies and fixed lengths depend on. A member
// that is added, widened or moved shows up here rather than as a message the other side reads
// differently, so the numbers change only together with the format.
void check_align(void) {
    // Four 8-byte fields make 32, two 4-byte syncs bring it to 40, and kind and alloc take one
    // byte each, giving 42. A struct padded to 8-byte alignment would be 48.
    sys_assert_eq_uint64(sizeof(dbd_marsh_store_page_write_request_t), 42);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_write_request_t*, volume_id), 0);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_write_request_t*, ltime), 8);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_write_request_t*, virt), 16);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_write_request_t*, token), 24);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_write_request_t*, sync_clean), 32);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_write_request_t*, kind), 40);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_write_request_t*, alloc), 41);

    sys_assert_eq_uint64(sizeof(dbd_marsh_store_handle_write_request_t), 24);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_handle_write_request_t*, sync_clean), 0);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_handle_write_request_t*, handle), 8);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_handle_write_request_t*, virt), 16);

    // 4 + 4 + 1 = 9, where padding to 4-byte alignment would give 12. page_read_reply_hdr_len is a
    // separate constant, so it is tied to the struct here.
    sys_assert_eq_uint64(sizeof(dbd_marsh_store_page_read_reply_t), 9);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_read_reply_t*, nactive), 0);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_read_reply_t*, handle_depth), 4);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_read_reply_t*, status), 8);
    sys_assert_eq_uint64(page_read_reply_hdr_len, sizeof(dbd_marsh_store_page_read_reply_t));

    sys_assert_eq_uint64(sizeof(dbd_marsh_store_page_write_reply_t), 9);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_write_reply_t*, token), 0);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_write_reply_t*, status), 8);

    sys_assert_eq_uint64(sizeof(dbd_marsh_store_handle_reply_t), 9);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_handle_reply_t*, handle_id), 0);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_handle_reply_t*, status), 8);

    // The 4-byte nstatus puts volume_id at 4, so the 8-byte fields are not naturally aligned. The
    // sync ends at 28 + 4 = 32, and three single bytes follow to make 35.
    sys_assert_eq_uint64(sizeof(dbd_marsh_store_page_status_reply_t), 35);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_status_reply_t*, nstatus), 0);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_status_reply_t*, volume_id), 4);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_status_reply_t*, ltime), 12);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_status_reply_t*, ofs), 20);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_status_reply_t*, sync), 28);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_status_reply_t*, volume_sync), 32);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_status_reply_t*, bits), 33);
    sys_assert_eq_uint64(member_offset(dbd_marsh_store_page_status_reply_t*, status), 34);

    sys_assert_eq_uint64(sizeof(dbd_marsh_store_page_delete_reply_t), 1);
    sys_assert_eq_uint64(sizeof(dbd_marsh_store_page_copy_reply_t), 1);
    sys_assert_eq_uint64(sizeof(dbd_marsh_store_page_zero_reply_t), 1);

    // The 2-byte version_id, the bits byte and one pad byte bring sync to offset 4 and the three
    // 8-byte fields to 8, 16 and 24. dbd_store_pers_t starts with this 32-byte record and its
    // padding fills the rest up to 64.
    sys_assert_eq_uint64(sizeof(dbd_store_meta_phys_t), 32);
    sys_assert_eq_uint64(member_offset(dbd_store_meta_phys_t*, version_id), 0);
    sys_assert_eq_uint64(member_offset(dbd_store_meta_phys_t*, bits), 2);
    sys_assert_eq_uint64(member_offset(dbd_store_meta_phys_t*, pad0), 3);
    sys_assert_eq_uint64(member_offset(dbd_store_meta_phys_t*, sync), 4);
    sys_assert_eq_uint64(member_offset(dbd_store_meta_phys_t*, volume_id), 8);
    sys_assert_eq_uint64(member_offset(dbd_store_meta_phys_t*, shadow_id), 16);
    sys_assert_eq_uint64(member_offset(dbd_store_meta_phys_t*, virt), 24);
    sys_assert_eq_uint64(sizeof(dbd_store_pers_t), 64);
    sys_assert_eq_uint64(member_offset(dbd_store_pers_t*, meta), 0);
    sys_assert_eq_uint64(member_offset(dbd_store_pers_t*, _pad), 32);

    sys_assert_eq_uint64(sizeof(md5_t), 16);
    sys_assert_eq_uint64(sizeof(net_port_t), SIZEOF_NET_PORT_T);
    sys_assert_eq_uint64(sizeof(dbd_name_t), 128);
    sys_assert_eq_uint64(sizeof(net_uint16_t), 2);
    sys_assert_eq_uint64(sizeof(net_uint32_t), 4);
    sys_assert_eq_uint64(sizeof(net_uint64_t), 8);
    // This size is what makes each sync_clean pair above take 8 bytes.
    sys_assert_eq_uint64(sizeof(dbd_sync), 4);
}

// --- raw write requests --------------------------------------------------

void dbd_marsh_store_page_write_request(struct marsh* m, const dbd_marsh_store_page_write_request_t* req) {
    // Kind and both masks are checked before the struct is copied as it lies in memory, since the
    // reader rejects the message on the same fields. The caller must also have set alloc to 0 or
    // 1, the only values the reader accepts.
    dbd_op_kind_check(dbd_op_kind{req->kind});
    dbd_sync_check(req->sync_clean[0]);
    dbd_sync_check(req->sync_clean[1]);
    marsh_buf(m, req, sizeof(*req));
    // Written last so that it is read first: the receiver needs the type before it can choose the
    // reader for the rest.
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_PAGE_WRITE);
}

bool_t dbd_unmarsh_store_page_write_request(struct unmarsh* u, dbd_marsh_store_page_write_request_t* req) {
    unmarsh_buf(u, req, sizeof(*req));
    // A raw copy has no per-field decoder to check ranges, so it is done here; an alloc of 2, for
    // example, fails the message. If the read itself failed, both returns below give FALSE, so
    // testing the fields before good(u) cannot turn a failure into success.
    if (req->kind >= DBD_OP_KIND_MAX || !dbd_sync_mask_ok(req->sync_clean[0].mask) ||
        !dbd_sync_mask_ok(req->sync_clean[1].mask) || req->alloc > 1)
        return reject(u, req);
    return good(u);
}

// Copies the 24-byte struct whole. Reordering its members changes the message even though neither
// function here would need an edit; the offsets in check_align are what catches it.
void dbd_marsh_store_handle_write_request(struct marsh* m, const dbd_marsh_store_handle_write_request_t* req) {
    marsh_buf(m, req, sizeof(*req));
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_HANDLE_WRITE);
}

bool_t dbd_unmarsh_store_handle_write_request(struct unmarsh* u, dbd_marsh_store_handle_write_request_t* req) {
    unmarsh_buf(u, req, sizeof(*req));
    return good(u);
}

// --- requests the client sends -------------------------------------------

void dbd_marsh_store_page_read_request(struct marsh* m, voltime vt, uint64_t virt, uint32_t len, dbd_op_kind kind) {
    // Kind, len, virt and vt go out, and vt, virt, len and kind come back. A new field has to be
    // added at the mirrored place in the reader, or every field read after it is taken from the
    // wrong bytes.
    marsh_dbd_op_kind(m, kind);
    marsh_uint32(m, len);
    marsh_uint64(m, virt);
    marsh_voltime(m, vt);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_PAGE_READ);
}

bool_t dbd_unmarsh_store_page_read_request(struct unmarsh* u, voltime* vt, uint64_t* virt, uint32_t* len,
                                           dbd_op_kind* kind) {
    unmarsh_voltime(u, vt);
    unmarsh_uint64(u, virt);
    unmarsh_uint32(u, len);
    unmarsh_dbd_op_kind(u, kind);
    return good(u);
}

// Sends the four flags as separate bools, not as the byte made by dbd_page_status_bits. The status
// is asserted before anything is written because the reader fails the whole message on an
// inconsistent one.
void dbd_marsh_store_page_status_request(struct marsh* m, voltime vt, uint64_t virt, const dbd_page_status_t* ps) {
    dbd_page_status_check(*ps);
    marsh_bool(m, ps->valid);
    marsh_bool(m, ps->cleaned);
    marsh_bool(m, ps->blocked);
    marsh_bool(m, ps->blocked_global);
    marsh_dbd_sync(m, ps->sync);
    marsh_uint64(m, virt);
    marsh_voltime(m, vt);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_PAGE_STATUS);
}

bool_t dbd_unmarsh_store_page_status_request(struct unmarsh* u, voltime* vt, uint64_t* virt, dbd_page_status_t* ps) {
    // Bit-fields have no address to hand to a decoder, so the flags are decoded into locals and
    // moved into ps afterwards.
    bool_t blocked_global = FALSE, blocked = FALSE, cleaned = FALSE, valid = FALSE;
    memset(ps, 0, sizeof(*ps));
    unmarsh_voltime(u, vt);
    unmarsh_uint64(u, virt);
    unmarsh_dbd_sync(u, &ps->sync);
    unmarsh_bool(u, &blocked_global);
    unmarsh_bool(u, &blocked);
    unmarsh_bool(u, &cleaned);
    unmarsh_bool(u, &valid);
    ps->blocked_global = blocked_global ? 1 : 0;
    ps->blocked = blocked ? 1 : 0;
    ps->cleaned = cleaned ? 1 : 0;
    ps->valid = valid ? 1 : 0;
    // Cleaned without valid, or valid with a mask of 0, fails the message and zeroes ps, while vt
    // and virt keep their decoded values. This is a test and not an assert because the values come
    // from the message.
    if (!dbd_page_status_consistent(ps)) return reject(u, ps);
    return good(u);
}

void dbd_marsh_store_page_delete_request(struct marsh* m, voltime vt, uint64_t virt) {
    marsh_uint64(m, virt);
    marsh_voltime(m, vt);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_PAGE_DELETE);
}

bool_t dbd_unmarsh_store_page_delete_request(struct unmarsh* u, voltime* vt, uint64_t* virt) {
    unmarsh_voltime(u, vt);
    unmarsh_uint64(u, virt);
    return good(u);
}

// The two voltimes have the same type, with kind between them. Swapping first and second in only
// one of the two functions would still decode without an error and exchange them, so the order
// must be kept in step by hand.
void dbd_marsh_store_page_copy_request(struct marsh* m, voltime first, dbd_op_kind kind, voltime second,
                                       dbd_sync sync, uint64_t virt, bool_t flag) {
    marsh_bool(m, flag);
    marsh_uint64(m, virt);
    marsh_dbd_sync(m, sync);
    marsh_voltime(m, second);
    marsh_dbd_op_kind(m, kind);
    marsh_voltime(m, first);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_PAGE_COPY);
}

bool_t dbd_unmarsh_store_page_copy_request(struct unmarsh* u, voltime* first, dbd_op_kind* kind, voltime* second,
                                           dbd_sync* sync, uint64_t* virt, bool_t* flag) {
    unmarsh_voltime(u, first);
    unmarsh_dbd_op_kind(u, kind);
    unmarsh_voltime(u, second);
    unmarsh_dbd_sync(u, sync);
    unmarsh_uint64(u, virt);
    unmarsh_bool(u, flag);
    return good(u);
}

// Virt and vt are written in the same order as in the delete request, with sync put in front, so
// the reader finds sync after them.
void dbd_marsh_store_page_zero_request(struct marsh* m, voltime vt, uint64_t virt, dbd_sync sync) {
    marsh_dbd_sync(m, sync);
    marsh_uint64(m, virt);
    marsh_voltime(m, vt);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_PAGE_ZERO);
}

bool_t dbd_unmarsh_store_page_zero_request(struct unmarsh* u, voltime* vt, uint64_t* virt, dbd_sync* sync) {
    unmarsh_voltime(u, vt);
    unmarsh_uint64(u, virt);
    unmarsh_dbd_sync(u, sync);
    return good(u);
}

// Writes no header type, unlike the request writers: this is a body only. The clean and dirty
// syncs share a type, as do the two windows, so a mix-up in the order compiles and decodes without
// complaint.
void dbd_marsh_store_handle(struct marsh* m, voltime vt, dbd_sync sync_clean, dbd_sync sync_dirty,
                            const dbd_window_t* window0, const dbd_window_t* window1) {
    marsh_dbd_window(m, window1);
    marsh_dbd_window(m, window0);
    marsh_dbd_sync(m, sync_dirty);
    marsh_dbd_sync(m, sync_clean);
    marsh_voltime(m, vt);
}

bool_t dbd_unmarsh_store_handle(struct unmarsh* u, voltime* vt, dbd_sync* sync_clean, dbd_sync* sync_dirty,
                                dbd_window_t* window0, dbd_window_t* window1) {
    unmarsh_voltime(u, vt);
    unmarsh_dbd_sync(u, sync_clean);
    unmarsh_dbd_sync(u, sync_dirty);
    unmarsh_dbd_window(u, window0);
    unmarsh_dbd_window(u, window1);
    return good(u);
}

// A zero count is asserted away because the reader rejects it. As writing runs backwards, the
// items have to be marshalled before this call for the reader to find them after the count.
void dbd_marsh_store_handle_request(struct marsh* m, bool_t top, bool_t bottom, uint32_t nitem) {
    sys_assert(nitem);
    marsh_uint32(m, nitem);
    marsh_bool(m, bottom);
    marsh_bool(m, top);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_HANDLE);
}

// Reads the fixed part and leaves the items in u for the caller. The count is accepted only if
// that many items can fit in the bytes left: with three item lengths plus one byte remaining, the
// division gives 3, so nitem 3 passes and 4 is rejected. A rejection zeroes nitem, but not top or
// bottom.
bool_t dbd_unmarsh_store_handle_request(struct unmarsh* u, bool_t* top, bool_t* bottom, uint32_t* nitem) {
    unmarsh_bool(u, top);
    unmarsh_bool(u, bottom);
    unmarsh_uint32(u, nitem);
    // A failed read leaves here first, so the message below is printed only for a count that
    // really arrived as 0.
    if (!good(u)) return FALSE;
    if (*nitem == 0) {
        sys_eprintf("unmarsh_store_handle_request: nitem is 0\n");
        return reject(u, nitem);
    }
    // The reader sizes its item table by the count: hold it to what arrived.
    if (*nitem > unmarsh_length(u) / DBD_STORE_HANDLE_ITEM_LEN) return reject(u, nitem);
    return TRUE;
}

// Handle and virt are both 64-bit, so only the mirrored order keeps the reader from exchanging
// them.
void dbd_marsh_store_handle_read_request(struct marsh* m, uint64_t handle, uint64_t virt, uint32_t len) {
    marsh_uint32(m, len);
    marsh_uint64(m, virt);
    marsh_uint64(m, handle);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_HANDLE_READ);
}

bool_t dbd_unmarsh_store_handle_read_request(struct unmarsh* u, uint64_t* handle, uint64_t* virt, uint32_t* len) {
    unmarsh_uint64(u, handle);
    unmarsh_uint64(u, virt);
    unmarsh_uint32(u, len);
    return good(u);
}

// --- administrative vocabulary -------------------------------------------

void dbd_marsh_store_reply_status(struct marsh* m, dbd_status status) { marsh_dbd_status(m, status); }

// Reads the status alone. The longer replies below also have their status as the first field read,
// so this function can take it from any of them, leaving the remaining fields in u.
bool_t dbd_unmarsh_store_reply_status(struct unmarsh* u, dbd_status* status) {
    unmarsh_dbd_status(u, status);
    return good(u);
}

void dbd_marsh_store_devices_request(struct marsh* m, uint64_t seqno, uint64_t val0, uint32_t val1) {
    marsh_uint32(m, val1);
    marsh_uint64(m, val0);
    marsh_seqno(m, seqno);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_STORE_DEVICES);
}

bool_t dbd_unmarsh_store_devices_request(struct unmarsh* u, uint64_t* seqno, uint64_t* val0, uint32_t* val1) {
    unmarsh_seqno(u, seqno);
    unmarsh_uint64(u, val0);
    unmarsh_uint32(u, val1);
    return good(u);
}

// The status is written last to come out first. The count is written first, so it is the last
// fixed field read and the items follow it; they must be marshalled before this call.
void dbd_marsh_store_devices_reply(struct marsh* m, dbd_status status, uint64_t val0, uint64_t val1, bool_t flag0,
                                   bool_t flag1, bool_t flag2, uint32_t nitem) {
    marsh_uint32(m, nitem);
    marsh_bool(m, flag2);
    marsh_bool(m, flag1);
    marsh_bool(m, flag0);
    marsh_uint64(m, val1);
    marsh_uint64(m, val0);
    marsh_dbd_status(m, status);
}

bool_t dbd_unmarsh_store_devices_reply(struct unmarsh* u, dbd_status* status, uint64_t* val0, uint64_t* val1,
                                       bool_t* flag0, bool_t* flag1, bool_t* flag2, uint32_t* nitem) {
    unmarsh_dbd_status(u, status);
    unmarsh_uint64(u, val0);
    unmarsh_uint64(u, val1);
    unmarsh_bool(u, flag0);
    unmarsh_bool(u, flag1);
    unmarsh_bool(u, flag2);
    unmarsh_uint32(u, nitem);
    // The count is compared with the remaining length only after a full decode.
    if (!good(u)) return FALSE;
    // An empty list is accepted, unlike in the handle request, since 0 cannot exceed the quotient.
    // The division rounds down, so a partial item at the end does not make room for one more.
    if (*nitem > unmarsh_length(u) / DBD_STORE_DEVICES_REPLY_ITEM_MARSH_LEN) return reject(u, nitem);
    return TRUE;
}

void marsh_dbd_store_devices_reply_item(struct marsh* m, const dbd_marsh_store_devices_reply_item* item) {
    // Counts down so that entry[0] comes out first in the reader's upward loop, with name, val0
    // and val1 in that order. The index has to stay signed, or i >= 0 would never end the loop.
    for (int i = 1; i >= 0; i--) {
        marsh_uint64(m, item->entry[i].val1);
        marsh_uint64(m, item->entry[i].val0);
        marsh_dbd_name(m, &item->entry[i].name);
    }
    marsh_bool(m, item->flag);
    marsh_dbd_name(m, &item->name1);
    marsh_dbd_name(m, &item->name0);
    marsh_uint64(m, item->val0);
}

bool_t unmarsh_dbd_store_devices_reply_item(struct unmarsh* u, dbd_marsh_store_devices_reply_item* item) {
    memset(item, 0, sizeof(*item));
    // Through locals: the record is packed, the decoders take aligned pointers.
    uint64_t v = 0;
    bool_t flag = FALSE;
    unmarsh_uint64(u, &v);
    item->val0 = v;
    unmarsh_dbd_name(u, &item->name0);
    unmarsh_dbd_name(u, &item->name1);
    unmarsh_bool(u, &flag);
    item->flag = flag;
    for (int i = 0; i < 2; i++) {
        unmarsh_dbd_name(u, &item->entry[i].name);
        // The local v is reused for each number, so it has to be stored in the item before the
        // next decode overwrites it.
        unmarsh_uint64(u, &v);
        item->entry[i].val0 = v;
        unmarsh_uint64(u, &v);
        item->entry[i].val1 = v;
    }
    // An item cut short, say after name0, is cleared again, so the caller gets either a complete
    // item or all zeros.
    if (!good(u)) return reject(u, item);
    return TRUE;
}

// The name goes out first and is therefore read last, after the three 64-bit numbers. Val0 and
// val1 look alike to the decoder and are told apart by position only.
void dbd_marsh_store_device_format_request(struct marsh* m, uint64_t seqno, uint64_t val0, uint64_t val1,
                                           const dbd_name_t* name) {
    marsh_dbd_name(m, name);
    marsh_uint64(m, val1);
    marsh_uint64(m, val0);
    marsh_seqno(m, seqno);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_STORE_DEVICE_FORMAT);
}

bool_t dbd_unmarsh_store_device_format_request(struct unmarsh* u, uint64_t* seqno, uint64_t* val0, uint64_t* val1,
                                               dbd_name_t* name) {
    unmarsh_seqno(u, seqno);
    unmarsh_uint64(u, val0);
    unmarsh_uint64(u, val1);
    unmarsh_dbd_name(u, name);
    return good(u);
}

// The body begins like that of the format request, seqno and then val0, but stops there; the
// header type tells the two apart.
void dbd_marsh_store_device_unformat_request(struct marsh* m, uint64_t seqno, uint64_t val0) {
    marsh_uint64(m, val0);
    marsh_seqno(m, seqno);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_STORE_DEVICE_UNFORMAT);
}

bool_t dbd_unmarsh_store_device_unformat_request(struct unmarsh* u, uint64_t* seqno, uint64_t* val0) {
    unmarsh_seqno(u, seqno);
    unmarsh_uint64(u, val0);
    return good(u);
}

void dbd_marsh_store_enum_volumes_request(struct marsh* m, uint32_t val0) {
    marsh_uint32(m, val0);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_ENUM_VOLUMES);
}

bool_t dbd_unmarsh_store_enum_volumes_request(struct unmarsh* u, uint32_t* val0) {
    unmarsh_uint32(u, val0);
    return good(u);
}

// Replies get no header type, here or in the other reply writers of this group. Val0 is written
// after val1 so that it is read before it.
void dbd_marsh_store_enum_volumes_reply(struct marsh* m, dbd_status status, uint32_t val0, uint32_t val1) {
    marsh_uint32(m, val1);
    marsh_uint32(m, val0);
    marsh_dbd_status(m, status);
}

bool_t dbd_unmarsh_store_enum_volumes_reply(struct unmarsh* u, dbd_status* status, uint32_t* val0, uint32_t* val1) {
    unmarsh_dbd_status(u, status);
    unmarsh_uint32(u, val0);
    unmarsh_uint32(u, val1);
    return good(u);
}

// Here val0 is read before seqno, whereas the device requests start with seqno. Both are 64-bit,
// so treating this body like those would exchange them without a decoding error.
void dbd_marsh_store_volume_add_request(struct marsh* m, uint64_t val0, uint64_t seqno, voltime vt, uint64_t val1,
                                        uint64_t val2, uint32_t val3) {
    marsh_uint32(m, val3);
    marsh_uint64(m, val2);
    marsh_uint64(m, val1);
    marsh_voltime(m, vt);
    marsh_seqno(m, seqno);
    marsh_uint64(m, val0);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_VOLUME_ADD);
}

bool_t dbd_unmarsh_store_volume_add_request(struct unmarsh* u, uint64_t* val0, uint64_t* seqno, voltime* vt,
                                            uint64_t* val1, uint64_t* val2, uint32_t* val3) {
    unmarsh_uint64(u, val0);
    unmarsh_seqno(u, seqno);
    unmarsh_voltime(u, vt);
    unmarsh_uint64(u, val1);
    unmarsh_uint64(u, val2);
    unmarsh_uint32(u, val3);
    return good(u);
}

void dbd_marsh_store_volume_status_request(struct marsh* m, voltime vt, dbd_chain_sync sync) {
    marsh_dbd_chain_sync(m, sync);
    marsh_voltime(m, vt);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_VOLUME_STATUS);
}

bool_t dbd_unmarsh_store_volume_status_request(struct unmarsh* u, voltime* vt, dbd_chain_sync* sync) {
    unmarsh_voltime(u, vt);
    unmarsh_dbd_chain_sync(u, sync);
    return good(u);
}

// The chain sync lies between the two 64-bit values, so val0 is read before it and val1 after it.
void dbd_marsh_store_volume_status_reply(struct marsh* m, dbd_status status, uint64_t val0, dbd_chain_sync sync,
                                         uint64_t val1) {
    marsh_uint64(m, val1);
    marsh_dbd_chain_sync(m, sync);
    marsh_uint64(m, val0);
    marsh_dbd_status(m, status);
}

bool_t dbd_unmarsh_store_volume_status_reply(struct unmarsh* u, dbd_status* status, uint64_t* val0,
                                             dbd_chain_sync* sync, uint64_t* val1) {
    unmarsh_dbd_status(u, status);
    unmarsh_uint64(u, val0);
    unmarsh_dbd_chain_sync(u, sync);
    unmarsh_uint64(u, val1);
    return good(u);
}

// The window is written first and thus read last, behind the voltime, the number and the flag.
void dbd_marsh_store_volume_enum_pages_request(struct marsh* m, voltime vt, uint32_t val0, bool_t flag,
                                               const dbd_window_t* window) {
    marsh_dbd_window(m, window);
    marsh_bool(m, flag);
    marsh_uint32(m, val0);
    marsh_voltime(m, vt);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_VOLUME_ENUM_PAGES);
}

bool_t dbd_unmarsh_store_volume_enum_pages_request(struct unmarsh* u, voltime* vt, uint32_t* val0, bool_t* flag,
                                                   dbd_window_t* window) {
    unmarsh_voltime(u, vt);
    unmarsh_uint32(u, val0);
    unmarsh_bool(u, flag);
    unmarsh_dbd_window(u, window);
    return good(u);
}

// The chain sync is read straight after the status here, while the volume status reply has val0
// between them, so the reader of one reply cannot be used for the other.
void dbd_marsh_store_volume_enum_pages_reply(struct marsh* m, dbd_status status, dbd_chain_sync sync, uint64_t val0,
                                             uint32_t val1) {
    marsh_uint32(m, val1);
    marsh_uint64(m, val0);
    marsh_dbd_chain_sync(m, sync);
    marsh_dbd_status(m, status);
}

bool_t dbd_unmarsh_store_volume_enum_pages_reply(struct unmarsh* u, dbd_status* status, dbd_chain_sync* sync,
                                                 uint64_t* val0, uint32_t* val1) {
    unmarsh_dbd_status(u, status);
    unmarsh_dbd_chain_sync(u, sync);
    unmarsh_uint64(u, val0);
    unmarsh_uint32(u, val1);
    return good(u);
}

// The voltime is the whole body; the page delete request starts with the same field but has virt
// after it.
void dbd_marsh_store_volume_delete_request(struct marsh* m, voltime vt) {
    marsh_voltime(m, vt);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_VOLUME_DELETE);
}

bool_t dbd_unmarsh_store_volume_delete_request(struct unmarsh* u, voltime* vt) {
    unmarsh_voltime(u, vt);
    return good(u);
}

// The body is one 32-bit number, just like the enum volumes request, so the header type is the
// only thing that distinguishes the two.
void dbd_marsh_store_page_clean_request(struct marsh* m, uint32_t val0) {
    marsh_uint32(m, val0);
    marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_PAGE_CLEAN);
}

// TRUE says that val0 was decoded. Bytes after it are not looked at, so whatever follows stays in
// u for the caller.
bool_t dbd_unmarsh_store_page_clean_request(struct unmarsh* u, uint32_t* val0) {
    unmarsh_uint32(u, val0);
    return good(u);
}
