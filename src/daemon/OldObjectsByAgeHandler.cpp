#include "daemon/OldObjectsByAgeHandler.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <boost/current_function.hpp>

#include "core/DaemonSettings.h"
#include "core/Lifecycle.h"
#include "core/Platform.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/WatchDog.h"
#include "daemon/BackupTask.h"
#include "daemon/JobLog.h"
#include "utils/Error.h"
#include "utils/Time.h"

namespace qv {

namespace {

constexpr std::time_t DAY = 86400;
constexpr const char* PURGE_THREAD = "OldObjectsByAgeHandler";

} // namespace

namespace purge {

QFSObject::TimePoint cutoffTime(std::int64_t days, std::time_t now)
{
    if (days == 0)
        return util::toTimePoint(now + DAY);
    if (days > now / DAY)
        return util::toTimePoint(0);
    return util::toTimePoint(now - days * DAY);
}

std::uint32_t versionsKept(std::int64_t count)
{
    return std::uint32_t(std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace purge

struct OldObjectsByAgeHandler::Impl {
    explicit Impl(JobSource source) : jobs(std::move(source)) {}

    JobSource jobs;
    std::atomic<std::time_t> nextRun{util::nowUTC() + confPurgeDelay.getInt()};
    // Raised before a pass's thread starts and lowered when it ends, so that no heartbeat pass
    // between the two starts another.
    std::atomic<bool> running{false};
    // Set by the destructor: a pass ends before its next object.
    std::atomic<bool> stopping{false};
    std::thread pass;

    void run();
    void purgeJob(const BackupSet::Ptr& job, std::time_t now);
    // Whether the job's rules cover the object; throws thread_interrupted once the handler stops.
    bool covers(const BackupSet& job, const QFSObject& object) const;
    bool purged(const BackupSetPtr& source, const QFSObject& object) const;
};

void OldObjectsByAgeHandler::Impl::run()
{
    try {
        platform::setThisThreadName(PURGE_THREAD);
        WatchDogHelper watched(*svc<WatchDog>(), PURGE_THREAD);
        const auto list = jobs();
        const std::time_t now = util::nowUTC();
        for (const auto& job : list)
            if (job->getEnabled())
                purgeJob(job, now);
        QV_TRACE("Outdated versions and archives was purged in the cloud");
    } catch (const thread_interrupted&) {
    } catch (...) {
        if (!prepareExit)
            QV_WARNING("Error in thread proc {}: [{}] {}", __FILE__, BOOST_CURRENT_FUNCTION, currentExceptionWhat());
    }
    nextRun = util::nowUTC() + confPurgeInterval.getInt();
}

void OldObjectsByAgeHandler::Impl::purgeJob(const BackupSet::Ptr& job, std::time_t now)
{
    svc<WatchDog>()->updateThread(PURGE_THREAD);
    const auto source = makeObjectSourceJob(job);
    auto& mirror = *svc<db::QFSDAO>();
    const std::string name = job->getName().str();
    if (const auto days = job->getVersionCutoff(); days >= 0)
        mirror.forEachVersions(purge::cutoffTime(days, now), [&](const QFSObject& version) {
            if (!covers(*job, version))
                return;
            if (purged(source, version))
                QV_JOB_LOG(*job, logs::INFO, "Version of {} last changed {} is purged", version.getLocalPath(),
                           version.getLastChanged());
            else
                QV_JOB_LOG(*job, logs::ERROR, "Version of {} last changed {} purge failed. BackupJob {} purge cutoff {} days",
                           version.getLocalPath(), version.getLastChanged(), name, days);
        });
    if (const auto count = job->getVersionCutoffNumber(); count >= 0)
        mirror.forEachVersionsNumber(purge::versionsKept(count), std::nullopt, [&](const QFSObject& version) {
            if (!covers(*job, version))
                return;
            if (purged(source, version))
                QV_JOB_LOG(*job, logs::INFO, "Version of {} with number > {} is purged", version.getLocalPath(), count);
            else
                QV_JOB_LOG(*job, logs::ERROR, "Version of {} with number > {} purge failed. BackupJob {}",
                           version.getLocalPath(), count, name);
        });
    if (const auto days = job->getMirroringCutoff(); days >= 0)
        mirror.forEachArchives(purge::cutoffTime(days, now), [&](const QFSObject& archive) {
            if (!covers(*job, archive))
                return;
            if (purged(source, archive))
                QV_JOB_LOG(*job, logs::INFO, "Archive of {} last changed {} is purged", archive.getLocalPath(),
                           archive.getLastChanged());
            else
                QV_JOB_LOG(*job, logs::ERROR, "Archive of {} last changed {} purge failed. BackupJob {} purge cutoff {} days",
                           archive.getLocalPath(), archive.getLastChanged(), name, days);
        });
}

bool OldObjectsByAgeHandler::Impl::covers(const BackupSet& job, const QFSObject& object) const
{
    if (stopping)
        throw thread_interrupted();
    const auto& path = object.getLocalPath();
    return job.fileSatisfiesIncludePathRule(path) && job.fileSatisfiesRule(path, object.isFile());
}

bool OldObjectsByAgeHandler::Impl::purged(const BackupSetPtr& source, const QFSObject& object) const
{
    return !svc<QFSObjectSource>()->changeObjectState(source, object, QFSObject::LOCAL_DELETED_PURGED);
}

OldObjectsByAgeHandler::OldObjectsByAgeHandler(JobSource jobs) : m_impl(std::move(jobs)) {}

OldObjectsByAgeHandler::~OldObjectsByAgeHandler()
{
    m_impl->stopping = true;
    if (m_impl->pass.joinable())
        m_impl->pass.join();
}

void OldObjectsByAgeHandler::run()
{
    const std::time_t now = util::nowUTC();
    if (now <= m_impl->nextRun || m_impl->running)
        return;
    for (const auto& job : m_impl->jobs())
        if (job->isInScan()) {
            m_impl->nextRun = now + confPurgeDelay.getInt();
            return;
        }
    // A pass that ended has at most its last steps left; its thread is gathered before the next.
    if (m_impl->pass.joinable())
        m_impl->pass.join();
    m_impl->running = true;
    m_impl->pass = std::thread([impl = &*m_impl] {
        impl->run();
        impl->running = false;
    });
}

void OldObjectsByAgeHandler::reset()
{
    m_impl->nextRun = util::nowUTC() + confPurgeDelay.getInt();
}

} // namespace qv
