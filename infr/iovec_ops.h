// Operations on the bytes of vectors: ranged copies in and out, zeroing,
// vector-to-vector transfer, CRC/MD5/hash over vectors, the shared scratch and
// zero vectors, patterned vectors and kernel {base, length} arrays.
//
// Every ranged operation has a _scan form taking the caller's cursor (for
// ascending ranges on one vector) and a plain form that starts a fresh one.
#pragma once
#include "infr/iovec.h"
#include "infr/md5.h"
#include "linux/kal_iovec.h"
#include "linux/sys_types.h"

#define IOVEC_ZERO_LEN 65536

// The socket layer's {base, length} entry, so filled arrays go straight to a send or receive.
typedef struct kal_iovec iovec_kvec;

void iovec_read_scan(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t n, void* buf);
void iovec_read(const struct iovec* iovec, uint32_t ofs, uint32_t n, void* buf);
void iovec_write_scan(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t n, const void* buf);
void iovec_write(const struct iovec* iovec, uint32_t ofs, uint32_t n, const void* buf);
void iovec_write_zero_scan(struct iovec_loc* loc, const struct iovec* iovec, uint32_t ofs, uint32_t n);
void iovec_write_zero(const struct iovec* iovec, uint32_t ofs, uint32_t n);
void iovec_xfer_scan(struct iovec_loc* loc_dst, const struct iovec* dst, uint32_t ofs_dst, struct iovec_loc* loc_src,
                     const struct iovec* src, uint32_t ofs_src, uint32_t n);
void iovec_xfer(const struct iovec* dst, uint32_t ofs_dst, const struct iovec* src, uint32_t ofs_src, uint32_t n);

// Continue the CRC (infr/crc.h) in *crc; the result still needs checksum_done.
void iovec_checksum(const struct iovec* iovec, uint32_t* crc);
void iovec_checksum_sub(const struct iovec* iovec, struct iovec_loc* loc, uint32_t ofs, uint32_t n, uint32_t* crc);
void iovec_md5_update(const struct iovec* iovec, struct md5_context* ctx);

// Rotate-xor hash: for each byte b, h = rotl32(h, 1) ^ b.
void iovec_hash(const struct iovec* iovec, uint32_t* hash);
void hash_buf(uint32_t* hash, const void* buf, uint32_t n);
void hash_uint32(uint32_t* hash, uint32_t v);  // 4 bytes, least significant first
void hash_uint64(uint32_t* hash, uint64_t v);  // 8 bytes, least significant first

// n bytes over the shared 64 KiB scratch buffer (content undefined).
struct iovec* iovec_scratch(uint32_t n);
// n zero bytes over the shared read-only zero buffer.
struct iovec* iovec_zeroes(uint32_t n);
struct iovec* iovec_pattern(uint8_t byte, uint32_t n, uint32_t align);
bool_t iovec_is_pattern(const struct iovec* iovec, uint8_t byte);
uint8_t iovec_sample(const struct iovec* iovec);

// On entry *count is the array's capacity; on return the entries written.
void iovec_fill(const struct iovec* iovec, iovec_kvec* array, int* count);
// Entries for the range [ofs, ofs + n); empty pieces are left out.
void iovec_fill_sub(const struct iovec* iovec, struct iovec_loc* loc, uint32_t ofs, uint32_t n,
                    iovec_kvec* array, int* count);

uint32_t iovec_read_net_len(const struct iovec* iovec, uint32_t ofs);   // big-endian, within one element
uint32_t iovec_read_rnet_len(const struct iovec* iovec, uint32_t ofs);  // memory order
