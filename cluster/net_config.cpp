/*
 * Turns configuration text into a cluster_spec, starts a net_cluster from it and carries out text
 * commands on the running cluster. Configuration lines and commands pass through the same word,
 * number and layer helpers, which report bad input by throwing. parse_cluster_spec catches that
 * and throws again with the line number added, while run_command turns it into an "error:" answer,
 * so a bad command leaves the caller running. Layers from either source end in layout_of, which
 * checks their stores against the running cluster before it builds the layout.
 */
#include "cluster/net_config.h"

#include <istream>
#include <sstream>
#include <stdexcept>

#include "infr/md5.h"

namespace cluster {

namespace {

// Without a '#' find gives npos and substr keeps the whole line. A '#' also cuts inside a word:
// "kill 2#x" gives "kill" and "2". Blank and comment-only lines give an empty vector, which both
// callers test before they use w[0].
std::vector<std::string> words(const std::string& line) {
    std::string s = line.substr(0, line.find('#'));
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    return w;
}

uint64_t number(const std::string& s) {
    size_t used = 0;
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8, not 10. An empty string
    // makes stoull itself throw.
    uint64_t v = std::stoull(s, &used, 0);
    // stoull stops at the first character it can't use, so "12k" gives 12 with used 2 against a
    // size of 3 and is refused here.
    if (used != s.size()) throw std::invalid_argument("not a number: " + s);
    return v;
}

uint32_t ipv4(const std::string& s) {
    unsigned a, b, c, d;
    char extra;
    if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        throw std::invalid_argument("not an IPv4 address: " + s);
    // The first number becomes the top byte, so 1, 2, 3 and 4 give 0x01020304.
    return a << 24 | b << 16 | c << 8 | d;
}

bool on_off(const std::string& s) {
    if (s == "on") return true;
    if (s == "off") return false;
    throw std::invalid_argument("on or off: " + s);
}

constexpr uint32_t kMaxReplica = 4;  // the client's limits on a layer
constexpr size_t kMaxRegion = 65535;

// <layer id> <pages> <replicas> <s,s,...>, stores counted from 1.
layer_spec layer_of(const std::vector<std::string>& w, size_t at) {
    // at is the index of the layer id in w. The layer statement and the first layer of a layout
    // command both pass 2, past the keyword and the volume name. Words after the fourth are left
    // for the caller to judge.
    if (w.size() < at + 4) throw std::invalid_argument("layer: <layer id> <pages> <replicas> <stores>");
    layer_spec l;
    l.id = number(w[at]);
    l.npages = number(w[at + 1]);
    uint64_t nreplica = number(w[at + 2]);
    std::istringstream in(w[at + 3]);
    for (std::string t; std::getline(in, t, ',');) {
        // An empty item, as in "1,,2", reaches number as "" and throws.
        uint64_t s = number(t);
        if (s == 0) throw std::invalid_argument("stores count from 1");
        // Regions hold store indexes from 0, so "1,3" becomes 0 and 2; the zero test above keeps
        // the subtraction from wrapping. The upper bound isn't checked here, as the number of
        // stores isn't known to this function.
        l.regions.push_back((size_t)s - 1);
    }
    if (l.regions.empty()) throw std::invalid_argument("layer without regions");
    // Replica j of region i is on the store named for region i + j, so a
    // layer needs as many regions as replicas; the client drops any other
    // layout and its device would never come online.
    if (nreplica < 1 || nreplica > kMaxReplica)
        throw std::invalid_argument("replicas per region are 1 to " + std::to_string(kMaxReplica));
    if (l.regions.size() > kMaxRegion) throw std::invalid_argument("more than 65535 regions");
    // Three replicas over stores "1,2" are refused, since 3 > 2; over "1,2,3" they pass.
    if (nreplica > l.regions.size())
        throw std::invalid_argument(std::to_string(nreplica) + " replicas need at least as many regions, " +
                                    std::to_string(l.regions.size()) +
                                    " given (replica j of region i is on the store of region i+j)");
    l.nreplica = (uint32_t)nreplica;
    return l;
}

chain_status chain_of(const std::string& s) {
    if (s == "down") return chain_status::down;
    if (s == "syncing") return chain_status::syncing;
    if (s == "up") return chain_status::up;
    throw std::invalid_argument("down, syncing or up: " + s);
}

}  // namespace

md5_bytes group_system_id(const std::string& group) {
    md5_t d;
    md5(group.data(), (uint32_t)group.size(), &d);
    md5_bytes b;
    std::copy(d.buf, d.buf + 16, b.begin());
    return b;
}

cluster_spec parse_cluster_spec(std::istream& in) {
    cluster_spec spec;
    // Microseconds: the default of 3 seconds, set before the loop so that a detect_delay statement
    // replaces it.
    spec.net.core.detect_delay = 3000000;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        n++;
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        try {
            const std::string& k = w[0];
            // Each condition tests the word count too, so a known keyword with too few or too many
            // words ends at "unknown statement". The layer statement is the exception and leaves
            // its count to layer_of.
            if (k == "group" && w.size() == 2) {
                spec.group = w[1];
            } else if (k == "manager" && (w.size() == 2 || w.size() == 3)) {
                spec.net.manager_ip = ipv4(w[1]);
                if (w.size() == 3) spec.net.manager_port = (uint16_t)number(w[2]);
            } else if (k == "multicast" && w.size() == 2) {
                spec.net.multicast = on_off(w[1]);
            } else if (k == "stores" && (w.size() == 2 || w.size() == 3)) {
                spec.net.core.nstores = (size_t)number(w[1]);
                if (w.size() == 3) spec.net.store_base_port = (uint16_t)number(w[2]);
            } else if (k == "detect_delay" && w.size() == 2) {
                size_t used = 0;
                double secs = std::stod(w[1], &used);
                // Written as !(secs >= 0) so that "nan", which stod accepts, is refused as well;
                // secs < 0 would let it through. Infinity fails the upper limit.
                if (used != w[1].size() || !(secs >= 0) || secs > 3600)
                    throw std::invalid_argument("seconds from 0 to 3600: " + w[1]);
                // "0.5" becomes 500000 microseconds.
                spec.net.core.detect_delay = (uint64_t)(secs * 1e6);
            } else if (k == "volume" && (w.size() == 3 || (w.size() == 4 && w[3] == "checksum"))) {
                spec.volumes.push_back({w[1], number(w[2]), w.size() == 4, {}});
            } else if (k == "layer") {
                // The volume must be declared before its layers. With two volumes of one name the
                // later one gets the layer. The pointer is used at once, before another push_back
                // can move the volumes.
                volume_spec* v = nullptr;
                for (volume_spec& x : spec.volumes)
                    if (w.size() > 1 && x.name == w[1]) v = &x;
                if (!v) throw std::invalid_argument("layer of an unknown volume");
                v->layers.push_back(layer_of(w, 2));
            } else {
                throw std::invalid_argument("unknown statement");
            }
        } catch (const std::exception& e) {
            // Catching std::exception also covers the out_of_range that stoull and stod throw, so
            // callers see invalid_argument for these too.
            throw std::invalid_argument("line " + std::to_string(n) + ": " + e.what() + ": " + line);
        }
    }
    // Checked after the last line, so the stores statement may come after the layers that use it.
    for (const volume_spec& v : spec.volumes) {
        if (v.layers.empty()) throw std::invalid_argument("volume " + v.name + " has no layer");
        for (const layer_spec& l : v.layers)
            for (size_t s : l.regions)
                if (s >= spec.net.core.nstores) throw std::invalid_argument("volume " + v.name + ": no such store");
    }
    // Derived after the loop, so it follows the last group statement, or the default name when
    // there is none.
    spec.net.core.manager.system_id = group_system_id(spec.group);
    return spec;
}

