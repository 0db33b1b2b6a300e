// The settings service: answers the current text of a key from four layers (values pushed by the
// cloud service, the settings file, run arguments and run-time values, computed defaults, in this
// order), reads and atomically rewrites the settings file, polls it for outside edits and prints
// the settings help. Any thread may call it; every access to the layers takes one recursive
// values lock. `reload` blocks until a reload is requested; `save` pauses 1 s after writing.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "core/CoreModule.h"
#include "core/Setting.h"
#include "utils/Constants.h"

namespace qv {

class SettingsReloadSignal;

// Writes the formatted text and a line feed to standard output and flushes it.
template <typename... Args> void println(fmt::format_string<Args...> format, Args&&... args)
{
    fmt::print("{}\n", fmt::format(format, std::forward<Args>(args)...));
    std::fflush(stdout);
}

class SettingsManager {
public:
    using Path = boost::filesystem::path;
    using KeyValueFunction = std::function<void(const std::string& key, const std::string& value)>;

    SettingsManager();
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;
    virtual ~SettingsManager();

    // The current text of a key, "" when no layer has it.
    std::string get(const std::string& key) const;
    int getInt(const std::string& key) const;
    bool getBool(const std::string& key) const;
    bool getBool(const std::string& key, bool defaultValue) const;

    // A run-time value: kept in the file layer (saved by the next `save`) when the settings file
    // exists, else in memory.
    void put(const std::string& key, const std::string& value);
    void erase(const std::string& key);
    void setRunArg(std::string key, std::string value);
    // Takes the command line's key=value words up to "cli". The application file is the running
    // executable unless given (tests name an edition this way).
    void fillRunArgs(int argc, const char* const* argv, std::optional<Path> applicationFile = {});
    // Back to the state before fillRunArgs, the overrides excepted.
    void clear();

    // Waits for a reload request, then replaces the file layer with the settings file's entries.
    // Returns the parse's error text, "" on success.
    std::string reload();
    void triggerReload();
    // Rewrites an existing settings file (mode 0600, atomically) from the file layer. Throws,
    // writing nothing, when the last reload could not read the existing file whole.
    void save(bool requestReload);
    // Reads one settings file, handing every entry to `store`; returns an error text or "".
    std::string parseConfig(const Path& file, const KeyValueFunction& store);
    // Applies the settings of the cloud service's "SetSettings" action (a JSON array).
    void overrideSettings(const nlohmann::json& settings);
    void subscribeConfigChanges();
    void unSubscribeConfigChanges();

    // Every known key with its effective value.
    void forEachSettings(const KeyValueFunction& visit) const;
    void printHelp() const;
    std::string getHelpText() const;

    std::optional<Path> getHook(const std::string& name) const;
    Path getTmpDir(bool create = false) const;
    Path getLogDir(bool create = false) const;
    Path getVarDir(bool create = false) const;
    Path getLibDir() const;
    Path getSettingFileName() const;
    std::string getApplicationName() const;
    Path getApplicationFileName() const;

    struct Impl;

private:
    PImpl<Impl> m_impl;

public:
    // Emitted on the polling thread when the settings file changed outside this manager; connect
    // with core/Signals.h. Owned by m_impl, so declared after it.
    SettingsReloadSignal& settingsReload;
};

} // namespace qv
