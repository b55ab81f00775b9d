// The management channel: the unicast socket whose address is the device's
// endpoint, the multicast socket on the cluster's group, and the datagram
// frame around every payload (header, sender's system id and endpoint).
#include "common/ccb_trans.h"

#include "infr/iovec.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "infr/refbuf.h"
#include "infr/trace.h"
#include "infr/udp_header.h"
#include "linux/kal_byteorder.h"
#include "linux/kal_sock.h"
#include "linux/sys_diag.h"

#define MC_FAILED_EVENT 0x1010009

static const char mc_failed_text[] = "tavo:Could not create multicast managemnt channel.";

// Address and port are in network byte order, as sockaddr_of copies them into the socket address
// unconverted.
struct sys_addr ccb_mc_group_addr(void) {
    struct sys_addr a;
    a.inet = kal_htonl(0xEFFF007Bu); // 239.255.0.123
    a.port = kal_htons(CCB_MC_GROUP_PORT);
    return a;
}

static struct kal_sockaddr_in sockaddr_of(uint32_t inet, uint16_t port) {
    struct kal_sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr = inet;
    return a;
}

static struct kal_sock* udp_socket(struct ccb* device) {
    struct kal_sock* s = kal_sock_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // The handler is set before the caller binds the socket, so no datagram can arrive without
    // raising an event.
    if (s) kal_sock_setHandler(s, KAL_SOCK_RECV, datagram_receive_event, device);
    return s;
}

