// Helpers of the cloud client's unit tests: captured log lines and short object builders.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "core/Log.h"
#include "core/QFSObject.h"
#include "core/Signals.h"

namespace qv::test {

// A folder of this test program, removed at its end.
const boost::filesystem::path& scratchDir();
// A run argument of the settings service.
void setSetting(const std::string& key, const std::string& value);

class LogCapture {
public:
    LogCapture()
        : m_connection(logs::addDefaultLog.connect([this](const LogEntry& entry) {
              std::lock_guard lock(m_mutex);
              m_lines.push_back({entry.logLevel(), entry.message()});
          }))
    {
    }

    int count(logs::LogLevel level, const std::string& fragment) const
    {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const auto& [lineLevel, message] : m_lines)
            n += lineLevel == level && message.find(fragment) != std::string::npos;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<logs::LogLevel, std::string>> m_lines;
    boost::signals2::scoped_connection m_connection;
};

inline QFSObject folderAt(const std::string& cloudPath, const std::string& localPath = {},
                          QFSObject::Type type = QFSObject::DIR)
{
    QFSObject folder;
    folder.setType(type);
    folder.setTrunkPath(cloudPath);
    folder.setLocalPath(localPath);
    return folder;
}

} // namespace qv::test
