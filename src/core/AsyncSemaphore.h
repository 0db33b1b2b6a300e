// AsyncSemaphore: calls a function once the last of a group of asynchronous operations has
// finished. Acquire, release and wrapped calls may come from any threads; the callback runs on the
// thread of the last release, outside any lock. Never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/assert.hpp>

namespace qv {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
public:
    using Callback = std::function<void()>;

    // Holds the count up for a scope; the semaphore's owner keeps it alive.
    class ScopedLock {
    public:
        explicit ScopedLock(const std::shared_ptr<AsyncSemaphore>& semaphore);
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        ~ScopedLock();

    private:
        AsyncSemaphore* m_semaphore;
    };

    static std::shared_ptr<AsyncSemaphore> create(Callback callback);

    void acquire();
    void release();
    // No operation of the group is under way.
    bool idle() const { return m_count == 0; }

    std::function<void()> wrap(std::function<void()> fn);

    template <typename Arg> std::function<void(Arg)> wrap(std::function<void(Arg)> fn)
    {
        BOOST_ASSERT(fn);
        acquire();
        return [self = shared_from_this(), fn = std::move(fn)](Arg arg) {
            fn(std::forward<Arg>(arg));
            self->release();
        };
    }

private:
    explicit AsyncSemaphore(Callback callback);

    Callback m_callback;
    std::atomic<std::uint64_t> m_count{0};
};

} // namespace qv
