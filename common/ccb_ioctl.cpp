// The dispatch of one control record under the command mutex, and the
// views of the slot-addressed commands.
#include "common/ccb_ioctl.h"

#include <cstring>

#include "infr/trace.h"
#include "linux/kal_lock.h"

// Offsets in the record of the command views.
#define VIEW_GROUP 12
#define VIEW_VOLUME 268
#define VIEW_STATE 12
#define VIEW_COUNTERS 16
#define VIEW_VALUE 12
#define VIEW_RULE 16

// A record that breaks the rules of its view: nothing is done.
static constexpr int32_t RECORD_REFUSED = -15;

static_assert(VIEW_VOLUME + CCB_CONFIG_NAME_LEN <= TAVO_CONTROL_REQUEST_LEN);
static_assert(VIEW_COUNTERS + sizeof(struct ovix_device_stats) == 104, "the counters end at offset 103");

static uint8_t* at(struct ControlRequest* req, size_t offset) { return (uint8_t*)req + offset; }

static struct DeviceConfig* config_of(struct ControlRequest* req) { return (struct DeviceConfig*)req->payload; }

// The device of a slot-addressed command, or none for a slot out of range
// or empty.
static struct ccb* slot_device(const struct ControlRequest* req) {
    uint32_t slot = (uint32_t)req->index;
    if (slot >= CCB_MAX_DEVICES) return nullptr;
    return ccb_state.devices[slot];
}

static void put_name(struct ControlRequest* req, size_t offset, const char* name) {
    uint8_t* field = at(req, offset);
    memset(field, 0, CCB_CONFIG_NAME_LEN);
    if (name) memcpy(field, name, strnlen(name, CCB_CONFIG_NAME_LEN - 1));
}

int32_t ovix_ioctl_enum(struct ControlRequest* req) {
    int32_t from = req->index;
    if (from != -1 && !slot_device(req)) return -1;
    for (int32_t i = from + 1; i < CCB_MAX_DEVICES; i++) {
        struct ccb* d = ccb_state.devices[i];
        if (!d) continue;
        req->index = i;
        put_name(req, VIEW_GROUP, ovix_device_getManagementGroup(d));
        put_name(req, VIEW_VOLUME, ovix_device_getVolumeName(d));
        return 0;
    }
    return -1;
}

int32_t ovix_ioctl_get_stats(struct ControlRequest* req) {
    struct ccb* d = slot_device(req);
    if (!d) return -1;
    int32_t state = ovix_device_getState(d);
    struct ovix_device_stats stats;
    ovix_device_getStats(d, &stats);
    memcpy(at(req, VIEW_STATE), &state, sizeof state);
    memcpy(at(req, VIEW_COUNTERS), &stats, sizeof stats);
    return 0;
}

int32_t ovix_ioctl_reset_stats(struct ControlRequest* req) {
    struct ccb* d = slot_device(req);
    if (!d) return -1;
    ovix_device_resetStats(d);
    return 0;
}

int32_t ovix_ioctl_iScsi_Reserve(struct ControlRequest* req) {
    struct ccb* d = slot_device(req);
    if (!d) return -1;
    int32_t value;
    memcpy(&value, at(req, VIEW_VALUE), sizeof value);
    if (value == 1 && d->reserved == 0) {
        d->reserved = 1;
        return 0;
    }
    if (value == 0 && d->reserved == 1) {
        d->reserved = 0;
        return 0;
    }
    return -100;
}

// Device threads evaluate trace points under the global mutex: the rules
// change under it too. A full rule table is reported.
static int32_t trace_command(struct ControlRequest* req, bool_t add) {
    const char* name = (const char*)at(req, VIEW_RULE);
    if (!memchr(name, 0, TAVO_CONTROL_REQUEST_LEN - VIEW_RULE)) return RECORD_REFUSED;
    bool_t ok = TRUE;
    ccb_global_lock();
    if (add)
        ok = trace_add(name);
    else
        trace_remove(name);
    ccb_global_unlock();
    return ok ? 0 : RECORD_REFUSED;
}

static int32_t dispatch(struct ControlRequest* req) {
    switch (req->command) {
    case TAVO_CMD_ADD_CONFIG:
        return ovix_ccbAddConfig(config_of(req));
    case TAVO_CMD_DELETE_CONFIG:
        return ovix_ccbDeleteConfig(config_of(req));
    case TAVO_CMD_MODIFY_CONFIG:
    case TAVO_CMD_GET_CONFIG:
    case TAVO_CMD_GET_CLIENT_NAME:
        return 0;
    case TAVO_CMD_MODIFY_GOSSIP_LIST:
        return ovix_ccbModifyGossipList(config_of(req));
    case TAVO_CMD_ENABLE:
        return ovix_ccbEnable(config_of(req));
    case TAVO_CMD_DISABLE:
        return ovix_ccbDisable(config_of(req));
    case TAVO_CMD_ENUM:
        return ovix_ioctl_enum(req);
    case TAVO_CMD_TRACE_ADD:
        return trace_command(req, TRUE);
    case TAVO_CMD_TRACE_REMOVE:
        return trace_command(req, FALSE);
    case TAVO_CMD_GET_STATS:
        return ovix_ioctl_get_stats(req);
    case TAVO_CMD_RESET_STATS:
        return ovix_ioctl_reset_stats(req);
    case TAVO_CMD_ISCSI_RESERVE:
        return ovix_ioctl_iScsi_Reserve(req);
    default:
        return -22;
    }
}

int32_t ovix_ioctl(struct ControlRequest* req) {
    int32_t r = -22;
    // The locks outlive the control device; without them no table exists.
    if (ccb_state.ioctl_lock_mutex) {
        kal_mutex_lock(ccb_state.ioctl_lock_mutex);
        if (ccb_state.initialized) r = dispatch(req);
        kal_mutex_unlock(ccb_state.ioctl_lock_mutex);
    }
    req->result = r;
    return r;
}
