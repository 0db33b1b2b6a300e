// Heartbeat: the daemon's main loop, an ordered list of named listeners called one after another
// with a pause of about five seconds between passes. A listener's std::exception is logged and the
// pass goes on; anything else (a stop request) leaves run(), a Boost exception with the listener's
// name attached. run() and addHeartbeatListener() belong to the
// main thread; shutdown() and getLastTag() may be called from any thread. run() blocks until
// shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/exception/info.hpp>

#include "core/CoreModule.h"

namespace qv {

// Attached to an exception that leaves a listener: the listener's name.
using heartbeat_handler = boost::error_info<struct heartbeat_handler_tag, std::string>;

class Heartbeat {
public:
    using Listener = std::function<void()>;

    // `pauseStep` is one of the five sleeps between passes; tests shorten it.
    explicit Heartbeat(std::chrono::milliseconds pauseStep = std::chrono::seconds(1));
    virtual ~Heartbeat();

    void addHeartbeatListener(const std::string& name, Listener listener, const std::string& before = {});
    void run();
    void shutdown();
    std::string getLastTag() const;

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv
