// AtomicCounterLock: counts a scope in an atomic counter (running worker threads, shutdowns in
// progress). Any thread; never blocks.
#pragma once

#include <atomic>

namespace qv {

template <typename Counter> class AtomicCounterLock {
public:
    explicit AtomicCounterLock(Counter& counter) : m_counter(counter), m_before(counter++) {}
    AtomicCounterLock(const AtomicCounterLock&) = delete;
    AtomicCounterLock& operator=(const AtomicCounterLock&) = delete;
    ~AtomicCounterLock() { --m_counter; }

    // The counter's value before this lock raised it.
    auto before() const { return m_before; }

private:
    Counter& m_counter;
    decltype(std::declval<Counter&>().load()) m_before;
};

} // namespace qv
