/*
 * Keeps one atomic count of the operations under way; wrap raises it when the wrapper is made, not
 * when it runs, so the count stays up until that call has finished.
 */
#include "core/AsyncSemaphore.h"

namespace qv {

AsyncSemaphore::ScopedLock::ScopedLock(const std::shared_ptr<AsyncSemaphore>& semaphore)
    : m_semaphore(semaphore.get())
{
    m_semaphore->acquire();
}

AsyncSemaphore::ScopedLock::~ScopedLock()
{
    m_semaphore->release();
}

AsyncSemaphore::AsyncSemaphore(Callback callback) : m_callback(std::move(callback)) {}

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(Callback callback)
{
    return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(std::move(callback)));
}

void AsyncSemaphore::acquire()
{
    ++m_count;
}

void AsyncSemaphore::release()
{
    // fetch_sub returns the value before the subtraction, so 1 means that this release reached
    // zero.
    if (m_count.fetch_sub(1) == 1 && m_callback)
        m_callback();
}

std::function<void()> AsyncSemaphore::wrap(std::function<void()> fn)
{
    acquire();
    return [self = shared_from_this(), fn = std::move(fn)] {
        if (fn)
            fn();
        self->release();
    };
}

} // namespace qv
