// The working daemon's central object, one per process: its start-up (extra settings, halted
// marker, logging, local server, folder checks, sign-in, upgrade check, settings watching), its
// main loop (the heartbeat listeners that start jobs and poll the service) and its orderly
// shut-down. Created by the process entry on the main thread; `run` blocks on that thread until
// the heartbeat loop ends, which in practice is never: the process ends from inside it.
#pragma once

#include "core/CoreModule.h"

namespace qv {

class Dispatcher {
public:
    Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    virtual ~Dispatcher();

    void run(bool registerUser);
    // The `cli scan` command: the job services without the start-up, until no job is active.
    void runScanOnly();

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv
