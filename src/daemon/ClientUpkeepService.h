// The program's client upkeep: the device's default backup folders come from the host detection,
// the online log entries and the log archive go to the service through the account, and upgrades
// run the automatic upgrader. Provided to the daemon core as its ClientUpkeep
// (provideClientUpkeep). Blocks on the network as ClientUpkeep says.
#pragma once

#include "daemon/ClientUpkeep.h"

namespace qv {

class ClientUpkeepService : public ClientUpkeep {
public:
    std::vector<boost::filesystem::path> backupFolders() override;
    void submitLogEntries() override;
    void submitLogs() override;
    void upgradeClientIfNeeded(bool force) override;
    void upgradeClient(const std::string& address) override;
};

void provideClientUpkeep();

} // namespace qv
