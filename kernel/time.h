// Clock ticks at HZ 100, time of day and kernel timers.
#pragma once
#include "kernel/types.h"

#define HZ 100

unsigned long kernel_jiffies(void);
#define jiffies (kernel_jiffies())

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)

struct ktimeval { // the kernel's timeval (the POSIX name is taken in user space)
    long tv_sec;
    long tv_usec;
};
void do_gettimeofday(struct ktimeval* tv);

struct timer_list {
    unsigned long expires;
    void (*function)(unsigned long);
    unsigned long data;
    // stand-in bookkeeping
    timer_list* next_;
    timer_list* prev_;
    int pending_;
};

void init_timer(struct timer_list* t);
void add_timer(struct timer_list* t);
int mod_timer(struct timer_list* t, unsigned long expires);
int del_timer(struct timer_list* t);
int del_timer_sync(struct timer_list* t);
int timer_pending(const struct timer_list* t);
