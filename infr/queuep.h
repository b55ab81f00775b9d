// Intrusive FIFO queues: the links live in the queued records, so queuing
// allocates nothing and the queue never owns its records.
//   queuep:  doubly linked ring around a sentinel; can unlink from the middle.
//   queuep1: singly linked ring held by its tail; adds at the tail, takes at
//            the head.
//   queuepl, queuep1l: the same, counting their items.
// The typed forms (queuep_add<&rec::link>(q, r) and so on) bind a queue's
// items to the record member that holds the link, so call sites never cast
// between an item and its record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "linux/sys_diag.h"
#include "linux/sys_types.h"

struct queuep_item {
    struct queuep_item* prev;
    struct queuep_item* next;
};

// body.next is the newest item, body.prev the oldest.
struct queuep {
    struct queuep_item body;
};

struct queuepl {
    struct queuep q;
    uint32_t len;
};

struct queuep1_item_t {
    struct queuep1_item_t* next;
};

// The tail is the newest item; its next is the head (the oldest).
struct queuep1 {
    struct queuep1_item_t* tail;
};

struct queuep1l {
    struct queuep1 q;
    uint32_t len;
};

// ---- queuep

inline void queuep_init(struct queuep* q) { q->body.prev = q->body.next = &q->body; }

inline bool_t queuep_empty(const struct queuep* q) { return q->body.prev == &q->body; }

inline void queuep_add(struct queuep* q, struct queuep_item* i) {
    struct queuep_item* newest = q->body.next;
    i->prev = &q->body;
    i->next = newest;
    newest->prev = i;
    q->body.next = i;
}

// Unlinks item wherever it is; its own links are left as they were.
inline void queuep_remove_help(struct queuep_item* item) {
    sys_assert(item->prev);
    sys_assert(item->next);
    struct queuep_item* prev = item->prev;
    struct queuep_item* next = item->next;
    sys_assert(prev->next == item);
    sys_assert(next->prev == item);
    prev->next = next;
    next->prev = prev;
}

// Takes the oldest item.
inline struct queuep_item* queuep_remove(struct queuep* q) {
    sys_assert(!queuep_empty(q));
    struct queuep_item* i = q->body.prev;
    queuep_remove_help(i);
    return i;
}

uint32_t queuep_length(const struct queuep* q);
bool_t queuep_contains(const struct queuep* q, const struct queuep_item* i);
// Moves every item of q1 behind those of q0, in order; q1 ends empty.
void queuep_transfer(struct queuep* q0, struct queuep* q1);
void queuep_create_transfer(struct queuep* q0, struct queuep* q1);
void queuep_scramble(struct queuep* q);

// ---- queuepl

inline void queuepl_init(struct queuepl* q) {
    queuep_init(&q->q);
    q->len = 0;
}

inline bool_t queuepl_empty(const struct queuepl* q) { return queuep_empty(&q->q); }

inline void queuepl_add(struct queuepl* q, struct queuep_item* i) {
    queuep_add(&q->q, i);
    q->len++;
    sys_assert(q->len);
}

inline struct queuep_item* queuepl_remove(struct queuepl* q) {
    sys_assert(q->len);
    struct queuep_item* i = queuep_remove(&q->q);
    q->len--;
    return i;
}

// Unlinks i, which must be in q.
inline void queuepl_take_help(struct queuepl* q, struct queuep_item* i) {
    sys_assert(q->len);
    queuep_remove_help(i);
    q->len--;
}

void queuepl_transfer(struct queuepl* q0, struct queuepl* q1);
void queuepl_create_transfer(struct queuepl* q0, struct queuepl* q1);
inline void queuepl_scramble(struct queuepl* q) { queuep_scramble(&q->q); }

// ---- queuep1

inline void queuep1_init(struct queuep1* q) { q->tail = nullptr; }

inline bool_t queuep1_empty(const struct queuep1* q) { return q->tail == nullptr; }

inline void queuep1_add(struct queuep1* q, struct queuep1_item_t* i) {
    if (queuep1_empty(q)) {
        i->next = i;
    } else {
        i->next = q->tail->next;
        q->tail->next = i;
    }
    q->tail = i;
}

// Takes the head (the oldest item).
inline struct queuep1_item_t* queuep1_take_help(struct queuep1* q) {
    struct queuep1_item_t* tail = q->tail;
    sys_assert(tail);
    if (tail->next == tail) {
        q->tail = nullptr;
        return tail;
    }
    struct queuep1_item_t* head = tail->next;
    tail->next = head->next;
    return head;
}

