// The console responder over loopback: request parsing and replies, the
// reply packet and device list, the consoles it remembers and the pushes to
// them, and its start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ccb_console.h"
#include "common/ccb_device.h"
#include "kernel/ktest.h"
#include "kernel/ktest_net.h"
#include "linux/kal_byteorder.h"
#include "tests/common/ccb_fixture.h"
#include "tests/support/net_peer.h"
#include "tests/support/test_support.h"

namespace {

// The log line that marks the responder's port as bound. Tests count it to learn when requests can
// be received, and expect none of it while another socket holds the port.
const char kEnabled[] = " + Driver Manager Enabled\n";
const char kHost[] = "console-host";

int32_t no_pnp(ccb*, int32_t, void*) { return 0; }

// Fields not set here stay zero, and a group or volume name too long for its field is cut. With
// slot left at -1 the table picks the place: the list test relies on its first device landing in
// slot 0.
DeviceConfig config(const char* group, const char* volume, int16_t slot = -1) {
    DeviceConfig c;
    memset(&c, 0, sizeof c);
    snprintf(c.management_group, sizeof c.management_group, "%s", group);
    snprintf(c.volume_name, sizeof c.volume_name, "%s", volume);
    strcpy(c.auth_group, "auth");
    c.ip_bind = peer_loopback();
    c.slot = slot;
    return c;
}

int32_t table_up(int32_t scc_enabled) { return table_start(no_pnp, nullptr, 64, scc_enabled, 64); }

// A loopback UDP socket of the test's own; port in network order.
struct Peer {
    int fd = -1;
    uint16_t port = 0;
    Peer() { fd = peer_udp(&port); }
    ~Peer() {
        if (fd >= 0) peer_close(fd);
    }
    // Swapping two bytes is its own inverse, so the same call also turns network order back into
    // host order.
    uint16_t host_port() const { return kal_htons(port); }
    // The next datagram within timeout_ms, or false.
    bool take(std::string* out, int timeout_ms = 5000, uint16_t* from_port = nullptr) {
        // Larger than any UDP datagram, so a reply is never cut here and the frame checks see its
        // true end.
        static thread_local char buf[65536];
        uint32_t inet;
        uint16_t p;
        long n = peer_recvfrom(fd, buf, sizeof buf, timeout_ms, &inet, &p);
        // An empty datagram gives n == 0 and still counts as received; only a timeout or an error
        // is negative.
        if (n < 0) return false;
        if (out) out->assign(buf, (size_t)n);
        if (from_port) *from_port = p;
        return true;
    }
    // Does not wait, and consumes a datagram if one is there. It proves silence only once
    // something else has shown that an unwanted datagram would already have arrived.
    bool quiet() { return !take(nullptr, 0); }
};

// The explicit length is needed: appending "\0" as a C string would add nothing.
std::string with_nul(const std::string& a) { return a + std::string(1, '\0'); }

std::string number(const char* format, unsigned value) {
    char t[32];
    snprintf(t, sizeof t, format, value);
    return t;
}

// The request of a console whose reply port token is token.
std::string request(const std::string& token) { return with_nul("x") + with_nul(token); }

// The frame is six NUL-terminated strings and then one lone NUL. The device list is the fourth
// string, index 3 in reply_fields.
std::string reply_with_list(const std::string& list) {
    return with_nul("DrvReply:ver0.02") + with_nul(kHost) + with_nul("BADD0GF00D") + with_nul(list) +
           with_nul("08/27/04,6.0.25.0015") + with_nul("Linux") + std::string(1, '\0');
}

// The six strings of a reply; empty when its frame is wrong.
std::vector<std::string> reply_fields(const std::string& r) {
    std::vector<std::string> f;
    size_t at = 0;
    for (int i = 0; i < 6; i++) {
        size_t end = r.find('\0', at);
        if (end == std::string::npos) return {};
        f.push_back(r.substr(at, end - at));
        at = end + 1;
    }
    // After the sixth string exactly one byte must remain, and it must be NUL. Six empty strings
    // make 7 bytes: at is 6, and 6 + 1 == 7. The size is compared first, so r[at] is read only
    // when it exists.
    if (at + 1 != r.size() || r[at] != 0) return {};
    return f;
}

// Runs the manual clock on while the thread waits in a timed sleep.
bool wait_log(const char* text, int count) {
    return wait_until([&] {
        // The clock moves only when a thread is asleep on it. The count covers the whole log since
        // SetUp cleared it, so a later start has to wait for a higher count.
        if (kclock_sleepers() > 0) kclock_advance_ms(CCB_CONSOLE_WAIT_MS);
        return klog_count(text) >= count;
    });
}

// The socket closes on return, which leaves the port free for the responder to bind.
uint16_t free_port_host_order() {
    Peer p;
    return p.host_port();
}

// A table on the manual clock whose cleanup leaves no socket or thread
// behind; the responder runs when the table starts it (scc_enabled).
class ConsoleLife : public ::testing::Test {
  protected:
    // Zero leaves the responder stopped, so tests on this fixture start it themselves. A derived
    // class must set it in its constructor, because SetUp passes it to the table.
    int32_t scc_enabled = 0;
    int sockets0 = 0, threads0 = 0;

