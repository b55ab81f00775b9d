/*
 * Checks the status kept for one copy of a page and the accumulator that folds such statuses over
 * a chain's replicas. A status is a region number with a replica mask plus four flags bound by
 * three implications, and stored bits are validated before they become one. The accumulator is
 * initialised with a replica count, takes one ok or error per position, and keeps exist and all
 * flags and the lowest valid UP position. Tests compare its fields or its text form.
 */
#include "dbd/dbd_page_status.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/dbd/dbd_test_util.h"

namespace {

// Fills in the status without checking it, so that tests can build inconsistent ones too.
dbd_page_status_t ps_of(uint16_t mod, uint16_t mask, bool valid, bool cleaned, bool blocked = false,
                        bool blocked_global = false) {
    dbd_page_status_t ps = {};
    ps.sync = {mod, mask};
    ps.valid = valid;
    ps.cleaned = cleaned;
    ps.blocked = blocked;
    ps.blocked_global = blocked_global;
    return ps;
}

std::string text(const dbd_page_status_accum_t& acc) { return take(dbd_page_status_accum_to_string_alloc(&acc)); }

const dbd_sync region = {2, 0x5}; // clean sync of region 2: positions 0 and 2

} // namespace

TEST(DbdPageStatus, ConsistencyOfTheThreeImplications) {
    struct Case {
        const char* what;
        dbd_page_status_t ps;
        bool ok;
    };
    // Each failing row breaks one implication and keeps the other two, so a missing check cannot
    // hide behind another.
    const Case cases[] = {
        {"all clear", ps_of(0, 0, false, false), true},
        {"valid with a mask", ps_of(0, 1, true, false), true},
        {"cleaned, valid, blocked everywhere", ps_of(0, 1, true, true, true, true), true},
        {"valid with a zero mask", ps_of(0, 0, true, false), false},
        {"blocked_global without blocked", ps_of(0, 1, true, false, false, true), false},
        {"cleaned without valid", ps_of(0, 1, false, true), false},
    };
    for (const Case& c : cases) EXPECT_EQ(!!dbd_page_status_consistent(&c.ps), c.ok) << c.what;
}

// The same three statuses as the failing rows above. The predicate returns false for them, while
// this check stops the process and names the broken implication.
TEST(DbdPageStatusDeath, CheckAssertsEachImplicationByName) {
    EXPECT_DEATH(dbd_page_status_check(ps_of(0, 0, true, false)), "ps->valid ==> \\(ps->sync.mask != 0\\)");
    EXPECT_DEATH(dbd_page_status_check(ps_of(0, 1, true, false, false, true)), "ps->blocked_global ==> ps->blocked");
    EXPECT_DEATH(dbd_page_status_check(ps_of(0, 1, false, true)), "ps->cleaned ==> ps->valid");
}

TEST(DbdPageStatus, BitsFromAStoreAreCheckedBeforeUse) {
    // The flags pack as valid 1, cleaned 2, blocked 4 and blocked_global 8, so valid with blocked
    // gives 1 + 4 = 0x05.
    dbd_page_status_t full = ps_of(3, 0x5, true, true, true, true);
    EXPECT_EQ(dbd_page_status_bits(&full), 0x0F);
    dbd_page_status_t valid_blocked = ps_of(3, 0x5, true, false, true);
    EXPECT_EQ(dbd_page_status_bits(&valid_blocked), 0x05);

    // Every case is asked about region 3.
    struct Case {
        const char* what;
        dbd_sync sync;
        uint8_t bits;
        bool ok;
    };
    // A mask has one bit for each of four replica positions, so 0x10 is refused even with no flag
    // set. The high four flag bits are dropped before the check: 0xF1 reads as valid, 0xF2 as
    // cleaned without valid. The region is compared for valid copies only, so region 4 fails with
    // bits 0x1 and passes with 0x4.
    const Case cases[] = {
        {"nothing set", {0, 0}, 0x0, true},
        {"valid and cleaned", {3, 0x5}, 0x3, true},
        {"everything", {3, 0xF}, 0xF, true},
        {"cleaned without valid", {3, 0x5}, 0x2, false},
        {"valid with a zero mask", {3, 0}, 0x1, false},
        {"blocked_global without blocked", {3, 1}, 0x9, false},
        {"mask 16", {3, 0x10}, 0x0, false},
        {"bits above blocked_global are ignored", {3, 0x1}, 0xF1, true},
        {"ignored bits do not rescue an inconsistent status", {3, 0x1}, 0xF2, false},
        {"a valid copy of another region", {4, 0x5}, 0x1, false},
        {"a copy that is not valid says nothing of its region", {4, 0x5}, 0x4, true},
    };
    for (const Case& c : cases) {
        dbd_page_status_t ps;
        bool ok = dbd_page_status_of_bits(c.sync, c.bits, 3, &ps);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok) {
            EXPECT_EQ(dbd_page_status_bits(&ps), c.bits & 0xF) << c.what;
            EXPECT_EQ(ps.sync.mask, c.sync.mask) << c.what;
            EXPECT_EQ(ps.sync.mod, c.sync.mod) << c.what;
        } else {
            // A refusal clears the output, so a caller that overlooks the result finds no valid
            // copy in it.
            EXPECT_EQ(dbd_page_status_bits(&ps), 0) << c.what;
            EXPECT_EQ(ps.sync.mask, 0) << c.what;
        }
    }
}

