/*
 * Keeps the service's JSON document and the backup jobs built from it in step, and tells whether
 * local edits still have to be sent. Three versions meet here: the live document, the baseline it
 * was last matched with, and a newer service copy. Local edits leave the baseline alone, so
 * isConfigChanged finds them by comparing the two, and a merge weighs all three before the newer
 * copy becomes the baseline. Methods open to other threads hold the configuration lock while they
 * use the document; the watch remover has its own mutex because the whole process shares it.
 */
#include "daemon/BackupConfiguration.h"

#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/assert.hpp>

#include "core/DaemonSettings.h"
#include "core/Log.h"
#include "daemon/BackupSetImpl.h"

namespace qv {

namespace {

// Seconds in a day: the wrap for start times that would fall below zero, and the start time of a
// new job whose description has none.
constexpr std::time_t backupConfigDay = 24 * 3600;

// Keys taken over from a newer service copy; a change of any of them changes the throttle.
constexpr std::array<const char*, 14> backupConfigMergedKeys = {
    "encryptionMethod",         "settingsMap",           "pauseBackups",
    "pauseBackupsStartTime",    "pauseBackupsEndTime",   "throttleNetwork",
    "throttleNetworkBandwidth", "throttleNetworkPercentage", "throttleNetworkStartTime",
    "throttleNetworkEndTime",   "throttleCPU",           "throttleCPUStartTime",
    "throttleCPUEndTime",       "throttleCPUPercentage"};

// The mutex and the remover are function-local statics, built on first call, so installing a
// remover does not depend on the initialization order of source files.
std::mutex& backupConfigWatchMutex()
{
    static std::mutex mutex;
    return mutex;
}

BackupConfiguration::WatchRemover& backupConfigWatchRemover()
{
    static BackupConfiguration::WatchRemover remover;
    return remover;
}

// The fallback stands in for an absent key or an absent parent object. A key that is present with
// the value null yields null, not the fallback.
json backupConfigValue(const json& document, const json::json_pointer& pointer, const json& fallback)
{
    return document.contains(pointer) ? document.at(pointer) : fallback;
}

// An integer setting of the document; anything else, or a value outside 32 bits, is the default.
std::int32_t backupConfigInt(const json& document, const char* key, std::int32_t fallback)
{
    const auto it = document.find(key);
    if (it == document.end() || !it->is_number_integer())
        return fallback;
    const auto value = it->get<std::int64_t>();
    // The range is tested on the 64-bit value before narrowing: 3000000000 gives the fallback
    // instead of wrapping to -1294967296.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return fallback;
    return std::int32_t(value);
}

std::optional<std::int32_t> backupConfigTimeOfDay(const json& document, const char* key)
{
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string())
        return std::nullopt;
    const auto seconds = util::fromIsoString(it->get<std::string>());
    // Zero is a valid time (midnight), so only negative results and those too large for the 32-bit
    // field count as unset.
    if (seconds < 0 || seconds > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return std::int32_t(seconds);
}

// A start time typed as local wall-clock time, moved into UTC and then by the account's zone.
std::time_t backupConfigStartTime(std::time_t seconds)
{
    // Each offset is taken off in turn, with a day added first if the result would be negative.
    // For 01:00 and a local offset of two hours, 3600 is below 7200, so 90000 - 7200 = 82800,
    // which is 23:00 UTC. The cast gives both list elements one type, which a loop over a braced
    // list needs.
    for (const std::int64_t offset : {std::int64_t(util::getLocalTimeOffset()), util::userTimezoneShift.load()}) {
        if (seconds < offset)
            seconds += backupConfigDay;
        seconds -= offset;
    }
    return seconds;
}

} // namespace

// The setting is matched without regard to case, and unknown text counts as automatic. A new
// document asks with allowAuto; getEncryptionMethod asks without it, so its callers get "System"
// where "Auto" would stand.
std::string defaultEncryptionMethod(bool allowAuto)
{
    const std::string type = confDefaultEncryptionKeyType.get();
    if (boost::algorithm::iequals(type, "personal"))
        return "Personal";
    if (boost::algorithm::iequals(type, "none"))
        return "None";
    if (boost::algorithm::iequals(type, "system"))
        return "System";
    return allowAuto ? "Auto" : "System";
}

// An empty function uninstalls the remover, since removeWatches tests it before the call.
void BackupConfiguration::setWatchRemover(WatchRemover remover)
{
    std::lock_guard guard(backupConfigWatchMutex());
    backupConfigWatchRemover() = std::move(remover);
}

void BackupConfiguration::removeWatches(const BackupSet::Ptr& job) const
{
    WatchRemover remover;
    {
        // The remover is copied under the mutex and called after its release, so it may take other
        // locks or install a new remover without a deadlock. A call already under way can
        // therefore still use the one just replaced.
        std::lock_guard guard(backupConfigWatchMutex());
        remover = backupConfigWatchRemover();
    }
    if (remover)
        remover(job);
}

BackupSet::Ptr BackupConfiguration::buildJob(json& ruleSet)
{
    return BackupSet::Ptr(newBackupSet(this, ruleSet));
}

void BackupConfiguration::loadJsonConfiguration(const json& backupConfig)
{
    BOOST_ASSERT(backupConfig.is_object());
    loadDocument(backupConfig);
}

void BackupConfiguration::jobLoaded(const BackupSet::Ptr& job)
{
    if (job->getId().isZero())
        job->setId(UUID::random());
    logNextStartTime(job);
}

json BackupConfiguration::freshDocument() const
{
    // "defaultImplementation" marks a document created on this device: while it is present,
    // isConfigChanged reports a change without comparing anything.
    json fresh = {{"backupRuleSets", json::array()},
                  {"detachedRuleSets", json::array()},
                  {"generation", 0},
                  {"nativeImplementation", true},
                  {"defaultImplementation", true}};
    const auto method = defaultEncryptionMethod(true);
    // "Auto" is expressed by leaving the key out, which makes getEncryptionMethod ask the setting
    // again at each call.
    if (method != "Auto")
        fresh["encryptionMethod"] = method;
    return fresh;
}

json BackupConfiguration::getBackupConfiguration() const
{
    std::lock_guard guard(lock());
    // The keys are erased from a copy, so the live document keeps its detached jobs and its mark.
    // Erasing an absent key does nothing.
    json copy = document();
    copy.erase("detachedRuleSets");
    copy.erase("defaultImplementation");
    return copy;
}

BackupSet::Ptr BackupConfiguration::addNewJob(const json& description)
{
    // A description without "name" or "includePath" throws while the rule set is still a local
    // value, before the document is touched.
    json rules = json::array({{{"verb", Verbs::Include}, {"predicate", Predicates::Path},
                               {"path", description.at("includePath").get<std::string>()}}});
    const std::array<std::pair<const char*, Verbs::Verb>, 3> retention = {
        {{"archivedMaxAge", Verbs::ArchivedMaxAge},
         {"maxVersionsNumber", Verbs::MaxVersionsNumber},
         {"versionMaxAge", Verbs::VersionMaxAge}}};
    for (const auto& [key, verb] : retention) {
        // A missing or negative limit adds no rule; 0 does add one, with length 0.
        const auto length = description.value(key, std::int64_t(-1));
        if (length >= 0)
            rules.push_back({{"verb", verb}, {"predicate", Predicates::Extensions}, {"length", length}});
    }
    const int schedule = description.value("schedule", 0);
    json ruleSet = {{"brs", std::move(rules)},
                    {"scheduleType", schedule},
                    {"enabled", description.value("enabled", true)},
                    {"jobId", UUID::random().str()},
                    {"name", description.at("name").get<std::string>()}};
    if (schedule != ScheduleTypes::Continuous) {
        // Starting from a full day makes the default local midnight before the account's shift is
        // applied: with an offset of two hours, 86400 - 7200 = 79200, which is 22:00 UTC.
        const auto start = description.contains("startTime")
                               ? util::toTimeT(description.at("startTime").get<TimePoint>())
                               : backupConfigDay;
        ruleSet["dtStart"] = util::toIsoString(backupConfigStartTime(start));
    }

    BackupSet::Ptr job;
    {
        std::lock_guard guard(lock());
        const char* target = description.value("detached", false) ? "detachedRuleSets" : "backupRuleSets";
        auto& array = document()[target];
        array.push_back(std::move(ruleSet));
        try {
            // The job is built from the element stored in the document, not from the local value,
            // so the element has to be added first. If building throws, it is taken out again;
            // otherwise the document would hold a rule set without a job.
            job = buildJob(array.back());
        } catch (...) {
            array.erase(array.size() - 1);
            throw;
        }
        m_jobs.push_front(job);
    }
    logNextStartTime(job);
    return job;
}

// Merges the listed keys one by one and returns true only if a local value became different, so an
// edit that was kept does not count.
bool BackupConfiguration::mergeTopLevelKeys(const json& newer)
{
    std::lock_guard guard(lock());
    auto& doc = document();
    const auto& base = baseline();
    // An absent key reads as null, which lets the merge treat adding and removing a key like any
    // other change. The result is a copy, so later writes to the document cannot alter it.
    const auto valueOf = [](const json& object, const char* key) {
        const auto found = object.find(key);
        return found == object.end() ? json() : *found;
    };
    // Taken over without a merge: checkConfigChanges compares generations and would otherwise
    // bring in the same copy again.
    doc["generation"] = valueOf(newer, "generation");
    // The document now follows a service copy. With the mark left in, isConfigChanged would go on
    // returning true.
    doc.erase("defaultImplementation");
    bool changed = false;
    for (const char* key : backupConfigMergedKeys) {
        const json mine = valueOf(doc, key);
        // A key the user changed here keeps the local value; the settings merge key by key.
        const json merged = jobMergeThreeWay(valueOf(base, key), mine, valueOf(newer, key));
        changed = changed || merged != mine;
        // Null means the merge ended without the key, so it is erased rather than stored as null.
        if (merged.is_null())
            doc.erase(key);
        else
            doc[key] = merged;
    }
    return changed;
}

bool BackupConfiguration::mergeConfiguration(const Ptr& newer)
{
    MergeRules rules{"backup", "backupRuleSets", [this](json& ruleSet) { return buildJob(ruleSet); },
                     [this](const BackupSet::Ptr& job) { removeWatches(job); },
                     [this](const BackupSet::Ptr& job) { logNextStartTime(job); }};
    // Jobs and keys are merged while the old baseline is in place. If the baseline moved first, it
    // would equal the newer copy, and every value the service had changed would look like a local
    // edit. The result covers the top-level keys alone, so the caller must deal with changed jobs
    // whatever it is.
    mergeJobs(newer->jobs(), rules);
    const bool changed = mergeTopLevelKeys(newer->getBackupConfiguration());
    // Whatever differs from the service's copy now is an edit of this device still to be sent.
    setBaseline(newer->document());
    return changed;
}

bool BackupConfiguration::isConfigChanged()
{
    std::lock_guard guard(lock());
    const auto& doc = document();
    const auto& base = baseline();
    if (doc.value("defaultImplementation", json(false)) == json(true))
        return true;
    if (doc.at("backupRuleSets").size() != base.at("backupRuleSets").size())
        return true;
    // Only these three entries of the settings map count. "LastUpdated", written just before each
    // submission, is left out, or it would make every submission cause the next.
    for (const char* key : {"/settingsMap/Host", "/settingsMap/HostType", "/settingsMap/gHostID"}) {
        const json::json_pointer pointer(key);
        if (backupConfigValue(doc, pointer, nullptr) != backupConfigValue(base, pointer, nullptr))
            return true;
    }
    // Each key is paired with the value its absence stands for: a document without
    // "throttleCPUPercentage" equals a baseline that holds -1.
    const std::array<std::pair<const char*, json>, 10> compared = {{{"encryptionMethod", "System"},
                                                                    {"pauseBackupsStartTime", nullptr},
                                                                    {"pauseBackupsEndTime", nullptr},
                                                                    {"throttleNetworkBandwidth", -1},
                                                                    {"throttleNetworkPercentage", -1},
                                                                    {"throttleNetworkStartTime", -1},
                                                                    {"throttleNetworkEndTime", -1},
                                                                    {"throttleCPUStartTime", -1},
                                                                    {"throttleCPUEndTime", -1},
                                                                    {"throttleCPUPercentage", -1}}};
    for (const auto& [key, fallback] : compared) {
        const json::json_pointer pointer(std::string("/") + key);
        if (backupConfigValue(doc, pointer, fallback) != backupConfigValue(base, pointer, fallback))
            return true;
    }
    // Jobs are matched by id, since their order may differ. A detached job has no partner in the
    // baseline and passes; an added ordinary job already shows in the count above.
    for (const auto& job : m_jobs) {
        if (job->isSync())
            continue;
        const std::string id = job->getId();
        for (const auto& ruleSet : base.at("backupRuleSets"))
            if (jobRuleSetId(ruleSet) == id && job->isDifferentRuleSets(ruleSet) == RuleSetComparisons::Different)
                return true;
    }
    return false;
}

std::string BackupConfiguration::getEncryptionMethod() const
{
    std::lock_guard guard(lock());
    const auto it = document().find("encryptionMethod");
    return it != document().end() && it->is_string() ? it->get<std::string>() : defaultEncryptionMethod(false);
}

void BackupConfiguration::addSetting(const std::string& key, const std::string& value)
{
    std::lock_guard guard(lock());
    // Creates "settingsMap" if it is absent or null; a value of another kind that is not an object
    // makes this throw.
    document()["settingsMap"][key] = value;
}

ThrottleConfiguration BackupConfiguration::getThrottleConfiguration() const
{
    std::lock_guard guard(lock());
    const auto& doc = document();
    ThrottleConfiguration throttle;
    const auto pauseStart = backupConfigTimeOfDay(doc, "pauseBackupsStartTime");
    const auto pauseEnd = backupConfigTimeOfDay(doc, "pauseBackupsEndTime");
    // A pause needs both ends; with one missing or unreadable, it stays disabled and both times
    // keep -1.
    if (pauseStart && pauseEnd) {
        throttle.pauseEnabled = true;
        throttle.pauseStart = *pauseStart;
        throttle.pauseEnd = *pauseEnd;
    }
    throttle.networkStart = backupConfigInt(doc, "throttleNetworkStartTime", -1);
    throttle.networkEnd = backupConfigInt(doc, "throttleNetworkEndTime", -1);
    throttle.networkBandwidth = backupConfigInt(doc, "throttleNetworkBandwidth", -1);
    const auto percentage = backupConfigInt(doc, "throttleNetworkPercentage", 100);
    // The unsigned cast catches both sides in one test: -1 becomes 4294967295 and so gives 100, as
    // 150 does, while 0 stays 0.
    throttle.networkPercentage = std::uint32_t(percentage) > 100 ? 100 : percentage;
    throttle.cpuStart = backupConfigInt(doc, "throttleCPUStartTime", -1);
    throttle.cpuEnd = backupConfigInt(doc, "throttleCPUEndTime", -1);
    throttle.cpuPercentage = backupConfigInt(doc, "throttleCPUPercentage", -1);
    return throttle;
}

void BackupConfiguration::logNextStartTime(const BackupSet::Ptr& job) const
{
    if (job->getEnabled() && !job->isScheduleContinuous())
        QV_INFO("Backup job {} is scheduled at {:l}", job->getName(), job->getNextStartTime());
}

BackupConfiguration::Ptr newBackupConfiguration(const json& document)
{
    // The pointer owns the object before loading starts, so it is released if the load throws. The
    // result is never null.
    BackupConfiguration::Ptr configuration(new BackupConfiguration());
    if (document.is_object()) {
        configuration->loadJsonConfiguration(document);
        return configuration;
    }
    configuration->resetConfiguration();
    configuration->resetConfigChanged();
    return configuration;
}

} // namespace qv
