// The stand-in cluster on loopback sockets: the store's greeting rule, its
// datagrams and streams, the fault controls while it runs, and the
// configuration and commands of tavo-cluster.
#include "cluster/net_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "tests/cluster/client_frames.h"

using namespace cluster;
namespace cf = client_frames;

namespace {

// No socket is bound to this address. It only fills the sender field of a greeting, and the tests
// read the store's answers from the stream they opened.
const endpoint kClient{{0x7F000001, 7100}, 3};

// Parse errors pass straight through as std::invalid_argument, which the configuration test relies
// on.
cluster_spec spec_of(const std::string& text) {
    std::istringstream in(text);
    return parse_cluster_spec(in);
}

// A cluster of two stores, its manager on a port the system picks.
std::unique_ptr<net_cluster> small_cluster(cluster_spec* out = nullptr) {
    // The system id is derived from the group name, so putting the process id in the name gives
    // test runs going on side by side different ids. The layer has 4 pages and 1 replica, with
    // region 0 on store 1 and region 1 on store 2.
    cluster_spec s = spec_of("group net-" + std::to_string(getpid()) +
                             "\nmanager 127.0.0.1 0\nmulticast off\nstores 2\nvolume v 7\nlayer v 7 4 1 1,2\n");
    // The copy is taken before the start, so it holds the values as configured. Callers use it for
    // the system id and ask the running cluster for store addresses.
    if (out) *out = s;
    return start_cluster(s);
}

// The check command's hash of a volume of n zero pages but page one, which
// holds ones.
std::string fnv_of_pages(uint64_t n, uint64_t ones) {
    // This is 64-bit FNV-1a over the pages in order. A zero byte leaves h alone in the xor but
    // still goes through the multiplication, so the number of zero pages changes the result too.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t p = 0; p < n; p++)
        for (uint32_t i = 0; i < page_len; i++) h = (h ^ (p == ones ? 1u : 0u)) * 0x100000001b3ull;
    // Sixteen hex digits and the terminator fit in 20 bytes; the zero padding keeps the text at a
    // fixed width.
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
    return buf;
}

// Returns a connected descriptor that the caller must close, or -1 if the connection fails, which
// is how the kill test sees that a dead store is refusing.
int connect_to(const endpoint& e) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.addr.port);
    a.sin_addr.s_addr = htonl(e.addr.ip);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a write to a stream the store has closed into a failed assertion instead of a
// SIGPIPE that ends the test program. The ASSERT returns from this helper only, so the calling
// test carries on.
void send_all(int fd, const bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), (long)b.size()); }

// Bytes read within timeout_ms: -1 when nothing came, 0 at the end.
long recv_some(int fd, bytes& into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    uint8_t buf[65536];
    // A reset connection also gives -1 here, so a caller cannot tell it from a timeout; only an
    // orderly close gives 0.
    long n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) into.insert(into.end(), buf, buf + n);
    return n;
}

// One whole RPC message from the stream.
bool read_message(int fd, bytes& buf, bytes& msg) {
    // The rounds bound the wait to about ten seconds for a peer that trickles bytes, while a
    // single silent 100 ms ends it at once.
    for (int i = 0; i < 100; i++) {
        if (buf.size() >= 60) {
            // The header is 60 bytes and the word at offset 20 counts the bytes after it. With 40
            // there, the message is 100 bytes; if 130 are buffered, the last 30 stay in buf for
            // the next call, so the same buf must be passed again for the same stream.
            size_t len = 60 + get_u32(buf.data() + 20);
            if (buf.size() >= len) {
                msg.assign(buf.begin(), buf.begin() + (long)len);
                buf.erase(buf.begin(), buf.begin() + (long)len);
                return true;
            }
        }
        if (recv_some(fd, buf, 100) <= 0) return false;
    }
    return false;
}

// A greeting is an ordinary datagram frame with an empty payload.
bytes greeting(const md5_bytes& id, const endpoint& from) { return frame_datagram(id, from, {}); }

TEST(NetCluster, StoreTakesTheGreetingSilentlyAndAnswersOnTheStream) {
    cluster_spec spec;
    auto net = small_cluster(&spec);
    const md5_bytes& id = spec.net.core.manager.system_id;
    int fd = connect_to(net->store_endpoint(1));
    ASSERT_GE(fd, 0);
    send_all(fd, greeting(id, kClient));
    bytes got;
    EXPECT_EQ(recv_some(fd, got, 100), -1); // nothing answers the greeting
    // A conn sent one byte at a time is answered on the stream.
    for (uint8_t b : cf::conn({1, 0}, 1)) send_all(fd, {b});
    bytes msg;
    ASSERT_TRUE(read_message(fd, got, msg));
    cf::parsed p = cf::parse(msg);
    EXPECT_TRUE(p.hdr_ok);
    EXPECT_EQ(p.type, cf::CONN);
    // A freshly started store offers incarnation 1; the restart test below expects 2.
    EXPECT_EQ(cf::conn_offer(p).incarn, 1u);
    close(fd);
}

