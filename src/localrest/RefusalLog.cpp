/*
 * Thins out repeated warnings: warn either logs a line and resets the count, or only adds to the
 * count, which the next logged line reports.
 */
#include "localrest/RefusalLog.h"

#include <mutex>

#include <fmt/format.h>

#include "core/Log.h"

namespace qv::http::server3 {

struct RefusalLog::Impl {
    explicit Impl(std::chrono::steady_clock::duration interval) : interval(interval) {}

    const std::chrono::steady_clock::duration interval;
    std::mutex mutex;
    std::chrono::steady_clock::time_point lastLine;
    // Lets the first refusal through whatever the clock reads, as lastLine means nothing until
    // then.
    bool logged = false;
    std::uint64_t unlogged = 0;
};

RefusalLog::RefusalLog(std::chrono::steady_clock::duration interval) : m_impl(interval) {}

RefusalLog::~RefusalLog() = default;

void RefusalLog::warn(const std::function<std::string(std::uint64_t)>& line)
{
    std::uint64_t leftOut = 0;
    {
        auto& impl = *m_impl;
        std::lock_guard lock(impl.mutex);
        const auto now = std::chrono::steady_clock::now();
        // With a one-minute interval, refusals at 0, 10, 20 and 70 seconds log at 0 and at 70, the
        // latter with a count of 2.
        if (impl.logged && now - impl.lastLine < impl.interval) {
            ++impl.unlogged;
            return;
        }
        impl.logged = true;
        impl.lastLine = now;
        leftOut = impl.unlogged;
        impl.unlogged = 0;
    }
    QV_WARNING("{}", line(leftOut));
}

std::string refusalsLeftOut(std::uint64_t unlogged)
{
    return unlogged ? fmt::format(" ({} more refused since the last report)", unlogged) : std::string();
}

} // namespace qv::http::server3
