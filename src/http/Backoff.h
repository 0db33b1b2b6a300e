// The retry delay kept per operation by callers of the HTTP client: random, growing, capped, and
// forgotten after a quiet spell. Owned by one thread at a time; `wait` blocks that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

namespace qv::http {

class BackoffDelayObject {
public:
    BackoffDelayObject();

    void wait();
    // The same, its sleep cut into slices of at most a second with `check` run between them.
    void wait(const std::function<void()>& check);
    std::int64_t getJitter();

    std::int64_t delay() const { return m_delay; }

    // How the object sleeps and reads the wall clock (seconds); tests replace both.
    using Sleeper = std::function<void(std::int64_t seconds)>;
    using WallClock = std::function<std::int64_t()>;
    static void setSleeper(Sleeper sleeper);
    static void setWallClock(WallClock clock);

private:
    std::int64_t m_lastWait = 0;
    std::int64_t m_delay = 5;
    std::minstd_rand m_generator;
};

} // namespace qv::http
