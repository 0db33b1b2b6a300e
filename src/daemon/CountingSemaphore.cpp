/*
 * Keeps a count under a mutex and lets takers sleep while it is zero. Nothing caps the count, so
 * an extra release adds a slot for good.
 */
#include "daemon/CountingSemaphore.h"

#include "core/WatchDog.h"

namespace qv {

void counting_semaphore::acquire()
{
    std::unique_lock lock(m_mutex);
    if (m_count == 0) {
        svc<WatchDog>()->suspendThread();
        m_wake.wait(lock, [this] { return m_count != 0; });
        svc<WatchDog>()->updateThread("void qv::counting_semaphore::acquire()");
    }
    --m_count;
}

void counting_semaphore::release()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    // Notifies after unlocking, so the woken thread can take the mutex at once.
    m_wake.notify_one();
}

std::uint32_t counting_semaphore::available() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

} // namespace qv
