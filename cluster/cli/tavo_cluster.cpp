// tavo-cluster: the stand-in cluster on loopback, from a configuration file
// (see cluster/net_config.h); prints where each server listens, then takes
// fault commands on standard input until "quit" or its end.
#include <fstream>
#include <iostream>

#include "cluster/net_config.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavo-cluster <configuration file>\n";
        return 255;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "tavo-cluster: cannot read " << argv[1] << "\n";
        return 1;
    }
    try {
        cluster::cluster_spec spec = cluster::parse_cluster_spec(in);
        auto c = cluster::start_cluster(spec);
        std::cout << "group " << spec.group << "\n";
        for (const std::string& l : c->describe()) std::cout << l << "\n";
        for (const cluster::volume_spec& v : spec.volumes) std::cout << "volume " << v.name << " id " << v.id << "\n";
        std::cout << "ready" << std::endl;
        bool quit = false;
        for (std::string line; !quit && std::getline(std::cin, line);) {
            std::string r = cluster::run_command(*c, line, &quit);
            if (!r.empty()) std::cout << r << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "tavo-cluster: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
