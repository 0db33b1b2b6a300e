// One warning line a minute at most for a refusal that a client can repeat at will (a local user
// who may not use the server connecting, a foreign web page sending requests): the log would fill
// otherwise. The refusals left out are counted into the next line. Any thread; one short lock,
// never held while the line is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/CoreModule.h"

namespace qv::http::server3 {

class RefusalLog {
public:
    explicit RefusalLog(std::chrono::steady_clock::duration interval = std::chrono::minutes(1));
    ~RefusalLog();

    // Logs the line that `line` makes from the number of refusals left out since the last line,
    // unless a line was logged within the interval.
    void warn(const std::function<std::string(std::uint64_t unlogged)>& line);

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

// " ({} more refused since the last report)", or nothing when none was left out.
std::string refusalsLeftOut(std::uint64_t unlogged);

} // namespace qv::http::server3
