// An unprivileged user of the host tests' own, and commands run as it.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace proc_test {

constexpr const char* kProbeUser = "tavo-host-probe";

struct probe_user {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string error; // why there is none
};

// Made with useradd when missing (kept: parallel test programs share it).
inline probe_user make_probe_user() {
    probe_user u;
    if (!getpwnam(kProbeUser)) {
        result r = run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kProbeUser});
        if (!getpwnam(kProbeUser)) { // another test program may have just made it
            u.error = "useradd " + std::string(kProbeUser) + ": " + r.out;
            return u;
        }
    }
    const passwd* pw = getpwnam(kProbeUser);
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    return u;
}

// argv run as the user, without supplementary groups (descriptors without
// close-on-exec are inherited).
inline result run_as(const probe_user& u, const std::vector<std::string>& argv) {
    std::vector<std::string> a = {"setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.gid),
                                  "--clear-groups", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return run(a);
}

} // namespace proc_test
