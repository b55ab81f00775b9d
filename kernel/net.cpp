/*
 * Serves kernel-style socket calls from host sockets that are never waited on. One detached
 * network thread waits on a poller and runs each socket's data_ready and write_space callbacks in
 * interrupt context. It finds sockets by id in g_socks; g_mutex guards that map and g_running,
 * through which sock_release waits out a running callback before freeing anything. Datagram
 * sockets join the poller when created, streams at their first connect that reaches the host.
 * Received datagrams can also be handed out as buffers with rebuilt IP and UDP headers, and the
 * knet_ calls arm outcomes that the next matching call consumes.
 */
#include "kernel/net.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "kernel/internal.h"
#include "kernel/ktest_net.h"
#include "kernel/net_host.h"
#include "kernel/printk.h"

struct sock_host {
    int fd;
    uint64_t id;      // the poller's key: never reused, so a stale event finds nothing
    bool registered;  // known to the network thread
    bool connected;   // a UDP socket with a default destination
    u16 local_port;   // network order; 0 until known
};

namespace {

// Sockets known to the network thread and the one whose callback runs now.
// Never destroyed: the network thread may still use them while the process exits.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_callback_done = *new std::condition_variable;
std::unordered_map<uint64_t, sock*>* g_socks;
sock* g_running;
int g_release_waiters;
uint64_t g_next_id = 1;
// Set once by start_locked. Other functions use it only for a registered socket, so it is valid by
// then.
int g_poller = -1;
pthread_t g_thread;
std::atomic<bool> g_thread_started{false};

std::atomic<int> g_live{0};
// A flag of its own, because 0 is a result a test may ask for. The copy and error values below
// need none: there 0 means nothing is armed.
std::atomic<bool> g_connect_injected{false};
std::atomic<int> g_connect_result{0};
std::atomic<int> g_copy_result{0};
std::atomic<int> g_err_next{0};
std::atomic<int> g_err_soft_next{0};

void dispatch(const host_event& e) {
    sock* sk;
    {
        // Lookup and marking happen under one hold of the lock. A sock_release either erased the
        // id before, and the event is dropped, or comes after, sees g_running and waits. The
        // callbacks themselves run without the lock.
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_socks->find(e.id);
        if (it == g_socks->end()) return; // released since the poller saw it
        sk = it->second;
        g_running = sk;
    }
    bool alive = true;
    if (e.readable) {
        int bytes = host_fionread(sk->host->fd);
        // Loaded once, so the test and the call use the same pointer even if the callback is
        // replaced meanwhile.
        auto fn = sk->data_ready.load();
        // Called even when no bytes are waiting, with a count of 0, and likewise when the count
        // cannot be had.
        if (fn) fn(sk, bytes > 0 ? bytes : 0);
        std::lock_guard<std::mutex> g(g_mutex);
        // Looked up by id rather than through sk. If a release on another thread has erased the
        // entry and waits for this callback, write_space is skipped.
        alive = g_socks->count(e.id) != 0; // the callback may have released it
    }
    if (alive && e.writable) {
        auto fn = sk->write_space.load();
        if (fn) fn(sk);
    }
    // Only now may a waiting sock_release free sk, so it must not be touched from here on. All
    // waiters are woken, as each waits for its own socket.
    std::lock_guard<std::mutex> g(g_mutex);
    g_running = nullptr;
    g_callback_done.notify_all();
}

void* network_thread(void*) {
    kernel_enter_interrupt();
    host_event events[64];
    for (;;) {
        int n = host_poller_wait(g_poller, events, 64);
        if (n < 0) panic("network thread: poller failed (%d)", n);
        for (int i = 0; i < n; i++) dispatch(events[i]);
    }
    return nullptr;
}

// Called with g_mutex held, so only one thread starts things. The map and the poller must exist
// before the thread that uses them, so it is created last.
void start_locked() {
    if (g_thread_started) return;
    g_socks = new std::unordered_map<uint64_t, sock*>();
    g_poller = host_poller_create();
    if (g_poller < 0) panic("network thread: no poller (%d)", g_poller);
    if (pthread_create(&g_thread, nullptr, network_thread, nullptr) != 0) panic("network thread: not started");
    pthread_detach(g_thread);
    g_thread_started = true;
}

int register_sock(sock* sk) {
    if (sk->host->registered) return 0;
    {
        // The map entry comes before the poller knows the descriptor: an event could arrive at
        // once, and dispatch would drop it for an unknown id. If adding fails, the entry is taken
        // out again.
        std::lock_guard<std::mutex> g(g_mutex);
        start_locked();
        (*g_socks)[sk->host->id] = sk;
    }
    int err = host_poller_add(g_poller, sk->host->fd, sk->host->id);
    if (err < 0) {
        std::lock_guard<std::mutex> g(g_mutex);
        g_socks->erase(sk->host->id);
        return err;
    }
    sk->host->registered = true;
    return 0;
}

// Runs whenever sk->state is read. A stream's state is asked of the host each time; a datagram
// socket shows as established once it has a default destination.
int read_state(const sock* sk) {
    if (sk->type == SOCK_STREAM) return host_tcp_state(sk->host->fd);
    return sk->host->connected ? TCP_ESTABLISHED : TCP_CLOSE;
}

// Reads of sk->sndbuf and sk->wmem_queued are separate queries, so the two values may belong to
// different moments. watch_send_space takes both from one query.
int read_sndbuf(const sock* sk) {
    int sndbuf = 0, queued = 0;
    host_send_memory(sk->host->fd, &sndbuf, &queued);
    return sndbuf;
}

int read_wmem_queued(const sock* sk) {
    int sndbuf = 0, queued = 0;
    host_send_memory(sk->host->fd, &sndbuf, &queued);
    return queued;
}

// An IPv4 address the caller gave: family and length are checked.
int inet_of(const struct sockaddr* addr, int addrlen, uint32_t* inet, uint16_t* port) {
    // A short address gives -EINVAL before its family is looked at. It is copied out because the
    // caller's pointer need not be aligned for sockaddr_in. Address and port stay in network
    // order.
    if (!addr || addrlen < (int)sizeof(sockaddr_in)) return -EINVAL;
    sockaddr_in a;
    std::memcpy(&a, addr, sizeof a);
    if (a.sin_family != AF_INET) return -EAFNOSUPPORT;
    *inet = a.sin_addr.s_addr;
    *port = a.sin_port;
    return 0;
}

unsigned host_flags(unsigned flags) {
    // Nothing here ever waits, and a kernel socket never kills its process
    // with SIGPIPE.
    unsigned f = HOST_MSG_DONTWAIT | HOST_MSG_NOSIGNAL;
    // Peeking is the one caller flag passed on; the others are dropped.
    if (flags & MSG_PEEK) f |= HOST_MSG_PEEK;
    return f;
}

// The bytes a transfer can really move: the smaller of len and the elements' total. Elements of
// 100 and 200 bytes give 150 for len 150, and 300 for len 500.
size_t kvec_bytes(const struct kvec* vec, size_t num, size_t len) {
    size_t n = 0;
    for (size_t i = 0; i < num && n < len; i++) n += vec[i].iov_len;
    return n < len ? n : len;
}

// The host takes at most HOST_IOV_MAX elements a call. A stream just moves
// fewer bytes, as a non-blocking stream may; a datagram must stay one, so it
// goes through one flat buffer.
struct flat_buffer {
    struct kvec v = {nullptr, 0};
    ~flat_buffer() { std::free(v.iov_base); }
    // Room for one byte even when len is 0, so that a null pointer can only mean failure. The
    // destructor frees it on every way out of the caller.
    bool make(size_t len) {
        v.iov_base = std::malloc(len ? len : 1);
        v.iov_len = len;
        return v.iov_base != nullptr;
    }
};

// Copies len bytes in element order, the last element possibly in part. The target must have room
// for len bytes.
void flat_gather(const struct kvec* vec, size_t num, size_t len, unsigned char* to) {
    for (size_t i = 0; i < num && len > 0; i++) {
        size_t k = vec[i].iov_len < len ? vec[i].iov_len : len;
        std::memcpy(to, vec[i].iov_base, k);
        to += k;
        len -= k;
    }
}

// The reverse of flat_gather. Elements beyond the len bytes received are left untouched.
void flat_scatter(const unsigned char* from, size_t len, const struct kvec* vec, size_t num) {
    for (size_t i = 0; i < num && len > 0; i++) {
        size_t k = vec[i].iov_len < len ? vec[i].iov_len : len;
        std::memcpy(vec[i].iov_base, from, k);
        from += k;
        len -= k;
    }
}

// The host wakes a stream for send space only once it has found the stream
// short of it. Senders here stop by the writability rule, mostly before the
// host runs short, so a stream that a send left unwritable is polled again:
// the poll marks it, and the write-space callback comes when space frees.
void watch_send_space(struct sock* sk) {
    sock_host* h = sk->host;
    // A stream not yet watched has no entry in the poller to rearm.
    if (!h->registered) return;
    int sndbuf = 0, queued = 0;
    if (host_send_memory(h->fd, &sndbuf, &queued) < 0) return;
    // Unwritable means the free space is below half of what is queued. With sndbuf 90000, queued
    // 60000 leaves 30000 free, not below 30000, so nothing is done; queued 66000 leaves 24000,
    // below 33000, and the stream is polled again.
    if (sndbuf - queued < queued / 2) host_poller_rearm(g_poller, h->fd, h->id);
}

// Stores byte by byte, so neither the host's byte order nor the alignment of p matters.
void put_be16(void* p, unsigned v) {
    unsigned char* b = static_cast<unsigned char*>(p);
    b[0] = (unsigned char)(v >> 8);
    b[1] = (unsigned char)v;
}

// Above the 65507 bytes that a UDP datagram over IPv4 can carry (65535 less 20 and 8 bytes of
// headers), so the buffer does not cut one short.
const size_t DATAGRAM_MAX = 65536;

} // namespace