// Returns 0 with sock open, and with mc_sock null if multicast is off or its socket could not be
// created or bound; unicast then works alone. On -1 both socket fields are null, so the call can
// be repeated.
int32_t create_management_channel(struct ccb* device) {
    device->sock = nullptr;
    device->mc_sock = nullptr;
    struct kal_sock* sock = udp_socket(device);
    if (!sock) return -1;
    // Port 0 lets the system pick a port, which is read back below. An ip_bind of 0 is refused
    // because the address is sent to peers as the device's endpoint, and the wildcard address
    // would not lead them back.
    struct kal_sockaddr_in bind_to = sockaddr_of(device->ip_bind, 0);
    struct sys_addr local = {};
    if (!device->ip_bind || kal_sock_bind(sock, &bind_to) < 0 || kal_sock_getLocalEndpoint(sock, &local) < 0) {
        kal_sock_close(sock);
        return -1;
    }
    device->sock = sock;
    device->endpt.addr = local;
    device->endpt.salt = 0;
    device->addr.addr = local;
    device->addr.tcp[0] = {};
    device->addr.tcp[1] = {};
    if (!device->use_multicast) return 0;

    struct kal_sock* mc = udp_socket(device);
    if (!mc) {
        ovix_logError(MC_FAILED_EVENT, "%s", mc_failed_text);
        return 0;
    }
    int one = 1;
    // Has to precede the bind to have an effect. It lets several devices on one host each bind a
    // socket to the same group port.
    kal_sock_setsockopt(mc, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Bound to the wildcard address, this socket also receives datagrams sent to the port outside
    // the group; datagram_receive sorts them by system id.
    struct kal_sockaddr_in any = sockaddr_of(INADDR_ANY, device->mc_addr.port);
    if (kal_sock_bind(mc, &any) < 0) {
        ovix_logError(MC_FAILED_EVENT, "%s", mc_failed_text);
        kal_sock_close(mc);
        return 0;
    }
    struct kal_ip_mreq req = {device->mc_addr.inet, INADDR_ANY};
    if (kal_mc_req(mc, IP_ADD_MEMBERSHIP, &req) < 0) {
        // Without the group the device would never hear a manager's
        // multicast: the whole channel is tried again later.
        ovix_logError(MC_FAILED_EVENT, "%s", mc_failed_text);
        kal_sock_close(mc);
        kal_sock_close(device->sock);
        device->sock = nullptr;
        return -1;
    }
    device->mc_sock = mc;
    return 0;
}

void close_management_channel(struct ccb* device) {
    if (device->mc_sock) kal_sock_close(device->mc_sock);
    if (device->sock) kal_sock_close(device->sock);
    // Cleared fields let a second call do nothing and make dbd_trans_gossip skip the multicast.
    device->mc_sock = nullptr;
    device->sock = nullptr;
}

// Consumes m. The frame is built back to front, each part going before what is already there, so
// the order is the reverse of the one datagram_receive reads: header, system id, endpoint.
void datagram_xmit(struct ccb* device, struct kal_sock* sock, const struct sys_addr* to, struct marsh* m) {
    marsh_dbd_endpt(m, &device->endpt);
    marsh_md5(m, &device->system_id);
    marsh_udp_header(m, udp_protocol_type(1));
    uint8_t* buf;
    uint32_t len;
    struct iovec* iovec;
    marsh_get(m, &buf, &len, &iovec);
    iovec_kvec kv[MAX_IOV];
    int count = 0;
    uint32_t total = len;
    if (len) kv[count++] = {buf, len};
    uint32_t tail = iovec ? iovec_len(iovec) : 0;
    if (tail) {
        if (!(iovec->len + 1 <= MAX_IOV)) sys_assert_fail("iovec->len + 1 <= MAX_IOV", SYS_FILE, __LINE__, __func__);
        // Empty pieces (an encoder's empty front) give no entry.
        struct iovec_loc loc;
        iovec_loc_init(&loc);
        // One entry stays reserved for the front buffer. n goes in as the room left and comes back
        // as the number of entries filled.
        int n = MAX_IOV - 1;
        iovec_fill_sub(iovec, &loc, 0, tail, kv + count, &n);
        count += n;
        total += tail;
    }
    struct kal_sockaddr_in dest = sockaddr_of(to->inet, to->port);
    // MSG_DONTWAIT keeps the task from blocking on a full socket. A failed send is only traced,
    // and the datagram is lost as it could be on the network.
    kal_error err = kal_sock_iovec_sendto(sock, kv, count, (int)total, MSG_DONTWAIT, &dest);
    if (err < 0) trace_point("CCB", "", "CCB", "", "sendmsg:error=%d len=%u", (int)err, (unsigned)total);
    marsh_free(m);
}

// Handles at most one datagram. The result is 1 even if the frame was dropped and 0 only when
// nothing was waiting, so a caller can repeat until 0.
int32_t datagram_receive(struct ccb* device, struct kal_sock* sock) {
    struct kal_skb* skb = kal_skb_recv(sock, 0);
    if (!skb) return 0;
    uint32_t len = kal_skb_length(skb);
    // Header, system id and endpoint take 38 bytes; shorter frames carry
    // nothing a client can use.
    if (len > 41) {
        uint8_t* buf = kal_skb_buffer(skb);
        // flat is on the stack and covers the packet's own memory. The handler takes over u and
        // has to free it before it returns, because the packet is freed below.
        struct refbuf_flat flat;
        refbuf_flat_init(&flat, buf, len);
        struct unmarsh* u = unmarsh_of_iovec(iovec_alloc(&flat.rbuf, buf, 0, len));
        md5_t id;
        dbd_endpt_t sender;
        // Each part is checked for a failed read before its value is used. Frames with another
        // system id are dropped, as are those that arrive while no handler is set.
        if (!unmarsh_udp_header(u, udp_protocol_type(1))) {
            unmarsh_free(u);
        } else if (unmarsh_md5(u, &id), unmarsh_failed(u) || !md5_eq(&id, &device->system_id)) {
            unmarsh_free(u);
        } else if (unmarsh_dbd_endpt(u, &sender), unmarsh_failed(u) || !device->trans_handler) {
            unmarsh_free(u);
        } else {
            // The declared sender is not compared with the source address:
            // peers send their unicast endpoint from other sockets too.
            device->trans_handler(device->env, &sender, u);
        }
        refbuf_flat_check_free(&flat);
    }
    kal_skb_free(sock, skb);
    return 1;
}

void datagram_receive_event(struct kal_sock*, int, void* device) {
    // Only wakes the device's task; the datagram stays in the socket until datagram_receive
    // fetches it.
    ccb_schedule(static_cast<struct ccb*>(device), "datagram_recv");
}

void dbd_trans_datagram_xmit(struct trans_xmit* xmit, struct marsh* m) {
    struct ccb* d = xmit->device;
    // Sent from the unicast socket, so the source address matches the endpoint declared in the
    // frame.
    datagram_xmit(d, d->sock, &xmit->addr.addr, m);
}

void dbd_trans_gossip(struct ccb* device, struct marsh* m) {
    // datagram_xmit consumes its marsh and adds a frame to it, so each destination gets a copy of
    // the payload. With multicast and three unicast managers that makes four copies, and the
    // original is freed at the end.
    struct iovec* v = marsh_to_iovec(m);
    if (device->mc_sock) datagram_xmit(device, device->mc_sock, &device->mc_addr, marsh_of_iovec(iovec_copy(v)));
    for (int32_t i = 0; i < device->unicast_count && i < CCB_MAX_UNICAST; i++) {
        struct sys_addr to = {device->unicast_list[i], kal_htons(CCB_MANAGER_PORT)};
        datagram_xmit(device, device->sock, &to, marsh_of_iovec(iovec_copy(v)));
    }
    iovec_free(v);
}