    void SetUp() override {
        klog_clear_all();
        kernel_set_hostname(kHost);
        kclock_manual(true);
        ccb_console_port = free_port_host_order();
        // The baselines are taken before the table starts, so whatever the table or responder
        // opens shows up as a difference. Peer sockets are not in this count: a test below expects
        // the baseline while its own Peer is open.
        sockets0 = knet_socket_count();
        threads0 = kthread_running();
        ASSERT_EQ(table_up(scc_enabled), 0);
    }
    void TearDown() override {
        // The table must stop before the counts are compared. The clock mode and the port are
        // globals, so they are put back for the tests that follow.
        EXPECT_EQ(table_stop(), 0);
        EXPECT_EQ(knet_socket_count(), sockets0);
        EXPECT_EQ(kthread_running(), threads0);
        kclock_manual(false);
        ccb_console_port = CCB_CONSOLE_PORT;
    }
};

class Console : public ConsoleLife {
  protected:
    Peer client;

    Console() { scc_enabled = 1; }
    void SetUp() override {
        ConsoleLife::SetUp();
        // Until this line is logged the port may not be bound, and a datagram sent earlier would
        // be lost.
        ASSERT_TRUE(wait_log(kEnabled, 1));
    }

    void send(const std::string& bytes, Peer& from) {
        ASSERT_EQ(peer_sendto(from.fd, bytes.data(), bytes.size(), peer_loopback(), kal_htons(ccb_console_port)),
                  (long)bytes.size());
    }
    void send(const std::string& bytes) { send(bytes, client); }

    // Asks for the list on behalf of the console at `to`, and takes the reply.
    std::string ask(Peer& to) {
        // The request leaves from client's socket, yet the reply goes to the port named in the
        // token. That is how one sender can register many consoles.
        send(request(std::to_string(to.host_port())));
        std::string r;
        EXPECT_TRUE(to.take(&r)) << "no reply";
        return r;
    }

    // The update is called with the global lock held, here and in the other tests. It returns -1
    // when the responder is not started.
    int32_t push() {
        ccb_global_lock();
        int32_t r = ovix_manager_update();
        ccb_global_unlock();
        return r;
    }

