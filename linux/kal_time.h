// Periodic timers, time of day, random numbers, host name and conversions.
#pragma once
#include "linux/sys_types.h"

struct kal_timer;
typedef void (*kal_timer_fn)(struct kal_timer* timer, void* arg);

struct kal_timer* kal_timer_create(void);
int kal_timer_set(struct kal_timer* t, kal_timer_fn callback, void* arg, uint32_t ms);
int kal_timer_enable(struct kal_timer* t);
int kal_timer_reset(struct kal_timer* t);
int kal_timer_disable(struct kal_timer* t);
void kal_timer_destroy(struct kal_timer* t);

int64_t sys_gettime(void);
uint32_t sys_random(uint32_t n);
uint64_t sys_random64(uint64_t max);

char* zel_sys_gethostname(void);
int kal_gethostname(char* buffer); // buffer of 65 bytes
int kal_atoi(const char* text);
uint16_t kal_htons(uint16_t v);
uint32_t kal_htonl(uint32_t v);
int kal_inet_to_string(char* buffer, uint32_t addr); // buffer of 16 bytes
