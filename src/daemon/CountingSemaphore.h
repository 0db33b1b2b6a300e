// Counted slots: bounds the transfers in flight of one backup or restore task. acquire blocks
// while no slot is free, with the thread's watchdog supervision suspended meanwhile; release may
// come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

class counting_semaphore {
public:
    explicit counting_semaphore(std::uint32_t count) : m_count(count) {}

    void acquire();
    void release();
    std::uint32_t available() const;

private:
    std::uint32_t m_count;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
};

} // namespace qv
