/*
 * Checks four intrusive queues, doubly or singly linked and with or without a stored count, for
 * first-in first-out order, transfer, unlinking, membership, shuffling and fatal misuse. The
 * queues hold links embedded in the test's own records, so each queue must be initialised before
 * items are added, and the records must stay in place while linked. The usual path is to add
 * records by number, run one operation, then compare the order read by the `items` helpers, which
 * leave the queue intact, with the expected numbers. Taking items afterwards empties the queue and
 * checks the same order through the real removal code.
 */
#include "infr/queuep.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// One link of each kind lets a record sit in a doubly and a singly linked queue at once, but not
// in two queues of the same kind.
struct Rec {
    int v;
    queuep_item link;
    queuep1_item_t link1;
};

constexpr auto L = &Rec::link;
constexpr auto L1 = &Rec::link1;

// Walks `prev` from the sentinel `body`, so the oldest item is `body.prev` and the newest is
// `body.next`. The loop stops at `body` before `owner` is applied, because the sentinel is not
// inside a `Rec`. An empty ring points back to `body` and gives an empty vector.
std::vector<int> items(const queuep* q) { // oldest first, without taking
    std::vector<int> out;
    for (const queuep_item* i = q->body.prev; i != &q->body; i = i->prev)
        out.push_back(queue_link<L>::owner(const_cast<queuep_item*>(i))->v);
    return out;
}

std::vector<int> items(const queuep1* q) { // head first, without taking
    std::vector<int> out;
    if (queuep1_empty(q)) return out;
    const queuep1_item_t* i = q->tail;
    // The ring has no sentinel: `tail->next` is the head. The test comes last because the walk
    // starts at the tail, so checking first would visit nothing. With one item, `i->next` is the
    // tail itself and the loop runs once.
    do {
        i = i->next;
        out.push_back(queue_link<L1>::owner(const_cast<queuep1_item_t*>(i))->v);
    } while (i != q->tail);
    return out;
}

struct Recs {
    // Record i holds the value i, so a number serves both as index and as expected result.
    Rec r[8];
    Recs() {
        for (int i = 0; i < 8; i++) r[i].v = i;
    }
};

} // namespace

TEST(Queue, AllShapesAreFifo) {
    Recs s;
    queuep q;
    queuepl ql;
    queuep1 q1;
    queuep1l q1l;
    queuep_init(&q);
    queuepl_init(&ql);
    queuep1_init(&q1);
    queuep1l_init(&q1l);
    for (int i = 1; i <= 3; i++) {
        queuep_add<L>(&q, &s.r[i]);
        queuep1_add<L1>(&q1, &s.r[i]);
    }
    EXPECT_EQ(queuep_length(&q), 3u);
    EXPECT_EQ(queuep1_length(&q1), 3u);
    EXPECT_EQ(queuep1_peek<L1>(&q1)->v, 1);
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(queuep_take<L>(&q)->v, i);
        EXPECT_EQ(queuep1_take<L1>(&q1)->v, i);
    }
    EXPECT_TRUE(queuep_empty(&q));
    // Taking the last item leaves no tail.
    EXPECT_TRUE(queuep1_empty(&q1));
    EXPECT_EQ(q1.tail, nullptr);
    EXPECT_EQ(queuep1_length(&q1), 0u);

    // The links can be reused here because the loop above took every record out of the first two
    // queues.
    for (int i = 1; i <= 3; i++) {
        queuepl_add<L>(&ql, &s.r[i]);
        queuep1l_add<L1>(&q1l, &s.r[i]);
    }
    EXPECT_EQ(ql.len, 3u);
    EXPECT_EQ(q1l.len, 3u);
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(queuepl_take<L>(&ql)->v, i);
        EXPECT_EQ(queuep1l_take<L1>(&q1l)->v, i);
        EXPECT_EQ(ql.len, 3u - i);
        EXPECT_EQ(q1l.len, 3u - i);
    }
    EXPECT_TRUE(queuepl_empty(&ql));
    EXPECT_TRUE(queuep1l_empty(&q1l));
}

