/*
 * Three handle types wrap one kernel semaphore each, and the templates below give them the same
 * create, destroy, down and up. A mutex and a spin lock start with a count of 1, so one holder at
 * a time gets through; a counting semaphore starts with the caller's count. Nothing records who
 * holds a lock, so an unlock without a matching lock raises the count and lets a second holder in.
 */
#include "linux/kal_lock.h"

#include <new>

#include "kernel/wait.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

struct kal_mutex {
    struct semaphore sem;
};
struct kal_semaphore {
    struct semaphore sem;
};
struct kal_spinlock {
    struct semaphore sem;
};

// Logs a missing handle; the caller answers `result` for it.
static int missing_handle(int line, int result) {
    sys_eprintf("Invalid pointer at [%s:%i]\n", SYS_FILE, line);
    return result;
}

template <typename L>
static L* sem_create(int count) {
    L* l = new (sys_alloc_hint(sizeof(L), SYS_HINT_KERNEL)) L();
    sema_init(&l->sem, count);
    return l;
}

template <typename L>
static int sem_destroy(L* l, int missing) {
    if (!l) return missing_handle(__LINE__, missing);
    // Waiters are not looked for: no task may hold or await the semaphore when its memory goes.
    sys_free_hint(l, sizeof(L), SYS_HINT_KERNEL);
    return 0;
}

template <typename L>
static int sem_down(L* l) {
    if (!l) return missing_handle(__LINE__, -1);
    down(&l->sem);
    return 0;
}

template <typename L>
static int sem_up(L* l) {
    if (!l) return missing_handle(__LINE__, -1);
    up(&l->sem);
    return 0;
}

struct kal_mutex* kal_mutex_create(void) { return sem_create<kal_mutex>(1); }
int kal_mutex_destroy(struct kal_mutex* m) { return sem_destroy(m, 0); }
int kal_mutex_lock(struct kal_mutex* m) { return sem_down(m); }
int kal_mutex_unlock(struct kal_mutex* m) { return sem_up(m); }

struct kal_semaphore* kal_semaphore_create(int count) { return sem_create<kal_semaphore>(count); }
int kal_semaphore_destroy(struct kal_semaphore* s) { return sem_destroy(s, 0); }
int kal_semaphore_down(struct kal_semaphore* s) { return sem_down(s); }
int kal_semaphore_up(struct kal_semaphore* s) { return sem_up(s); }

// What is there is taken without the sleeping path; the rest one at a time.
int kal_semaphore_down_n(struct kal_semaphore* s, uint32_t n) {
    if (!s) return missing_handle(__LINE__, -1);
    while (n && down_trylock(&s->sem) == 0) n--;
    // With n = 5 and 3 free, three tries succeed, the fourth fails, and this loop sleeps for the
    // other 2 while keeping the 3.
    for (; n; n--) down(&s->sem);
    return 0;
}

int kal_semaphore_up_n(struct kal_semaphore* s, uint32_t n) {
    if (!s) return missing_handle(__LINE__, -1);
    for (; n; n--) up(&s->sem);
    return 0;
}

struct kal_spinlock* kal_spinlock_create(void) { return sem_create<kal_spinlock>(1); }
// Unlike the other two kinds, a missing handle answers -1 here, not 0.
int kal_spinlock_destroy(struct kal_spinlock* s) { return sem_destroy(s, -1); }
int kal_spinlock_lock(struct kal_spinlock* s) { return sem_down(s); }
int kal_spinlock_unlock(struct kal_spinlock* s) { return sem_up(s); }
