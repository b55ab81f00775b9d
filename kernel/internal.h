// Shared between the stand-in's own files only.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kernel/sched.h"

struct task_impl {
    std::mutex m;
    std::condition_variable cv;
};

// Interrupt context for the stand-in's callback threads.
void kernel_enter_interrupt();
void kernel_leave_interrupt();

// Clock internals.
uint64_t kclock_real_deadline_ns(unsigned long tick); // steady-clock ns for a tick
void kclock_notify_sleepers();
bool kclock_is_manual_internal();
void ktimer_clock_changed(); // manual mode switched
void ktimer_run_due_sync(); // manual mode: run timers due now, wait for them
// Writes the tail of the log to stderr (console output at a panic).
void klog_flush_console();
