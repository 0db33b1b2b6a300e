// The one implementation of the JobSet interface, shared by the backup and the device job
// (T is the final class). State and threading as described in daemon/JobSet.h; the job keeps the
// configuration's document alive while it reads it, and a private copy once destroyed.
#pragma once

#include <memory>

#include "core/CoreModule.h"
#include "daemon/JobConfiguration.h"
#include "daemon/JobRules.h"
#include "daemon/JobSet.h"

namespace qv {

struct JobSetState;

template <typename T>
class JobSetImpl : public virtual JobSet {
public:
    // The rule set must live in the configuration's document. Throws the JSON library's error for
    // a missing or mistyped "name", "enabled", schedule, id or rule array.
    JobSetImpl(JobConfiguration* configuration, json& ruleSet, bool localPaths);
    ~JobSetImpl() override;

    bool fileSatisfiesIncludePathRule(const Path& path) const override;
    bool fileSatisfiesRule(const Path& path, bool isFile) const override;

    bool timeToRun() override;
    bool isScheduleContinuous() const override;
    ScheduleTypes::ScheduleType getScheduleType() const override;
    void setScheduleType(ScheduleTypes::ScheduleType type) override;
    void started() override;
    void completed() override;
    bool isFinished() const override;

    bool isWildCardIncludePaths() const override;
    bool isFolderBased() const override;
    UUID getId() const override;
    void setId(const UUID& id) override;
    bool isRunning() const override;
    void setRunning(bool running) override;
    void setStatus(JobStatus::JobStatus status) override;
    JobStatus::JobStatus getStatus() const override;
    void resetSessionCounters() override;
    bool isRunImmediately() const override;
    void setRunImmediately(bool value) override;
    bool isStopImmediately() const override;
    void setStopImmediately(bool value) override;
    void checkInterrupt() const override;
    std::vector<Path> getIncludePaths() const override;
    JobName getName() const override;
    void setName(const std::string& name) override;

    std::uint32_t getRemaining() const override;
    std::uint32_t getTransferred() const override;
    std::uint64_t getRemainingSize() const override;
    void growRemaining(const QFSObject& object, bool decrease) override;
    void growRemaining(std::uint64_t size, bool decrease) override;
    std::uint64_t getTransferredSize() const override;
    void growTransferred(const QFSObject& object, bool decrease) override;
    std::uint32_t getSkipped(SkipReason reason) const override;
    std::uint64_t getSkippedSize() const override;
    void growSkipped(const QFSObject& object, SkipReason reason, bool decrease) override;
    std::uint32_t getWaiting() const override;
    std::uint64_t getWaitingSize() const override;
    void growWaiting(std::uint64_t size, bool decrease) override;

    std::optional<TimePoint> getLastStartCompleteTime() const override;
    void setLastStartCompleteTime(TimePoint time) override;
    void setLastStartCompleteStatus(JobStatus::JobStatus status) override;
    std::optional<TimePoint> getDtStart() const override;
    void setDtStart(std::optional<TimePoint> start) override;

    void setActiveObject(const ActiveObject& object) override;
    void resetActiveObject(const ActiveObject& object) override;
    std::vector<ActiveObject> getActiveObjects() const override;

    bool getEnabled() const override;
    void setEnabled(bool enabled) override;
    bool getAllowed() const override;
    void setAllowed(bool allowed) override;
    bool isInScan() const override;
    bool isSync() const override;
    void setSync(bool sync) override;
    void incrementErrors() override;
    bool hasReportChanged() const override;
    void resetReportChanged() override;
    bool hasRuleChanged() const override;
    void resetRuleChanged() override;

    const json& getRuleSet() const override;
    const json* getRuleSetPtr() const override;
    json copyRuleSet() const override;
    TimePoint getNextStartTime() const override;
    JobConfiguration* getJobConfiguration() const override;
    void destroy() override;
    bool isDestroyed() const override;
    RuleSetComparison isDifferentRuleSets(const json& other) const override;

    void addRef() const noexcept override;
    void release() const noexcept override;

protected:
    std::recursive_mutex& configurationLock() const;
    // The rule set for writing; call under the configuration lock.
    json& ruleSet();

private:
    // Writes a rule-set key under the configuration lock, marking the rules changed.
    template <typename Value> void writeRuleKey(const char* key, Value&& value);
    const char* scheduleKey() const;
    const char* idKey() const;
    bool decideTimeToRun();
    bool subtractCounter(int counter, std::uint64_t size);
    void growCounter(int counter, std::uint64_t size, bool decrease);

    PImpl<JobSetState> m_state;
};

} // namespace qv