// What the validator lets through folds without tripping the accumulator's
// region assertion; a valid copy of a foreign region is refused instead.
TEST(DbdPageStatus, ValidatedStatusesFoldForTheirRegion) {
    const dbd_sync region = {3, 0x5};
    for (uint16_t mod : {(uint16_t)3, (uint16_t)4}) {
        for (uint8_t bits : {(uint8_t)0x0, (uint8_t)0x1, (uint8_t)0x3, (uint8_t)0x5}) {
            dbd_page_status_t ps;
            // Of the eight pairs three are refused: region 4 with bits 0x1, 0x3 and 0x5, which all
            // include valid. Region 4 with no bits passes and must fold without tripping the
            // assertion.
            if (!dbd_page_status_of_bits(dbd_sync{mod, 0x5}, bits, region.mod, &ps)) {
                EXPECT_TRUE(mod != region.mod && (bits & DBD_PAGE_STATUS_VALID)) << mod << " " << (int)bits;
                continue;
            }
            dbd_page_status_accum_t acc;
            dbd_page_status_accum_init(&acc, 1);
            dbd_page_status_accum_ok(&acc, &ps, DBD_CHAIN_SYNC_SYNC, region, DBD_CHAIN_STATUS_UP, 0, 7);
            // A copy that is not valid counts as dirty. The valid ones carry mask 0x5, equal to
            // the region's, and do not.
            EXPECT_EQ(acc.exist_page_dirty, (bits & DBD_PAGE_STATUS_VALID) ? 0u : 1u) << mod << " " << (int)bits;
        }
    }
}

TEST(DbdPageStatus, SyncedRule) {
    struct Case {
        bool valid, cleaned, blocked;
        dbd_chain_sync cs;
        bool synced;
    };
    // An invalid copy is not synced. For a valid one that is not cleaned the mode decides: UNKNOWN
    // says no, SYNC says yes even when blocked, CONSERVATIVE says yes unless blocked.
    const Case cases[] = {
        {true, true, true, DBD_CHAIN_SYNC_UNKNOWN, true}, // a cleaned copy is synced under any mode
        {false, false, false, DBD_CHAIN_SYNC_SYNC, false},
        {true, false, false, DBD_CHAIN_SYNC_UNKNOWN, false},
        {true, false, false, DBD_CHAIN_SYNC_CONSERVATIVE, true},
        {true, false, true, DBD_CHAIN_SYNC_CONSERVATIVE, false},
        {true, false, true, DBD_CHAIN_SYNC_SYNC, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!!dbd_page_status_synced_fast(c.valid, c.cleaned, c.blocked, c.cs), c.synced)
            << c.valid << c.cleaned << c.blocked << " " << dbd_chain_sync_to_string(c.cs);
        dbd_page_status_t ps = ps_of(0, 1, c.valid, c.cleaned, c.blocked);
        EXPECT_EQ(!!dbd_page_status_synced(&ps, c.cs), c.synced);
    }
}