// These stand in from creation until the owner installs its own callbacks.
void sock_def_readable(struct sock*, int) {}
void sock_def_write_space(struct sock*) {}

int sock_create(int family, int type, int protocol, struct socket** res) {
    if (family != AF_INET) return -EAFNOSUPPORT;
    // A known type with a foreign protocol gives -EPROTONOSUPPORT, an unknown type -EINVAL. On any
    // failure *res is left unset.
    host_sock_type ht;
    if (type == SOCK_STREAM && (protocol == 0 || protocol == IPPROTO_TCP)) {
        ht = HOST_TCP;
    } else if (type == SOCK_DGRAM && (protocol == 0 || protocol == IPPROTO_UDP)) {
        ht = HOST_UDP;
    } else if (type == SOCK_STREAM || type == SOCK_DGRAM) {
        return -EPROTONOSUPPORT;
    } else {
        return -EINVAL;
    }
    int fd = host_socket(ht);
    if (fd < 0) return fd;

    auto* s = new socket();
    auto* sk = new sock();
    auto* h = new sock_host();
    h->fd = fd;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        h->id = g_next_id++;
    }
    s->type = type;
    s->sk = sk;
    sk->family = AF_INET;
    sk->type = (u16)type;
    sk->protocol = ht == HOST_TCP ? IPPROTO_TCP : IPPROTO_UDP;
    // These three fields hold a function and its socket rather than a value, so each read reflects
    // the host at that moment.
    sk->state = {read_state, sk};
    sk->sndbuf = {read_sndbuf, sk};
    sk->wmem_queued = {read_wmem_queued, sk};
    sk->allocation = 0xD0; // GFP_KERNEL
    // Taking the armed errors also clears them, so only this socket starts with them.
    sk->err = g_err_next.exchange(0);
    sk->err_soft = g_err_soft_next.exchange(0);
    sk->data_ready.store(sock_def_readable);
    sk->write_space.store(sock_def_write_space);
    sk->socket = s;
    sk->host = h;
    // A datagram socket can receive as soon as it has a port; a stream
    // socket is watched from its connect on (unconnected it reads as hung up).
    if (ht == HOST_UDP) {
        // Comes after every field is filled in, because the network thread may call back as soon
        // as the socket is registered.
        int err = register_sock(sk);
        if (err < 0) {
            // The socket is not yet counted in g_live, so only the descriptor and the three
            // objects have to be undone.
            host_close(fd);
            delete h;
            delete sk;
            delete s;
            return err;
        }
    }
    g_live++;
    *res = s;
    return 0;
}

