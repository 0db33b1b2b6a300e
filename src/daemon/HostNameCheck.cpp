/*
 * Compares the detected host name with a remembered one and acts on a difference. The start-up
 * check uses a small file as its memory: it moves the device's records first and writes the new
 * name afterwards. The periodic check compares with the account's name instead and only ends the
 * process. It leaves the file alone, so the next start still finds the old name there and does the
 * move.
 */
#include "daemon/HostNameCheck.h"

#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/QFSDAO.h"
#include "core/QvRestClientAccount.h"
#include "core/SettingsManager.h"
#include "daemon/JobServices.h"
#include "utils/FileUtil.h"

namespace qv {

namespace {

boost::filesystem::path lastHostNameFile()
{
    return svc<SettingsManager>()->getVarDir(true) / "lasthostname";
}

// Moves this device's records in the cloud and in the local mirror to the new name.
void moveDeviceTo(const std::string& stored, const std::string& current)
{
    try {
        const auto device = rest::getDeviceByHostName(stored);
        // No device under the old name means there is nothing to move; the caller then still
        // stores the new name.
        if (!device.is_object())
            return;
        // The account takes the found id and the new name before the services fetch their
        // configurations; the renames come last, so an exception from an earlier step skips them.
        svc<AccountInfo>()->setDeviceId(device.at("deviceId").get<std::int64_t>());
        svc<AccountInfo>()->setHostName(current);
        withService<BackupJobService>([](BackupJobService& backup) { backup.retrieveConfiguration(); });
        withService<RestoreJobService>([](RestoreJobService& restore) { restore.retrieveConfiguration(); });
        svc<AccountInfo>()->populateDeviceInfo();
        withService<BackupJobService>([](BackupJobService& backup) { backup.changeHostName(); });
        withService<RestoreJobService>([](RestoreJobService& restore) { restore.changeHostName(); });
        svc<db::QFSDAO>()->renameDevice(current);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Error in /devices request: {}", e.what()));
    }
}

} // namespace

void checkHostNameChanges()
{
    QV_INFO("Checking hostname changes ...");
    const auto file = lastHostNameFile();
    // No file content and an empty file are treated alike, as a first start: the name is recorded
    // without any cloud request.
    const auto stored = util::fileToString(file).value_or("");
    const auto current = svc<ClientInfo>()->detectHostName();
    if (stored.empty()) {
        QV_INFO("Last start Host name not found");
        util::stringTofile(current, file);
        return;
    }
    if (boost::iequals(stored, current)) {
        // A change of case alone, such as "MyPC" to "mypc", only refreshes the spelling in the
        // file.
        if (stored != current)
            util::stringTofile(current, file);
        QV_INFO("Host name {} is unchanged", stored);
        return;
    }
    moveDeviceTo(stored, current);
    // Reached only when the move did not throw. After a failure the file keeps the old name, so
    // the next start tries the move again.
    util::stringTofile(current, file);
    QV_INFO("Host name changed from {} to {}", stored, current);
}

void checkHostname()
{
    const auto current = svc<ClientInfo>()->detectHostName();
    const auto known = svc<AccountInfo>()->getHostName();
    // An empty name on either side means it is not known, which must not count as a change and
    // cause a restart.
    if (current.empty() || known.empty() || boost::iequals(current, known))
        return;
    QV_INFO("Hostname changed. Restarting ... ");
    util::exit(util::normalExit);
}

} // namespace qv
