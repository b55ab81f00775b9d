#include "linux/kal_sock.h"

#include <new>

#include "infr/trace.h"
#include "kernel/net.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

// The datagram taken by the fast path: its payload in the handle's buffer,
// and where it came from.
struct kal_skb {
    uint8_t* buffer;        // KAL_SKB_BUFFER_LEN bytes, made at the first receive
    uint32_t length;        // payload bytes now in the buffer; 0 for none
    struct sys_addr source; // the sender's address and port
};

// A handler and its argument, read and changed as one.
struct kal_sock_slot {
    kal_sock_handler handler;
    void* arg;
};

struct kal_sock {
    struct socket* socket;
    struct kal_skb skb;
    // The two slots, the generation and the hook running change under
    // hook_lock: the hooks run on the network thread (one at a time for a
    // socket) while the owner may change them.
    spinlock_t hook_lock;
    struct kal_sock_slot slots[2]; // KAL_SOCK_RECV, KAL_SOCK_SEND
    uint64_t generation;           // raised by each change of a slot
    struct task_struct* hook_task; // running a handler of this socket, or null
    uint64_t hook_generation;      // the generation hook_task read its pair at
    // The kernel socket's own words, given back at close.
    void* saved_user_data;
    void (*saved_data_ready)(struct sock* sk, int bytes);
    void (*saved_write_space)(struct sock* sk);
};

#define kal_sock_trace(...) trace_point("KAL_SOCKET", "_TRACE", "KAL_SOCKET", ":TRACE", __VA_ARGS__)

namespace {

struct error_map {
    int err; // the kernel's errno, positive
    kal_error code;
};

constexpr error_map kal_errors[] = {
    {EFAULT, KAL_EFAULT},           {EACCES, KAL_EACCES},           {ENODEV, KAL_ENODEV},
    {ENOTSOCK, KAL_ENOTSOCK},       {ENOMEM, KAL_ENOMEM},           {EAGAIN, KAL_EAGAIN},
    {EINTR, KAL_EINTR},             {EMSGSIZE, KAL_EMSGSIZE},       {ERESTART, KAL_ERESTART},
    {ENETUNREACH, KAL_ENETUNREACH}, {ENETDOWN, KAL_ENETDOWN},       {ECONNRESET, KAL_ECONNRESET},
    {ECONNABORTED, KAL_ECONNABORTED}, {ECONNREFUSED, KAL_ECONNREFUSED}, {EHOSTDOWN, KAL_EHOSTDOWN},
    {EHOSTUNREACH, KAL_EHOSTUNREACH}, {ETIMEDOUT, KAL_ETIMEDOUT},   {EPIPE, KAL_EPIPE},
    {ENOTCONN, KAL_ENOTCONN},       {EINPROGRESS, KAL_EINPROGRESS}, {EADDRNOTAVAIL, KAL_EADDRNOTAVAIL},
    {EINVAL, KAL_EINVAL},
};

// Element arrays up to this size are converted on the stack.
const int KVEC_STACK = 64;

// The kernel's elements for the caller's; a long array goes to the heap.
struct kvec_array {
    struct kvec stack[KVEC_STACK];
    struct kvec* v = stack;
    int n = 0;

    kvec_array(const struct kal_iovec* elements, int count) : n(count) {
        if (count > KVEC_STACK) v = static_cast<struct kvec*>(sys_alloc(sizeof(struct kvec) * (size_t)count));
        for (int i = 0; i < count; i++) {
            v[i].iov_base = elements[i].iov_base;
            v[i].iov_len = elements[i].iov_len;
        }
    }
    ~kvec_array() {
        if (v != stack) sys_free(v, sizeof(struct kvec) * (size_t)n);
    }
    kvec_array(const kvec_array&) = delete;
    kvec_array& operator=(const kvec_array&) = delete;
};

// Only port and address of a caller's address are read.
struct sockaddr_in inet_address(const struct kal_sockaddr_in* a) {
    struct sockaddr_in r = {};
    r.sin_family = AF_INET;
    r.sin_port = a->sin_port;
    r.sin_addr.s_addr = a->sin_addr;
    return r;
}

bool has_socket(const struct kal_sock* h) { return h && h->socket; }

// Runs the handler of one slot. The pair is read under the hook lock, and
// the task that runs it and the generation it read are recorded there, so
// that a change of handler can wait until the old pair has finished.
void run_handler(struct kal_sock* h, int which) {
    unsigned long flags;
    spin_lock_irqsave(&h->hook_lock, flags);
    struct kal_sock_slot slot = h->slots[which];
    if (slot.handler) {
        h->hook_task = current;
        h->hook_generation = h->generation;
    }
    spin_unlock_irqrestore(&h->hook_lock, flags);
    if (!slot.handler) return;
    slot.handler(h, which, slot.arg);
    spin_lock_irqsave(&h->hook_lock, flags);
    h->hook_task = nullptr;
    spin_unlock_irqrestore(&h->hook_lock, flags);
}

// The hooks run on the network thread. Close puts the socket's own words back
// before it frees the handle and waits for a hook in flight, so a hook finds
// either its handle or none.
void kal_sock_data_ready(struct sock* sk, int bytes) {
    auto* h = static_cast<struct kal_sock*>(sk->user_data.load());
    if (!h) return;
    if (h->saved_data_ready) h->saved_data_ready(sk, bytes);
    run_handler(h, KAL_SOCK_RECV);
}

void kal_sock_write_space(struct sock* sk) {
    auto* h = static_cast<struct kal_sock*>(sk->user_data.load());
    if (!h) return;
    if (h->saved_write_space) h->saved_write_space(sk);
    run_handler(h, KAL_SOCK_SEND);
}

void free_handle(struct kal_sock* h) {
    h->~kal_sock();
    sys_free_hint(h, sizeof *h, SYS_HINT_POOL);
}

} // namespace

