// End to end over loopback: a storage client on the real transports finds
// the stand-in manager by gossip, takes its layout, and reads and writes
// pages through stores whose streams it opens on demand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "client/dbd_client.h"
#include "cluster/net_config.h"
#include "kernel/ktest.h"
#include "linux/sys_time.h"
#include "tests/common/trans_fixture.h"
#include "tests/support/cluster_start.h"
#include "tests/support/op_box.h"
#include "tests/support/test_support.h"

namespace {

int32_t on_status(void* env, dbd_client_status, dbd_volume_status, bool_t, bool_t, const voltime*, bool_t,
                  uint64_t, uint64_t) {
    ++*static_cast<int*>(env);
    return 0;
}

const uint32_t kGroup = 0x7B00FFEFu; // 239.255.0.123, network order

void gossip_layout_and_pages(bool mc) {
    // A manager address of this run's own, at the managers' port.
    uint8_t b = (uint8_t)(1 + getpid() % 200), c = (uint8_t)(1 + (getpid() / 200) % 100 + (mc ? 100 : 0));
    std::ostringstream conf;
    conf << "group e2e-" << getpid() << "\nmanager 127." << (int)b << "." << (int)c << ".1 8454\nmulticast "
         << (mc ? "on" : "off") << "\nstores 3\nvolume vol 42\nlayer vol 42 4 2 1,2,3\n";
    cluster::cluster_spec spec;
    std::string why;
    std::unique_ptr<cluster::net_cluster> net = start_manual_cluster(conf.str(), why, &spec);
    if (!net) GTEST_SKIP() << why;
    if (mc && !net->multicast_joined()) {
        kclock_manual(false);
        GTEST_SKIP() << "the manager could not join the group: " << net->multicast_note();
    }
    std::printf("gossip by %s\n", mc ? "multicast" : "the configured manager address");

    md5_t id;
    std::copy(spec.net.core.manager.system_id.begin(), spec.net.core.manager.system_id.end(), id.buf);
    std::vector<uint32_t> managers;
    if (!mc) managers.push_back(peer_inet_net(127, b, c, 1));
    TransDevice t(mc, managers, &id, false);
    ASSERT_EQ(t.opened, 0);

    dbd_name_t host, vol, sys, auth;
    dbd_name_set(&host, "host-e2e", "test");
    dbd_name_set(&vol, "vol", "test");
    dbd_name_set(&sys, "sys", "test");
    dbd_name_set(&auth, "auth", "test");
    md5_t d;
    md5("host-e2e", 8, &d);
    dbd_signature_t sig = dbd_signature(&host, &d);
    int status_calls = 0;
    dbd_client_t* client = nullptr;
    t.locked([&] {
        client = dbd_client_create(t.d, &sig, &auth, &vol, DBD_VOLUME_LOCK_MODE_EXCLUSIVE, &sys, on_status,
                                   &status_calls, FALSE);
    });

    // The service pass's alarm on the manual clock: due at once, then every
    // 0x500000 microseconds; the clock moves a little at each pass.
    etime alarm_time = 0;
    auto serve_until = [&](auto pred, int ms = 20000) {
        return t.run_until(
            [&] {
                kclock_advance_us(0x8000);
                etime now = time_intern((etime)sys_gettime());
                if (now >= alarm_time) {
                    alarm_time = now + 0x500000;
                    t.locked([&] { t.d->alarm_handler(t.d->env, now); });
                }
                return pred();
            },
            ms);
    };
    ASSERT_TRUE(serve_until([&] { return dbd_client_ready(client) != 0; }));
    EXPECT_GT(status_calls, 0);
    int before_ops = t.open_streams();

    // Write two runs on different pages, then read them back.
    auto run_op = [&](io_kind kind, uint64_t virt, std::string& bytes) {
        for (int attempt = 0; attempt < 8; attempt++) {
            op_box box;
            box.data = iovec_alloc_writable((uint32_t)bytes.size());
            iovec_write(box.data, 0, (uint32_t)bytes.size(), bytes.data());
            dbd_status st{0};
            t.locked([&] { st = dbd_client_op_flat(&box.op, client, kind, virt, box.data, {op_box::done, &box}); });
            EXPECT_EQ(st.DBD_OPAQUE_FIELD, 0u);
            EXPECT_TRUE(serve_until([&] { return box.calls == 1; }));
            if (box.status.DBD_OPAQUE_FIELD == DBD_STATUS_OK.DBD_OPAQUE_FIELD) {
                if (kind == IO_READ) bytes = iovec_string(box.data, 0, iovec_len(box.data));
                return true;
            }
        }
        return false;
    };
    const uint32_t run = 0x20000;
    std::string a = pattern(run, 1), z = pattern(run, 2);
    ASSERT_TRUE(run_op(IO_WRITE, 0, a));
    ASSERT_TRUE(run_op(IO_WRITE, (1ull << 18) + run, z));
    std::string ra(run, '?'), rz(run, '?');
    ASSERT_TRUE(run_op(IO_READ, 0, ra));
    ASSERT_TRUE(run_op(IO_READ, (1ull << 18) + run, rz));
    EXPECT_TRUE(ra == a);
    EXPECT_TRUE(rz == z);
    // Two replicas per region: the writes reached two stores at least, each
    // on a stream of its own.
    EXPECT_GE(t.open_streams(), 2);
    EXPECT_GT(t.open_streams(), before_ops);
    EXPECT_EQ(net->streams_accepted(), (uint64_t)t.open_streams());

    t.locked([&] {
        dbd_client_close(client);
        t.d->trans_handler = nullptr;
        t.d->alarm_handler = nullptr;
        t.d->env = nullptr;
    });
    EXPECT_EQ(t.open_streams(), 0); // closing the client freed its handles
    kclock_manual(false);
}

TEST(StorageClientOverLoopback, ByMulticastLayoutAndPagesThroughStreamsOpenedOnDemand) {
    if (!peer_multicast_route(kGroup)) GTEST_SKIP() << "no multicast route on this machine";
    gossip_layout_and_pages(true);
}

TEST(StorageClientOverLoopback, ByManagerAddressLayoutAndPagesThroughStreamsOpenedOnDemand) {
    gossip_layout_and_pages(false);
}

} // namespace