// Parsed layers were checked against the configuration, but those of a layout command come
// straight from layer_of, so the store indexes are checked here against the running cluster. A
// throw leaves before make_layout is reached.
layout layout_of(net_cluster& c, const std::vector<layer_spec>& layers) {
    return c.with([&](stand_in& s) {
        std::vector<layer_record> v;
        for (const layer_spec& l : layers) {
            for (size_t r : l.regions)
                if (r >= s.nstores()) throw std::invalid_argument("no such store");
            v.push_back(s.layer(l.id, 1, l.npages, l.nreplica, l.regions));
        }
        return s.make_layout(std::move(v));
    });
}

std::unique_ptr<net_cluster> start_cluster(const cluster_spec& spec) {
    auto c = std::make_unique<net_cluster>(spec.net);
    for (const volume_spec& v : spec.volumes) {
        // layout_of makes its own call to with, which has returned before the next one adds the
        // volume.
        layout l = layout_of(*c, v.layers);
        c->with([&](stand_in& s) {
            s.add_volume(v.name, v.id, l, v.checksum);
            return 0;
        });
    }
    return c;
}

std::string run_command(net_cluster& c, const std::string& line, bool* quit) {
    std::vector<std::string> w = words(line);
    if (w.empty()) return "";
    try {
        const std::string& k = w[0];
        auto store = [&](const std::string& s) {
            uint64_t i = number(s);
            // Zero is tested first because i - 1 would wrap; with 3 stores, "3" gives index 2 and
            // "4" is refused.
            if (i == 0 || i > c.nstores()) throw std::invalid_argument("no such store");
            return (size_t)i - 1;
        };
        if (k == "kill" && w.size() == 2) {
            c.kill(store(w[1]));
            return "killed store" + w[1];
        }
        if (k == "restart" && w.size() == 2) {
            size_t i = store(w[1]);
            c.restart(i);
            // Read after the restart, so the answer shows the incarnation the store has now.
            uint32_t inc = c.with([&](stand_in& s) { return s.store(i).rpc->incarn(); });
            return "restarted store" + w[1] + " incarnation " + std::to_string(inc);
        }
        if (k == "chain" && w.size() == 5) {
            std::string why;
            bool ok = c.set_chain_status(w[1], (size_t)number(w[2]), (size_t)number(w[3]), chain_of(w[4]), &why);
            return ok ? "chain set" : "chain refused" + (why.empty() ? "" : ": " + why);
        }
        if (k == "layout" && w.size() >= 6) {
            std::vector<layer_spec> layers;
            size_t at = 2;
            for (;;) {
                layers.push_back(layer_of(w, at));
                // A layer takes four words and the separator one, so layers start at 2, 7, 12 and
                // so on. A line that ends in "|" fails in layer_of, which finds no four words
                // left.
                at += 4;
                if (at >= w.size()) break;
                if (w[at] != "|") throw std::invalid_argument("layers are separated by |");
                at++;
            }
            // All layers are parsed and the layout built before set_layout is called, so an error
            // in a later layer leaves the volume's layout as it was.
            c.set_layout(w[1], layout_of(c, layers));
            return "layout set";
        }
        if (k == "resend" && w.size() == 2) {
            c.set_layout(w[1], c.with([&](stand_in& s) { return s.mgr().volume_layout(w[1]); }));
            return "layout sent again";
        }
        if (k == "delete" && w.size() == 2) {
            c.delete_volume(w[1]);
            return "deleted " + w[1];
        }
        if (k == "silence" && w.size() == 2) {
            c.silence(on_off(w[1]));
            return std::string("manager ") + (w[1] == "on" ? "silent" : "speaking");
        }
        if (k == "chains" && w.size() == 2) {
            return c.with([&](stand_in& s) {
                std::string out = "chains " + w[1] + ":";
                // Indexed by the numeric value of the status, so the order must follow that of
                // chain_status.
                const char* names[] = {"down", "syncing", "up"};
                for (const layer_record& v : s.mgr().volume_layout(w[1]).layers) {
                    out += " ";
                    for (size_t r = 0; r < v.regions.size(); r++)
                        out += (r ? "," : "") + std::string(names[(size_t)v.regions[r].status % 3]);
                }
                return out;
            });
        }
        if (k == "check" && w.size() == 2) {
            return c.with([&](stand_in& s) { return s.check(w[1]); });
        }
        if (k == "status" && w.size() == 1) {
            std::string s;
            for (const std::string& l : c.describe()) s += l + "\n";
            return s + "streams accepted " + std::to_string(c.streams_accepted());
        }
        if (k == "quit" && w.size() == 1) {
            *quit = true;
            return "bye";
        }
        // A known command with the wrong number of words ends here too, so "kill" alone is
        // answered as unknown.
        return "unknown command: " + line;
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace cluster
