#include "infr/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/kal_timer.h"
#include "linux/sys_mem.h"
#include "tests/support/test_support.h"

namespace {

// A client that keeps what it receives as "prefix+suffix|text|id|message".
struct Capture {
    std::mutex mutex; // clients are called from any thread
    std::vector<std::string> lines;
};

void capture_handler(void* env, trace_line* p, const char* text, uint64_t id, const char* message) {
    Capture* c = static_cast<Capture*>(env);
    std::lock_guard<std::mutex> hold(c->mutex);
    c->lines.push_back(std::string(p->prefix) + p->suffix + "|" + (text ? text : "-") + "|" +
                                                std::to_string(id) + "|" + message);
}

struct Name {
    const char *module, *kind, *prefix, *suffix;
};

// Points live for the module's life, as at real call sites.
const Name names[] = {
    {"DBD_CLIENT", "", "DBD_CLIENT", ""},
    {"DBD_CLIENT", "_OP", "DBD_CLIENT", ":OP"},
    {"DBD_CLIENT_MANAGER", "", "DBD_CLIENT_MANAGER", ""},
    {"STAT", "", "DBD_CLIENT", ""},
    {"STAT", "", "CCB", ":STAT"},
};
constexpr int npoints = 5;
constinit trace_line points[npoints];

int formatted; // counts messages that were formatted

const char* message() {
    formatted++;
    return "m";
}

// The calling protocol of a trace point; answers whether it was on.
bool hit(int i) {
    const Name& n = names[i];
    if (!trace_line_on(&points[i], n.module, n.kind, n.prefix, n.suffix, "trace_test.cpp", 100 + i)) return false;
    trace_fire(&points[i], sys_sprintf("%s", message()));
    return true;
}

std::vector<std::string> active(trace_client_t* c) {
    char** list;
    uint32_t n;
    trace_client_active(c, &list, &n);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; i++) {
        out.push_back(list[i]);
        sys_free(list[i], strlen(list[i]) + 1);
    }
    if (list) sys_free(list, n * sizeof(char*));
    return out;
}

class Trace : public ::testing::Test {
  protected:
    void SetUp() override {
        client = trace_client(capture_handler, &cap);
        ASSERT_NE(client, nullptr);
        klog_clear_all();
        formatted = 0;
    }
    void TearDown() override {
        trace_client_free(client); // frees its rules
        trace_all(FALSE);
    }
    Capture cap;
    trace_client_t* client = nullptr;
};

} // namespace

