// The drivers registered under each major, with the 2.4 rules: major 0
// picks a free one, another driver's major is busy, unregistering needs the
// registered name. Shared between the stand-in's character and block devices.
#pragma once
#include <cstring>
#include <mutex>

#include "kernel/types.h"

template <class Ops, unsigned Max> class major_table {
public:
    int add(unsigned major, const char* name, Ops* ops) {
        if (major >= Max || !ops) return -EINVAL;
        std::lock_guard<std::mutex> g(m_);
        if (major == 0) {
            for (major = Max - 1; major > 0; major--)
                if (!e_[major].ops) break;
            if (major == 0) return -EBUSY;
            e_[major] = {name, ops};
            return (int)major;
        }
        if (e_[major].ops && e_[major].ops != ops) return -EBUSY;
        e_[major] = {name, ops};
        return 0;
    }
    int remove(unsigned major, const char* name) {
        if (major >= Max || !name) return -EINVAL;
        std::lock_guard<std::mutex> g(m_);
        entry& e = e_[major];
        if (!e.ops || std::strcmp(e.name, name) != 0) return -EINVAL;
        e = {nullptr, nullptr};
        return 0;
    }
    int find(const char* name) {
        std::lock_guard<std::mutex> g(m_);
        for (unsigned m = 1; m < Max; m++)
            if (e_[m].ops && std::strcmp(e_[m].name, name) == 0) return (int)m;
        return -1;
    }
    Ops* get(unsigned major) {
        if (major >= Max) return nullptr;
        std::lock_guard<std::mutex> g(m_);
        return e_[major].ops;
    }

private:
    struct entry {
        const char* name;
        Ops* ops;
    };
    std::mutex m_;
    entry e_[Max] = {};
};