kal_error kal_sys_to_error(int err) {
    if (err >= 0) return err;
    for (const error_map& m : kal_errors)
        if (m.err == -err) return m.code;
    sys_eprintf("kal_sys_to_error() == %i\n", -err);
    return KAL_EUNKNOWN;
}

struct kal_sock* kal_sock_socket(int family, int type, int protocol) {
    kal_sock_trace("kal_sock_socket()\n");
    void* mem = sys_alloc_hint(sizeof(struct kal_sock), SYS_HINT_POOL);
    if (!mem) {
        sys_eprintf("Could not allocate socket!!\n");
        return nullptr;
    }
    auto* h = new (mem) kal_sock();
    spin_lock_init(&h->hook_lock);

    struct socket* s = nullptr;
    int err = sock_create(family, type, protocol, &s);
    if (err < 0 || !s) {
        // Nothing to give back to a socket that was never made: only the
        // handle goes.
        if (err < 0 && s) sock_release(s);
        free_handle(h);
        return nullptr;
    }
    h->socket = s;
    struct sock* sk = s->sk;
    sk->allocation = GFP_NOIO;
    h->saved_user_data = sk->user_data.load();
    h->saved_data_ready = sk->data_ready.load();
    h->saved_write_space = sk->write_space.load();
    sk->user_data.store(h);
    sk->data_ready.store(kal_sock_data_ready);
    sk->write_space.store(kal_sock_write_space);
    int one = 1;
    kernel_setsockopt(s, SOL_SOCKET, SO_BSDCOMPAT, &one, sizeof one);
    return h;
}

void kal_sock_close(struct kal_sock* h) {
    if (!h) return;
    kal_sock_trace("kal_sock_close()\n");
    struct socket* s = h->socket;
    if (s) {
        struct sock* sk = s->sk;
        sk->data_ready.store(h->saved_data_ready);
        sk->write_space.store(h->saved_write_space);
        sk->user_data.store(h->saved_user_data);
        kernel_sock_shutdown(s, SHUT_RDWR);
    }
    unsigned long flags;
    spin_lock_irqsave(&h->hook_lock, flags);
    h->slots[KAL_SOCK_RECV] = {};
    h->slots[KAL_SOCK_SEND] = {};
    spin_unlock_irqrestore(&h->hook_lock, flags);
    // Returns once no hook of this socket runs: the handle may go after it.
    if (s) sock_release(s);
    if (h->skb.buffer) sys_free_hint(h->skb.buffer, KAL_SKB_BUFFER_LEN, SYS_HINT_POOL);
    free_handle(h);
}