TEST(DbdPageStatusDeath, SyncedRuleGuardsItsArguments) {
    EXPECT_DEATH(dbd_page_status_synced_fast(FALSE, TRUE, FALSE, DBD_CHAIN_SYNC_SYNC), "cleaned ==> valid");
    // A flag has to be exactly TRUE or FALSE; 2 counts as true in C but is refused.
    EXPECT_DEATH(dbd_page_status_synced_fast(2, FALSE, FALSE, DBD_CHAIN_SYNC_SYNC), "TRUE");
    EXPECT_DEATH(dbd_page_status_synced_fast(TRUE, FALSE, FALSE, dbd_chain_sync{3}), "SYS:abort:file=");
}

TEST(DbdPageStatus, SyncIsCleanWhenTheLocalMaskCoversTheGlobal) {
    // The global mask 0x5 asks for positions 0 and 2. Local 0x1 lacks position 2; 0x7 has both,
    // and its extra bit does no harm. Masks of different regions are not comparable, hence the
    // assertion.
    EXPECT_FALSE(dbd_sync_is_clean(region, dbd_sync{2, 0x1}));
    EXPECT_TRUE(dbd_sync_is_clean(region, dbd_sync{2, 0x7}));
    EXPECT_TRUE(dbd_sync_is_clean(region, region));
    EXPECT_DEATH(dbd_sync_is_clean(region, dbd_sync{3, 0x5}), "global.mod");
}

TEST(DbdPageStatus, Texts) {
    dbd_page_status_t ps = ps_of(3, 0x5, true, false, true);
    EXPECT_EQ(take(dbd_page_status_to_string_alloc(ps)), "{sync={3;0005};v=T;c=f;b=T;bg=f}");
    EXPECT_EQ(take(dbd_page_statusp_to_string_alloc(&ps)), "{sync={3;0005};v=T;c=f;b=T;bg=f}");
    EXPECT_EQ(take(dbd_page_status_to_string_alloc_no_sync(&ps)), "{v=T;c=f;b=T;bg=f}");
}

// --- accumulator ---------------------------------------------------------

TEST(DbdPageStatusAccum, FreshAccumulatorIsVacuouslyAll) {
    dbd_page_status_accum_t acc;
    dbd_page_status_accum_init(&acc, 3);
    // With nothing folded, each exist flag is f and each all flag is T. There is no lowest
    // position yet, hence {_}, and an unused slot prints the same way.
    EXPECT_EQ(text(acc), "{E=f;As=T;Es=f;Ac=T;Ec=f;Ab=T;Abg=T;Epd=f;Ev=f;Av=T;Ed=f;Ad=T;Euv=f;Auv=T;muv={_}}");
    EXPECT_EQ(take(dbd_page_status_accum_item_to_string_alloc(&acc, 2)), "{_}");
}

TEST(DbdPageStatusAccum, DeletedErrorOfAnUpReplica) {
    dbd_page_status_accum_t acc;
    dbd_page_status_accum_init(&acc, 2);
    // An error brings no status, so it turns the all flags about the status to f and marks the
    // page dirty. Auv turns f as well because the replica is UP.
    dbd_page_status_accum_error(&acc, TRUE, region, DBD_CHAIN_STATUS_UP, 1, 77);
    EXPECT_EQ(text(acc), "{E=f;As=f;Es=f;Ac=f;Ec=f;Ab=f;Abg=f;Epd=T;Ev=f;Av=f;Ed=T;Ad=T;Euv=f;Auv=f;muv={_}}");
    // DBD_MAX_REPLICA is one past the last position and stands for none found. Store id 0 goes
    // with it, since the fold refuses 0 for a real replica.
    EXPECT_EQ(acc.min_valid_up.pos, (uint32_t)DBD_MAX_REPLICA);
    EXPECT_EQ(acc.min_valid_up.store_id, 0u);
    EXPECT_EQ(take(dbd_page_status_accum_item_to_string_alloc(&acc, 1)),
              "{{sync={0;0000};v=f;c=f;b=f;bg=f};s=unknown;cs=up;id=77;e=f;d=T}");
}

