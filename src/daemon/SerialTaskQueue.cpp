/*
 * Work waits in a deque, and a post to an idle queue starts a detached thread that takes pieces
 * from the front until none is left. m_running, guarded by m_lock, keeps it to one thread at a
 * time.
 */
#include "daemon/SerialTaskQueue.h"

#include <thread>

#include <boost/exception/diagnostic_information.hpp>

#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/WatchDog.h"
#include "utils/Error.h"

namespace qv {

SerialTaskQueue::SerialTaskQueue(std::string name, Runner runner)
    : m_name(std::move(name)), m_runner(std::move(runner))
{
}

void SerialTaskQueue::post(Work work, const std::shared_ptr<void>& holder)
{
    std::lock_guard lock(m_lock);
    m_work.push_back(std::move(work));
    if (m_running)
        return;
    m_running = true;
    std::thread([this, holder] { drain(); }).detach();
}

void SerialTaskQueue::drain()
{
    WatchDogHelper watched(*svc<WatchDog>(), m_name);
    for (;;) {
        Work work;
        {
            std::lock_guard lock(m_lock);
            if (m_work.empty()) {
                m_running = false;
                return;
            }
            work = std::move(m_work.front());
            m_work.pop_front();
        }
        // Runs unlocked: m_lock is not recursive, so work that posts to its own queue would
        // otherwise deadlock.
        m_runner(work);
    }
}

void SerialTaskQueue::clear()
{
    std::lock_guard lock(m_lock);
    // m_running stays as it is: a live thread finds the deque empty and leaves by itself.
    m_work.clear();
}

bool SerialTaskQueue::isRunning() const
{
    std::lock_guard lock(m_lock);
    return m_running;
}

void SerialTaskQueue::runLogged(const Work& work)
{
    // boost::exception is caught before std::exception, so an error that is both gets the fuller
    // diagnostic text.
    try {
        work();
    } catch (const thread_interrupted&) {
    } catch (const boost::exception&) {
        if (!prepareExit)
            QV_WARNING("{}", boost::current_exception_diagnostic_information(true));
    } catch (const std::exception& e) {
        if (!prepareExit)
            QV_WARNING("Error in thread proc {}: [{}] {}", BOOST_CURRENT_FUNCTION, __FILE__, e.what());
    } catch (...) {
        if (!prepareExit)
            QV_WARNING("Error in thread proc {}: [{}]", BOOST_CURRENT_FUNCTION, __FILE__);
    }
}

} // namespace qv
