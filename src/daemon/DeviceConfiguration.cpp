/*
 * Keeps two views of the device's jobs in step: the JSON rule sets under "drss" and the job
 * objects built on them. A new job enters through appendJob, which stores the rule set first and
 * then builds the job on it; deleteRestoreJobSet takes both away again. mergeConfiguration takes
 * over a newer service copy and settles the baseline that isConfigChanged later compares with.
 * Appending, deleting and host name updates hold the configuration lock, as the document and the
 * job list are shared.
 */
#include "daemon/DeviceConfiguration.h"

#include <stdexcept>

#include <boost/assert.hpp>

#include "core/AccountInfo.h"
#include "daemon/DeviceSetImpl.h"
#include "utils/Error.h"

namespace qv {

namespace {

json deviceConfigIncludeRule(const Path& path)
{
    return json::array({{{"verb", Verbs::Include}, {"predicate", Predicates::Path}, {"path", path.string()}}});
}

std::string deviceConfigHostId()
{
    return UUID(svc<AccountInfo>()->getDeviceId()).str();
}

} // namespace

DeviceSet::Ptr DeviceConfiguration::buildJob(json& ruleSet)
{
    // newDeviceSet hands over a job without a reference, so this pointer takes the first one. The
    // rule set is passed by reference because the job drops an unreadable cutoff from it.
    return DeviceSet::Ptr(newDeviceSet(this, ruleSet));
}

void DeviceConfiguration::loadJsonConfiguration(const json& deviceConfig)
{
    BOOST_ASSERT(deviceConfig.is_object());
    loadDocument(deviceConfig);
}

json DeviceConfiguration::freshDocument() const
{
    // "defaultImplementation" marks a document made here and not yet merged with the service's:
    // isConfigChanged reports a change while it stands, and mergeConfiguration removes it.
    return {{"drss", json::array()},
            {"generation", 0},
            {"nativeImplementation", true},
            {"defaultImplementation", true},
            {"strHostName", svc<AccountInfo>()->getHostName()},
            {"gHostID", deviceConfigHostId()}};
}

json DeviceConfiguration::getDeviceConfiguration() const
{
    std::lock_guard guard(lock());
    json copy = document();
    copy.erase("defaultImplementation");
    return copy;
}

// A rule set that no job can be built from does not stay in the document.
DeviceSet::Ptr DeviceConfiguration::appendJob(json ruleSet)
{
    std::lock_guard guard(lock());
    auto& ruleSets = jobRuleSetArray(document(), "drss");
    ruleSets.push_back(std::move(ruleSet));
    DeviceSet::Ptr job;
    try {
        // Built from the array's own element, not from the moved-out parameter, because the job
        // works on the document's rule set.
        job = buildJob(ruleSets.back());
    } catch (...) {
        ruleSets.erase(ruleSets.size() - 1);
        throw;
    }
    // New jobs go to the front but their rule sets to the back, so positions in the two lists do
    // not match; pair them by id.
    m_jobs.push_front(job);
    return job;
}

DeviceSet::Ptr DeviceConfiguration::createRestoreJobSet(const std::string& name, const Path& target,
                                                        const Path& cloudPath)
{
    // Held over the name check and the append, so that no job of the same name slips in between.
    // appendJob locks again on this thread, which needs a recursive lock.
    std::lock_guard guard(lock());
    for (const auto& job : m_jobs)
        if (job->getName().str() == name)
            QV_THROW(std::runtime_error("Device with same name already exist"));
    return appendJob({{"drs", deviceConfigIncludeRule(cloudPath)},
                      {"enabled", true},
                      {"schedule", ScheduleTypes::Once},
                      {"dtStart", util::toIsoString(util::nowUTC() - 1)},
                      {"iDirection", DeviceSetImpl::RESTORE_DIRECTION},
                      {"overwriteDirective", OverwriteDirectives::Overwrite},
                      {"id", UUID::random().str()},
                      {"name", name},
                      {"strTargetPath", target.string()}});
}

DeviceSet::Ptr DeviceConfiguration::createSyncJobSet(const std::string& name, const Path& path, const Path& target)
{
    return appendJob({{"drs", deviceConfigIncludeRule(path)},
                      {"schedule", ScheduleTypes::Continuous},
                      {"enabled", true},
                      {"iDirection", DeviceSetImpl::SYNC_DIRECTION},
                      {"overwriteDirective", OverwriteDirectives::Overwrite},
                      {"id", UUID::random().str()},
                      {"name", name},
                      {"strTargetPath", target.string()}});
}

bool DeviceConfiguration::deleteRestoreJobSet(const UUID& id)
{
    DeviceSet::Ptr job;
    {
        std::lock_guard guard(lock());
        for (auto it = m_jobs.begin(); it != m_jobs.end() && !job; ++it)
            if ((*it)->getId() == id) {
                job = *it;
                m_jobs.erase(it);
                break;
            }
    }
    if (!job)
        return false;
    // Destroyed after it has left the list and the lock taken above is released. Its rule set goes
    // last, because the job is built on it.
    job->destroy();
    std::lock_guard guard(lock());
    auto& ruleSets = document().at("drss");
    for (auto entry = ruleSets.begin(); entry != ruleSets.end(); ++entry)
        if (entry->is_object() && entry->value("id", json()) == json(id.str())) {
            ruleSets.erase(entry);
            break;
        }
    return true;
}

void DeviceConfiguration::updateHostName()
{
    const auto hostName = svc<AccountInfo>()->getHostName();
    const auto hostId = deviceConfigHostId();
    std::lock_guard guard(lock());
    document()["strHostName"] = hostName;
    document()["gHostID"] = hostId;
}

DeviceSet::Ptr DeviceConfiguration::findSyncSet() const
{
    for (const auto& job : jobs())
        if (job->isSync())
            return job;
    return nullptr;
}

void DeviceConfiguration::mergeConfiguration(const Ptr& newer)
{
    MergeRules rules{"restore", "drss", [this](json& ruleSet) { return buildJob(ruleSet); }, {}, {}};
    mergeJobs(newer->jobs(), rules);
    // Throws for a copy without a generation before the local generation, the default mark and the
    // baseline are set below.
    const auto generation = newer->getDeviceConfiguration().at("generation");
    std::lock_guard guard(lock());
    document()["generation"] = generation;
    const bool wasDefault = document().value("defaultImplementation", json(false)) == json(true);
    document().erase("defaultImplementation");
    // Whatever differs from the service's copy now is an edit of this device still to be sent;
    // the merged local document of a new device is taken as sent.
    if (wasDefault)
        resetConfigChanged();
    else
        setBaseline(newer->document());
}

bool DeviceConfiguration::isConfigChanged()
{
    std::lock_guard guard(lock());
    const auto& doc = document();
    const auto& base = baseline();
    if (doc.value("defaultImplementation", json(false)) == json(true))
        return true;
    // Catches added and removed jobs, the sync job included: two rule sets against three in the
    // baseline is a change. The loop below looks only for edits, in restore jobs whose id is on
    // both sides.
    if (doc.at("drss").size() != base.at("drss").size())
        return true;
    for (const auto& job : m_jobs) {
        if (job->isSync())
            continue;
        const std::string id = job->getId().str();
        for (const auto& ruleSet : base.at("drss"))
            if (jobRuleSetId(ruleSet) == id && job->isDifferentRuleSets(ruleSet) == RuleSetComparisons::Different)
                return true;
    }
    return false;
}

DeviceConfiguration::Ptr newDeviceConfiguration(const json& document)
{
    DeviceConfiguration::Ptr configuration(new DeviceConfiguration());
    if (document.is_object()) {
        configuration->loadJsonConfiguration(document);
        return configuration;
    }
    configuration->resetConfiguration();
    configuration->resetConfigChanged();
    return configuration;
}

} // namespace qv
