/*
 * Holds the behaviour shared by backup and device jobs: deciding when a run is due, following its
 * status, counting its files and bytes, and reading and writing its settings in a JSON rule set. A
 * run passes from timeToRun() to started(), then the grow and active-object calls report progress,
 * and completed() settles the final status and records the time the next decision starts from. The
 * configuration lock guards the rule set, the job's own mutex guards the active objects and the
 * last start or completion, and the flags and counters are atomics.
 */
#include "daemon/JobSetImpl.h"

#include <array>
#include <atomic>
#include <chrono>
#include <map>

#include <boost/assert.hpp>

#include "core/CoreSettings.h"
#include "core/DaemonSettings.h"
#include "core/Log.h"
#include "core/QFSObject.h"
#include "core/Signals.h"
#include "daemon/BackupSetImpl.h"
#include "daemon/DeviceSetImpl.h"
#include "utils/Error.h"
#include "utils/Schedule.h"

namespace qv {

namespace {

// Passed both to the next-start calculation and to the check that the result is roughly now, so
// the two work with the same tolerance.
constexpr auto jobStartWindow = std::chrono::seconds(180);
// In seconds, compared strictly: an error 30 seconds after the last logged one stays silent, one
// after 31 seconds is logged.
constexpr std::time_t jobCounterErrorInterval = 30;

// These values index JobSetState::counters, so their order must match that array's initializers.
enum JobCounterIndex { RemainingCounter = 0, TransferredCounter = 1, SkippedCounter = 2, WaitingCounter = 3 };

// Count and size are separate atomics: a reader may briefly see one updated without the other.
struct JobCounter {
    const char* name;
    std::atomic<std::uint32_t> count{0};
    std::atomic<std::uint64_t> size{0};
    // Zero is far enough in the past that the first error is logged at once.
    std::atomic<std::time_t> lastError{0};
};

// Plain functions, because the constructor registers their addresses with setJobSetCounting();
// they forward to the job's virtual counting methods.
void jobSetCountAddRef(JobSet* job)
{
    job->addRef();
}

void jobSetCountRelease(JobSet* job)
{
    job->release();
}

// At most one log line per interval; the caller that wins the exchange logs.
bool jobSetLogDue(std::atomic<std::time_t>& last, std::time_t interval)
{
    const std::time_t now = util::nowUTC();
    std::time_t previous = last.load();
    return now - previous > interval && last.compare_exchange_strong(previous, now);
}

// Subtracts one from the count and n from the size only when neither would go below zero.
bool jobCounterSubtract(JobCounter& counter, std::uint64_t n)
{
    // Bytes go first, then the count. With 2 files and 100 bytes, subtracting 30 leaves 1 file and
    // 70 bytes; subtracting 150 changes nothing and returns false. A failed exchange reloads size,
    // so the check is repeated on the fresh value.
    std::uint64_t size = counter.size.load();
    do {
        if (size < n || counter.count.load() == 0)
            return false;
    } while (!counter.size.compare_exchange_weak(size, size - n));
    std::uint32_t count = counter.count.load();
    do {
        if (count == 0) {
            // Another thread took the last file after the check above, so the bytes already
            // removed are put back before reporting failure.
            counter.size.fetch_add(n);
            return false;
        }
    } while (!counter.count.compare_exchange_weak(count, count - 1));
    return true;
}

// Testing for zero inside the exchange loop keeps concurrent callers from wrapping the unsigned
// value round to its maximum.
bool jobDecrementIfPositive(std::atomic<std::uint32_t>& value)
{
    std::uint32_t current = value.load();
    do {
        if (current == 0)
            return false;
    } while (!value.compare_exchange_weak(current, current - 1));
    return true;
}

// Works on its own copy and drops the run times, so two sets that differ only in when they last
// ran compare as equal. A value that is not an object has no such keys and is returned as it came.
json jobRuleSetForComparison(json ruleSet)
{
    if (ruleSet.is_object()) {
        ruleSet.erase("dtLastStarted");
        ruleSet.erase("dtLastCompleted");
    }
    return ruleSet;
}

} // namespace

struct JobSetState {
    // Supplies the configuration lock and the pointer to the owning configuration; it stays held
    // after destroy(), since the getters still lock through it.
    std::shared_ptr<ConfigurationLink> link;
    std::shared_ptr<json> document;
    // Does not own what it points to: first a node inside document, after destroy() the copy in
    // ownRuleSet.
    json* ruleSet = nullptr;
    std::unique_ptr<json> ownRuleSet;

