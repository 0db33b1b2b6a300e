/*
 * Answers whether a setting's name appears in a fixed list, so a name nobody listed is refused by
 * default.
 */
#include "daemon/HarmlessSettings.h"

#include <algorithm>
#include <iterator>

#include <boost/algorithm/string/predicate.hpp>

namespace qv {

namespace {

constexpr const char* harmlessKeys[] = {
    "LogLevel",
    "NetLog",
    "MaxLogSize",
    "LogRotate",
    "LogSqlite",
    "LogHashes",
    "LogMemoryUsage",
    "LogObjectDifferentiation",
    "FSLogEvents",
    "FSRescanInterval",
    "FSCutoffInterval",
    "FSSyncCutoffInterval",
    "FSGenericWatcher",
    "FollowMountPoints",
    "AwsSdkLogLevel",
    "ParallelTasks",
    "UseCompression",
    "LzmaLevel",
    "MultipartSinceSize",
    "MultipartPartSize",
    "QuickSearchDuplicates",
};

} // namespace

bool isHarmlessSetting(const std::string& key)
{
    // Whole names are compared without regard to case: "loglevel" matches "LogLevel", while
    // "LogLevel2" or an empty key matches nothing.
    return std::any_of(std::begin(harmlessKeys), std::end(harmlessKeys),
                       [&](const char* harmless) { return boost::iequals(key, harmless); });
}

} // namespace qv
