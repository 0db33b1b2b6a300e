#include "daemon/DeviceSetImpl.h"

#include <atomic>
#include <memory>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/AccountInfo.h"
#include "core/DaemonSettings.h"
#include "core/Log.h"

namespace qv {

namespace {

std::atomic<std::shared_ptr<std::function<bool()>>>& restorePause()
{
    static std::atomic<std::shared_ptr<std::function<bool()>>> pause;
    return pause;
}

int deviceDirection(const json& ruleSet)
{
    const auto it = ruleSet.find("iDirection");
    return it != ruleSet.end() && it->is_number_integer() ? it->get<int>() : DeviceSetImpl::RESTORE_DIRECTION;
}

// A restore target reached through a linked folder (a home behind a link) is taken as the folder
// the link leads to now, when the job is made; a link that appears in its path later is refused
// by the restore. Only a plain absolute path is resolved: "." and ".." stay for the restore to
// refuse, and so does a target that is a link itself.
boost::filesystem::path resolvedParents(const boost::filesystem::path& target)
{
    if (!target.is_absolute() || !target.has_parent_path() || target.lexically_normal() != target)
        return target;
    boost::system::error_code error;
    const auto parent = boost::filesystem::canonical(target.parent_path(), error);
    return error ? target : parent / target.filename();
}

} // namespace

void setRestorePause(std::function<bool()> isPause)
{
    restorePause() = isPause ? std::make_shared<std::function<bool()>>(std::move(isPause)) : nullptr;
}

DeviceSetImpl::DeviceSetImpl(JobConfiguration* configuration, json& ruleSet)
    : JobSetImpl<DeviceSetImpl>(configuration, ruleSet, deviceDirection(ruleSet) == SYNC_DIRECTION)
{
    std::lock_guard guard(configurationLock());
    std::string target = ruleSet.at("strTargetPath").get<std::string>();
    const std::string downloads = confStandardPathsDownloads.get();
    if (!downloads.empty())
        boost::algorithm::replace_all(target, "$Downloads", downloads);
    m_targetPath = isSync() ? Path(target) : resolvedParents(svc<AccountInfo>()->toRealPath(target));
    m_overwriteDirective = OverwriteDirectives::OverwriteDirective(ruleSet.at("overwriteDirective").get<int>());
    readDeviceRules();
}

// A cutoff that cannot be read is dropped from the document, so it is not met again.
void DeviceSetImpl::readDeviceRules()
{
    auto& rules = ruleSet().contains("drs") ? ruleSet().at("drs") : ruleSet().at("brs");
    for (auto it = rules.begin(); it != rules.end();) {
        const auto verb = it->at("verb").get<int>();
        const auto predicate = it->at("predicate").get<int>();
        if (verb == Verbs::RestoreArchived)
            m_archived = true;
        if (predicate != Predicates::CutoffBefore && predicate != Predicates::CutoffAt) {
            ++it;
            continue;
        }
        try {
            const auto text = it->at("cutoff").get<std::string>();
            const auto seconds = util::fromIsoString(text);
            if (seconds == 0)
                throw std::runtime_error("'" + text + "' is no time");
            m_cutoffDate = util::toTimePoint(seconds);
            ++it;
        } catch (const std::exception& e) {
            QV_TRACE("Device rule error. Unable to parse point-in-time cutoff with predicate {}: {}. Removing dead rule",
                     predicate, e.what());
            it = rules.erase(it);
        }
    }
}

bool DeviceSetImpl::isSync() const
{
    std::lock_guard guard(configurationLock());
    return deviceDirection(getRuleSet()) == SYNC_DIRECTION;
}

std::string DeviceSetImpl::getType() const
{
    return isSync() ? "syncRestore" : "restore";
}

OverwriteDirectives::OverwriteDirective DeviceSetImpl::getOverWriteDirective() const
{
    if (isSync())
        return OverwriteDirectives::Overwrite;
    if (restoreArchived())
        return OverwriteDirectives::RestoreArchived;
    return m_overwriteDirective;
}

bool DeviceSetImpl::isPauseTime() const
{
    const auto pause = restorePause().load();
    return pause && (*pause)();
}

DeviceSet* newDeviceSet(JobConfiguration* configuration, json& ruleSet)
{
    auto job = std::make_unique<DeviceSetImpl>(configuration, ruleSet);
    job->timeToRun();
    return job.release();
}

} // namespace qv
