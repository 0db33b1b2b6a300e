// Helpers of the cloud client's unit tests: captured log lines, short object builders and a shell
// runner for the outside tools that read the client's files.
#pragma once

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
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

// Runs a shell command and returns its standard output; throws when it fails.
inline std::string runShell(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("Cannot run " + command);
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        output.append(buffer.data(), n);
    if (::pclose(pipe) != 0)
        throw std::runtime_error("Command failed: " + command);
    return output;
}

// The path as one shell word.
inline std::string quoted(const boost::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

inline void writeText(const boost::filesystem::path& file, const std::string& text)
{
    boost::filesystem::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << text;
}

// The member names of a ZIP file as `unzip` lists them.
inline std::set<std::string> membersOf(const boost::filesystem::path& zip)
{
    std::set<std::string> names;
    std::istringstream listing(runShell("unzip -Z1 " + quoted(zip)));
    for (std::string line; std::getline(listing, line);)
        names.insert(line);
    return names;
}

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