    void set_device(int slot, int32_t plugged, uint32_t lock_mode) {
        ccb_global_lock();
        ccb_state.devices[slot]->plugged = plugged;
        ccb_state.devices[slot]->lock_mode.DBD_OPAQUE_FIELD = lock_mode;
        ccb_global_unlock();
    }
};

// ---- requests

TEST_F(Console, RequestsAreAnsweredOnTheirPortTokenAndBadOnesAreDroppedUnremembered) {
    struct request_case {
        const char* what;
        std::string (*make)(uint16_t port); // port in host order
        bool answered;
    };
    // Only the low 16 bits of the number count: for port 40000 the token 105536 still reaches it,
    // while 65536 becomes 0 and is dropped like port 0. The same port is 0x9c40 in hexadecimal and
    // 0116100 in octal. In the last case the 0x ends exactly at byte 255, so no digit may be taken
    // from beyond the data.
    const request_case cases[] = {
        {"decimal", [](uint16_t p) { return request(std::to_string(p)); }, true},
        {"hexadecimal", [](uint16_t p) { return request(number("0x%x", p)); }, true},
        {"octal", [](uint16_t p) { return request(number("0%o", p)); }, true},
        {"cut to 16 bits", [](uint16_t p) { return request(std::to_string(p + 65536u)); }, true},
        {"empty first token", [](uint16_t p) { return with_nul("") + with_nul(std::to_string(p)); }, true},
        {"later tokens ignored", [](uint16_t p) { return request(std::to_string(p)) + with_nul("more"); }, true},
        {"token ends the datagram", [](uint16_t p) { return with_nul("x") + std::to_string(p); }, true},
        {"255 bytes, token at the end",
         [](uint16_t p) {
             std::string t = std::to_string(p);
             // For a five-digit port this is 249 + 1 + 5 = 255 bytes, so the last digit is the
             // last byte that is kept and no NUL follows it.
             return with_nul(std::string(255 - 1 - t.size(), 'x')) + t;
         },
         true},
        // A longer datagram is cut to its first 255 bytes and parsed.
        {"256 bytes",
         [](uint16_t p) {
             std::string r = request(std::to_string(p));
             return r + std::string(256 - r.size(), 'y');
         },
         true},
        {"1000 bytes",
         [](uint16_t p) {
             std::string r = request(std::to_string(p));
             return r + std::string(1000 - r.size(), 'y');
         },
         true},
        {"token cut at the 255th byte",
         [](uint16_t p) {
             std::string t = std::to_string(p);
             // The cut falls right after the true port. Were the tail read too, 40000 would become
             // 400007777, whose low 16 bits are 41569, and the reply would go elsewhere.
             return with_nul(std::string(255 - 1 - t.size(), 'x')) + t + "7777";
         },
         true},
        {"token starts past the 255th byte",
         [](uint16_t p) { return with_nul(std::string(300, 'x')) + with_nul(std::to_string(p)); }, false},
        {"no NUL", [](uint16_t p) { return std::to_string(p); }, false},
        {"only NUL is the last byte", [](uint16_t p) { return with_nul(std::to_string(p)); }, false},
        {"empty", [](uint16_t) { return std::string(); }, false},
        {"port 65536", [](uint16_t) { return request("65536"); }, false},
        {"port 0", [](uint16_t) { return request("0"); }, false},
        {"no number", [](uint16_t) { return request("abc"); }, false},
        {"255 bytes ending in 0x", [](uint16_t) { return with_nul(std::string(252, 'x')) + "0x"; }, false},
    };
    Peer sentinel;
    std::vector<std::unique_ptr<Peer>> answered, dropped;
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto to = std::make_unique<Peer>();
        send(c.make(to->host_port()));
        if (c.answered) {
            std::string r;
            uint16_t from = 0;
            ASSERT_TRUE(to->take(&r, 5000, &from));
            EXPECT_EQ(r, reply_with_list(""));
            // The reply must come from the responder's own port, not from a socket opened just for
            // sending.
            EXPECT_EQ(from, kal_htons(ccb_console_port));
            // Both kinds of socket stay open to the end, so that the push below can be seen to
            // arrive or not.
            answered.push_back(std::move(to));
        } else {
            // Requests are answered in turn: once the next one is, this one
            // would have been.
            ask(sentinel);
            EXPECT_TRUE(to->quiet());
            dropped.push_back(std::move(to));
        }
    }
    // Only the consoles that were answered are remembered.
    ASSERT_EQ(push(), 0);
    // Eleven answered consoles and the sentinel make twelve entries, which fit in the sixteen
    // remembered, so none has been displaced before the push.
    for (auto& p : answered) EXPECT_TRUE(p->take(nullptr)) << "no push";
    EXPECT_TRUE(sentinel.take(nullptr));
    for (auto& p : dropped) EXPECT_TRUE(p->quiet());
}