    // Recursive because started() and completed() call setStatus(), which locks it again, while
    // they hold it.
    mutable std::recursive_mutex mutex;
    JobRules rules;
    std::atomic<bool> ruleChanged{false};

    std::array<JobCounter, 4> counters{{{"Remaining"}, {"Transferred"}, {"Skipped"}, {"Waiting"}}};
    // The part of the Skipped count that was skipped for lack of account space.
    std::atomic<std::uint32_t> skippedNoSpace{0};
    std::map<Path, ActiveObject> activeObjects;
    std::atomic<std::time_t> lastActiveObjectError{0};

    // NONE means no status has been set yet; the first change away from it sends no signal.
    std::atomic<JobStatus::JobStatus> status{JobStatus::NONE};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<bool> reportChanged{false};
    // Time of the latest start or completion, whichever came last; empty until one is recorded.
    std::optional<TimePoint> lastStartCompleteTime;
    // Recorded together with the time by started() and completed(). An active value found at the
    // next decision is treated as a run that was cut short.
    std::optional<JobStatus::JobStatus> lastStartCompleteStatus;

    std::atomic<bool> runImmediately{false};
    std::atomic<bool> stopImmediately{false};
    // Differs from inScan in how it ends: completed() always clears inScan, but leaves this set
    // for continuous and sync jobs, which go on watching.
    std::atomic<bool> running{false};
    std::atomic<bool> sync{false};
    std::atomic<bool> inScan{false};
    std::atomic<bool> allowed{true};
    std::atomic<bool> destroyed{false};

