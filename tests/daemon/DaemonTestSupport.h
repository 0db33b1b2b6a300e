// Helpers of the job model's unit tests: settings, a frozen clock, captured log lines and status
// signals, and jobs built from literal rule sets.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "core/Log.h"
#include "core/Signals.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/DeviceConfiguration.h"

namespace qv::test {

void setSetting(const std::string& key, const std::string& value);
// Whether the condition came true within 20 seconds, asking every millisecond.
bool waitUntil(const std::function<bool()>& condition);
std::time_t utcSeconds(const std::string& isoText);

// Freezes the program's clock at a UTC time for one scope.
class FrozenClock {
public:
    explicit FrozenClock(const std::string& isoText);
    ~FrozenClock();
    void set(const std::string& isoText);
    void advance(std::time_t seconds);
};

class LogCapture {
public:
    LogCapture();
    int count(logs::LogLevel level, const std::string& fragment) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<logs::LogLevel, std::string>> m_lines;
    boost::signals2::scoped_connection m_connection;
};

// (new, previous) of every status change signalled for any job.
class StatusSignals {
public:
    StatusSignals();
    std::vector<std::pair<JobStatus::JobStatus, JobStatus::JobStatus>> changes;

private:
    boost::signals2::scoped_connection m_connection;
};

// A backup rule set with the given name, id and extra keys; no rules unless given.
json backupRuleSet(const std::string& name, const std::string& id, json extra = json::object());
// A configuration loaded from a document holding the rule sets, and its first job.
BackupConfiguration::Ptr backupConfigurationOf(json ruleSets, std::int64_t generation = 1);
BackupSet::Ptr firstJob(const BackupConfiguration::Ptr& configuration);

} // namespace qv::test
