// Kernel log: printk into a ring with the "<n>" level prefixes kept.
#pragma once
#include <cstdarg>
#include "kernel/types.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list ap);
void dump_stack(void);
[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The kernel's oops report for a forced fault: the BUG line and the stack.
void kernel_oops(const char* file, int line);

// The kernel's own formatter: printf conversions, except that %p prints the
// address as zero-padded hexadecimal digits without a 0x prefix.
int kvsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int ksnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Parks the calling task for good (uninterruptibly). With the test switch
// kpark_aborts on, the process ends instead so that death tests can see it.
[[noreturn]] void kernel_park_current(void);


// Log ring access (dmesg-like): copies at most n-1 bytes of the ring into buf,
// NUL-terminated; returns the number of bytes the ring holds.
size_t klog_read(char* buf, size_t n);
void klog_clear(void);
