// WatchDog: keeps the daemon from hanging silently. Registered threads report progress; a silent
// one is warned about and finally sent SIGUSR1 (crash report, process end). It also times the
// heartbeat listeners, prints the "heartbeat" line for the supervising parent, ends the process
// when that parent has died, and leaves out warnings across a suspend of the machine.
// Public operations are called from any thread and only post work to the watchdog's own thread;
// updateHeartbeat belongs to the main thread. Nothing here blocks except shutdown (joins).
#pragma once

#include <chrono>
#include <string>

#include "core/CoreModule.h"

namespace qv {

class WatchDog {
public:
    // Every wait of the watchdog; the defaults are the daemon's, tests shorten them.
    struct Periods {
        std::chrono::milliseconds warning = std::chrono::minutes(5);
        std::chrono::milliseconds error = std::chrono::minutes(15);
        std::chrono::milliseconds heartbeatHandler = std::chrono::minutes(5);
        std::chrono::milliseconds parentCheck = std::chrono::seconds(5);
        std::chrono::milliseconds suspendTick = std::chrono::minutes(1);
        std::chrono::milliseconds suspendGap = std::chrono::minutes(5);
        std::chrono::seconds heartbeatLine = std::chrono::seconds(60);
    };

    // The periods a default-constructed watchdog (the process-wide one) takes.
    static void setDefaultPeriods(const Periods& periods);

    WatchDog();
    explicit WatchDog(const Periods& periods);
    virtual ~WatchDog();

    void startThread(const std::string& name);
    void updateThread(const std::string& message);
    // Call before a long, known wait: the thread is not watched again until its next update.
    void suspendThread();
    void removeThread();
    void updateHeartbeat(const std::string& name);
    void shutdown();

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

// Registers the calling thread for the length of a scope.
class WatchDogHelper {
public:
    WatchDogHelper(WatchDog& watchDog, const std::string& name);
    WatchDogHelper(const WatchDogHelper&) = delete;
    WatchDogHelper& operator=(const WatchDogHelper&) = delete;
    virtual ~WatchDogHelper();

private:
    WatchDog& m_watchDog;
};

} // namespace qv
