#include "infr/queuep.h"

#include "linux/sys_random.h"

uint32_t queuep_length(const struct queuep* q) {
    uint32_t len = 0;
    for (const queuep_item* i = q->body.prev; i != &q->body; i = i->prev) {
        len++;
        sys_assert(len);
    }
    return len;
}

bool_t queuep_contains(const struct queuep* q, const struct queuep_item* i) {
    sys_assert(i != &q->body);
    for (const queuep_item* p = q->body.prev; p != &q->body; p = p->prev) {
        if (p == i) return TRUE;
    }
    return FALSE;
}

void queuep_transfer(struct queuep* q0, struct queuep* q1) {
    if (queuep_empty(q1)) return;
    queuep_item* oldest1 = q1->body.prev;
    queuep_item* newest1 = q1->body.next;
    queuep_item* newest0 = q0->body.next; // the sentinel when q0 is empty
    oldest1->next = newest0;
    newest0->prev = oldest1;
    newest1->prev = &q0->body;
    q0->body.next = newest1;
    queuep_init(q1);
}

void queuep_create_transfer(struct queuep* q0, struct queuep* q1) {
    queuep_init(q0);
    queuep_transfer(q0, q1);
}

// Deals the items at random into 16 queues and joins them in order, once per
// 4-bit digit of a 32-bit random key: a stable sort by that key. Passes are
// fixed, so the work and the stack stay bounded however the draws fall
// (repeated draws, as within one clock tick, only leave items in order).
void queuep_scramble(struct queuep* q) {
    const int nbucket = 16;
    const int npass = 8;
    if (queuep_empty(q) || q->body.prev->prev == &q->body) return; // fewer than 2 items
    uint32_t len = queuep_length(q);
    queuep bucket[nbucket];
    for (int pass = 0; pass < npass; pass++) {
        for (int b = 0; b < nbucket; b++) queuep_init(&bucket[b]);
        while (!queuep_empty(q)) queuep_add(&bucket[sys_random(nbucket)], queuep_remove(q));
        sys_assert(queuep_empty(q));
        for (int b = 0; b < nbucket; b++) queuep_transfer(q, &bucket[b]);
    }
    sys_assert_eq_uint64(len, queuep_length(q));
}

void queuepl_transfer(struct queuepl* q0, struct queuepl* q1) {
    uint32_t len0 = q0->len;
    uint32_t len1 = q1->len;
    queuep_transfer(&q0->q, &q1->q);
    q0->len += len1;
    sys_assert(q0->len >= len0 && q0->len >= len1);
    q1->len = 0;
}

void queuepl_create_transfer(struct queuepl* q0, struct queuepl* q1) {
    queuepl_init(q0);
    queuepl_transfer(q0, q1);
}

uint32_t queuep1_length(const struct queuep1* q) {
    if (queuep1_empty(q)) return 0;
    uint32_t len = 0;
    const queuep1_item_t* i = q->tail;
    do {
        len++;
        sys_assert(len);
        i = i->next;
    } while (i != q->tail);
    return len;
}

void queuep1_transfer(struct queuep1* q0, struct queuep1* q1) {
    if (queuep1_empty(q1)) return;
    if (!queuep1_empty(q0)) {
        queuep1_item_t* head0 = q0->tail->next;
        q0->tail->next = q1->tail->next;
        q1->tail->next = head0;
    }
    q0->tail = q1->tail;
    q1->tail = nullptr;
}

void queuep1_create_transfer(struct queuep1* q0, struct queuep1* q1) {
    queuep1_init(q0);
    queuep1_transfer(q0, q1);
}