inline struct queuep1_item_t* queuep1_peek_help(const struct queuep1* q) {
    sys_assert(!queuep1_empty(q));
    return q->tail->next;
}

uint32_t queuep1_length(const struct queuep1* q);
// Appends every item of q1 behind those of q0; q1 ends empty.
void queuep1_transfer(struct queuep1* q0, struct queuep1* q1);
void queuep1_create_transfer(struct queuep1* q0, struct queuep1* q1);

// ---- queuep1l

inline void queuep1l_init(struct queuep1l* q) {
    queuep1_init(&q->q);
    q->len = 0;
}

inline bool_t queuep1l_empty(const struct queuep1l* q) { return queuep1_empty(&q->q); }

inline void queuep1l_add(struct queuep1l* q, struct queuep1_item_t* i) {
    queuep1_add(&q->q, i);
    q->len++;
    sys_assert(q->len);
}

inline struct queuep1_item_t* queuep1l_take_help(struct queuep1l* q) {
    sys_assert(q->len);
    struct queuep1_item_t* i = queuep1_take_help(&q->q);
    q->len--;
    return i;
}

// ---- typed forms over a record's link member

template <auto Link>
struct queue_link;

template <typename T, typename M, M T::*Link>
struct queue_link<Link> {
    static_assert(std::is_same_v<M, queuep_item> || std::is_same_v<M, queuep1_item_t>,
                  "a queue link is a queuep_item or a queuep1_item_t member");
    using record = T;
    using item = M;
    static M* of(T* r) { return &(r->*Link); }
    static T* owner(M* i) {
        if (!i) return nullptr;
        return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(i) - offset());
    }

  private:
    // The member's offset, taken at a fixed aligned address: no record is
    // read or needed. alignof of a record never reaches 4096.
    static size_t offset() {
        static_assert(alignof(T) <= 4096);
        const uintptr_t at = 4096;
        const T* r = reinterpret_cast<const T*>(at);
        return (size_t)(reinterpret_cast<uintptr_t>(&(r->*Link)) - at);
    }
};

template <auto Link>
using queue_record_t = typename queue_link<Link>::record;

template <auto Link>
inline void queuep_add(struct queuep* q, queue_record_t<Link>* r) {
    queuep_add(q, queue_link<Link>::of(r));
}
template <auto Link>
inline queue_record_t<Link>* queuep_take(struct queuep* q) {
    return queue_link<Link>::owner(queuep_remove(q));
}
template <auto Link>
inline void queuep_unlink(queue_record_t<Link>* r) {
    queuep_remove_help(queue_link<Link>::of(r));
}
template <auto Link>
inline bool_t queuep_contains(const struct queuep* q, queue_record_t<Link>* r) {
    return queuep_contains(q, queue_link<Link>::of(r));
}

template <auto Link>
inline void queuepl_add(struct queuepl* q, queue_record_t<Link>* r) {
    queuepl_add(q, queue_link<Link>::of(r));
}
template <auto Link>
inline queue_record_t<Link>* queuepl_take(struct queuepl* q) {
    return queue_link<Link>::owner(queuepl_remove(q));
}
template <auto Link>
inline void queuepl_unlink(struct queuepl* q, queue_record_t<Link>* r) {
    queuepl_take_help(q, queue_link<Link>::of(r));
}

template <auto Link>
inline void queuep1_add(struct queuep1* q, queue_record_t<Link>* r) {
    queuep1_add(q, queue_link<Link>::of(r));
}
template <auto Link>
inline queue_record_t<Link>* queuep1_take(struct queuep1* q) {
    return queue_link<Link>::owner(queuep1_take_help(q));
}
template <auto Link>
inline queue_record_t<Link>* queuep1_peek(const struct queuep1* q) {
    return queue_link<Link>::owner(queuep1_peek_help(q));
}

template <auto Link>
inline void queuep1l_add(struct queuep1l* q, queue_record_t<Link>* r) {
    queuep1l_add(q, queue_link<Link>::of(r));
}
template <auto Link>
inline queue_record_t<Link>* queuep1l_take(struct queuep1l* q) {
    return queue_link<Link>::owner(queuep1l_take_help(q));
}
