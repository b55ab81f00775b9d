// Test and host controls of the kernel stand-in (never used by module code).
#pragma once
#include <cstdint>
#include <string>

// Log ring as text; lines split on "\n" (a partial last line is kept).
std::string klog_text();
void klog_clear_all();
bool klog_contains(const std::string& s);

// Manual clock: jiffies and time of day move only by kclock_advance_*.
// Turning it on resets jiffies to 0 and keeps the time of day at tod_usec.
void kclock_manual(bool on, uint64_t tod_usec = 1000000000ull * 1000000ull);
bool kclock_is_manual();
// Advances tick by tick; due timers have run when the call returns.
void kclock_advance_ms(uint64_t ms);
void kclock_advance_us(uint64_t us);
// Waits (real time, up to timeout_ms) until n tasks are in a timed sleep.
bool kclock_wait_sleepers(int n, int timeout_ms = 10000);
int kclock_sleepers();

// Kernel threads started and not yet returned from their function.
int kthread_running(void);
// When set, yield() first calls fn on the yielding task (null: none), so a
// test can order what happens while a task waits by yielding.
void kyield_hook(void (*fn)(void));

void krandom_seed(uint64_t seed);
void kernel_set_hostname(const char* name);

// When on, a parked task (a panicked module thread) ends the process instead,
// so death tests can observe module panics. The test support turns it on.
void kpark_aborts(bool on);
