/*
 * Switches the temporary network log on and arms a delayed task that switches it off. The end time
 * is either newly written to a small JSON file or read back from it, and both cases share the same
 * arming code.
 */
#include "daemon/TemporaryNetlog.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "core/Logger.h"
#include "core/MultiThreadExecutor.h"
#include "core/SettingsManager.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

constexpr auto NETLOG_PERIOD = std::chrono::hours(168);

// Gives nothing for a missing file, a JSON value that is not a string, or a past end, whose file
// is deleted. Malformed JSON throws and is caught in configureServiceTemporaryNetlog.
std::optional<TimePoint> storedEnd()
{
    const auto file = serviceTemporaryNetlogFile();
    const auto text = util::fileToString(file);
    if (!text)
        return std::nullopt;
    const auto document = nlohmann::json::parse(*text);
    if (!document.is_string())
        return std::nullopt;
    const auto end = util::toTimePoint(util::fromIsoString(document.get<std::string>()));
    if (end < util::now()) {
        util::remove(file);
        return std::nullopt;
    }
    return end;
}

TimePoint storeNewEnd()
{
    // Cut to whole seconds because the file keeps no finer time.
    const auto end = std::chrono::time_point_cast<std::chrono::seconds>(util::now() + NETLOG_PERIOD);
    const nlohmann::json document = util::toIsoString(util::toTimeT(end));
    util::stringTofile(document.dump(), serviceTemporaryNetlogFile());
    return end;
}

} // namespace

boost::filesystem::path serviceTemporaryNetlogFile()
{
    return svc<SettingsManager>()->getVarDir(true) / "ServiceTemporaryNetlogUntil";
}

void configureServiceTemporaryNetlog(bool enable)
{
    try {
        const auto end = enable ? std::optional(storeNewEnd()) : storedEnd();
        // With no stored end the flag is left untouched, so passing false does not switch a
        // running log off.
        if (!end)
            return;
        logs::isServiceTemporaryNetlog = true;
        QV_INFO("Temporary netlog enabled by service request");
        // A delay rather than a wall-clock time: the program's clock may run shifted.
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(*end - util::now());
        svc<MultiThreadExecutor>()->schedule(
            MtTask([] {
                logs::isServiceTemporaryNetlog = false;
                QV_INFO("Temporary netlog by service request expired and disabled");
            }).timeout(delay));
    } catch (...) {
        // The network log stays as it was.
    }
}

} // namespace qv
