// Stand-ins for the command dispatch and the table's lock lifetime: the
// table still makes and destroys its own mutexes here.
#include "common/ccb_device.h"
#include "common/ccb_ioctl.h"

int32_t ovix_ioctl(struct ControlRequest* req) {
    int32_t r = -22;
    if (ccb_state.initialized) {
        switch (req->command) {
        case TAVO_CMD_MODIFY_CONFIG:
        case TAVO_CMD_GET_CONFIG:
        case TAVO_CMD_GET_CLIENT_NAME:
            r = 0;
            break;
        default:
            break;
        }
    }
    req->result = r;
    return r;
}

int32_t ovix_ccbCreateLocks(void) { return 0; }
void ovix_ccbDestroyLocks(void) {}
void ovix_ccbSetBusyHandler(tavo_busy_handler_t) {}
