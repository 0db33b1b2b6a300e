// Shared set-up of the HTTP tests: settings that keep every packet on 127.0.0.1, the test CA,
// short pauses, and a recorder of log entries.
#pragma once

#include "core/Log.h"
#include "core/Signals.h"
#include "http/Client.h"
#include "http/HttpConfig.h"
#include "TestServers.h"

#include <mutex>
#include <utility>
#include <vector>

namespace qv::test {

// The file named by SSLKEYLOGFILE for the whole test run.
const std::string& keyLogPath();

inline void setSetting(const std::string& key, const std::string& value)
{
    http::config::set(key, value);
}

inline void clearSetting(const std::string& key)
{
    http::config::clear(key);
}

// Collects every log entry emitted while it lives.
class LogRecorder {
public:
    LogRecorder()
        : m_connection(logs::addDefaultLog.connect([this](const LogEntry& entry) {
              std::lock_guard lock(m_mutex);
              m_entries.emplace_back(int(entry.logLevel()), entry.message());
          }))
    {
    }
    ~LogRecorder() { m_connection.disconnect(); }

    std::vector<std::pair<int, std::string>> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    std::string joined(int level) const
    {
        std::string all;
        for (const auto& [l, message] : entries())
            if (l == level)
                all += message + "\n";
        return all;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_entries;
    boost::signals2::connection m_connection;
};

} // namespace qv::test
