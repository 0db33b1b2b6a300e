/*
 * Turns two text settings into values the logger can use, falling back instead of failing when a
 * text is not understood.
 */
#include "core/LogSettings.h"

#include <cstdio>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "core/CoreSettings.h"
#include "core/DaemonSettings.h"
#include "core/SettingsManager.h"
#include "utils/Schedule.h"
#include "utils/Time.h"

namespace qv::logs {

LogLevel configuredLevel()
{
    const auto text = confLogLevel.get();
    for (const auto& [name, level] : {std::pair{"ERROR", ERROR}, std::pair{"WARNING", WARNING},
                                      std::pair{"INFO", INFO}, std::pair{"TRACE", TRACE}}) {
        // Case is ignored but the whole word must match: "warning" gives WARNING, "WARN" falls
        // through to INFO.
        if (boost::iequals(text, name))
            return level;
    }
    std::fputs("Incorrect loglevel in settings. Using INFO level\n", stderr);
    return INFO;
}

void applyFakeTimeShift()
{
    const auto shift = confFakeTimeShift.get();
    if (shift.empty())
        return;
    try {
        // Assigned only once parsing has returned, so an exception cannot leave a half-set shift.
        util::fakeTimeShift = util::parseDelimitedTime(shift);
    } catch (const std::exception& e) {
        println("Fake time shift value '{}' error: {}", shift, e.what());
    }
}

} // namespace qv::logs