TEST_F(Console, AFloodIsAnsweredWholeInBatches) {
    Peer to;
    // Three full batches and a partial one, so the thread has to carry on after the first batch
    // and also finish an uneven rest.
    const int n = 3 * CCB_CONSOLE_BATCH + 5;
    // Held, so that every request waits and the thread cannot answer; one
    // pass of the answering routine, as the thread runs it, answers one
    // batch and leaves the rest to the thread it wakes.
    ccb_global_lock();
    for (int i = 0; i < n; i++) send(request(std::to_string(to.host_port())));
    managerTask();
    int first = 0;
    while (to.take(nullptr, 0)) first++;
    ccb_global_unlock();
    // Exactly one batch, counted while the lock was still held. The remaining 2 *
    // CCB_CONSOLE_BATCH + 5 replies come from the thread after the unlock.
    EXPECT_EQ(first, CCB_CONSOLE_BATCH);
    for (int i = first; i < n; i++) ASSERT_TRUE(to.take(nullptr)) << "reply " << i;
    EXPECT_TRUE(to.quiet());
}

// ---- the list and the pushes

TEST_F(Console, TheListNamesEveryDeviceWithItsAccessAndChangesArePushed) {
    // Each console is remembered by asking once; from then on every add or delete sends it one
    // push.
    Peer a, b;
    EXPECT_EQ(ask(a), reply_with_list(""));
    EXPECT_EQ(ask(b), reply_with_list(""));

    DeviceConfig g1 = config("group1", "volume1"), g2 = config("group2", "volume2");
    ASSERT_EQ(ovix_ccbAddConfig(&g1), 0);
    for (Peer* p : {&a, &b}) {
        std::string r;
        ASSERT_TRUE(p->take(&r));
        EXPECT_EQ(r, reply_with_list("group1\nvolume1\n---"));
    }
    set_device(0, 1, 0);
    ASSERT_EQ(ovix_ccbAddConfig(&g2), 0);
    // An entry is group, volume and access split by line feeds, and entries are split by tabs. The
    // "rw-" of the first device arrives with the push for the second.
    std::string two = "group1\nvolume1\nrw-\tgroup2\nvolume2\n---";
    for (Peer* p : {&a, &b}) {
        std::string r;
        ASSERT_TRUE(p->take(&r));
        EXPECT_EQ(r, reply_with_list(two));
    }

    // Explicit slots leave gaps in the table. The list skips the empty slots and keeps slot order.
    DeviceConfig g3 = config("group3", "volume3", 9), g4 = config("group4", "volume4", 40);
    ASSERT_EQ(ovix_ccbAddConfig(&g3), 0);
    ASSERT_EQ(ovix_ccbAddConfig(&g4), 0);
    // The two pushes for these adds must be drained first, or the ask below would take an old push
    // for its reply.
    ASSERT_TRUE(a.take(nullptr) && a.take(nullptr) && b.take(nullptr) && b.take(nullptr));
    set_device(9, 1, 1);
    set_device(40, 1, 2);
    EXPECT_EQ(ask(a), reply_with_list(two + "\tgroup3\nvolume3\nr--\tgroup4\nvolume4\n???"));

    ASSERT_EQ(ovix_ccbDeleteConfig(&g1), 0);
    ASSERT_EQ(ovix_ccbDeleteConfig(&g3), 0);
    ASSERT_EQ(ovix_ccbDeleteConfig(&g4), 0);
    std::string r;
    // Three deletes give three pushes. Each take overwrites r, so the comparison is with the last
    // one, which shows the final list.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(b.take(&r));
    EXPECT_EQ(r, reply_with_list("group2\nvolume2\n---"));
    EXPECT_TRUE(b.quiet());
}

