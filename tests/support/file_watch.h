// Whether a program opened or changed given files: an inotify watch on each,
// and their contents and change times as taken before the watch was set
// (access times are left out: the watch's own reads move them).
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace file_watch {

class Watch {
public:
    // Links are followed to the files they name. All states are taken before
    // the first watch is set, so that taking them shows as no access.
    explicit Watch(const std::vector<std::string>& paths) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const std::string& p : paths) files_.push_back({p, state(p)});
        ok_ = fd_ >= 0;
        for (const std::string& p : paths)
            if (inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB) < 0) ok_ = false;
    }
    ~Watch() {
        if (fd_ >= 0) close(fd_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Every path had a file to watch.
    bool ok() const { return ok_; }
    // True when some watched file was opened, read or changed since the watch was made.
    bool touched() const {
        char buf[4096] __attribute__((aligned(__alignof__(inotify_event))));
        return read(fd_, buf, sizeof buf) > 0;
    }
    // The watched files whose contents or change times differ from before
    // (reading them shows as touched: ask that first).
    std::vector<std::string> changed() const {
        std::vector<std::string> out;
        for (const auto& f : files_)
            if (state(f.first) != f.second) out.push_back(f.first);
        return out;
    }

private:
    static std::string state(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return "missing";
        std::ostringstream s;
        s << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec
          << ' ';
        if (S_ISREG(st.st_mode)) s << std::ifstream(path, std::ios::binary).rdbuf();
        return s.str();
    }
    int fd_;
    bool ok_ = false;
    std::vector<std::pair<std::string, std::string>> files_;
};

}  // namespace file_watch