TEST(DbdPageStatusAccum, SyncedFollowsTheChainSyncMode) {
    struct Case {
        dbd_chain_sync cs;
        bool blocked;
        bool synced;
    };
    // The rule from SyncedRule seen through the accumulator. With a single replica, exist and all
    // must agree.
    const Case cases[] = {
        {DBD_CHAIN_SYNC_UNKNOWN, false, false},
        {DBD_CHAIN_SYNC_SYNC, true, true},
        {DBD_CHAIN_SYNC_CONSERVATIVE, false, true},
        {DBD_CHAIN_SYNC_CONSERVATIVE, true, false},
    };
    for (const Case& c : cases) {
        dbd_page_status_accum_t acc;
        dbd_page_status_accum_init(&acc, 1);
        dbd_page_status_t ps = ps_of(2, 0x5, true, false, c.blocked);
        dbd_page_status_accum_ok(&acc, &ps, c.cs, region, DBD_CHAIN_STATUS_UP, 0, 11);
        EXPECT_EQ(acc.exist_synced, c.synced) << dbd_chain_sync_to_string(c.cs) << c.blocked;
        EXPECT_EQ(acc.all_synced, c.synced) << dbd_chain_sync_to_string(c.cs) << c.blocked;
    }
}

// A fold that kept just the first or the last valid UP replica would fail one of the two orders.
TEST(DbdPageStatusAccum, LowestValidUpPositionWhateverTheOrder) {
    const uint32_t orders[2][2] = {{2, 0}, {0, 2}};
    for (const auto& order : orders) {
        dbd_page_status_accum_t acc;
        dbd_page_status_accum_init(&acc, 3);
        for (uint32_t pos : order) {
            dbd_page_status_t ps = ps_of(2, 0x5, true, false);
            dbd_page_status_accum_ok(&acc, &ps, DBD_CHAIN_SYNC_SYNC, region, DBD_CHAIN_STATUS_UP, pos, 100 + pos);
        }
        EXPECT_EQ(acc.min_valid_up.pos, 0u);
        EXPECT_EQ(acc.min_valid_up.store_id, 100u);
        // Position 1 is not folded, yet As and Av are T: the all flags cover the replicas folded
        // so far, not nreplica.
        EXPECT_EQ(text(acc), "{E=T;As=T;Es=T;Ac=f;Ec=f;Ab=f;Abg=f;Epd=f;Ev=T;Av=T;Ed=f;Ad=f;Euv=T;Auv=T;"
                             "muv={pos=0;id=100}}");
    }
}

TEST(DbdPageStatusAccum, OnlyUpReplicasCountForValidUp) {
    // A valid copy of a SYNCING replica, and an invalid one of a DOWN replica.
    dbd_page_status_accum_t acc;
    dbd_page_status_accum_init(&acc, 2);
    dbd_page_status_t valid = ps_of(2, 0x5, true, false), invalid = ps_of(2, 0, false, false);
    dbd_page_status_accum_ok(&acc, &valid, DBD_CHAIN_SYNC_SYNC, region, DBD_CHAIN_STATUS_SYNCING, 0, 5);
    EXPECT_TRUE(acc.exist_valid);
    EXPECT_FALSE(acc.exist_valid_up);
    // No UP replica has been folded, so this holds for want of a counterexample.
    EXPECT_TRUE(acc.all_up_valid);
    EXPECT_EQ(acc.min_valid_up.pos, (uint32_t)DBD_MAX_REPLICA);
    dbd_page_status_accum_ok(&acc, &invalid, DBD_CHAIN_SYNC_SYNC, region, DBD_CHAIN_STATUS_DOWN, 1, 6);
    EXPECT_TRUE(acc.all_up_valid); // still no UP replica among the folded
    EXPECT_FALSE(acc.exist_valid_up);
    // Unlike the flags for UP replicas, this one and exist_page_dirty also count the invalid copy
    // on a DOWN replica.
    EXPECT_FALSE(acc.all_valid);
    EXPECT_TRUE(acc.exist_page_dirty);
    EXPECT_EQ(take(dbd_page_status_accum_item_to_string_alloc(&acc, 0)),
              "{{sync={2;0005};v=T;c=f;b=f;bg=f};s=sync;cs=syncing;id=5;e=T;d=f}");
}