// {a} receives {b}: a's items first, then b's, b ends empty.
TEST(Queue, TransferAppendsInOrder) {
    // The numbers index `Recs`, so they must lie in 0 to 7 and not repeat across `q0` and `q1`,
    // since a record has one link per kind.
    struct Case {
        std::vector<int> q0, q1, want;
    };
    const Case cases[] = {
        {{3}, {1, 2}, {3, 1, 2}},
        {{}, {1, 2}, {1, 2}},
        {{3}, {}, {3}},
        {{}, {}, {}},
        {{3, 4}, {1}, {3, 4, 1}},
    };
    for (const Case& c : cases) {
        Recs s;
        queuepl a, b;
        queuep1 a1, b1;
        queuepl_init(&a);
        queuepl_init(&b);
        queuep1_init(&a1);
        queuep1_init(&b1);
        for (int v : c.q0) queuepl_add<L>(&a, &s.r[v]), queuep1_add<L1>(&a1, &s.r[v]);
        for (int v : c.q1) queuepl_add<L>(&b, &s.r[v]), queuep1_add<L1>(&b1, &s.r[v]);
        queuepl_transfer(&a, &b);
        queuep1_transfer(&a1, &b1);
        EXPECT_EQ(items(&a.q), c.want);
        EXPECT_EQ(items(&a1), c.want);
        EXPECT_EQ(a.len, c.want.size());
        EXPECT_EQ(b.len, 0u);
        EXPECT_TRUE(queuepl_empty(&b));
        EXPECT_TRUE(queuep1_empty(&b1));
        // The joined ring is sound in both directions: taking gives the same order.
        std::vector<int> taken, taken1;
        while (!queuepl_empty(&a)) taken.push_back(queuepl_take<L>(&a)->v);
        while (!queuep1_empty(&a1)) taken1.push_back(queuep1_take<L1>(&a1)->v);
        EXPECT_EQ(taken, c.want);
        EXPECT_EQ(taken1, c.want);
    }
}

TEST(Queue, CreateTransferStartsFromEmpty) {
    Recs s;
    queuepl src, dst;
    queuep1 src1, dst1;
    queuepl_init(&src);
    queuep1_init(&src1);
    for (int v : {1, 2}) queuepl_add<L>(&src, &s.r[v]), queuep1_add<L1>(&src1, &s.r[v]);
    // `dst` and `dst1` are deliberately not initialised. If creation added to the old count, `len`
    // would be 79 instead of 2.
    dst.len = 77; // garbage before creation
    dst1.tail = &s.r[5].link1;
    queuepl_create_transfer(&dst, &src);
    queuep1_create_transfer(&dst1, &src1);
    EXPECT_EQ(items(&dst.q), (std::vector<int>{1, 2}));
    EXPECT_EQ(dst.len, 2u);
    EXPECT_EQ(items(&dst1), (std::vector<int>{1, 2}));
}

TEST(Queue, UnlinkKeepsTheOthersInOrder) {
    struct Case {
        int unlink;
        std::vector<int> want;
    };
    const Case cases[] = {{3, {1, 2}}, {1, {2, 3}}, {2, {1, 3}}}; // newest, oldest, middle
    for (const Case& c : cases) {
        Recs s;
        queuepl q;
        queuepl_init(&q);
        for (int v : {1, 2, 3}) queuepl_add<L>(&q, &s.r[v]);
        queuepl_unlink<L>(&q, &s.r[c.unlink]);
        EXPECT_EQ(items(&q.q), c.want);
        EXPECT_EQ(q.len, 2u);
        EXPECT_FALSE(queuep_contains<L>(&q.q, &s.r[c.unlink]));
    }
}