void sock_release(struct socket* sock) {
    // It waits for the socket's running callback, so a callback may not call it.
    might_sleep_check("sock_release");
    if (!sock) return;
    struct sock* sk = sock->sk;
    sock_host* h = sk->host;
    if (h->registered) {
        std::unique_lock<std::mutex> lk(g_mutex);
        // Erased first, so that no further event can find the socket; then only a callback already
        // running has to be waited for.
        g_socks->erase(h->id);
        g_release_waiters++;
        // Waiting gives up the mutex, which dispatch needs to clear g_running.
        g_callback_done.wait(lk, [sk] { return g_running != sk; });
        g_release_waiters--;
        lk.unlock();
        // Leaves the poller before the descriptor is closed, since the host may give its number to
        // the next socket.
        host_poller_del(g_poller, h->fd);
    }
    host_close(h->fd);
    delete h;
    delete sk;
    delete sock;
    g_live--;
}

int kernel_bind(struct socket* sock, const struct sockaddr* addr, int addrlen) {
    uint32_t inet;
    uint16_t port;
    int err = inet_of(addr, addrlen, &inet, &port);
    if (err < 0) return err;
    err = host_bind(sock->sk->host->fd, inet, port);
    // 0 makes skb_recv_datagram ask the host, which matters when port 0 was bound and the host
    // picked one.
    if (err == 0) sock->sk->host->local_port = 0; // looked up again when needed
    return err;
}

