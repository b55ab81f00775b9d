#include "tool/paths.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>

namespace tavotool {

std::string rootPrefix() {
    const char* r = std::getenv("TAVO_ROOT");
    return r ? r : "";
}

std::string rooted(const char* path) { return rootPrefix() + path; }

bool deviceFileFor(const std::string& node, std::string& file) {
    if (rootPrefix().empty()) {
        file = node;
        return true;
    }
    struct stat st;
    return lstat(node.c_str(), &st) == 0 && deviceFileOf(node, st, file);
}

bool deviceFileOf(const std::string& node, const struct stat& st, std::string& file) {
    std::string root = rootPrefix();
    if (root.empty()) {
        file = node;
        return true;
    }
    const char* kind;
    if (S_ISCHR(st.st_mode))
        kind = "/sys/dev/char/";
    else if (S_ISBLK(st.st_mode))
        kind = "/sys/dev/block/";
    else
        return false;
    file = root + kind + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    return true;
}

}  // namespace tavotool
