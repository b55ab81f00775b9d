// The control device: one ioctl request carrying a control record, copied
// in from the caller, dispatched, and copied back.
#include "common/ccb_ioctl.h"
#include "kernel/fs.h"
#include "kernel/module.h"
#include "kernel/uaccess.h"
#include "linux/ovix_os.h"
#include "linux/sys_mem.h"

int32_t ovix_isRoot(void) { return capable(CAP_SYS_ADMIN) ? 1 : 0; }

int ctrl_open(struct inode*, struct file*) {
    MOD_INC_USE_COUNT;
    return 0;
}

int ctrl_close(struct inode*, struct file*) {
    MOD_DEC_USE_COUNT;
    return 0;
}

// A record refused before dispatch is left as the caller sent it.
int ctrl_ioctl(struct inode*, struct file*, unsigned int request, unsigned long arg) {
    if (!ovix_isRoot()) return -13;
    struct ControlRequest* req = (struct ControlRequest*)sys_alloc_zero(sizeof *req);
    if (!req) return -12;
    void* user = (void*)arg;
    if (request != TAVO_IOCTL_REQUEST || !access_ok(VERIFY_READ, user, sizeof *req) ||
        copy_from_user(req, user, sizeof *req) != 0) {
        sys_free(req, sizeof *req);
        return -1;
    }
    int32_t result = ovix_ioctl(req);
    // A failed copy back loses the reply; the command has taken effect.
    if (access_ok(VERIFY_WRITE, user, sizeof *req)) copy_to_user(user, req, sizeof *req);
    sys_free(req, sizeof *req);
    return result;
}

struct file_operations ovix_ctrl_fops = {
    nullptr, nullptr, nullptr, ctrl_ioctl, ctrl_open, ctrl_close,
};
