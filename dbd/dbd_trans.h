// The storage protocol's view of the device transport: the receive transfer
// descriptor of a stream and the payload check of a finished transfer.
#pragma once
#include "infr/iovec.h"
#include "linux/sys_types.h"

// Where the body of the message whose header was just read from a stream goes.
struct trans_xfer {
    struct iovec* iovec; // destination; null while no body transfer is in progress
    uint32_t ofs;        // offset in iovec of the body's first byte
    uint32_t len;        // body bytes (0 for a message without body)
    bool_t ok;           // set before each done upcall: 1 body complete, 0 stream closing
    bool_t ignore;       // the body is read into scratch space and dropped
};

// Whether a complete transfer's body matches the expected CRC; an expected
// value of 0 means the payload was sent unchecked.
bool_t dbd_trans_xfer_checksum(const struct trans_xfer* xfer, uint32_t expected);
