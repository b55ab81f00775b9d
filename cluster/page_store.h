// A store's pages, as the request handler of its rpc_store: the pages of
// each layer instance it holds (by voltime), with their data and the page
// status the store reports, serving page read, page write, handle, handle
// read and handle write.
//
// A written copy reports the replica's own dirty sync until the write is
// known complete on every replica: the client hands a write reply's token
// back with its next write to this store only when all replicas took the
// write, and then the pages of that write report the region's clean sync.
// A newer write to a page in between keeps the page dirty.
//
// The sync engine's requests: page status (which also records a copy valid,
// and cleaned with the region's clean sync, when asked), page zero, page
// delete and page copy between two layers held here. A clean's writes (weak,
// alloc 1), a zero and a copy stage the new bytes beside the page: the copy
// the store reports and serves stays what it was until a page status asking
// for valid promotes a fully written stage, so a clean cut short never
// leaves a copy of mixed bytes that reads as valid.
//
// A copy that missed writes (stale: its replica was DOWN while the page was
// written elsewhere) holds no current data. It serves no read (io: the
// client reads another replica), answers an ordinary write or a status
// request no_such_page without recording anything, and takes only a clean's
// staged bytes; the cleaned report that finds the whole page staged puts the
// copy in line. While some copy of a page is stale, the other copies report
// theirs not cleaned, so that the clean rules copy the page from an UP
// replica instead of recording every copy cleaned.
//
// Requests that fail to decode are answered with an empty payload (which a
// client reads as a reply that never came); requests that decode but name
// what the store lacks get an error status.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "cluster/rpc_store.h"

namespace cluster {

inline constexpr uint32_t page_len = 0x40000;
inline constexpr uint32_t oper_len = 0x20000;

// The protocol statuses a store answers.
enum class store_status : uint8_t {
    ok = 0, unknown_volume = 1, stale_ltime = 2, no_such_page = 3, zero_page = 5, unsynced_page = 6,
    timeout = 7, unknown_handle = 8, out_of_space = 9, not_ready = 10, read_only = 11, busy = 12, io = 13,
    page_deleted = 15, not_supported = 17, bounds = 18,
};

// Request types served here.
enum : uint32_t {
    req_page_read = 11, req_page_write = 12, req_page_status = 13, req_page_delete = 14,
    req_page_copy = 15, req_page_zero = 16, req_handle = 18, req_handle_read = 19,
    req_handle_write = 20,
};

struct layer_id {
    uint64_t volume_id = 0, ltime = 0;
    auto operator<=>(const layer_id&) const = default;
};

struct sync_value {
    uint16_t mod = 0, mask = 0;
    bool operator==(const sync_value&) const = default;
};

// Flag bits as stores report them.
enum : uint8_t { ps_valid = 1, ps_cleaned = 2, ps_blocked = 4, ps_blocked_global = 8 };

// Bytes a clean has written for a page, not yet part of its copy.
struct page_stage {
    bytes data;  // page_len bytes
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // written [begin, end), merged
    sync_value sync;
    void add(uint32_t ofs, const uint8_t* p, uint32_t len);
    bool full() const { return runs.size() == 1 && runs[0] == std::pair<uint32_t, uint32_t>{0, page_len}; }
};

struct page {
    bytes data;  // page_len bytes
    sync_value sync;
    uint8_t bits = 0;  // no valid bit: the page exists without a copy to serve
    uint64_t write_gen = 0;  // the write that last changed it
    bool deleted = false;    // deleted by a sync (data and bits cleared)
    bool stale = false;      // missed writes: no current data until a clean
    std::optional<page_stage> stage;
};

// How the store holds a layer.
struct layer_info {
    bool read_only = false;
    // Nothing lies beneath: a write to a page the layer lacks starts from
    // zeros. Otherwise it is answered no_such_page (the page must be synced
    // from below first).
    bool base = true;
};

struct page_store_stats {
    uint64_t requests = 0;
    uint64_t malformed = 0;  // answered with an empty payload
    uint64_t tokens_issued = 0;
    uint64_t tokens_returned = 0;  // known tokens handed back
    uint64_t pages_cleaned = 0;    // pages moved to their clean sync by a token
    std::map<uint32_t, uint64_t> by_type;
    std::map<uint8_t, uint64_t> by_status;
};

// A status a test makes the store answer in place of its own: for a read or
// write request (page or handle); apply: the request is still carried out.
struct store_answer {
    uint8_t status = 0;
    bool apply = false;
};
using answer_hook = std::function<std::optional<store_answer>(uint32_t type)>;

class page_store {
public:
    explicit page_store(uint64_t store_id) : id_(store_id) {}

