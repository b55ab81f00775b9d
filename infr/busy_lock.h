// A lock that never sleeps, for short sections of shared state that are
// reached from threads under different locks and from interrupt context.
// Hold it only around a few loads and stores: no allocation, no logging, no
// calls out.
#pragma once
#include <atomic>

struct busy_lock {
    std::atomic<bool> held{false};
};

inline void busy_lock_take(struct busy_lock* l) {
    while (l->held.exchange(true, std::memory_order_acquire)) {
        while (l->held.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

inline void busy_lock_give(struct busy_lock* l) { l->held.store(false, std::memory_order_release); }

// Holds l for the scope; give() releases it early (before a fatal path).
class busy_hold {
  public:
    explicit busy_hold(struct busy_lock* l) : l_(l) { busy_lock_take(l_); }
    ~busy_hold() { give(); }
    busy_hold(const busy_hold&) = delete;
    busy_hold& operator=(const busy_hold&) = delete;
    void give() {
        if (l_) busy_lock_give(l_);
        l_ = nullptr;
    }

  private:
    struct busy_lock* l_;
};
