// ScopeLifeTime: reports how long a scope lasted on the monotonic clock, from its destructor.
// Used on any thread; the callback runs on the thread that ends the scope.
#pragma once

#include <chrono>
#include <functional>

namespace qv {

class ScopeLifeTime {
public:
    using Callback = std::function<void(std::chrono::nanoseconds)>;

    explicit ScopeLifeTime(Callback callback);
    ScopeLifeTime(const ScopeLifeTime&) = delete;
    ScopeLifeTime& operator=(const ScopeLifeTime&) = delete;
    ~ScopeLifeTime();

private:
    std::chrono::steady_clock::time_point m_start;
    Callback m_callback;
};

} // namespace qv