TEST(Queue, ContainsOnlyItsOwnItems) {
    Recs s;
    queuep a, b;
    queuep_init(&a);
    queuep_init(&b);
    queuep_add<L>(&a, &s.r[1]);
    queuep_add<L>(&a, &s.r[2]);
    queuep_add<L>(&b, &s.r[3]);
    EXPECT_TRUE(queuep_contains<L>(&a, &s.r[1]));
    EXPECT_TRUE(queuep_contains<L>(&a, &s.r[2]));
    EXPECT_FALSE(queuep_contains<L>(&a, &s.r[3]));
    EXPECT_FALSE(queuep_contains<L>(&b, &s.r[1]));
}

TEST(Queue, ScrambleKeepsEveryItem) {
    krandom_seed(7);
    // Sized up front because growing the vector would move the records and leave the links
    // pointing at old storage.
    std::vector<Rec> recs(1000);
    queuepl q;
    queuepl_init(&q);
    for (int i = 0; i < 1000; i++) {
        recs[i].v = i;
        queuepl_add<L>(&q, &recs[i]);
    }
    queuepl_scramble(&q);
    std::vector<int> got = items(&q.q);
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(queuep_length(&q.q), 1000u);
    // 1000 entries with 1000 distinct values rule out an item being lost while another appears
    // twice.
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 1000u);
    std::vector<int> in_order(1000);
    for (int i = 0; i < 1000; i++) in_order[i] = i;
    EXPECT_NE(got, in_order);
    // Tiny queues are left alone.
    queuep one;
    queuep_init(&one);
    queuep_scramble(&one);
    // This relinks `recs[0]` into `one`, so `q` must not be walked from here on.
    queuep_add<L>(&one, &recs[0]);
    queuep_scramble(&one);
    EXPECT_EQ(items(&one), std::vector<int>{0});
}

// Each death statement runs in a child process, so the queues here stay as they were. The expected
// text is a regular expression, hence the escaped parentheses.
TEST(QueueDeath, MisuseIsFatal) {
    Recs s;
    queuep q;
    queuep_init(&q);
    EXPECT_DEATH(queuep_remove(&q), "Assertion failed '!queuep_empty\\(q\\)'");
    EXPECT_DEATH(queuep_contains(&q, &q.body), "Assertion failed 'i != &q->body'");
    s.r[1].link = {nullptr, nullptr};
    EXPECT_DEATH(queuep_remove_help(&s.r[1].link), "Assertion failed 'item->prev'");
    queuep_add<L>(&q, &s.r[1]);
    queuep_add<L>(&q, &s.r[2]);
    // The copied `prev` is the link of record 2, whose `next` is still the link of record 1. The
    // null check therefore passes and the neighbour check fails.
    s.r[3].link = s.r[1].link; // looks linked, but its neighbours do not point back
    EXPECT_DEATH(queuep_remove_help(&s.r[3].link), "Assertion failed 'prev->next == item'");

    queuep1 q1;
    queuep1_init(&q1);
    EXPECT_DEATH(queuep1_take_help(&q1), "Assertion failed 'tail'");
    EXPECT_DEATH(queuep1_peek_help(&q1), "Assertion failed '!queuep1_empty\\(q\\)'");

    queuepl ql;
    queuep1l q1l;
    queuepl_init(&ql);
    queuep1l_init(&q1l);
    EXPECT_DEATH(queuepl_remove(&ql), "Assertion failed 'q->len'");
    EXPECT_DEATH(queuep1l_take_help(&q1l), "Assertion failed 'q->len'");
    queuepl ql2;
    queuepl_init(&ql2);
    queuepl_add<L>(&ql, &s.r[4]);
    queuepl_add<L>(&ql2, &s.r[5]);
    // Adding the 1 item of `ql2` gives 0 in 32 bits, which is below the old count. `ql2` must be
    // non-empty, or the sum would not wrap.
    ql.len = 0xFFFFFFFFu; // a count that would wrap
    EXPECT_DEATH(queuepl_transfer(&ql, &ql2), "Assertion failed 'q0->len >= len0 && q0->len >= len1'");
}