int kernel_connect(struct socket* sock, const struct sockaddr* addr, int addrlen, int) {
    // An armed result skips everything below, including the address check and the registration,
    // and serves one call.
    if (g_connect_injected.exchange(false)) return g_connect_result.load();
    uint32_t inet;
    uint16_t port;
    int err = inet_of(addr, addrlen, &inet, &port);
    if (err < 0) return err;
    struct sock* sk = sock->sk;
    // For a stream, an error here may just mean that the connect is still under way, so the socket
    // is registered whatever the result.
    err = host_connect(sk->host->fd, inet, port);
    if (sk->type == SOCK_DGRAM) {
        if (err == 0) sk->host->connected = true;
        return err;
    }
    // Watch it from now on; adding it reports what already happened.
    int reg = register_sock(sk);
    // The connect's own answer comes first; a failed registration is returned only when the
    // connect gave 0.
    return reg < 0 && err == 0 ? reg : err;
}

int kernel_getsockname(struct socket* sock, struct sockaddr* addr, int* addrlen) {
    // *addrlen is the room on entry and the size written on return. Nothing is written unless the
    // call succeeds.
    if (!addr || !addrlen || *addrlen < (int)sizeof(sockaddr_in)) return -EINVAL;
    uint32_t inet;
    uint16_t port;
    int err = host_getsockname(sock->sk->host->fd, &inet, &port);
    if (err < 0) return err;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = inet;
    std::memcpy(addr, &a, sizeof a);
    *addrlen = sizeof a;
    return 0;
}

int kernel_sock_shutdown(struct socket* sock, enum sock_shutdown_cmd how) {
    return host_shutdown(sock->sk->host->fd, (int)how);
}

int kernel_setsockopt(struct socket* sock, int level, int optname, const void* optval, unsigned optlen) {
    host_opt opt;
    // Accepted without effect, even with a null optval.
    if (level == SOL_SOCKET && optname == SO_BSDCOMPAT) return 0;
    if (level == SOL_SOCKET && optname == SO_REUSEADDR) {
        opt = HOST_SO_REUSEADDR;
    } else if (level == SOL_IP && optname == IP_MULTICAST_LOOP) {
        opt = HOST_IP_MULTICAST_LOOP;
    } else if (level == SOL_IP && optname == IP_ADD_MEMBERSHIP) {
        opt = HOST_IP_ADD_MEMBERSHIP;
    } else if (level == SOL_IP && optname == IP_DROP_MEMBERSHIP) {
        opt = HOST_IP_DROP_MEMBERSHIP;
    } else {
        return -ENOPROTOOPT;
    }
    // Checked after the option is recognized, so an unknown option gives -ENOPROTOOPT even with a
    // null value.
    if (!optval) return -EFAULT;
    return host_setsockopt(sock->sk->host->fd, opt, optval, optlen);
}

