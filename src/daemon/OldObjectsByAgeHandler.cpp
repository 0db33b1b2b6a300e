/*
 * Purges what the jobs' retention rules no longer allow, in passes on a background thread. The
 * heartbeat calls run(), which starts a pass once nextRun is past, no pass is running and no job
 * is scanning. The pass takes the enabled jobs one by one, lets the mirror walk the candidates of
 * each rule and hands them to a visitor that checks the job's path rules and changes the object's
 * state. The heartbeat and the pass coordinate through the atomics nextRun, running and stopping.
 */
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
#include "daemon/UploadRegistry.h"
#include "daemon/JobLog.h"
#include "utils/Error.h"
#include "utils/Time.h"

namespace qv {

namespace {

constexpr std::time_t DAY = 86400;
// Names both the thread and its watchdog entry; purgeJob must update the watchdog under the name
// that run registered.
constexpr const char* PURGE_THREAD = "OldObjectsByAgeHandler";

} // namespace

namespace purge {

// Zero days moves the cutoff a day past now, so that objects changed this very second still
// precede it. Otherwise whole days are subtracted: 30 days at 1700000000 gives 1697408000.
QFSObject::TimePoint cutoffTime(std::int64_t days, std::time_t now)
{
    if (days == 0)
        return util::toTimePoint(now + DAY);
    // Compared by division, so the product below is computed only when it cannot exceed now or
    // overflow. At 1700000000 the limit is 19675 days.
    if (days > now / DAY)
        return util::toTimePoint(0);
    return util::toTimePoint(now - days * DAY);
}

std::uint32_t versionsKept(std::int64_t count)
{
    // Clamping before the cast keeps a huge count huge: 5000000000 becomes 4294967295, where a
    // plain cast would wrap to 705032704 and keep fewer versions than the rule asks.
    return std::uint32_t(std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace purge

// The pass thread and the visitors hold plain pointers to this state, so it must outlive them; the
// handler's destructor joins the thread for that reason.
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
    // Purges each object the job's rules cover and logs the outcome; `limit` is the rule's value,
    // an age in days when `byAge`, else a count of versions kept.
    db::QFSDAO::Visitor purger(const BackupSet::Ptr& job, const BackupSetPtr& source, const char* kind,
                               std::int64_t limit, bool byAge) const;
};

// Body of the pass thread. Exceptions are caught here because one that left a thread function
// would terminate the process. thread_interrupted is the normal way out when the handler stops and
// is not logged.
void OldObjectsByAgeHandler::Impl::run()
{
    try {
        platform::setThisThreadName(PURGE_THREAD);
        WatchDogHelper watched(*svc<WatchDog>(), PURGE_THREAD);
        const auto list = jobs();
        // One clock reading serves all jobs, so a long pass measures age from the same moment for
        // the first and the last.
        const std::time_t now = util::nowUTC();
        for (const auto& job : list)
            if (job->getEnabled())
                purgeJob(job, now);
        QV_TRACE("Outdated versions and archives was purged in the cloud");
    } catch (const thread_interrupted&) {
    } catch (...) {
        if (!prepareExit)
            QV_WARNING("Error in thread proc {}: [{}] {}", __FILE__, BOOST_CURRENT_FUNCTION,
                       currentExceptionWhat());
    }
    // Reached after a failure too, so a failed pass is not repeated at the next heartbeat but
    // after PurgeInterval.
    nextRun = util::nowUTC() + confPurgeInterval.getInt();
}

// Applies up to three independent rules. A negative value switches a rule off, while 0 is a live
// rule: by age it reaches everything, by count it asks for no versions to be kept.
void OldObjectsByAgeHandler::Impl::purgeJob(const BackupSet::Ptr& job, std::time_t now)
{
    svc<WatchDog>()->updateThread(PURGE_THREAD);
    const auto source = makeObjectSourceJob(job);
    auto& mirror = *svc<db::QFSDAO>();
    if (const auto days = job->getVersionCutoff(); days >= 0)
        mirror.forEachVersions(purge::cutoffTime(days, now), purger(job, source, "Version", days, true));
    if (const auto count = job->getVersionCutoffNumber(); count >= 0)
        mirror.forEachVersionsNumber(purge::versionsKept(count), std::nullopt,
                                     purger(job, source, "Version", count, false));
    if (const auto days = job->getMirroringCutoff(); days >= 0)
        mirror.forEachArchives(purge::cutoffTime(days, now), purger(job, source, "Archive", days, true));
}

db::QFSDAO::Visitor OldObjectsByAgeHandler::Impl::purger(const BackupSet::Ptr& job,
                                                         const BackupSetPtr& source, const char* kind,
                                                         std::int64_t limit, bool byAge) const
{
    return [this, job, source, kind, limit, byAge](const QFSObject& object) {
        if (!covers(*job, object))
            return;
        const auto subject =
            byAge ? fmt::format("{} of {} last changed {}", kind, object.getLocalPath(),
                                object.getLastChanged())
                  : fmt::format("{} of {} with number > {}", kind, object.getLocalPath(), limit);
        // A false result is the success case. A failure is logged and the walk goes on with the
        // next object.
        if (!svc<QFSObjectSource>()->changeObjectState(source, object, QFSObject::LOCAL_DELETED_PURGED))
            QV_JOB_LOG(*job, logs::INFO, "{} is purged", subject);
        else if (byAge)
            QV_JOB_LOG(*job, logs::ERROR, "{} purge failed. BackupJob {} purge cutoff {} days", subject,
                       job->getName().str(), limit);
        else
            QV_JOB_LOG(*job, logs::ERROR, "{} purge failed. BackupJob {}", subject, job->getName().str());
    };
}

bool OldObjectsByAgeHandler::Impl::covers(const BackupSet& job, const QFSObject& object) const
{
    // The throw leaves the visitor and the mirror's walk and ends in Impl::run, so the remaining
    // rules and jobs are skipped as well.
    if (stopping)
        throw thread_interrupted();
    const auto& path = object.getLocalPath();
    return job.fileSatisfiesIncludePathRule(path) && job.fileSatisfiesRule(path, object.isFile());
}

OldObjectsByAgeHandler::OldObjectsByAgeHandler(JobSource jobs) : m_impl(std::move(jobs)) {}

OldObjectsByAgeHandler::~OldObjectsByAgeHandler()
{
    // Must come before the join, which would otherwise wait for the whole pass.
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
            // A scan of any job, enabled or not, puts the purge off by the full delay.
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
    // Called during a pass, this holds only until the pass ends and sets nextRun itself.
    m_impl->nextRun = util::nowUTC() + confPurgeDelay.getInt();
}

} // namespace qv
