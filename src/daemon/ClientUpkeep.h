// What the daemon core calls of the client's upkeep: the device's default backup folders, the
// online log entries and log files sent to the service, and the automatic upgrade. Provided to the
// program at start (ProvidedService.h); without it the daemon does none of these. Called on the
// main thread (`submitLogs` on a worker queue); the calls block on the network.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "daemon/ProvidedService.h"

namespace qv {

class ClientUpkeep {
public:
    virtual ~ClientUpkeep() = default;

    // The folders the device backs up by default (shares on storage devices).
    virtual std::vector<boost::filesystem::path> backupFolders() = 0;
    // Sends the buffered log entries when they are due.
    virtual void submitLogEntries() = 0;
    // Sends the log files (device action "SubmitLog").
    virtual void submitLogs() = 0;
    // Installs a newer client when the service offers one (and `Autoupgrade` or `force` allows).
    virtual void upgradeClientIfNeeded(bool force) = 0;
    // Installs the client bundle from the address; throws when that fails.
    virtual void upgradeClient(const std::string& address) = 0;
};

QV_PROVIDED_SERVICE(ClientUpkeep);

} // namespace qv
