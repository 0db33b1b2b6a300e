// The abstract job: a backup job, a restore job or the sync job, as the job services, the transfer
// engine, the reports and the local server see it. A job is a live view on its rule set inside a
// configuration document plus its run-time state (status, flags, counters, the objects in
// transfer). Jobs are shared through intrusive pointers and used from the heartbeat thread, the
// job's task threads and the transfer workers at once: counters and flags are atomic, the status
// and the active objects take the job's lock, rule-set keys take the configuration lock. Nothing
// here blocks beyond those locks; the status signal is emitted while the job's lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/JobSetPtr.h"
#include "daemon/JobStatus.h"
#include "utils/Json.h"
#include "utils/PathUtil.h"
#include "utils/Time.h"
#include "utils/Uuid.h"

namespace qv {

class JobConfiguration;
class QFSObject;

// A job's name; its log form is quoted.
class JobName {
public:
    JobName() = default;
    JobName(std::string name) : m_name(std::move(name)) {}
    operator const std::string&() const { return m_name; }
    const std::string& str() const { return m_name; }
    friend bool operator==(const JobName&, const JobName&) = default;

private:
    std::string m_name;
};

void to_json(json& j, const JobName& name);

// One object the job is transferring now, keyed by its cloud path.
struct ActiveObject {
    Path localPath;
    Path cloudPath;
    std::string status;
    std::uint64_t transferredSize = 0;
    std::uint64_t size = 0;
};

// Why an object was skipped. The job counts NoAccountSpace apart from the total (the uploader
// retries those once space is free); the reports only carry the total.
enum class SkipReason : int {
    Other = 0,
    NoAccountSpace = 1,
    Excluded = 2,
    OverFileSizeLimit = 3,
};

namespace RuleSetComparisons {
enum RuleSetComparison : int { Different = 0, NameOnly = 1, Same = 2 };
} // namespace RuleSetComparisons
using RuleSetComparison = RuleSetComparisons::RuleSetComparison;

class JobSet {
public:
    using Ptr = boost::intrusive_ptr<JobSet>;

    virtual ~JobSet() = default;

    // Rules (what the job covers)
    virtual bool fileSatisfiesIncludePathRule(const Path& path) const = 0;
    virtual bool fileSatisfiesRule(const Path& path, bool isFile) const = 0;

    // Schedule
    virtual bool timeToRun() = 0;
    virtual bool isScheduleContinuous() const = 0;
    virtual ScheduleTypes::ScheduleType getScheduleType() const = 0;
    virtual void setScheduleType(ScheduleTypes::ScheduleType type) = 0;
    virtual void started() = 0;
    virtual void completed() = 0;
    virtual bool isFinished() const = 0;

    virtual bool isWildCardIncludePaths() const = 0;
    virtual bool isFolderBased() const = 0;
    virtual UUID getId() const = 0;
    virtual void setId(const UUID& id) = 0;
    virtual bool isRunning() const = 0;
    virtual void setRunning(bool running) = 0;
    virtual void setStatus(JobStatus::JobStatus status) = 0;
    virtual JobStatus::JobStatus getStatus() const = 0;
    virtual void resetSessionCounters() = 0;
    virtual bool isRunImmediately() const = 0;
    virtual void setRunImmediately(bool value) = 0;
    virtual bool isStopImmediately() const = 0;
    virtual void setStopImmediately(bool value) = 0;
    // Throws qv::thread_interrupted once the job is to stop.
    virtual void checkInterrupt() const = 0;
    virtual std::vector<Path> getIncludePaths() const = 0;
    virtual JobName getName() const = 0;
    virtual void setName(const std::string& name) = 0;

    // Counters of the current run
    virtual std::uint32_t getRemaining() const = 0;
    virtual std::uint32_t getTransferred() const = 0;
    virtual std::uint64_t getRemainingSize() const = 0;
    virtual void growRemaining(const QFSObject& object, bool decrease) = 0;
    virtual void growRemaining(std::uint64_t size, bool decrease) = 0;
    virtual std::uint64_t getTransferredSize() const = 0;
    virtual void growTransferred(const QFSObject& object, bool decrease) = 0;
    // NoAccountSpace gives that reason's count, every other reason the total.
    virtual std::uint32_t getSkipped(SkipReason reason) const = 0;
    virtual std::uint64_t getSkippedSize() const = 0;
    virtual void growSkipped(const QFSObject& object, SkipReason reason, bool decrease) = 0;
    // Files the watcher knows must go up whose change has not settled yet: not yet remaining, and
    // left alone by the resets of the run's counters (their events outlive a run).
    virtual std::uint32_t getWaiting() const = 0;
    virtual std::uint64_t getWaitingSize() const = 0;
    virtual void growWaiting(std::uint64_t size, bool decrease) = 0;

    virtual std::optional<TimePoint> getLastStartCompleteTime() const = 0;
    virtual void setLastStartCompleteTime(TimePoint time) = 0;
    virtual void setLastStartCompleteStatus(JobStatus::JobStatus status) = 0;
    virtual std::optional<TimePoint> getDtStart() const = 0;
    virtual void setDtStart(std::optional<TimePoint> start) = 0;

    virtual void setActiveObject(const ActiveObject& object) = 0;
    virtual void resetActiveObject(const ActiveObject& object) = 0;
    virtual std::vector<ActiveObject> getActiveObjects() const = 0;

    virtual bool getEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    // Off while something else writes into the job's folders (the sync restorer).
    virtual bool getAllowed() const = 0;
    virtual void setAllowed(bool allowed) = 0;
    virtual bool isInScan() const = 0;
    virtual bool isSync() const = 0;
    virtual void setSync(bool sync) = 0;
    virtual void incrementErrors() = 0;
    virtual bool hasReportChanged() const = 0;
    virtual void resetReportChanged() = 0;
    virtual bool hasRuleChanged() const = 0;
    virtual void resetRuleChanged() = 0;

    // The rule set inside the configuration document (or the job's own copy once destroyed). The
    // reference stays valid while the job lives; read it on the configuration's thread or copy it.
    virtual const json& getRuleSet() const = 0;
    virtual const json* getRuleSetPtr() const = 0;
    // A copy taken under the configuration lock, for other threads.
    virtual json copyRuleSet() const = 0;
    virtual TimePoint getNextStartTime() const = 0;
    // "backup", "syncBackup", "restore" or "syncRestore".
    virtual std::string getType() const = 0;
    // The configuration that holds the job's rule set; null once that configuration is gone or
    // the job was destroyed.
    virtual JobConfiguration* getJobConfiguration() const = 0;
    // Stops the job and moves it onto a private copy of its rules, so that its configuration may
    // replace or erase the job's entry.
    virtual void destroy() = 0;
    virtual bool isDestroyed() const = 0;
    virtual RuleSetComparison isDifferentRuleSets(const json& other) const = 0;

    // The intrusive count (see core/JobSetPtr.h).
    virtual void addRef() const noexcept = 0;
    virtual void release() const noexcept = 0;
};

} // namespace qv

template <> struct fmt::formatter<qv::JobName> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext> auto format(const qv::JobName& name, FormatContext& ctx) const
    {
        const std::string quoted = "'" + name.str() + "'";
        return fmt::formatter<fmt::string_view>::format(quoted, ctx);
    }
};