TEST_F(Console, SixteenConsolesAreRememberedAndTheOldestMakesRoom) {
    std::vector<std::unique_ptr<Peer>> c;
    for (int i = 0; i < CCB_CONSOLE_ENDPOINTS + 1; i++) c.push_back(std::make_unique<Peer>());
    for (int i = 0; i < CCB_CONSOLE_ENDPOINTS; i++) {
        ask(*c[i]);
        // Gives each entry its own time, so which console is oldest does not depend on a tie.
        kclock_advance_ms(1);
    }
    ccb_global_lock();
    // Empty entries tie: the highest index is taken first.
    EXPECT_EQ(scc_list[CCB_CONSOLE_ENDPOINTS - 1].port, c[0]->port);
    EXPECT_EQ(scc_list[CCB_CONSOLE_ENDPOINTS - 1].addr, peer_loopback());
    // Entries fill downwards: with sixteen of them c[0] is at index 15, c[1] at 14 and c[15] at 0.
    EXPECT_EQ(scc_list[0].port, c[CCB_CONSOLE_ENDPOINTS - 1]->port);
    uint64_t first = scc_list[CCB_CONSOLE_ENDPOINTS - 1].added;
    ccb_global_unlock();

    // Asking again does not renew the time: the first console is still the
    // oldest and gives way to the seventeenth.
    ask(*c[0]);
    ccb_global_lock();
    EXPECT_EQ(scc_list[CCB_CONSOLE_ENDPOINTS - 1].added, first);
    ccb_global_unlock();
    ask(*c[CCB_CONSOLE_ENDPOINTS]);

    ASSERT_EQ(push(), 0);
    EXPECT_TRUE(c[0]->quiet());
    for (int i = 1; i <= CCB_CONSOLE_ENDPOINTS; i++) EXPECT_TRUE(c[i]->take(nullptr)) << "console " << i;
}

TEST_F(Console, RepliesStayWholeWhileDevicesAreAdded) {
    Peer to;
    std::atomic<bool> done{false};
    std::thread adder([&] {
        for (int i = 0; i < CCB_MAX_DEVICES; i++) {
            // Lengths jump about between 1 and 120 letters, and the index is appended. For i = 5
            // that is 66 times 'f' and then "5". Group and volume get the same name, so check can
            // compare one with the other.
            std::string name(1 + (size_t)(i * 37) % 120, (char)('a' + i % 26));
            name += std::to_string(i);
            DeviceConfig cfg = config(name.c_str(), name.c_str());
            EXPECT_EQ(ovix_ccbAddConfig(&cfg), 0);
        }
        done = true;
    });
    // Answers and pushes mix; every list is whole and lists a prefix of the
    // devices, in slot order.
    size_t last = 0;
    // A failed ASSERT leaves only this lambda, not the test.
    auto check = [&](const std::string& r) {
        std::vector<std::string> f = reply_fields(r);
        ASSERT_EQ(f.size(), 6u) << "frame";
        const std::string& list = f[3];
        size_t n = 0;
        // For the last entry tab becomes list.size(), so at ends one past it and the loop stops.
        // An empty list counts as no devices.
        for (size_t at = 0; !list.empty() && at <= list.size(); n++) {
            size_t tab = list.find('\t', at);
            if (tab == std::string::npos) tab = list.size();
            std::string entry = list.substr(at, tab - at);
            // With no line feed at all, lf1 + 1 wraps to 0 and the second search fails as well, so
            // the check on lf2 covers both.
            size_t lf1 = entry.find('\n'), lf2 = entry.find('\n', lf1 + 1);
            ASSERT_NE(lf2, std::string::npos) << entry;
            std::string name = entry.substr(0, lf1);
            EXPECT_EQ(name, entry.substr(lf1 + 1, lf2 - lf1 - 1));
            // The digits at the end of the name must match the entry's position, which exposes a
            // skipped or reordered device.
            EXPECT_EQ(name.substr(name.size() - std::to_string(n).size()), std::to_string(n));
            EXPECT_EQ(entry.substr(lf2 + 1), "---");
            at = tab + 1;
        }
        last = std::max(last, n);
    };
    while (!done) {
        send(request(std::to_string(to.host_port())));
        std::string r;
        while (to.take(&r, 0)) check(r);
    }
    adder.join();
    // Every device is in the lists from now on. The replies above may have
    // filled the socket's buffer, and a datagram over it is lost: asked
    // again until one comes.
    EXPECT_EQ(push(), 0);
    std::string r;
    // At most 50 rounds, each reading until 200 ms pass without a datagram. Inside this loop the
    // name ask is the counter, not the fixture's method.
    for (int ask = 0; ask < 50 && last < (size_t)CCB_MAX_DEVICES; ask++) {
        while (last < (size_t)CCB_MAX_DEVICES && to.take(&r, 200)) check(r);
        if (last < (size_t)CCB_MAX_DEVICES) send(request(std::to_string(to.host_port())));
    }
    EXPECT_EQ(last, (size_t)CCB_MAX_DEVICES);
}

