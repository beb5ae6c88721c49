// A counter shared between threads, over the compiler's atomic built-ins:
// the library links no C++ standard library, so std::atomic is not at hand.
#ifndef TAVMS_PLATFORM_ATOMIC_H
#define TAVMS_PLATFORM_ATOMIC_H

namespace tavms {

// Plain data: it lives inside records allocated with malloc and is set with
// store() before another thread can see it.
struct AtomicInt {
    int value;

    int load() const { return __atomic_load_n(&value, __ATOMIC_ACQUIRE); }
    void store(int v) { __atomic_store_n(&value, v, __ATOMIC_RELEASE); }
    // Both return the value before the change.
    int fetchAdd(int delta) {
        return __atomic_fetch_add(&value, delta, __ATOMIC_ACQ_REL);
    }
    int fetchSub(int delta) {
        return __atomic_fetch_sub(&value, delta, __ATOMIC_ACQ_REL);
    }
    // Replaces `expected` by `desired`; on a mismatch, false with `expected`
    // set to the value found.
    bool compareExchange(int &expected, int desired) {
        return __atomic_compare_exchange_n(&value, &expected, desired, false,
                                           __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
};

} // namespace tavms

#endif
