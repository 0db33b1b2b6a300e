/*
 * Wraps deferred steps so that an exception ends in the log and not in the thread that runs them.
 * Worker steps pass through runRouteTask, which adds the watchdog; heartbeat steps go straight to
 * routeTaskCatching.
 */
#include "localrest/RouteTask.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/MultiThreadExecutor.h"
#include "core/Signals.h"
#include "core/WatchDog.h"

namespace qv::http {

namespace {

void routeTaskCatching(const char* name, const std::function<void()>& body)
{
    try {
        // boost::exception is caught first, because a type deriving from both bases would
        // otherwise lose its diagnostic details.
        body();
    } catch (const boost::exception&) {
        if (!prepareExit)
            QV_WARNING("{}", boost::current_exception_diagnostic_information(true));
    } catch (const std::exception& e) {
        if (!prepareExit)
            QV_WARNING("Error in thread proc {}: [{}] {}", __FILE__, name, e.what());
    } catch (...) {
        if (!prepareExit)
            QV_WARNING("Error in thread proc {}: [{}]", __FILE__, name);
    }
}

} // namespace

void runRouteTask(const char* name, const std::function<void()>& body)
{
    routeTaskCatching(name, [&] {
        // Created inside the guarded body, so a failure to register is logged too.
        WatchDogHelper watched(*svc<WatchDog>(), name);
        body();
    });
}

void scheduleRouteTask(const char* name, std::function<void()> body)
{
    // Only the pointer is captured: the name must outlive the queued step, as a string literal
    // does.
    svc<MultiThreadExecutor>()->schedule([name, body = std::move(body)] { runRouteTask(name, body); });
}

void postRouteStep(const char* name, std::function<void()> body)
{
    // The main thread reports to the watchdog already.
    boost::asio::post(heartbeat, [name, body = std::move(body)] { routeTaskCatching(name, body); });
}

} // namespace qv::http