// ---- start and stop

TEST_F(ConsoleLife, StartsOnceStopsCleanlyAndStartsAgain) {
    // Before any start an update fails, while a stop succeeds and does nothing.
    EXPECT_EQ(ovix_manager_update(), -1);
    EXPECT_EQ(ovix_manager_stop(), 0);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ovix_manager_start(), 0);
        ASSERT_EQ(ovix_manager_start(), 0);
        // The second start succeeds too, but must not add another thread.
        EXPECT_EQ(kthread_running(), threads0 + 1);
        ASSERT_TRUE(wait_log(kEnabled, round));
        // Checked after the log line, because the thread count alone does not show that the socket
        // is open yet.
        EXPECT_EQ(knet_socket_count(), sockets0 + 1);
        ccb_global_lock();
        EXPECT_EQ(ovix_manager_update(), 0);
        ccb_global_unlock();
        EXPECT_EQ(ovix_manager_stop(), 0);
        EXPECT_EQ(knet_socket_count(), sockets0);
        EXPECT_EQ(kthread_running(), threads0);
        EXPECT_EQ(ovix_manager_update(), -1);
    }
}

TEST_F(ConsoleLife, ABusyPortIsRetriedUntilFreeAndNothingIsSentMeanwhile) {
    // Held by pointer so that the port can be released in the middle of the test.
    auto holder = std::make_unique<Peer>();
    ccb_console_port = holder->host_port();
    ASSERT_EQ(ovix_manager_start(), 0);
    for (int i = 0; i < 3; i++) {
        // The thread must already be in its timed sleep when the clock moves; otherwise the step
        // could pass before the sleep begins and wake nothing.
        ASSERT_TRUE(kclock_wait_sleepers(1));
        kclock_advance_ms(CCB_CONSOLE_RETRY_MS);
    }
    EXPECT_EQ(klog_count(kEnabled), 0);
    ccb_global_lock();
    // Started but not yet bound still counts as success, unlike the -1 of a stopped responder.
    EXPECT_EQ(ovix_manager_update(), 0);
    ccb_global_unlock();

    holder.reset();
    ASSERT_TRUE(wait_log(kEnabled, 1));
    Peer client, to;
    std::string req = request(std::to_string(to.host_port()));
    ASSERT_EQ(peer_sendto(client.fd, req.data(), req.size(), peer_loopback(), kal_htons(ccb_console_port)),
              (long)req.size());
    EXPECT_TRUE(to.take(nullptr));
    EXPECT_EQ(ovix_manager_stop(), 0);
}

TEST_F(ConsoleLife, AStopWhileThePortIsBusyLeavesNothingBehind) {
    Peer holder;
    ccb_console_port = holder.host_port();
    ASSERT_EQ(ovix_manager_start(), 0);
    ASSERT_TRUE(kclock_wait_sleepers(1));
    // Nothing advances the clock here, so the stop has to end the thread's retry sleep itself
    // instead of waiting for it to run out.
    EXPECT_EQ(ovix_manager_stop(), 0);
    EXPECT_EQ(kthread_running(), threads0);
    EXPECT_EQ(knet_socket_count(), sockets0);
    EXPECT_EQ(klog_count(kEnabled), 0);
}

} // namespace
