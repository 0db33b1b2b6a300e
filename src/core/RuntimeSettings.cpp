/*
 * Answers each question of the runtime layer through a setting object or the settings manager, and
 * keeps no state of its own.
 */
#include "core/RuntimeSettings.h"

#include "core/CoreSettings.h"
#include "core/SettingsManager.h"

namespace qv::runtime {

bool dumpable()
{
    return confDumpable.getBool();
}

bool softShutdown()
{
    return confSoftShutdown.getBool();
}

bool batchMode()
{
    return svc<SettingsManager>()->getBool(KEY_BATCH_MODE, false);
}

// isTrue counts an undecided value as no and reads the setting afresh, while getBool keeps its
// first answer until the setting's cache is dropped.
bool heartbeatTest()
{
    return confHeartbeatTest.isTrue();
}

bool logMemoryUsage()
{
    return confLogMemoryUsage.getBool();
}

std::optional<long> parentPid()
{
    // An integer setting without a default raises when it has no valid value.
    try {
        return confParentPid.getInt();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int parallelTasks()
{
    return confParallelTasks.getInt();
}

std::string envTag()
{
    return confEnvTag.get();
}

boost::filesystem::path varDir()
{
    return svc<SettingsManager>()->getVarDir();
}

std::optional<boost::filesystem::path> hook(const std::string& name)
{
    return svc<SettingsManager>()->getHook(name);
}

} // namespace qv::runtime