// arg is the address of an int in this process and is written directly, only on success.
int kernel_sock_ioctl(struct socket* sock, int cmd, unsigned long arg) {
    if (cmd != FIONREAD) return -EINVAL;
    int n = host_fionread(sock->sk->host->fd);
    if (n < 0) return n;
    *reinterpret_cast<int*>(arg) = n;
    return 0;
}

int kernel_sendmsg(struct socket* sock, struct msghdr* msg, const struct kvec* vec, size_t num, size_t len) {
    uint32_t inet = 0;
    uint16_t port = 0;
    // Without a name the datagram goes to the connected destination, which host_sendmsg is told by
    // null pointers.
    bool to = msg->msg_name != nullptr;
    if (to) {
        int err = inet_of(static_cast<const struct sockaddr*>(msg->msg_name), msg->msg_namelen, &inet, &port);
        if (err < 0) return err;
    }
    struct sock* sk = sock->sk;
    flat_buffer flat;
    if (num > HOST_IOV_MAX) {
        if (sk->type == SOCK_STREAM) {
            num = HOST_IOV_MAX;
        } else {
            // len is cut to what the elements hold, so that flat_gather fills the whole buffer and
            // no unset bytes are sent.
            len = kvec_bytes(vec, num, len);
            if (!flat.make(len)) return -ENOMEM;
            flat_gather(vec, num, len, static_cast<unsigned char*>(flat.v.iov_base));
            // Points into flat, which lives until the function returns and so outlasts the send.
            vec = &flat.v;
            num = 1;
        }
    }
    int r = host_sendmsg(sk->host->fd, vec, num, len, to ? &inet : nullptr, to ? &port : nullptr,
                         host_flags(msg->msg_flags));
    // A send that failed for lack of space needs no help, as the host has then noticed the
    // shortage itself.
    if (r >= 0 && sk->type == SOCK_STREAM) watch_send_space(sk);
    return r;
}

// Has the poller look at the socket again under the same id. Does nothing for a stream before its
// connect.
void sock_repoll(struct sock* sk) {
    if (sk->host->registered) host_poller_rearm(g_poller, sk->host->fd, sk->host->id);
}

int kernel_recvmsg(struct socket* sock, struct msghdr* msg, const struct kvec* vec, size_t num, size_t len,
                   int flags) {
    uint32_t inet = 0;
    uint16_t port = 0;
    const struct kvec* into = vec;
    size_t into_num = num;
    flat_buffer flat;
    if (num > HOST_IOV_MAX) {
        if (sock->sk->type == SOCK_STREAM) {
            into_num = HOST_IOV_MAX;
        } else {
            len = kvec_bytes(vec, num, len);
            if (!flat.make(len)) return -ENOMEM;
            into = &flat.v;
            into_num = 1;
        }
    }
    int n = host_recvmsg(sock->sk->host->fd, into, into_num, len, host_flags((unsigned)flags), &inet, &port,
                         nullptr);
    if (n < 0) return n;
    // Only the n bytes received are spread, over the caller's full list rather than the shortened
    // one.
    if (into == &flat.v) flat_scatter(static_cast<const unsigned char*>(flat.v.iov_base), (size_t)n, vec, num);
    // With no room for an address, the name and its length are left as they were.
    if (msg->msg_name && msg->msg_namelen >= (int)sizeof(sockaddr_in)) {
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = port;
        a.sin_addr.s_addr = inet;
        std::memcpy(msg->msg_name, &a, sizeof a);
        // A stream names no sender.
        msg->msg_namelen = sock->sk->type == SOCK_DGRAM ? (int)sizeof a : 0;
    }
    return n;
}

int sock_error(struct sock* sk) {
    // An error held in sk->err is returned first and cleared; the host's own stays for the next
    // call. A held 111 gives -111, and with nothing pending the result is 0.
    int err = sk->err.exchange(0);
    if (err == 0) err = host_take_error(sk->host->fd);
    return -err;
}