kal_error kal_sock_bind(struct kal_sock* h, const struct kal_sockaddr_in* address) {
    kal_sock_trace("kal_sock_bind()\n");
    if (!has_socket(h)) return KAL_ENOTSOCK;
    if (!address) return KAL_EFAULT;
    struct sockaddr_in a = inet_address(address);
    return kal_sys_to_error(kernel_bind(h->socket, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
}

kal_error kal_sock_connect(struct kal_sock* h, const struct kal_sockaddr_in* address, int, int flags) {
    kal_sock_trace("kal_sock_connect(%p,%p)\n", (void*)h, h ? (void*)h->socket : nullptr);
    if (!has_socket(h)) return KAL_ENOTSOCK;
    if (!address) return KAL_EFAULT;
    struct sockaddr_in a = inet_address(address);
    return kal_sys_to_error(kernel_connect(h->socket, reinterpret_cast<struct sockaddr*>(&a), sizeof a, flags));
}

kal_error kal_sock_setsockopt(struct kal_sock* h, int level, int option, const void* value, int length) {
    if (!has_socket(h)) return KAL_ENOTSOCK;
    if (length < 0) return KAL_EINVAL;
    return kal_sys_to_error(kernel_setsockopt(h->socket, level, option, value, (unsigned)length));
}

int kal_sock_fcntl(struct kal_sock*, int, long) { return 0; }

int kal_sock_peek(struct kal_sock* h, int what) {
    switch (what) {
    case KAL_SOCK_PEEK_SEND:
        return -1;
    case KAL_SOCK_PEEK_RECV: {
        if (!has_socket(h)) return 0;
        int n = 0;
        if (kernel_sock_ioctl(h->socket, FIONREAD, (unsigned long)&n) < 0) return 65536;
        return n;
    }
    default:
        sys_eprintf("sys_sock_peek(%i) SHOULD NOT BE HERE", what);
        return 0;
    }
}

int kal_sock_connected(struct kal_sock* h) {
    if (!has_socket(h)) return 0;
    int state = h->socket->sk->state;
    return state == TCP_ESTABLISHED || state == TCP_SYN_SENT;
}

int kal_sock_setHandler(struct kal_sock* h, int which, kal_sock_handler handler, void* arg) {
    if (!has_socket(h)) return -1;
    if (which != KAL_SOCK_RECV && which != KAL_SOCK_SEND) {
        sys_eprintf("kal_sock_setHandler(%i)", which);
        return -1;
    }
    unsigned long flags;
    spin_lock_irqsave(&h->hook_lock, flags);
    h->slots[which] = {handler, arg};
    uint64_t changed = ++h->generation;
    spin_unlock_irqrestore(&h->hook_lock, flags);
    // A hook that read the old pair may still run it: the caller may free
    // what the old argument points at once this returns. Hooks begun since
    // run the new pair and are not waited for (under steady traffic there
    // may never be a moment with none). A handler that changes its own
    // socket's handlers does not wait for itself.
    struct task_struct* self = current;
    for (;;) {
        spin_lock_irqsave(&h->hook_lock, flags);
        bool busy = h->hook_task && h->hook_task != self && h->hook_generation < changed;
        spin_unlock_irqrestore(&h->hook_lock, flags);
        if (!busy) break;
        yield();
    }
    // Events come as edges: one that went by before the handler was there
    // (a stream that connected at once, data that came first) would never
    // reach it. Have the socket's present state reported again.
    if (handler) sock_repoll(h->socket->sk);
    return 0;
}

kal_error kal_sock_iovec_sendto(struct kal_sock* h, const struct kal_iovec* elements, int count, int length, int,
                                const struct kal_sockaddr_in* destination) {
    kal_sock_trace("kal_sock_iovec_sendto() len = %i\n", length);
    if (!has_socket(h)) return KAL_ENOTSOCK;
    sys_assert(count >= 0 && length >= 0);
    kvec_array kv(elements, count);
    struct msghdr m = {};
    struct sockaddr_in a;
    if (destination) {
        a = inet_address(destination);
        m.msg_name = &a;
        m.msg_namelen = sizeof a;
    }
    m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    int err = kernel_sendmsg(h->socket, &m, kv.v, (size_t)count, (size_t)length);
    kal_sock_trace("kal_sock_iovec_sendto() err = %i\n", err);
    return kal_sys_to_error(err);
}

kal_error kal_sock_iovec_recvfrom(struct kal_sock* h, const struct kal_iovec* elements, int count, int length, int,
                                  struct sys_addr* source) {
    if (!has_socket(h)) return KAL_ENOTSOCK;
    sys_assert(count >= 0 && length >= 0);
    kal_sock_trace("kal_sock_iovec_recvfrom() iovec=%p,iov_count = %i,total_len=%i\n", (const void*)elements, count,
                   length);
    for (int i = 0; i < count; i++)
        kal_sock_trace("iov[%i] = %p/%i\n", i, (void*)elements[i].iov_base, (int)elements[i].iov_len);
    // An empty request: 0 would read as the end of a stream, and on a
    // datagram socket the kernel would throw a datagram away.
    if (length == 0) return 0;
    kvec_array kv(elements, count);
    struct sockaddr_in from = {};
    struct msghdr m = {};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    int err = kernel_recvmsg(h->socket, &m, kv.v, (size_t)count, (size_t)length, MSG_DONTWAIT | MSG_NOSIGNAL);
    kal_sock_trace("kal_sock_iovec_recvfrom()==%i\n", err);
    if (err >= 0 && source) {
        source->inet = from.sin_addr.s_addr;
        source->port = from.sin_port;
    }
    return kal_sys_to_error(err);
}

kal_error kal_sock_recv(struct kal_sock* h, void* buffer, int length, int flags) {
    kal_sock_trace("kal_sock_recv() len = %i\n", length);
    if (!has_socket(h)) return KAL_ENOTSOCK;
    if (!buffer) return KAL_EFAULT;
    sys_assert(length >= 0);
    // Nothing asked, nothing read: a 0 here would read as the peer's close.
    if (length == 0) return 0;
    h->socket->sk->allocation = GFP_ATOMIC;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    int got = 0;
    int r = 0;
    while (got < length) {
        struct kvec v = {p + got, (size_t)(length - got)};
        struct msghdr m = {};
        r = kernel_recvmsg(h->socket, &m, &v, 1, (size_t)(length - got), flags | MSG_NOSIGNAL);
        if (r <= 0) break;
        got += r;
    }
    // An error after a partial read is met again by the next call.
    return got > 0 ? got : kal_sys_to_error(r);
}

int kal_sock_isSendReady(struct kal_sock* h) {
    if (!kal_sock_connected(h)) return 0;
    struct sock* sk = h->socket->sk;
    if (sk->family != AF_INET) sys_do_panic("LINUX_STUB:send_ready:family=%u", (unsigned)sk->family);
    // The kernel's TCP writability rule: free space at least half of what is queued.
    int queued = sk->wmem_queued;
    int sndbuf = sk->sndbuf;
    return sndbuf - queued >= queued / 2 ? 1 : 0;
}

kal_error kal_sock_getLocalEndpoint(struct kal_sock* h, struct sys_addr* address) {
    if (!has_socket(h)) return KAL_ENOTSOCK;
    struct sockaddr_in a = {};
    int len = sizeof a;
    int err = kernel_getsockname(h->socket, reinterpret_cast<struct sockaddr*>(&a), &len);
    if (err == 0) {
        address->inet = a.sin_addr.s_addr;
        address->port = a.sin_port;
    }
    return kal_sys_to_error(err);
}

int linux_sock_connect_nonblock_complete(struct kal_sock* h) {
    if (!has_socket(h)) return 0;
    struct sock* sk = h->socket->sk;
    int err = -sock_error(sk);
    if (err == 0) err = sk->err_soft.exchange(0);
    return err != 0 ? 1 : 0;
}

struct kal_skb* kal_skb_recv(struct kal_sock* h, int flags) {
    if (!has_socket(h)) return nullptr;
    struct sock* sk = h->socket->sk;
    int err = 0;
    struct sk_buff* skb = skb_recv_datagram(sk, (unsigned)flags | MSG_DONTWAIT, 1, &err);
    if (!skb) return nullptr;
    if (!h->skb.buffer) h->skb.buffer = static_cast<uint8_t*>(sys_alloc_hint(KAL_SKB_BUFFER_LEN, SYS_HINT_POOL));
    struct kal_skb* result = &h->skb;
    const unsigned udp = sizeof(struct udphdr);
    int ret;
    if (skb->len < udp || skb->len - udp > KAL_SKB_BUFFER_LEN) {
        ret = -EFAULT;
    } else {
        h->skb.length = skb->len - udp;
        ret = skb_copy_datagram(skb, (int)udp, reinterpret_cast<char*>(h->skb.buffer), (int)h->skb.length);
    }
    if (ret < 0) {
        sys_eprintf("skb_copy_datagram - FAILED ret=%d", ret);
        h->skb.length = 0;
        result = nullptr;
    } else {
        h->skb.source.inet = skb->nh.iph->saddr;
        h->skb.source.port = skb->h.uh->source;
    }
    skb_free_datagram(sk, skb);
    return result;
}

uint8_t* kal_skb_buffer(const struct kal_skb* skb) { return skb ? skb->buffer : nullptr; }

uint32_t kal_skb_length(const struct kal_skb* skb) { return skb ? skb->length : 0; }

struct sys_addr kal_skb_source(const struct kal_skb* skb) {
    struct sys_addr none = {0, 0};
    return skb ? skb->source : none;
}

void kal_skb_free(struct kal_sock*, struct kal_skb* skb) {
    if (skb) skb->length = 0;
}

kal_error kal_mc_req(struct kal_sock* h, int option, const struct kal_ip_mreq* request) {
    if (!has_socket(h)) return KAL_ENOTSOCK;
    if (option != IP_ADD_MEMBERSHIP) return KAL_ENODEV;
    int one = 1;
    int err = kernel_setsockopt(h->socket, SOL_IP, IP_MULTICAST_LOOP, &one, sizeof one);
    if (err < 0) return kal_sys_to_error(err);
    struct ip_mreq req;
    req.imr_multiaddr.s_addr = request->imr_multiaddr;
    req.imr_interface.s_addr = request->imr_interface;
    return kal_sys_to_error(kernel_setsockopt(h->socket, SOL_IP, IP_ADD_MEMBERSHIP, &req, sizeof req));
}