// A rule is the module followed directly by the kind.
TEST_F(Trace, RuleMatchesModuleFollowedByKind) {
    struct Case {
        const char* rule;
        bool on[npoints];
    };
    const Case cases[] = {
        {"DBD_CLIENT", {1, 0, 0, 0, 0}},
        {"DBD_CLIENT_OP", {0, 1, 0, 0, 0}},
        {"DBD_CLIENT_MANAGER", {0, 0, 1, 0, 0}},
        {"STAT", {0, 0, 0, 1, 1}},
        {"DBD_CLIENT_", {0, 0, 0, 0, 0}},
        {"DBD", {0, 0, 0, 0, 0}},
        {"DBD_CLIENT_OPX", {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        trace_client_add(client, c.rule);
        for (int i = 0; i < npoints; i++) {
            EXPECT_EQ(hit(i), c.on[i]) << "point " << i;
            EXPECT_EQ(hit(i), c.on[i]) << "point " << i << ", second use";
        }
        trace_client_remove(client, c.rule);
        for (int i = 0; i < npoints; i++) EXPECT_FALSE(hit(i)) << "point " << i << " after removal";
    }
    trace_client_add(client, "DBD_CLIENT_OP");
    EXPECT_TRUE(trace_check("DBD_CLIENT", trace_op));
    EXPECT_FALSE(trace_check("DBD_CLIENT", ""));
    EXPECT_FALSE(trace_check("DBD_CLIENT_OP", "_X"));
}

// "STAT" reaches the statistics of the client and of the transports, each
// with its own prefix and suffix; lines reach only the client of the rule.
TEST_F(Trace, SharedModuleLinesCarryTheirComponentsPrefix) {
    Capture other;
    trace_client_t* c2 = trace_client(capture_handler, &other);
    ASSERT_NE(c2, nullptr);
    trace_client_add(client, trace_stat);
    hit(3);
    hit(4);
    hit(0);
    EXPECT_EQ(cap.lines, (std::vector<std::string>{"DBD_CLIENT|-|0|m", "CCB:STAT|-|0|m"}));
    EXPECT_TRUE(other.lines.empty());
    EXPECT_EQ(formatted, 2);
    trace_client_free(c2);
}

// Messages are formatted only for points that are on.
TEST_F(Trace, OffPointsFormatNothing) {
    for (int k = 0; k < 3; k++) EXPECT_FALSE(hit(1));
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(points[1].state.load(), TRACE_OFF);
    trace_client_add(client, "DBD_CLIENT_OP");
    EXPECT_EQ(points[1].state.load(), TRACE_UNKNOWN); // a change of the rules resets every point
    EXPECT_TRUE(hit(1));
    EXPECT_EQ(formatted, 1);
    trace_client_remove(client, "DBD_CLIENT_OP");
    EXPECT_FALSE(hit(1));
    EXPECT_EQ(formatted, 1);
}

// Trace-all switches every point on but sends lines only where rules do;
// a fire to nobody still frees its message (the leak checker would see it).
TEST_F(Trace, TraceAllWithoutRuleDeliversToNobody) {
    trace_all(TRUE);
    EXPECT_TRUE(hit(2));
    EXPECT_EQ(points[2].client_mask.load(), 0u);
    EXPECT_TRUE(cap.lines.empty());
    trace_client_add(client, "DBD_CLIENT_MANAGER");
    EXPECT_TRUE(hit(2));
    EXPECT_EQ(cap.lines.size(), 1u);
    trace_all(FALSE);
    trace_client_remove(client, "DBD_CLIENT_MANAGER");
    EXPECT_FALSE(hit(2));
}

// Duplicates are found by what is stored, so a long name is kept once; only
// its stored 63 characters remove it; the unchanged cases reset nothing.
TEST_F(Trace, DuplicatesAndLongNames) {
    trace_client_add(client, "DBD_CLIENT");
    trace_client_add(client, "DBD_CLIENT");
    EXPECT_EQ(active(client), std::vector<std::string>{"DBD_CLIENT"});
    EXPECT_TRUE(hit(0));

    std::string long_name(70, 'L');
    std::string stored(63, 'L');
    trace_client_add(client, long_name.c_str());
    EXPECT_TRUE(hit(0));
    trace_client_add(client, long_name.c_str()); // present already: no change, no reset
    trace_client_add(client, "DBD_CLIENT");
    EXPECT_EQ(points[0].state.load(), TRACE_ON);
    EXPECT_EQ(active(client), (std::vector<std::string>{"DBD_CLIENT", stored}));

    trace_client_remove(client, long_name.c_str()); // not what is stored: nothing happens
    EXPECT_EQ(points[0].state.load(), TRACE_ON);
    EXPECT_EQ(active(client).size(), 2u);
    trace_client_remove(client, stored.c_str());
    EXPECT_EQ(active(client), std::vector<std::string>{"DBD_CLIENT"});

    // One removal switches the points off at their next use.
    trace_client_remove(client, "DBD_CLIENT");
    EXPECT_FALSE(hit(0));
}

TEST_F(Trace, FullTableRefusesAndFreedEntriesAreReused) {
    char name[16];
    for (int i = 0; i < NTRACES; i++) {
        snprintf(name, sizeof name, "R%03d", i);
        trace_client_add(client, name);
    }
    EXPECT_EQ(active(client).size(), (size_t)NTRACES);
    EXPECT_FALSE(hit(0));
    trace_client_add(client, "DBD_CLIENT");
    EXPECT_EQ(klog_count("<3>TRACE:trace_client_add:table overflow\n"), 1);
    EXPECT_EQ(points[0].state.load(), TRACE_OFF); // nothing reset
    EXPECT_FALSE(hit(0));

    trace_client_remove(client, "R100");
    trace_client_add(client, "DBD_CLIENT");
    std::vector<std::string> rules = active(client);
    ASSERT_EQ(rules.size(), (size_t)NTRACES);
    EXPECT_EQ(rules[100], "DBD_CLIENT");
    EXPECT_TRUE(hit(0));
}

namespace {

void emit_retrans(const char* text, uint64_t id) {
    trace_point_str_id("RPC", "_RETRANS", "RPC_CLIENT", ":RETRANS", text, id, "sent %d", 7);
}

int calls;
int counted() { return ++calls; }

void emit_counted() { trace_point("RPC", "_RETRANS", "RPC_CLIENT", ":RETRANS", "n=%d", counted()); }

} // namespace

// The console client's line: prefix, suffix, then text, id (at least four hex
// digits) and message, each after a colon.
TEST_F(Trace, ConsoleLineFormat) {
    struct Case {
        const char* text;
        uint64_t id;
        const char* want;
    };
    const Case cases[] = {
        {nullptr, 0x12, "<3>RPC_CLIENT:RETRANS:0012:sent 7\n"},
        {"vol1", 0x12, "<3>RPC_CLIENT:RETRANS:vol1:0012:sent 7\n"},
        {"vol1", 0, "<3>RPC_CLIENT:RETRANS:vol1:sent 7\n"},
        {nullptr, 0, "<3>RPC_CLIENT:RETRANS:sent 7\n"},
        {nullptr, 0x1122334455667788ull, "<3>RPC_CLIENT:RETRANS:1122334455667788:sent 7\n"},
    };
    calls = 0;
    emit_counted();
    EXPECT_EQ(calls, 0);
    trace_add("RPC_RETRANS");
    for (const Case& c : cases) {
        klog_clear_all();
        emit_retrans(c.text, c.id);
        EXPECT_EQ(klog_text(), c.want);
    }
    emit_counted();
    EXPECT_EQ(calls, 1);
    trace_remove("RPC_RETRANS");
    klog_clear_all();
    emit_retrans("vol1", 1);
    emit_counted();
    EXPECT_EQ(klog_text(), "");
    EXPECT_EQ(calls, 1);
}

TEST_F(Trace, ClientSlots) {
    EXPECT_NE(trace_console(), nullptr);
    EXPECT_EQ(trace_client_idx(trace_console()), 0u);
    EXPECT_GE(trace_client_idx(client), 1u);
    // Take every remaining slot; the next answers none.
    std::vector<trace_client_t*> taken;
    while (trace_client_t* c = trace_client(capture_handler, &cap)) taken.push_back(c);
    EXPECT_EQ(taken.size(), (size_t)NCLIENT - 2);
    // A freed slot is the next one handed out, and its rules went with it.
    trace_client_t* c = taken[3];
    uint32_t idx = trace_client_idx(c);
    trace_client_add(c, "DBD_CLIENT");
    trace_client_free(c);
    EXPECT_FALSE(trace_check("DBD_CLIENT", ""));
    EXPECT_EQ(trace_client(capture_handler, &cap), c);
    EXPECT_EQ(trace_client_idx(c), idx);
    EXPECT_TRUE(active(c).empty());
    for (trace_client_t* t : taken) trace_client_free(t);
}

TEST_F(Trace, LinesListsRegisteredPointsOnce) {
    for (int i = 0; i < npoints; i++) hit(i);
    int seen[npoints] = {};
    int n = 0;
    for (trace_line* p = trace_lines(); p && n < 100000; p = p->next, n++) {
        for (int i = 0; i < npoints; i++) seen[i] += p == &points[i];
    }
    ASSERT_LT(n, 100000);
    for (int i = 0; i < npoints; i++) {
        EXPECT_EQ(seen[i], 1) << i;
        EXPECT_STREQ(points[i].file, "trace_test.cpp");
        EXPECT_EQ(points[i].line, 100u + i);
    }
}

// Control commands change rules while device threads register and fire: the
// list of points must stay a list with every point in it once.
TEST_F(Trace, ConcurrentRegistrationKeepsTheList) {
    static constinit trace_line racing[64];
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    constexpr int ndevices = 4;
    std::vector<std::thread> devices;
    for (int t = 0; t < ndevices; t++) {
        devices.emplace_back([&] {
            started++;
            do {
                for (auto& p : racing) {
                    if (trace_line_on(&p, "RACE", "", "RACE", "", "trace_test.cpp", 1))
                        trace_fire(&p, sys_sprintf("x"));
                }
            } while (!stop);
        });
    }
    // The rules change only once every device thread is running.
    std::thread control([&] {
        while (started < ndevices) std::this_thread::yield();
        for (int k = 0; k < 2000; k++) {
            trace_client_add(client, "RACE");
            trace_client_remove(client, "RACE");
        }
        stop = true;
    });
    control.join();
    for (auto& d : devices) d.join();
    int n = 0, mine = 0;
    for (trace_line* p = trace_lines(); p && n < 100000; p = p->next, n++)
        mine += p >= &racing[0] && p < &racing[64];
    ASSERT_LT(n, 100000) << "the list of points has a loop";
    EXPECT_EQ(mine, 64);
}

namespace {

constinit trace_line timer_point;
std::atomic<int> timer_hits{0};

void timer_cb(kal_timer*, void*) {
    if (trace_point_on(timer_point, "KAL_SOCKET", "_TRACE", "KAL_SOCKET", ":TRACE")) {
        trace_fire(&timer_point, sys_sprintf("kal_sock_recv() len = %i\n", 5));
        timer_hits++;
    }
}

} // namespace

// Socket callbacks run in interrupt context, where nothing may sleep: a point
// registers and fires there.
TEST_F(Trace, PointFiresInInterruptContext) {
    kclock_manual(true);
    trace_client_add(client, "KAL_SOCKET_TRACE");
    kal_timer* t = kal_timer_create();
    kal_timer_set(t, timer_cb, nullptr, 10);
    kal_timer_enable(t);
    kclock_advance_ms(30);
    kal_timer_disable(t);
    kal_timer_destroy(t);
    kclock_manual(false);
    EXPECT_GE(timer_hits.load(), 1);
    ASSERT_FALSE(cap.lines.empty());
    EXPECT_EQ(cap.lines[0], "KAL_SOCKET:TRACE|-|0|kal_sock_recv() len = 5\n");
}

namespace {

// A client that traces again and changes the rules from inside its handler,
// as a diagnostic client may: neither may find the facility's lock held.
struct Reentrant {
    trace_client_t* self = nullptr;
    Capture inner;
    int depth = 0;
};

void reentrant_handler(void* env, trace_line*, const char*, uint64_t, const char*) {
    Reentrant* r = static_cast<Reentrant*>(env);
    if (r->depth++) return;
    trace_client_add(r->self, "DBD_CLIENT_MANAGER");
    hit(2);
    trace_client_remove(r->self, "DBD_CLIENT_MANAGER");
}

} // namespace

TEST_F(Trace, HandlerMayTraceAndChangeRules) {
    Reentrant r;
    r.self = trace_client(reentrant_handler, &r);
    ASSERT_NE(r.self, nullptr);
    trace_client_add(r.self, "DBD_CLIENT");
    EXPECT_TRUE(hit(0));
    EXPECT_EQ(r.depth, 2); // its own line, then the line of the point it fired
    EXPECT_EQ(formatted, 2);
    // The handler's rule changes reset every point, the firing one included.
    EXPECT_EQ(points[0].state.load(), TRACE_UNKNOWN);
    EXPECT_TRUE(hit(0));
    EXPECT_EQ(points[0].state.load(), TRACE_ON);
    trace_reset();
    EXPECT_EQ(points[0].state.load(), TRACE_UNKNOWN);
    EXPECT_EQ(points[0].client_mask.load(), 0u);
    trace_client_free(r.self);
}

TEST(TraceDeath, InvariantsAreFatal) {
    EXPECT_DEATH(trace_client(nullptr, nullptr), "Assertion failed 'closure.handler'");
    EXPECT_DEATH(trace_client_add(trace_console(), nullptr), "Assertion failed 's'");
    EXPECT_DEATH(trace_client_add(nullptr, "X"), "Assertion failed 'client'");
    trace_client_t bad = {NCLIENT, {capture_handler, nullptr}};
    EXPECT_DEATH(trace_client_free(&bad), "Assertion failed 'c->idx < NCLIENT'");
}

// Without the console client, trace_add and trace_remove do nothing.
TEST(TraceExit, NoConsoleNoConsoleRules) {
    EXPECT_EXIT(
        {
            trace_client_free(trace_console());
            trace_add("DBD_CLIENT");
            bool added = trace_check("DBD_CLIENT", "");
            _exit(trace_console() == nullptr && !added ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
