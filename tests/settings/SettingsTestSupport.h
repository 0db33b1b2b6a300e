// Helpers of the settings tests: a private temporary folder, a manager filled with given run
// arguments, a file writer and a capture of log lines.
#pragma once

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>

#include <boost/filesystem/operations.hpp>
#include <boost/signals2/connection.hpp>

#include "core/Log.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"

namespace qv::test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (boost::filesystem::temp_directory_path() / "qv-settings-XXXXXX").string();
        path = boost::filesystem::canonical(::mkdtemp(pattern.data()));
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        boost::system::error_code error;
        boost::filesystem::remove_all(path, error);
    }

    boost::filesystem::path path;
};

inline void writeFile(const boost::filesystem::path& file, const std::string& text)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readFile(const boost::filesystem::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fills the manager's run arguments as if the program `application` had been started with them.
inline void fill(SettingsManager& manager, std::vector<std::string> args,
                 const std::string& application = "quovane")
{
    std::vector<const char*> argv{"prog"};
    for (const auto& arg : args)
        argv.push_back(arg.c_str());
    manager.fillRunArgs(int(argv.size()), argv.data(), boost::filesystem::path("/usr/bin") / application);
}

// The process-wide manager, cleared before and after each test, with a private ConfigDir.
struct ServiceFixture {
    ServiceFixture() { manager.clear(); }
    ~ServiceFixture() { manager.clear(); }

    void start(std::vector<std::string> args = {}, const std::string& application = "quovane")
    {
        args.push_back("ConfigDir=" + dir.path.string());
        fill(manager, std::move(args), application);
    }

    boost::filesystem::path settingsFile() const { return manager.getSettingFileName(); }

    TempDir dir;
    SettingsManager& manager = *svc<SettingsManager>();
};

// Collects every log message emitted while it lives.
class LogCapture {
public:
    LogCapture()
        : m_connection(logs::addDefaultLog.connect([this](LogEntry entry) {
              std::lock_guard lock(m_mutex);
              m_lines.push_back(std::to_string(int(entry.logLevel())) + " " + entry.message());
          }))
    {
    }
    ~LogCapture() { m_connection.disconnect(); }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::string all() const
    {
        std::string text;
        for (const auto& line : lines())
            text += line + "\n";
        return text;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    boost::signals2::scoped_connection m_connection;
};

} // namespace qv::test