    // A new job starts with no references, so a holder must add one before releasing; the release
    // that takes the count from 1 to 0 deletes the job.
    mutable std::atomic<long> references{0};
};

template <typename T>
JobSetImpl<T>::JobSetImpl(JobConfiguration* configuration, json& ruleSet, bool localPaths)
{
    // The static's initializer runs once per instantiated job type, however many jobs are built,
    // and the comma expression exists to give it a value.
    static const bool counting = (setJobSetCounting(&jobSetCountAddRef, &jobSetCountRelease), true);
    (void)counting;
    BOOST_ASSERT(configuration);
    // Link and rule-set pointer must be in place before the lines below: configurationLock() goes
    // through the link, and scheduleKey() and idKey() look into the rule set.
    m_state->link = configuration->link();
    m_state->document = configuration->sharedDocument();
    m_state->ruleSet = &ruleSet;

    std::lock_guard guard(configurationLock());
    // The values are discarded: these reads make a malformed rule set fail here, whereas the
    // getters later fall back to defaults without an error.
    ruleSet.at("name").get<std::string>();
    ruleSet.at("enabled").get<bool>();
    ruleSet.at(scheduleKey()).template get<int>();
    ruleSet.at(idKey()).template get<std::string>();
    // "drs" wins when both arrays are present; with neither, at() throws.
    const json& rules = ruleSet.contains("drs") ? ruleSet.at("drs") : ruleSet.at("brs");
    if (!rules.is_array())
        QV_THROW(std::runtime_error("The job's rules are not a list"));
    m_state->rules = JobRules(rules, localPaths);
    // The last run is kept in the job's state rather than in the rule set, so stored times are
    // dropped without marking the rules as changed.
    ruleSet.erase("dtLastStarted");
    ruleSet.erase("dtLastCompleted");
}

// Defined here because the header merely forward-declares JobSetState, and destroying it needs the
// complete type.
template <typename T>
JobSetImpl<T>::~JobSetImpl() = default;

template <typename T>
std::recursive_mutex& JobSetImpl<T>::configurationLock() const
{
    return m_state->link->lock;
}

template <typename T>
json& JobSetImpl<T>::ruleSet()
{
    return *m_state->ruleSet;
}

// Rule sets may carry either name for the schedule. Readers and writers both ask here, so an
// existing "scheduleType" is updated in place; a set with neither name gets "schedule".
template <typename T>
const char* JobSetImpl<T>::scheduleKey() const
{
    return m_state->ruleSet->contains("scheduleType") ? "scheduleType" : "schedule";
}

template <typename T>
const char* JobSetImpl<T>::idKey() const
{
    return m_state->ruleSet->contains("jobId") ? "jobId" : "id";
}

// Assigning through operator[] creates a missing key, so a setter also works on a rule set that
// lacks it.
template <typename T>
template <typename Value>
void JobSetImpl<T>::writeRuleKey(const char* key, Value&& value)
{
    m_state->ruleChanged = true;
    std::lock_guard guard(configurationLock());
    (*m_state->ruleSet)[key] = std::forward<Value>(value);
}

// ---- Rules

template <typename T>
bool JobSetImpl<T>::fileSatisfiesIncludePathRule(const Path& path) const
{
    return m_state->rules.fileSatisfiesIncludePathRule(path);
}

template <typename T>
bool JobSetImpl<T>::fileSatisfiesRule(const Path& path, bool isFile) const
{
    return m_state->rules.fileSatisfiesRule(path, isFile);
}

// none
template <typename T>
bool JobSetImpl<T>::isWildCardIncludePaths() const
{
    return m_state->rules.isWildCardIncludePaths();
}

template <typename T>
bool JobSetImpl<T>::isFolderBased() const
{
    return m_state->rules.isFolderBased();
}

template <typename T>
std::vector<Path> JobSetImpl<T>::getIncludePaths() const
{
    return m_state->rules.includePaths();
}

// ---- Schedule

template <typename T>
ScheduleTypes::ScheduleType JobSetImpl<T>::getScheduleType() const
{
    // A missing or non-integer schedule reads as type 0 instead of throwing.
    std::lock_guard guard(configurationLock());
    const auto it = m_state->ruleSet->find(scheduleKey());
    const bool set = it != m_state->ruleSet->end() && it->is_number_integer();
    return ScheduleTypes::ScheduleType(set ? it->template get<int>() : 0);
}

template <typename T>
void JobSetImpl<T>::setScheduleType(ScheduleTypes::ScheduleType type)
{
    writeRuleKey(scheduleKey(), int(type));
}

template <typename T>
bool JobSetImpl<T>::isScheduleContinuous() const
{
    return getScheduleType() == ScheduleTypes::Continuous;
}

template <typename T>
std::optional<TimePoint> JobSetImpl<T>::getDtStart() const
{
    std::lock_guard guard(configurationLock());
    const auto it = m_state->ruleSet->find("dtStart");
    if (it == m_state->ruleSet->end() || !it->is_string())
        return std::nullopt;
    return util::toTimePoint(util::fromIsoString(it->get<std::string>()));
}

// Does not go through writeRuleKey() because an empty start removes the key, which getDtStart()
// then reads back as no start.
template <typename T>
void JobSetImpl<T>::setDtStart(std::optional<TimePoint> start)
{
    m_state->ruleChanged = true;
    std::lock_guard guard(configurationLock());
    if (start)
        (*m_state->ruleSet)["dtStart"] = util::toIsoString(util::toTimeT(*start));
    else
        m_state->ruleSet->erase("dtStart");
}

template <typename T>
bool JobSetImpl<T>::isFinished() const
{
    std::lock_guard guard(m_state->mutex);
    // A job with no recorded run is not finished, and neither is one whose last recorded status is
    // still active.
    return m_state->lastStartCompleteStatus && !JobStatus::isActive(*m_state->lastStartCompleteStatus);
}

template <typename T>
TimePoint JobSetImpl<T>::getNextStartTime() const
{
    // Copied in a scope of its own so that the job's lock is released before getScheduleType() and
    // getDtStart() take the configuration lock.
    std::optional<TimePoint> last;
    {
        std::lock_guard guard(m_state->mutex);
        last = m_state->lastStartCompleteTime;
    }
    // Converted by number, so the two schedule enums must keep matching values.
    const auto type = util::NextStartScheduleTypes::NextStartScheduleType(getScheduleType());
    return util::nextStart(type, last, getDtStart(), jobStartWindow);
}

// The order of the tests is the priority: a scan under way or a job not allowed beats a manual
// start, which in turn beats the enabled setting and the schedule. Besides answering, it updates
// the status shown for a waiting job.
template <typename T>
bool JobSetImpl<T>::decideTimeToRun()
{
    using namespace JobStatus;
    auto& state = *m_state;
    if (state.inScan || !state.allowed)
        return false;
    // A continuous job stays running while it watches, and its watcher sees only new changes: a
    // manual start scans it again all the same, so that what a stop cut off is sent. The sync
    // job's start belongs to its service.
    if (state.running && !(state.runImmediately && !isSync()))
        return false;
    if (state.runImmediately)
        return true;
    if (!getEnabled()) {
        setStatus(Disabled);
        return false;
    }
    {
        // A last status that is still active makes the job due now, whatever its schedule says;
        // started() reads the same value and reports Restarted.
        std::lock_guard guard(state.mutex);
        if (state.lastStartCompleteStatus && isActive(*state.lastStartCompleteStatus))
            return true;
    }
    switch (getScheduleType()) {
    case ScheduleTypes::Continuous:
        // Due whenever it is not running. It is not started over and over because completed()
        // leaves running set for continuous jobs.
        setStatus(Monitoring);
        return true;
    case ScheduleTypes::Daily:
    case ScheduleTypes::Weekly:
    case ScheduleTypes::Monthly:
    case ScheduleTypes::Hourly:
        // With this setting on, a job that has no recorded start or completion runs at once
        // instead of waiting for its first slot.
        if (confDefaultJobStartIfNotFinished.getBool() && !getLastStartCompleteTime())
            return true;
        setStatus(Scheduled);
        return util::isRoughlyNow(getNextStartTime(), jobStartWindow);
    // Has no start window: an unfinished job whose start was an hour ago is still due, though that
    // is far beyond 180 seconds. Without a start time it is not due, and once finished it does not
    // repeat.
    case ScheduleTypes::Once: {
        const bool finished = isFinished();
        setStatus(finished ? Finished : Scheduled);
        if (finished)
            return false;
        const auto start = getDtStart();
        return start && *start < util::now();
    }
    default:
        return util::isRoughlyNow(getNextStartTime(), jobStartWindow);
    }
}

template <typename T>
bool JobSetImpl<T>::timeToRun()
{
    const bool result = decideTimeToRun();
    // A due job shows its waiting status until started() replaces it, and Preparing is moved on
    // even when the job is not due.
    if (result || getStatus() == JobStatus::Preparing)
        setStatus(isSync() || isScheduleContinuous() ? JobStatus::Monitoring : JobStatus::Scheduled);
    // A status still at NONE becomes Disabled. The exchange leaves any other value alone and, as
    // it bypasses setStatus(), sends no signal.
    auto expected = JobStatus::NONE;
    m_state->status.compare_exchange_strong(expected, JobStatus::Disabled);
    return result;
}

template <typename T>
void JobSetImpl<T>::started()
{
    auto& state = *m_state;
    // From here decideTimeToRun() answers no, so a second check cannot start the same job again
    // during the scan.
    state.inScan = true;
    state.running = true;
    // The manual request is used up by this start; one made later counts as a new request.
    state.runImmediately = false;
    {
        std::lock_guard guard(state.mutex);
        // Must be read before the assignments below overwrite the record of the previous run.
        const bool interrupted = state.lastStartCompleteStatus && JobStatus::isActive(*state.lastStartCompleteStatus);
        setStatus(interrupted ? JobStatus::Restarted : JobStatus::Started);
        state.lastStartCompleteTime = util::now();
        state.lastStartCompleteStatus = state.status.load();
    }
    resetSessionCounters();
    // resetSessionCounters() covers the remaining files, errors and active objects; these two
    // cover what was done in the previous run. Waiting is left as it is.
    for (const auto index : {TransferredCounter, SkippedCounter}) {
        state.counters[index].count = 0;
        state.counters[index].size = 0;
    }
    state.skippedNoSpace = 0;
}

template <typename T>
void JobSetImpl<T>::completed()
{
    using namespace JobStatus;
    auto& state = *m_state;
    // Read before the job's lock: the rule set takes the configuration lock, never taken inside it.
    const bool monitoring = isScheduleContinuous() || isSync();
    std::lock_guard guard(state.mutex);
    state.reportChanged = true;
    state.inScan = false;
    // Must come before the status changes below: setStatus() ignores an inactive status while any
    // object is still active.
    state.activeObjects.clear();

    // Failed and Empty, set during the run, are kept. Otherwise a stop request outranks
    // monitoring, and monitoring outranks the error count: a continuous job with 3 errors goes
    // back to Monitoring, a scheduled one ends as FinishedWithErrors.
    const auto current = state.status.load();
    if (current != Failed && current != Empty) {
        if (state.stopImmediately)
            setStatus(Stopped);
        else if (monitoring)
            setStatus(Monitoring);
        else
            setStatus(state.errors != 0 ? FinishedWithErrors : Finished);
    }
    if (!monitoring)
        state.running = false;
    // started() cleared the mark: one set since (a manual start while a stopped run winds down)
    // asks for another run, which this run's end must not swallow.
    if (state.status != Stopped)
        state.stopImmediately = false;
    state.lastStartCompleteTime = util::now();
    state.lastStartCompleteStatus = state.status.load();
}

template <typename T>
std::optional<TimePoint> JobSetImpl<T>::getLastStartCompleteTime() const
{
    std::lock_guard guard(m_state->mutex);
    return m_state->lastStartCompleteTime;
}

template <typename T>
void JobSetImpl<T>::setLastStartCompleteTime(TimePoint time)
{
    std::lock_guard guard(m_state->mutex);
    m_state->lastStartCompleteTime = time;
}

// An active status makes decideTimeToRun() treat the last run as cut short; an inactive one makes
// isFinished() true.
template <typename T>
void JobSetImpl<T>::setLastStartCompleteStatus(JobStatus::JobStatus status)
{
    std::lock_guard guard(m_state->mutex);
    m_state->lastStartCompleteStatus = status;
}

// ---- Identity and rule-set keys

template <typename T>
UUID JobSetImpl<T>::getId() const
{
    std::lock_guard guard(configurationLock());
    const auto it = m_state->ruleSet->find(idKey());
    // A missing or non-string id gives a default-constructed UUID.
    return it != m_state->ruleSet->end() && it->is_string() ? UUID(it->template get<std::string>()) : UUID();
}

template <typename T>
void JobSetImpl<T>::setId(const UUID& id)
{
    writeRuleKey(idKey(), id.str());
}

template <typename T>
JobName JobSetImpl<T>::getName() const
{
    std::lock_guard guard(configurationLock());
    const auto it = m_state->ruleSet->find("name");
    return JobName(it != m_state->ruleSet->end() && it->is_string() ? it->get<std::string>() : "unknown");
}

template <typename T>
void JobSetImpl<T>::setName(const std::string& name)
{
    writeRuleKey("name", name);
}

template <typename T>
bool JobSetImpl<T>::getEnabled() const
{
    std::lock_guard guard(configurationLock());
    const auto it = m_state->ruleSet->find("enabled");
    // Anything but a boolean true, including a missing key, counts as disabled.
    return it != m_state->ruleSet->end() && it->is_boolean() && it->get<bool>();
}

template <typename T>
void JobSetImpl<T>::setEnabled(bool enabled)
{
    writeRuleKey("enabled", enabled);
}

// The lock covers taking the reference, not the caller's use of it. Hold the configuration lock
// while reading through it, or take a snapshot with copyRuleSet().
template <typename T>
const json& JobSetImpl<T>::getRuleSet() const
{
    std::lock_guard guard(configurationLock());
    return *m_state->ruleSet;
}

template <typename T>
const json* JobSetImpl<T>::getRuleSetPtr() const
{
    return m_state->ruleSet;
}

template <typename T>
json JobSetImpl<T>::copyRuleSet() const
{
    std::lock_guard guard(configurationLock());
    return *m_state->ruleSet;
}

template <typename T>
RuleSetComparison JobSetImpl<T>::isDifferentRuleSets(const json& other) const
{
    json mine = jobRuleSetForComparison(copyRuleSet());
    json theirs = jobRuleSetForComparison(other);
    if (mine == theirs)
        return RuleSetComparisons::Same;
    // Gives this job's copy the other set's name and compares again. If "A" and "B" differ in name
    // alone, the copies now match and the answer is NameOnly; if "enabled" differs too, it is
    // Different.
    if (mine.is_object() && theirs.is_object()) {
        if (theirs.contains("name"))
            mine["name"] = theirs["name"];
        else
            mine.erase("name");
    }
    return mine == theirs ? RuleSetComparisons::NameOnly : RuleSetComparisons::Different;
}

template <typename T>
JobConfiguration* JobSetImpl<T>::getJobConfiguration() const
{
    std::lock_guard guard(configurationLock());
    // After destroy() the job no longer reports a configuration, even while the link still exists.
    return m_state->destroyed ? nullptr : m_state->link->owner;
}

// The job's lock (taken by the status change) is never taken inside the configuration lock: the
// status signal's slots read the rule set while the job's lock is held.
template <typename T>
void JobSetImpl<T>::destroy()
{
    if (m_state->destroyed)
        return;
    setStopImmediately(true);
    std::lock_guard guard(configurationLock());
    // Checked again because two threads can both pass the first test before either holds the lock;
    // the second must not copy and detach again.
    if (m_state->destroyed)
        return;
    // The copy is made and the pointer moved before the document is released, since the old
    // pointer leads into that document.
    m_state->ownRuleSet = std::make_unique<json>(*m_state->ruleSet);
    m_state->ruleSet = m_state->ownRuleSet.get();
    m_state->document.reset();
    m_state->destroyed = true;
}

template <typename T>
bool JobSetImpl<T>::isDestroyed() const
{
    return m_state->destroyed;
}

// ---- Status and flags

template <typename T>
void JobSetImpl<T>::setStatus(JobStatus::JobStatus status)
{
    auto& state = *m_state;
    std::lock_guard guard(state.mutex);
    const auto previous = state.status.load();
    if (status == previous)
        return;
    // While objects are in transfer an inactive status is silently ignored, so callers cannot
    // assume the change took effect; completed() empties the map first for this reason.
    if (!JobStatus::isActive(status) && !state.activeObjects.empty())
        return;
    if (previous != JobStatus::NONE) {
        // Sent before the new value is stored and with the lock held: a slot that calls
        // getStatus() on this thread still sees the previous status and must use the argument for
        // the new one.
        signalJobSetStatusChanged(status, previous, *this);
        state.reportChanged = true;
    }
    state.status = status;
}

template <typename T>
JobStatus::JobStatus JobSetImpl<T>::getStatus() const
{
    // Locking makes other threads wait until a status change and its signal are done.
    std::lock_guard guard(m_state->mutex);
    return m_state->status;
}

template <typename T>
bool JobSetImpl<T>::isRunning() const
{
    return m_state->running;
}

template <typename T>
void JobSetImpl<T>::setRunning(bool running)
{
    m_state->running = running;
}

template <typename T>
bool JobSetImpl<T>::isRunImmediately() const
{
    return m_state->runImmediately;
}

template <typename T>
void JobSetImpl<T>::setRunImmediately(bool value)
{
    // The two requests are opposites, so asking for a run withdraws a pending stop, and passing
    // false asks for a stop.
    m_state->runImmediately = value;
    m_state->stopImmediately = !value;
}

template <typename T>
bool JobSetImpl<T>::isStopImmediately() const
{
    return m_state->stopImmediately;
}

template <typename T>
void JobSetImpl<T>::setStopImmediately(bool value)
{
    m_state->stopImmediately = value;
    setStatus(JobStatus::Stopped);
}

// A stop is cooperative: long work has to call this at intervals, and the exception then unwinds
// it.
template <typename T>
void JobSetImpl<T>::checkInterrupt() const
{
    if (m_state->stopImmediately)
        throw thread_interrupted();
}

template <typename T>
bool JobSetImpl<T>::getAllowed() const
{
    return m_state->allowed;
}

// Refusing blocks new runs, manual ones included, but does not interrupt one in progress.
template <typename T>
void JobSetImpl<T>::setAllowed(bool allowed)
{
    m_state->allowed = allowed;
}

template <typename T>
bool JobSetImpl<T>::isInScan() const
{
    return m_state->inScan;
}

template <typename T>
bool JobSetImpl<T>::isSync() const
{
    return m_state->sync;
}

template <typename T>
void JobSetImpl<T>::setSync(bool sync)
{
    m_state->sync = sync;
}

// Any value above zero turns Finished into FinishedWithErrors when the run completes.
template <typename T>
void JobSetImpl<T>::incrementErrors()
{
    m_state->reportChanged = true;
    m_state->errors.fetch_add(1);
}

template <typename T>
bool JobSetImpl<T>::hasReportChanged() const
{
    return m_state->reportChanged;
}

template <typename T>
void JobSetImpl<T>::resetReportChanged()
{
    m_state->reportChanged = false;
}

template <typename T>
bool JobSetImpl<T>::hasRuleChanged() const
{
    return m_state->ruleChanged;
}

template <typename T>
void JobSetImpl<T>::resetRuleChanged()
{
    m_state->ruleChanged = false;
}

// ---- Counters

template <typename T>
void JobSetImpl<T>::resetSessionCounters()
{
    auto& state = *m_state;
    state.reportChanged = true;
    state.counters[RemainingCounter].count = 0;
    state.counters[RemainingCounter].size = 0;
    state.errors = 0;
    std::lock_guard guard(state.mutex);
    state.activeObjects.clear();
}

// A refused subtraction leaves the counter as it was and returns false. The log limit is kept per
// counter, so errors in one do not silence another.
template <typename T>
bool JobSetImpl<T>::subtractCounter(int index, std::uint64_t size)
{
    auto& counter = m_state->counters[std::size_t(index)];
    if (jobCounterSubtract(counter, size))
        return true;
    if (jobSetLogDue(counter.lastError, jobCounterErrorInterval))
        QV_ERROR("{} report counter error in {}. Current number: {}, Current total size: {}, Subtract size: {}",
                 counter.name, getName(), counter.count.load(), counter.size.load(), size);
    return false;
}

// Each call stands for one file: the count moves by 1 and the size by the given bytes. Adding 500
// to 2 files of 300 bytes gives 3 files of 800.
template <typename T>
void JobSetImpl<T>::growCounter(int index, std::uint64_t size, bool decrease)
{
    m_state->reportChanged = true;
    if (decrease) {
        subtractCounter(index, size);
        return;
    }
    auto& counter = m_state->counters[std::size_t(index)];
    counter.count.fetch_add(1);
    counter.size.fetch_add(size);
}

template <typename T>
void JobSetImpl<T>::growRemaining(std::uint64_t size, bool decrease)
{
    growCounter(RemainingCounter, size, decrease);
}

template <typename T>
void JobSetImpl<T>::growRemaining(const QFSObject& object, bool decrease)
{
    growRemaining(object.getSize(), decrease);
}

template <typename T>
void JobSetImpl<T>::growTransferred(const QFSObject& object, bool decrease)
{
    m_state->reportChanged = true;
    auto& counter = m_state->counters[TransferredCounter];
    // A replaced or archived file was often sent before this run began (or by another device), so
    // this run's count never held it: only what it holds is taken off.
    if (decrease) {
        // Calls the helper directly, since subtractCounter() would log this expected miss as an
        // error.
        jobCounterSubtract(counter, object.getSize());
        return;
    }
    counter.count.fetch_add(1);
    counter.size.fetch_add(object.getSize());
}

template <typename T>
void JobSetImpl<T>::growSkipped(const QFSObject& object, SkipReason reason, bool decrease)
{
    auto& state = *m_state;
    state.reportChanged = true;
    auto& counter = state.counters[SkippedCounter];
    const bool noSpace = reason == SkipReason::NoAccountSpace;
    if (decrease) {
        // The no-space count goes down only if the total did, so a refused subtraction does not
        // pull the two apart.
        if (subtractCounter(SkippedCounter, object.getSize()) && noSpace)
            jobDecrementIfPositive(state.skippedNoSpace);
        return;
    }
    counter.count.fetch_add(1);
    counter.size.fetch_add(object.getSize());
    if (noSpace)
        state.skippedNoSpace.fetch_add(1);
}

template <typename T>
void JobSetImpl<T>::growWaiting(std::uint64_t size, bool decrease)
{
    growCounter(WaitingCounter, size, decrease);
}

template <typename T>
std::uint32_t JobSetImpl<T>::getWaiting() const
{
    return m_state->counters[WaitingCounter].count;
}

template <typename T>
std::uint64_t JobSetImpl<T>::getWaitingSize() const
{
    return m_state->counters[WaitingCounter].size;
}

template <typename T>
std::uint32_t JobSetImpl<T>::getRemaining() const
{
    return m_state->counters[RemainingCounter].count;
}

template <typename T>
std::uint32_t JobSetImpl<T>::getTransferred() const
{
    return m_state->counters[TransferredCounter].count;
}

template <typename T>
std::uint64_t JobSetImpl<T>::getRemainingSize() const
{
    return m_state->counters[RemainingCounter].size;
}

template <typename T>
std::uint64_t JobSetImpl<T>::getTransferredSize() const
{
    return m_state->counters[TransferredCounter].size;
}

// Any reason other than NoAccountSpace returns the total. With 5 files skipped, 2 of them for
// space, NoAccountSpace gives 2 and the others give 5.
template <typename T>
std::uint32_t JobSetImpl<T>::getSkipped(SkipReason reason) const
{
    return reason == SkipReason::NoAccountSpace ? m_state->skippedNoSpace.load()
                                                : m_state->counters[SkippedCounter].count.load();
}

template <typename T>
std::uint64_t JobSetImpl<T>::getSkippedSize() const
{
    return m_state->counters[SkippedCounter].size;
}

// ---- Active objects

template <typename T>
void JobSetImpl<T>::setActiveObject(const ActiveObject& object)
{
    auto& state = *m_state;
    state.reportChanged = true;
    const auto limit = std::size_t(confParallelTasks.getInt()) + 1;
    std::lock_guard guard(state.mutex);
    if (state.activeObjects.size() > limit) {
        if (jobSetLogDue(state.lastActiveObjectError, jobCounterErrorInterval))
            QV_ERROR("Attempt to add more than {} objects to job activity report", limit);
        return;
    }
    // Keyed by cloud path, so reporting the same path again replaces its entry rather than adding
    // a second.
    state.activeObjects[object.cloudPath] = object;
}

template <typename T>
void JobSetImpl<T>::resetActiveObject(const ActiveObject& object)
{
    m_state->reportChanged = true;
    std::lock_guard guard(m_state->mutex);
    // Only the cloud path has to match; erasing a path that is not listed does nothing.
    m_state->activeObjects.erase(object.cloudPath);
}

template <typename T>
std::vector<ActiveObject> JobSetImpl<T>::getActiveObjects() const
{
    // Returns copies in path order, so the caller can go through them without the lock while
    // transfers continue.
    std::lock_guard guard(m_state->mutex);
    std::vector<ActiveObject> objects;
    objects.reserve(m_state->activeObjects.size());
    for (const auto& [path, object] : m_state->activeObjects)
        objects.push_back(object);
    return objects;
}

// ---- Counting

template <typename T>
void JobSetImpl<T>::addRef() const noexcept
{
    m_state->references.fetch_add(1);
}

template <typename T>
void JobSetImpl<T>::release() const noexcept
{
    // fetch_sub() returns the value before the subtraction, so 1 means this was the last
    // reference. The job must have been created with new, and the caller must not touch it
    // afterwards.
    if (m_state->references.fetch_sub(1) == 1)
        delete this;
}

// The template bodies are visible in this source file alone, so each job type needs an explicit
// instantiation here to link.
template class JobSetImpl<BackupSetImpl>;
template class JobSetImpl<DeviceSetImpl>;

// Found by the JSON library through argument-dependent lookup, so a JobName assigned to a JSON
// value is stored as a plain string.
void to_json(json& j, const JobName& name)
{
    j = name.str();
}

} // namespace qv