TEST(NetCluster, StoreClosesStreamsThatStartWrong) {
    cluster_spec spec;
    auto net = small_cluster(&spec);
    const md5_bytes& id = spec.net.core.manager.system_id;
    md5_bytes other = id;
    // One flipped bit makes a different system id, and the frame is then built around it, so the
    // id is the only thing wrong with that greeting.
    other[0] ^= 1;
    bytes huge = cf::conn({1, 0}, 1);
    // Only the length word grows, not the message, so the store has to refuse on the announced
    // length instead of waiting for the bytes. The case that uses it sends a valid greeting first,
    // so that the refusal comes from the message.
    put_u32(huge.data() + 20, 0x20401);
    struct {
        const char* what;
        bytes b;
    } cases[] = {
        {"greeting of another system", greeting(other, kClient)},
        {"greeting with a bad checksum", [&] { bytes g = greeting(id, kClient); g[8] ^= 1; return g; }()},
        {"frag_len above one fragment", [&] { bytes g = greeting(id, kClient); g.insert(g.end(), huge.begin(), huge.end()); return g; }()},
    };
    uint64_t refused = 0;
    for (auto& c : cases) {
        int fd = connect_to(net->store_endpoint(0));
        ASSERT_GE(fd, 0) << c.what;
        send_all(fd, c.b);
        bytes got;
        // Zero means an orderly close. The counter is shared by all the cases on this one cluster,
        // so each must add exactly one.
        EXPECT_EQ(recv_some(fd, got, 2000), 0) << c.what;
        EXPECT_EQ(net->streams_refused(), ++refused) << c.what;
        close(fd);
    }
}

TEST(NetCluster, StoreDatagramsAreFramedBothWays) {
    cluster_spec spec;
    auto net = small_cluster(&spec);
    const md5_bytes& id = spec.net.core.manager.system_id;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    // The bind asked for port 0, so the chosen port has to be read back before the frame that
    // names this socket as its sender can be built.
    socklen_t n = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &n);
    endpoint self{{0x7F000001, ntohs(me.sin_port)}, 0};
    endpoint store = net->store_endpoint(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(store.addr.port);
    to.sin_addr.s_addr = htonl(store.addr.ip);
    // No stream: the conn reply comes back as a datagram frame.
    bytes f = frame_datagram(id, self, cf::conn({1, 0}, 1));
    sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 2000), 0);
    uint8_t buf[65536];
    long r = recv(fd, buf, sizeof buf, 0);
    // The reply is opened with the same system id, and its sender must be the store's own
    // endpoint.
    auto o = open_frame(bytes(buf, buf + r), id);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->from, store);
    EXPECT_EQ(cf::parse(o->payload).type, cf::CONN);
    close(fd);
}

TEST(NetCluster, KillRestartAndTheManagersControlsWhileRunning) {
    cluster_spec spec;
    auto net = small_cluster(&spec);
    const md5_bytes& id = spec.net.core.manager.system_id;
    int fd = connect_to(net->store_endpoint(0));
    ASSERT_GE(fd, 0);
    send_all(fd, greeting(id, kClient));
    bool quit = false;
    // Commands number stores from 1 while store_endpoint and store() count from 0, so "kill 1"
    // stops the store at index 0.
    EXPECT_EQ(run_command(*net, "kill 1", &quit), "killed store1");
    bytes got;
    long r = recv_some(fd, got, 2000);
    EXPECT_LE(r, 0); // reset or closed
    close(fd);
    EXPECT_EQ(connect_to(net->store_endpoint(0)), -1); // refused while dead
    EXPECT_EQ(run_command(*net, "restart 1", &quit), "restarted store1 incarnation 2");
    fd = connect_to(net->store_endpoint(0));
    ASSERT_GE(fd, 0);
    send_all(fd, greeting(id, kClient));
    send_all(fd, cf::conn({2, 0}, 1));
    bytes msg;
    ASSERT_TRUE(read_message(fd, got, msg));
    EXPECT_EQ(cf::conn_offer(cf::parse(msg)).incarn, 2u);
    close(fd);

    // The command takes the in-process path: the replica that leaves UP
    // loses its cleaned marks.
    net->with([](stand_in& s) {
        // Index 1 is the store that holds region 1, the entry that the chain command below takes
        // down. The page starts with both bits so that the loss of the cleaned one can be seen.
        s.store(1).pages->put_page({7, 1}, 1, bytes(page_len, 1), {1, 1}, ps_valid | ps_cleaned);
        return 0;
    });
    EXPECT_EQ(run_command(*net, "chain v 0 1 down", &quit), "chain set");
    EXPECT_EQ(net->with([](stand_in& s) { return s.mgr().volume_layout("v").layers[0].regions[1].status; }),
              chain_status::down);
    EXPECT_EQ(net->with([](stand_in& s) { return s.store(1).pages->find({7, 1}, 1)->bits; }), ps_valid);
    EXPECT_EQ(run_command(*net, "chain v 0 1 up", &quit), "chain refused: a DOWN entry comes back SYNCING first");
    // Only page 1 was ever put, so the other three pages enter the hash as zeros.
    EXPECT_EQ(run_command(*net, "check v", &quit),
              "check v: pages 4 differ 0 stale 0 position0 " + fnv_of_pages(4, 1));
    // Read before the resend, because sending the layout again raises the volume's ltime by one.
    uint64_t lt = net->with([](stand_in& s) { return s.mgr().volume_ltime("v"); });
    EXPECT_EQ(run_command(*net, "resend v", &quit), "layout sent again");
    EXPECT_EQ(net->with([](stand_in& s) { return s.mgr().volume_ltime("v"); }), lt + 1);
    // Still down: the refused "up" above changed nothing.
    EXPECT_EQ(run_command(*net, "chains v", &quit), "chains v: up,down");
    EXPECT_EQ(run_command(*net, "layout v 7 8 2 2,1", &quit), "layout set");
    EXPECT_EQ(net->with([](stand_in& s) { return s.mgr().volume_layout("v").layers[0].npages; }), 8u);
    EXPECT_EQ(run_command(*net, "silence on", &quit), "manager silent");
    EXPECT_TRUE(net->with([](stand_in& s) { return s.mgr().silent(); }));
    EXPECT_EQ(run_command(*net, "delete v", &quit), "deleted v");
    // The failing commands come after the delete and are refused for their arguments: there are
    // only two stores, and two replicas cannot fit on one region.
    EXPECT_EQ(run_command(*net, "kill 3", &quit), "error: no such store");
    EXPECT_EQ(run_command(*net, "layout v 7 8 1 9", &quit), "error: no such store");
    EXPECT_EQ(run_command(*net, "layout v 7 8 2 1", &quit),
              "error: 2 replicas need at least as many regions, 1 given (replica j of region i is on the store of "
              "region i+j)");
    EXPECT_FALSE(quit);
    EXPECT_EQ(run_command(*net, "quit", &quit), "bye");
    EXPECT_TRUE(quit);
}

