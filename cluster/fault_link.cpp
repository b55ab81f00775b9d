/*
 * Turns each message given to send into zero, one or two copies, which go straight to the out
 * queue or wait in the held list; take empties the out queue. Time plays no part: a held copy
 * moves on only through later sends or release_held. All random choices draw from one seeded
 * generator, so adding, removing or reordering a draw changes the later outcomes of a seeded run.
 */
#include "cluster/fault_link.h"

#include <stdexcept>

namespace cluster {

namespace {

void check(const fault_config& c) {
    for (double p : {c.drop, c.duplicate, c.reorder, c.corrupt})
        if (!(p >= 0 && p <= 1)) throw std::invalid_argument("fault probability outside 0..1");
    if (c.max_delay == 0) throw std::invalid_argument("fault max_delay must be at least 1");
}

}  // namespace

fault_link::fault_link(uint64_t seed, fault_config cfg) : cfg_(cfg), rng_(seed) { check(cfg_); }

void fault_link::set_config(const fault_config& cfg) {
    // Checked before the assignment, so a throw leaves the old settings in force.
    check(cfg);
    cfg_ = cfg;
}

// Own mapping of the generator's words to [0, 1), the same on every library.
bool fault_link::chance(double p) {
    // A fault that is switched off uses up no random number.
    if (p <= 0) return false;
    // The top 53 bits fit a double exactly and the result stays below 1, so p = 1 hits every time.
    return double(rng_() >> 11) * 0x1.0p-53 < p;
}

void fault_link::corrupt(bytes& b) {
    size_t len = b.size();
    if (cfg_.scope == corrupt_scope::headers_and_control && len >= rpc_header_len &&
        b[12] == uint8_t(rpc_type::data))
        len = rpc_header_len;
    // An empty message has no bit to flip and is not counted as corrupted.
    if (len == 0) return;
    uint64_t bits = uint64_t(len) * 8;
    uint64_t a = rng_() % bits;
    b[a / 8] ^= uint8_t(1u << (a % 8));
    // A second, distinct bit half of the time; the CRC finds any two.
    if (bits > 1 && (rng_() & 1)) {
        // The offset from a runs from 1 to bits - 1, so c never equals a. With 480 bits and a =
        // 479, c lies between 0 and 478.
        uint64_t c = (a + 1 + rng_() % (bits - 1)) % bits;
        b[c / 8] ^= uint8_t(1u << (c % 8));
    }
    stats_.corrupted++;
}

void fault_link::send(bytes msg, uint64_t tag) {
    stats_.sent++;
    std::vector<held_msg> now;
    if (chance(cfg_.drop)) {
        stats_.dropped++;
    } else {
        int copies = 1;
        if (chance(cfg_.duplicate)) {
            copies = 2;
            stats_.duplicated++;
        }
        for (int i = 0; i < copies; i++) {
            link_msg m{tag, {}};
            if (i + 1 < copies)
                m.msg = msg;
            else
                m.msg = std::move(msg);
            if (chance(cfg_.corrupt)) corrupt(m.msg);
            if (chance(cfg_.reorder)) {
                stats_.reordered++;
                now.push_back({uint32_t(1 + rng_() % cfg_.max_delay), std::move(m)});
            } else {
                out_.push_back(std::move(m));
            }
        }
    }
    // This message has passed those held before it.
    std::vector<held_msg> keep;
    // A dropped message also counts as one that passed, since this loop runs on every send.
    for (held_msg& h : held_) {
        if (--h.wait == 0)
            out_.push_back(std::move(h.m));
        else
            keep.push_back(std::move(h));
    }
    // Added after the countdown, so a copy held with wait 1 comes out behind the next message, not
    // behind its own send.
    for (held_msg& h : now) keep.push_back(std::move(h));
    held_.swap(keep);
}

void fault_link::release_held() {
    for (held_msg& h : held_) out_.push_back(std::move(h.m));
    held_.clear();
}

std::vector<link_msg> fault_link::take() {
    std::vector<link_msg> r;
    r.swap(out_);
    stats_.delivered += r.size();
    return r;
}

}  // namespace cluster
