#pragma once
// The in-process cluster of a configuration text, on the kernel stand-in's
// manual clock.
#include <memory>
#include <sstream>
#include <string>

#include "cluster/net_cluster.h"
#include "cluster/net_config.h"
#include "kernel/ktest.h"
#include "linux/sys_time.h"

// Null, with the reason and the manual clock off again, when it cannot start.
inline std::unique_ptr<cluster::net_cluster> start_manual_cluster(const std::string& conf, std::string& why,
                                                                  cluster::cluster_spec* spec_out = nullptr) {
    std::istringstream in(conf);
    cluster::cluster_spec spec = cluster::parse_cluster_spec(in);
    kclock_manual(true);
    spec.net.clock = [] { return (uint64_t)sys_gettime(); };
    std::unique_ptr<cluster::net_cluster> net;
    try {
        net = cluster::start_cluster(spec);
    } catch (const std::exception& e) {
        kclock_manual(false);
        why = e.what();
        return nullptr;
    }
    if (spec_out) *spec_out = spec;
    return net;
}