TEST(DbdPageStatusAccum, DirtyWhenTheCopyMissesACleanReplica) {
    struct Case {
        uint16_t mask;
        bool dirty;
    };
    // A copy is dirty if it lacks a bit of the region's 0x5: 0x5 & ~0x1 leaves 0x4, while 0x5 &
    // ~0x7 leaves nothing.
    const Case cases[] = {{0x1, true}, {0x5, false}, {0x7, false}, {0x4, true}};
    for (const Case& c : cases) {
        dbd_page_status_accum_t acc;
        dbd_page_status_accum_init(&acc, 4);
        dbd_page_status_t ps = ps_of(2, c.mask, true, false);
        dbd_page_status_accum_ok(&acc, &ps, DBD_CHAIN_SYNC_SYNC, region, DBD_CHAIN_STATUS_UP, 3, 9);
        EXPECT_EQ(acc.exist_page_dirty, c.dirty) << c.mask;
    }
}

TEST(DbdPageStatusAccum, CleanedAndBlockedCopiesOfAllReplicas) {
    dbd_page_status_accum_t acc;
    dbd_page_status_accum_init(&acc, 2);
    // The two differ in blocked_global alone, so Abg ends as f while Ab stays T. Both are cleaned,
    // which makes them synced even under UNKNOWN.
    dbd_page_status_t a = ps_of(2, 0x5, true, true, true, true), b = ps_of(2, 0x5, true, true, true, false);
    dbd_page_status_accum_ok(&acc, &a, DBD_CHAIN_SYNC_UNKNOWN, region, DBD_CHAIN_STATUS_UP, 1, 2);
    dbd_page_status_accum_ok(&acc, &b, DBD_CHAIN_SYNC_UNKNOWN, region, DBD_CHAIN_STATUS_UP, 0, 1);
    EXPECT_EQ(text(acc), "{E=T;As=T;Es=T;Ac=T;Ec=T;Ab=T;Abg=f;Epd=f;Ev=T;Av=T;Ed=f;Ad=f;Euv=T;Auv=T;"
                         "muv={pos=0;id=1}}");
}

// Each death happens in a child process, so the failed calls leave the parent's accumulator
// unchanged and position 0 free for the real fold near the end.
TEST(DbdPageStatusAccumDeath, MisuseIsFatal) {
    dbd_page_status_accum_t acc;
    EXPECT_DEATH(dbd_page_status_accum_init(&acc, 5), "nreplica <= DBD_MAX_REPLICA");
    dbd_page_status_accum_init(&acc, 2);
    dbd_page_status_t ps = ps_of(2, 0x5, true, false);
    EXPECT_DEATH(dbd_page_status_accum_ok(&acc, &ps, DBD_CHAIN_SYNC_SYNC, region, DBD_CHAIN_STATUS_UP, 2, 1),
                 "pos < acc->nreplica");
    EXPECT_DEATH(dbd_page_status_accum_ok(&acc, &ps, DBD_CHAIN_SYNC_SYNC, region, dbd_chain_status{3}, 0, 1),
                 "v.DBD_OPAQUE_FIELD < DBD_CHAIN_STATUS_MAX");
    EXPECT_DEATH(dbd_page_status_accum_ok(&acc, &ps, DBD_CHAIN_SYNC_SYNC, region, DBD_CHAIN_STATUS_UP, 0, 0),
                 "store_id");
    // The bound here is DBD_MAX_REPLICA, not the count given to init.
    EXPECT_DEATH(dbd_page_status_accum_item_to_string_alloc(&acc, 4), "pos < DBD_MAX_REPLICA");
    dbd_page_status_accum_ok(&acc, &ps, DBD_CHAIN_SYNC_SYNC, region, DBD_CHAIN_STATUS_UP, 0, 1);
    // The ok just above filled position 0. A position takes one result, so a later error for it is
    // refused.
    EXPECT_DEATH(dbd_page_status_accum_error(&acc, FALSE, region, DBD_CHAIN_STATUS_UP, 0, 1), "!item->active");
}