TEST(NetCluster, ConfigurationErrorsNameTheirLine) {
    // Each text has one fault. 4294967297 is 2^32 + 1, which would wrap to a valid replica count
    // of 1 if it were cut to 32 bits before the range check.
    const char* bad[] = {
        "stores x\n",
        "volume v 1\nlayer w 1 4 1 1\n",
        "stores 2\nvolume v 1\nlayer v 1 4 1 3\n",
        // Replicas come from the following regions' stores: one region holds one.
        "stores 3\nvolume v 1\nlayer v 1 256 3 1\n",
        "stores 3\nvolume v 1\nlayer v 1 4 3 1,2\n",
        "stores 3\nvolume v 1\nlayer v 1 4 0 1,2,3\n",
        "stores 3\nvolume v 1\nlayer v 1 4 5 1,2,3,1,2\n",
        "stores 3\nvolume v 1\nlayer v 1 4 4294967297 1,2\n",
        "volume v 1\n",
        "manager 300.0.0.1\n",
        "multicast maybe\n",
        "frobnicate\n",
        "detect_delay -1\n",
        "detect_delay 2s\n",
    };
    for (const char* text : bad) EXPECT_THROW(spec_of(text), std::invalid_argument) << text;
    // EXPECT_THROW checks only the type, so the message is caught here to compare the line number,
    // the reason and the quoted line.
    try {
        spec_of("stores 3\nvolume vol1 1\nlayer vol1 1 256 3 1\n");
        ADD_FAILURE() << "3 replicas on 1 region accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "line 3: 3 replicas need at least as many regions, 1 given (replica j of region i is "
                               "on the store of region i+j): layer vol1 1 256 3 1");
    }
    // As many replicas as regions is the accepted edge: 4 on 4 and 3 on 3 pass, while 3 on 2 is
    // refused above.
    cluster_spec widest = spec_of("stores 4\nvolume v 1\nlayer v 1 4 4 1,2,3,4\nlayer v 2 4 3 1,2,3\n");
    EXPECT_EQ(widest.volumes[0].layers[0].nreplica, 4u);
    EXPECT_EQ(widest.volumes[0].layers[1].nreplica, 3u);
    cluster_spec s = spec_of("# demo\ngroup g\nstores 4 30000\nvolume v 9 checksum\nlayer v 9 16 2 1,2,3,4\nlayer v 8 16 1 4\n");
    EXPECT_EQ(s.group, "g");
    EXPECT_EQ(s.net.store_base_port, 30000);
    ASSERT_EQ(s.volumes.size(), 1u);
    EXPECT_TRUE(s.volumes[0].checksum);
    ASSERT_EQ(s.volumes[0].layers.size(), 2u);
    // Store numbers 1 to 4 in the text become indices 0 to 3.
    EXPECT_EQ(s.volumes[0].layers[0].regions, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(s.net.core.manager.system_id, group_system_id("g"));
    // Without a detect_delay line the default is 3 seconds, held in microseconds. An explicit 0 is
    // kept and does not fall back to the default.
    EXPECT_EQ(s.net.core.detect_delay, 3000000u);
    EXPECT_EQ(spec_of("detect_delay 0\n").net.core.detect_delay, 0u);
    EXPECT_EQ(spec_of("detect_delay 1.5\n").net.core.detect_delay, 1500000u);
}

}  // namespace
