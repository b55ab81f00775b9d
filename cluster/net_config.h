// The tavo-cluster configuration and its run-time commands.
//
// Configuration, one statement a line ('#' starts a comment):
//   group <name>                   management group; its MD5 is the system id
//   manager <a.b.c.d> [<port>]     the manager's address (port 8454, 0: any)
//   multicast on|off               join 239.255.0.123:8455 where routed
//   stores <n> [<base port>]       stores on 127.0.0.1, one port each (0: any)
//   detect_delay <seconds>         a killed store's entries go DOWN this long
//                                  after the kill, and those come back UP this
//                                  long after its restart (3; 0: never)
//   volume <name> <id> [checksum]  a volume (checksum: data replies carry CRCs)
//   layer <volume> <layer id> <pages> <replicas> <s,s,...>
//                                  the volume's next layer, top first: its
//                                  pages, replicas per region and the store
//                                  (1 = store1) of each region's first replica;
//                                  replica j of region i is on the store of
//                                  region i+j, so 1 to 4 replicas and at
//                                  least as many regions
// Commands while running (one a line):
//   kill <store>  restart <store>  chain <volume> <layer> <region> down|syncing|up
//   layout <volume> <layer id> <pages> <replicas> <s,s,...> [| <next layer> ...]
//   delete <volume>  silence on|off  status  quit
//   resend <volume>                the current layout again, as a new one
//   chains <volume>                each layer's entries, top first:
//                                  "chains v: up,down,up up,up,up"
//   check <volume>                 the top layer's copies compared over the
//                                  replicas (see stand_in::check)
// A chain command that would put an entry UP while its store holds copies
// that missed writes brings them in line from a live replica first, or is
// refused with the reason.
#pragma once
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cluster/net_cluster.h"

namespace cluster {

struct layer_spec {
    uint64_t id = 0, npages = 0;
    uint32_t nreplica = 1;
    std::vector<size_t> regions;  // store indexes (0 = store1)
};
struct volume_spec {
    std::string name;
    uint64_t id = 0;
    bool checksum = false;
    std::vector<layer_spec> layers;  // top first
};
struct cluster_spec {
    std::string group = "tavo";
    net_config net;
    std::vector<volume_spec> volumes;
};

// Throws std::invalid_argument naming the line that is wrong.
cluster_spec parse_cluster_spec(std::istream& in);
md5_bytes group_system_id(const std::string& group);

// Starts the servers and adds the volumes.
std::unique_ptr<net_cluster> start_cluster(const cluster_spec& spec);
// A layout of every store and the given layers.
layout layout_of(net_cluster& c, const std::vector<layer_spec>& layers);

// Carries out one command; the answer to print. quit sets *quit.
std::string run_command(net_cluster& c, const std::string& line, bool* quit);

}  // namespace cluster
