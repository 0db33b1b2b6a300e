/*
 * Turns the settings into a logger configuration and sets up what surrounds the log. prepareLogger
 * runs the steps in order, since the link needs the path from the finished configuration;
 * createLoggerConfig also serves alone when settings change while the logger runs.
 */
#include "daemon/DaemonLogging.h"

#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/CoreSettings.h"
#include "core/DaemonSettings.h"
#include "core/LogSettings.h"
#include "core/SettingsManager.h"
#include "daemon/TemporaryNetlog.h"
#include "utils/FileUtil.h"
#include "utils/Schedule.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

namespace fs = boost::filesystem;

bool netLogOn()
{
    // Any value but "no", in upper or lower case, counts as on.
    return !boost::iequals(confNetLog.get(), "no");
}

// The link is replaced only when what stands there is a link already (or nothing): a file of
// that name under /var/log belongs to someone else.
void linkLogIntoVarLog(const fs::path& logFile)
{
    boost::system::error_code error;
    const fs::path varLog = "/var/log";
    const auto link = varLog / logFile.filename();
    // With the logs already in /var/log, link and log file are the same path, and going on could
    // create a link that points to itself.
    if (fs::equivalent(fs::canonical(logFile.parent_path(), error), fs::canonical(varLog, error), error))
        return;
    const auto existing = fs::symlink_status(link, error);
    if (fs::exists(existing) && !fs::is_symlink(existing))
        return;
    // The old link must go first, because create_symlink fails on an existing name. Errors are
    // dropped: without write access the daemon just runs without the link.
    fs::remove(link, error);
    fs::create_symlink(logFile, link, error);
}

} // namespace

logs::LoggerConfig createLoggerConfig(bool interrupted)
{
    const auto logDir = svc<SettingsManager>()->getLogDir(true);
    logs::LoggerConfig config((logDir / (svc<SettingsManager>()->getApplicationName() + ".log")).string());
    const bool everything = interrupted || netLogOn() || confFSLogEvents.getBool();
    config.level = everything ? logs::TRACE : logs::configuredLevel();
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
    // Comes before createLoggerConfig, which copies util::fakeTimeShift into the configuration.
    logs::applyFakeTimeShift();
    const auto config = createLoggerConfig(interrupted);
    if (confCreateLogSymlink.getBool())
        linkLogIntoVarLog(config.path);
    configureServiceTemporaryNetlog(false);
    return config;
}

} // namespace qv
