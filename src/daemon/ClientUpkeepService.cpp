/*
 * Adapts the daemon core's upkeep interface to the account, the host detection and the upgrader.
 * The methods keep no state and look their services up at each call, so provideClientUpkeep only
 * registers a factory.
 */
#include "daemon/ClientUpkeepService.h"

#include <memory>

#include "core/AccountInfo.h"
#include "core/AutoUpgrader.h"
#include "core/BackupDirs.h"
#include "core/ClientInfo.h"
#include "core/Log.h"
#include "utils/Error.h"

namespace qv {

std::vector<boost::filesystem::path> ClientUpkeepService::backupFolders()
{
    std::vector<boost::filesystem::path> folders;
    auto& account = *svc<AccountInfo>();
    // One bad entry costs only itself: if the second of three folders throws, the first and third
    // are still returned.
    for (const auto& dir : svc<ClientInfo>()->getBackupDirs()->dirs) {
        // A folder the account's root cannot hold is skipped: it is no local folder of this device.
        try {
            folders.push_back(account.toRealPath(dir.path));
        } catch (const std::exception& e) {
            QV_WARNING("Backup folder {} skipped: {}", dir.path.string(), e.what());
        }
    }
    return folders;
}

void ClientUpkeepService::submitLogEntries()
{
    svc<AccountInfo>()->submitLogEntiries();
}

void ClientUpkeepService::submitLogs()
{
    svc<AccountInfo>()->submitLogs();
}

void ClientUpkeepService::upgradeClientIfNeeded(bool force)
{
    // The qv:: prefix picks the free function; without it the name would find this method and
    // recurse without end.
    qv::upgradeClientIfNeeded(force);
}

void ClientUpkeepService::upgradeClient(const std::string& address)
{
    qv::upgradeClient(address);
}

void provideClientUpkeep()
{
    provideService<ClientUpkeep>([] { return std::make_shared<ClientUpkeepService>(); });
}

} // namespace qv
