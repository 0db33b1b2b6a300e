// The heartbeat listener "MessageCheck" and the cloud service's device actions: every pass it
// sends the jobs' current activity and pending log entries; every 300 s it refreshes the account
// information; every 30 s (setting `DeviceActionsCheckInterval`) it fetches the device's action
// events and carries them out, reloads changed configurations and checks the host name; after a
// manual start or stop or a changed configuration it runs the job starters at once. A start or
// stop for a job not known yet waits for the configurations of the next polls (three at most).
// Runs on the main thread inside the heartbeat loop (an upgrade runs on a thread of its own, a
// log submission on a worker queue); blocks on the network.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/CoreModule.h"

namespace qv {

class DeviceActions {
public:
    // `interrupted`: the run started after an unclean stop (the log level stays TRACE).
    explicit DeviceActions(bool interrupted);
    DeviceActions(const DeviceActions&) = delete;
    DeviceActions& operator=(const DeviceActions&) = delete;
    virtual ~DeviceActions();

    void messageCheck();
    // Fetches the device's action events and carries them out; database reset, host disabling,
    // log submission and restart act once after all events, in that order. True when an event
    // started or stopped a job.
    bool invokeActions();
    // One "Invoke" command (a JSON array); throws "Unsupported message" for anything unknown.
    void invoke(const nlohmann::json& document);

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv
