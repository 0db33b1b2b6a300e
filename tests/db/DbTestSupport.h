// Helpers of the local database tests: temporary folders, captured log lines, database settings
// and the sqlite3 command-line tool as an independent reader of the files.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "core/DAOService.h"
#include "core/Log.h"
#include "core/QFSObject.h"
#include "core/Signals.h"

namespace qv::test {

namespace fs = boost::filesystem;

class TempDir {
public:
    TempDir() : m_path(fs::temp_directory_path() / fs::unique_path("qv-db-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(m_path);
    }
    ~TempDir()
    {
        // Takes the overload that reports through an error code: a destructor must not throw, and
        // a failed removal shouldn't end the test run.
        boost::system::error_code error;
        fs::remove_all(m_path, error);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

struct LogLine {
    logs::LogLevel level;
    std::string message;
};

// Collects log lines from its construction to its destruction, so its place in a test decides
// which service start it sees.
class LogCapture {
public:
    LogCapture()
        : m_connection(logs::addDefaultLog.connect([this](const LogEntry& entry) {
              std::lock_guard lock(m_mutex);
              m_lines.push_back({entry.logLevel(), entry.message()});
          }))
    {
    }
    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // logging.
    std::vector<LogLine> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Counts lines, not occurrences: a line that holds the fragment twice adds one.
    int count(const std::string& fragment) const
    {
        int n = 0;
        for (const auto& line : lines())
            n += line.message.find(fragment) != std::string::npos;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
    // Last member, so the slot is disconnected before the lines and mutex it uses are destroyed.
    boost::signals2::scoped_connection m_connection;
};

inline db::DatabaseSettings settingsIn(const fs::path& dir)
{
    db::DatabaseSettings settings;
    settings.varDir = dir;
    settings.tmpDir = dir / "tmp";
    settings.userName = "user@example.com";
    settings.deviceId = 42;
    settings.productCode = "QV-LINUX";
    settings.serviceBackend = "live";
    return settings;
}

inline std::shared_ptr<db::DAOService> makeService(std::shared_ptr<db::DatabaseSettings> settings)
{
    // The lambda shares ownership and copies the settings anew at each call, so changes a test
    // makes later reach a service that asks again.
    return std::make_shared<db::DAOService>([settings] { return *settings; });
}

// Runs the sqlite3 tool on a database file and returns what it printed.
inline std::string sqliteCli(const fs::path& database, const std::string& command)
{
    // The line goes through the shell, so the path must hold no single quote and the command no
    // double quote. Error output is merged in, so a failing command shows up in the returned text.
    const std::string line = "sqlite3 -batch '" + database.string() + "' \"" + command + "\" 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
    std::string output;
    char buffer[4096];
    // The output stays empty if popen failed. Lines over 4095 characters arrive in pieces and are
    // joined here.
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()))
        output += buffer;
    return output;
}

inline QFSObject::TimePoint seconds(std::int64_t value)
{
    return QFSObject::TimePoint(std::chrono::seconds(value));
}

inline QFSObject makeObject(std::int64_t id, std::int64_t parentId, const std::string& cloudPath,
                            QFSObject::Type type = QFSObject::FILE,
                            QFSObject::State state = QFSObject::SUPER_COMPLETE)
{
    QFSObject object;
    object.setId(id);
    object.setParentId(parentId);
    object.setTrunkPath(cloudPath);
    object.setType(type);
    object.setState(state);
    return object;
}

} // namespace qv::test
