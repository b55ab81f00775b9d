/*
 * Checks a received body against its expected CRC and diverts an unwanted body into scratch space.
 */
#include "dbd/dbd_trans.h"

#include "infr/crc.h"
#include "infr/iovec_ops.h"
#include "infr/trace.h"
#include "linux/sys_diag.h"

bool_t dbd_trans_xfer_checksum(const struct trans_xfer* xfer, uint32_t expected) {
    sys_assert(xfer->ok);
    // Tested before any table setup or summing, so an unchecked payload costs nothing.
    if (checksum_is_zero(expected)) return TRUE;
    if (!checksum_table_inited) checksum_table_init();
    uint32_t crc = 0;
    struct iovec_loc loc;
    iovec_loc_init(&loc);
    iovec_checksum_sub(xfer->iovec, &loc, xfer->ofs, xfer->len, &crc);
    crc = checksum_done(crc);
    if (checksum_eq(crc, expected)) return TRUE;
    trace_point("DBD_TRANS", "_CHECKSUM", "DBD_TRANS", ":CHECKSUM", "BAD PAYLOAD CHECKSUM %08x %08x", (unsigned)crc,
                (unsigned)expected);
    return FALSE;
}

void dbd_trans_xfer_cancel(struct trans_xfer* xfer) {
    sys_assert(xfer->iovec);
    sys_assert(!xfer->ignore);
    xfer->ignore = TRUE;
    xfer->iovec = iovec_scratch(xfer->len);
    // The scratch space holds just len bytes, so the old offset would overrun it.
    xfer->ofs = 0;
}