struct sk_buff* skb_recv_datagram(struct sock* sk, unsigned flags, int, int* err) {
    if (sk->type != SOCK_DGRAM) {
        *err = -EOPNOTSUPP;
        return nullptr;
    }
    // One block: the buffer's head, the IP and UDP headers, then the payload.
    const size_t head = sizeof(sk_buff) + sizeof(iphdr);
    auto* block = static_cast<unsigned char*>(std::malloc(head + sizeof(udphdr) + DATAGRAM_MAX));
    if (!block) {
        *err = -ENOMEM;
        return nullptr;
    }
    auto* skb = reinterpret_cast<sk_buff*>(block);
    auto* iph = reinterpret_cast<iphdr*>(block + sizeof(sk_buff));
    unsigned char* data = block + head;
    kvec v = {data + sizeof(udphdr), DATAGRAM_MAX};
    uint32_t src = 0, dst = 0;
    uint16_t sport = 0;
    // Received straight behind the space left for the UDP header, so the payload is not copied
    // again. With MSG_PEEK the datagram stays queued and the next call builds another buffer from
    // it.
    int n = host_recvmsg(sk->host->fd, &v, 1, DATAGRAM_MAX, host_flags(flags), &src, &sport, &dst);
    if (n < 0) {
        std::free(block);
        *err = n;
        return nullptr;
    }
    // Looked up on the first datagram after creation or a bind, then kept.
    if (sk->host->local_port == 0) {
        uint32_t inet;
        host_getsockname(sk->host->fd, &inet, &sk->host->local_port);
    }
    std::memset(iph, 0, sizeof *iph);
    // Version 4 in the high half, and 5 words of 4 bytes in the low half: a 20-byte header without
    // options.
    iph->version_ihl = 0x45;
    // For a payload of 100 bytes this is 20 + 8 + 100 = 128, while the UDP length and skb->len
    // below are 108.
    put_be16(&iph->tot_len, (unsigned)(sizeof(iphdr) + sizeof(udphdr) + n));
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = src;
    iph->daddr = dst;
    auto* uh = reinterpret_cast<udphdr*>(data);
    uh->source = sport;
    uh->dest = sk->host->local_port;
    put_be16(&uh->len, (unsigned)(sizeof(udphdr) + n));
    // In UDP over IPv4 a zero checksum means that none was computed.
    uh->check = 0;
    skb->len = (unsigned)(sizeof(udphdr) + n);
    // data starts at the UDP header, so the payload is at offset 8 for skb_copy_datagram.
    skb->data = data;
    skb->h.uh = uh;
    skb->nh.iph = iph;
    *err = 0;
    return skb;
}

int skb_copy_datagram(const struct sk_buff* from, int offset, char* to, int size) {
    // An armed failure is used up here, before the range is looked at.
    if (int injected = g_copy_result.exchange(0)) return injected;
    // Compares with what is left after offset instead of adding, so large values cannot overflow.
    // With len 108 and offset 8, size 100 passes and 101 gives -EFAULT.
    if (offset < 0 || size < 0 || (unsigned)offset > from->len || (unsigned)size > from->len - (unsigned)offset)
        return -EFAULT;
    std::memcpy(to, from->data + offset, (size_t)size);
    return 0;
}

// The buffer's head is the start of the single block, so this also frees the headers and payload
// that its pointers lead to.
void skb_free_datagram(struct sock*, struct sk_buff* skb) { std::free(skb); }

void knet_connect_result_next(int result) {
    // Stored before the flag, so a connect that sees the flag also sees this result.
    g_connect_result.store(result);
    g_connect_injected.store(true);
}

void knet_copy_fail_next(int err) { g_copy_result.store(err); }

void knet_errors_next(int err, int err_soft) {
    g_err_next.store(err);
    g_err_soft_next.store(err_soft);
}

int knet_socket_count(void) { return g_live.load(); }

int knet_release_waiters(void) {
    // The counter is a plain int changed under g_mutex, so reading it takes the lock too.
    std::lock_guard<std::mutex> g(g_mutex);
    return g_release_waiters;
}
