#include "daemon/DaemonLogging.h"

#include <unistd.h>

#include <cstdio>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/CoreSettings.h"
#include "core/DaemonSettings.h"
#include "core/SettingsManager.h"
#include "daemon/TemporaryNetlog.h"
#include "utils/FileUtil.h"
#include "utils/Schedule.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

namespace fs = boost::filesystem;

logs::LogLevel configuredLevel()
{
    const auto text = confLogLevel.get();
    for (const auto& [name, level] : {std::pair{"ERROR", logs::ERROR}, std::pair{"WARNING", logs::WARNING},
                                      std::pair{"INFO", logs::INFO}, std::pair{"TRACE", logs::TRACE}}) {
        if (boost::iequals(text, name))
            return level;
    }
    std::fputs("Incorrect loglevel in settings. Using INFO level\n", stderr);
    return logs::INFO;
}

bool netLogOn()
{
    return !boost::iequals(confNetLog.get(), "no");
}

void applyFakeTimeShift()
{
    const auto shift = confFakeTimeShift.get();
    if (shift.empty())
        return;
    try {
        util::fakeTimeShift = util::parseDelimitedTime(shift);
    } catch (const std::exception& e) {
        println("Fake time shift value '{}' error: {}", shift, e.what());
    }
}

// The link is replaced only when what stands there is a link already (or nothing): a file of
// that name under /var/log belongs to someone else.
void linkLogIntoVarLog(const fs::path& logFile)
{
    boost::system::error_code error;
    const fs::path varLog = "/var/log";
    const auto link = varLog / logFile.filename();
    if (fs::equivalent(fs::canonical(logFile.parent_path(), error), fs::canonical(varLog, error), error))
        return;
    const auto existing = fs::symlink_status(link, error);
    if (fs::exists(existing) && !fs::is_symlink(existing))
        return;
    fs::remove(link, error);
    fs::create_symlink(logFile, link, error);
}

} // namespace

logs::LoggerConfig createLoggerConfig(bool interrupted)
{
    const auto logDir = svc<SettingsManager>()->getLogDir(true);
    logs::LoggerConfig config((logDir / (svc<SettingsManager>()->getApplicationName() + ".log")).string());
    const bool everything = interrupted || netLogOn() || confFSLogEvents.getBool();
    config.level = everything ? logs::TRACE : configuredLevel();
    config.console = svc<SettingsManager>()->getBool(KEY_VERBOSE_MODE, false);
    config.maxSize = confMaxLogSize.getInt();
    config.timeShift = util::fakeTimeShift;
    config.rotate = confLogRotate.getBool();
    return config;
}

logs::LoggerConfig prepareLogger(bool interrupted)
{
    if (netLogOn())
        prettyPrint() = true;
    applyFakeTimeShift();
    const auto config = createLoggerConfig(interrupted);
    if (confCreateLogSymlink.getBool())
        linkLogIntoVarLog(config.path);
    configureServiceTemporaryNetlog(false);
    return config;
}

} // namespace qv