    // The request handler to give the store's rpc_store.
    request_handler handler() {
        return [this](peer_id p, const bytes& req) { return handle(p, req); };
    }
    bytes handle(peer_id p, const bytes& request);

    // Layers held; removing one drops its pages.
    void add_layer(layer_id l, layer_info info = {});
    void remove_layer(layer_id l);
    bool has_layer(layer_id l) const { return layers_.count(l) != 0; }
    std::vector<layer_id> layers() const;

    // Asked for every read and write request; none: the store's own answer.
    void set_answer(answer_hook hook) { answer_ = std::move(hook); }

    // The load figure each page read reply carries (nactive).
    void set_load(uint32_t nactive) { load_ = nactive; }

    // A restarted store keeps its pages and forgets its handles and the
    // tokens it has issued (their pages stay dirty).
    void restart();

    // The cluster's view of the other copies: whether another copy of the
    // page missed writes (none set: no other copy is known stale).
    std::function<bool(layer_id, uint64_t index)> peer_stale;
    // Told of every ordinary write taken, with the region's clean sync it
    // named (whose mask leaves out the replicas that missed it).
    std::function<void(layer_id, uint64_t index, sync_value clean)> on_write;
    // The copy missed a write (made, without data, where the store lacks it).
    void mark_stale(layer_id l, uint64_t index);
    // A stale copy takes the current data of another replica's copy.
    void bring_in_line(layer_id l, uint64_t index, const page& current);
    bool stale(layer_id l, uint64_t index) const;
    std::vector<uint64_t> stale_pages(layer_id l) const;

    // Test setup and inspection.
    void put_page(layer_id l, uint64_t index, bytes data, sync_value sync, uint8_t bits);
    const page* find(layer_id l, uint64_t index) const;
    page* find_mut(layer_id l, uint64_t index);
    void drop_page(layer_id l, uint64_t index);
    void delete_page(layer_id l, uint64_t index);
    // The copy's cleaned mark goes when its replica misses a write or
    // leaves UP (every page of the layer here).
    void drop_cleaned(layer_id l);
    // Answers in the store's place: a reply (possibly malformed) for a
    // request of the given type, or none to serve it as usual.
    std::function<std::optional<bytes>(uint32_t type, const bytes& request)> intercept;
    size_t handles() const { return handles_.size(); }
    size_t tokens_pending() const { return tokens_.size(); }
    uint64_t id() const { return id_; }
    const page_store_stats& stats() const { return stats_; }

private:
    struct layer_state {
        layer_info info;
        std::map<uint64_t, page> pages;
    };
    struct handle_item {
        layer_id layer;
        sync_value clean, dirty;
    };
    struct written {
        layer_id layer;
        uint64_t index;
        uint64_t gen;
        sync_value clean;
    };

    bytes read_reply(store_status s, uint32_t depth = 0) const;
    bytes write_reply(store_status s, uint64_t token) const;
    store_status layer_status(layer_id l) const;
    bytes page_read(const uint8_t* p, size_t n);
    bytes page_write(const uint8_t* p, size_t n);
    bytes handle_request(const uint8_t* p, size_t n);
    bytes handle_read(const uint8_t* p, size_t n);
    bytes handle_write(const uint8_t* p, size_t n);
    bytes page_status(const uint8_t* p, size_t n);
    bytes page_delete(const uint8_t* p, size_t n);
    bytes page_copy(const uint8_t* p, size_t n);
    bytes page_zero(const uint8_t* p, size_t n);
    bytes status_reply(store_status s, layer_id l, uint64_t virt, const page* pg) const;
    bytes stage_write(layer_id l, uint64_t virt, sync_value dirty, const uint8_t* data, uint32_t len);
    bytes write(layer_id l, uint64_t virt, sync_value clean, sync_value dirty, const uint8_t* data,
                uint32_t len);
    void token_back(uint64_t token);

    uint64_t id_;
    uint32_t load_ = 0;
    std::map<layer_id, layer_state> layers_;
    std::map<uint64_t, std::vector<handle_item>> handles_;
    uint64_t next_handle_ = 1;
    std::map<uint64_t, std::vector<written>> tokens_;
    uint64_t next_token_ = 1;
    uint64_t write_gen_ = 0;
    page_store_stats stats_;
    answer_hook answer_;
};

}  // namespace cluster
