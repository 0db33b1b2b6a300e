#include "core/SettingsManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>
#include <sys/stat.h>

#include <boost/assert.hpp>
#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "core/CoreSettings.h"
#include "core/DaemonSettings.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/Processes.h"
#include "core/Redact.h"
#include "core/Scheduler.h"
#include "core/SettingText.h"
#include "core/SettingsFile.h"
#include "core/Signals.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/StringHash.h"
#include "utils/TextUtil.h"

namespace qv {

namespace {

namespace fs = boost::filesystem;
using settings::iequals;

// Settings live in their catalogue files inside a static library; one reference to each keeps
// the linker from dropping a catalogue that no caller names, which would empty the help text.
[[gnu::used]] const Setting* const catalogueAnchors[] = {&confLogLevel, &confFSRescanInterval};

constexpr auto pollPeriod = std::chrono::seconds(1);
constexpr auto savePause = std::chrono::seconds(1);

using Layer = std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

bool isAnyOf(const std::string& key, std::initializer_list<const char*> keys)
{
    return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return iequals(key, k); });
}

bool isDirectoryKey(const std::string& key)
{
    return isAnyOf(key, {KEY_TMP_DIR, KEY_VAR_DIR, KEY_LOG_DIR, KEY_CONFIG_DIR, KEY_APP_ROOT_DIR});
}

bool isRebasedKey(const std::string& key)
{
    return isAnyOf(key, {KEY_TMP_DIR, KEY_VAR_DIR, KEY_LOG_DIR});
}

// Keys the cloud service may not change: credentials, modes, folders, TLS trust, endpoints,
// proxy and upgrades (the legacy spellings too, as they would be read back from the file).
bool isOverrideRefused(const std::string& key)
{
    return key.empty() ||
           isAnyOf(key, {KEY_USER_NAME,
                         KEY_PASSWORD,
                         KEY_HASHED_PASSWORD,
                         KEY_HASHED_PERSONAL_KEY,
                         KEY_CREATE_HASHED_PASSWORD,
                         KEY_BATCH_MODE,
                         "Auth",
                         KEY_TMP_DIR,
                         KEY_LOG_DIR,
                         KEY_VAR_DIR,
                         KEY_CONFIG_DIR,
                         KEY_APP_ROOT_DIR,
                         "StatusFile",
                         "SslServerAuthentication",
                         "ServiceBackend",
                         "ApiKeyAlias",
                         "ServiceRestUrl",
                         "ServiceApiKey",
                         "SslCaFile",
                         "SslKeyLog",
                         "FallbackDnsServers",
                         "HttpProxy",
                         "Autoupgrade",
                         "userpassword",
                         "folderpath",
                         "logfolder"}) ||
           (settings::toLower(key).starts_with("ssluse") && settings::toLower(key).ends_with("cacerts"));
}

std::string quote(const std::string& value)
{
    if (value.empty() || (value.front() != ' ' && value.back() != ' '))
        return value;
    return std::string(QUOTE_MARKER) + value + std::string(QUOTE_MARKER);
}

std::string unquote(const std::string& stored)
{
    auto text = util::trim_all_copy(stored);
    const std::string_view marker = QUOTE_MARKER;
    if (text.size() > 2 * marker.size() && text.starts_with(marker) && text.ends_with(marker))
        return text.substr(marker.size(), text.size() - 2 * marker.size());
    return text;
}

void dropCached(const std::string& key)
{
    if (const auto* setting = Setting::findExact(key))
        setting->dropCachedValue();
}

bool isRegularFile(const fs::path& path)
{
    boost::system::error_code error;
    return fs::is_regular_file(path, error);
}

// What identifies one version of the settings file. The write time alone is not enough: the
// kernel stamps files with a coarse clock, so two saves within one tick share it; a save replaces
// the file, so its inode (and usually its size) tells the versions apart.
struct SettingsFileStamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    bool operator==(const SettingsFileStamp&) const = default;
};

SettingsFileStamp fileStamp(const fs::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return {};
    return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ino, info.st_size};
}

// A folder setting that names a file (or a path through one) is refused: making the folder must
// never remove something that may be the user's.
void refuseNonFolder(const char* key, const fs::path& dir)
{
    boost::system::error_code error;
    auto existing = dir;
    while (!existing.empty() && fs::symlink_status(existing, error).type() == fs::file_not_found)
        existing = existing.parent_path();
    if (existing.empty() || fs::is_directory(fs::status(existing, error)) ||
        fs::symlink_status(existing, error).type() == fs::status_error)
        return;
    QV_THROW(std::runtime_error(fmt::format("Setting {} names the folder {}, but {} is not a folder", key,
                                            dir.string(), existing.string())));
}

} // namespace

struct SettingsManager::Impl {
    explicit Impl(SettingsManager& owner) : owner(owner) {}
    virtual ~Impl() { endPolling(); }

    SettingsManager& owner;
    SettingsReloadSignal reloadSignal;
    Layer overrides;
    Layer fileValues;
    Layer defaults;
    Layer runValues;
    bool runArgsFilled = false;
    // Why the settings file that exists was not read whole at the last reload; empty when it was.
    // Its file layer is then partial, and writing it back would lose the rest of the file.
    std::string partialReadError;
    mutable std::recursive_mutex valuesMutex;
    std::recursive_mutex reloadMutex;
    std::condition_variable_any reloadCondition;
    bool reloadRequested = true;
    std::atomic<bool> saving{false};
    std::atomic<bool> stopPolling{true};
    fs::path applicationFile;

    // Guards the polling chain; a check that runs after the manager is gone does nothing.
    struct PollState {
        std::mutex running;
        std::mutex mutex;
        bool alive = true;
        bool chainActive = false;
        SettingsFileStamp ownWrite;
    };
    std::shared_ptr<PollState> pollState = std::make_shared<PollState>();

    std::string get(const std::string& key) const
    {
        BOOST_ASSERT_MSG(!key.empty(), "Empty key");
        std::lock_guard lock(valuesMutex);
        if (applicationFile.empty())
            QV_THROW(std::runtime_error("Call fillRunArgs() before first get() call"));
        auto value = lookup(key).value_or(std::string());
        if (value.empty() && isDirectoryKey(key))
            value = getDefault(key);
        if (value.empty() || !isRebasedKey(key) || !fs::path(value).is_relative())
            return value;
        const auto root = get(KEY_APP_ROOT_DIR);
        return root.empty() ? value : (fs::path(root) / value).string();
    }

    std::optional<std::string> lookup(const std::string& key) const
    {
        if (auto it = overrides.find(key); it != overrides.end())
            return it->second;
        if (auto it = fileValues.find(key); it != fileValues.end())
            return unquote(it->second);
        if (auto it = runValues.find(key); it != runValues.end())
            return it->second;
        if (auto it = defaults.find(key); it != defaults.end())
            return it->second;
        return std::nullopt;
    }

    // True when a layer above the defaults gives the key a non-empty text.
    bool hasExplicit(const std::string& key) const
    {
        std::lock_guard lock(valuesMutex);
        for (const auto* layer : {&overrides, &fileValues, &runValues}) {
            auto it = layer->find(key);
            if (it != layer->end() && !unquote(it->second).empty())
                return true;
        }
        return false;
    }

    std::string getDefault(const std::string& key) const
    {
        std::lock_guard lock(valuesMutex);
        auto it = defaults.find(key);
        return it == defaults.end() ? std::string() : it->second;
    }

    void setDefault(const std::string& key, const std::string& value)
    {
        std::lock_guard lock(valuesMutex);
        defaults[key] = value;
    }

    std::string applicationName() const
    {
        std::lock_guard lock(valuesMutex);
        return applicationFile.stem().string();
    }

    void fillDefaults()
    {
        std::lock_guard lock(valuesMutex);
        platform::SettingsAccess access{
            [this](const std::string& key) { return getDefault(key); },
            [this](const std::string& key, const std::string& value) { setDefault(key, value); },
            [this](const std::string& key) { return get(key); },
            [this](const std::string& key, const std::string& value) { owner.setRunArg(key, value); },
            applicationName()};
        platform::fillDefaults(access);
    }

    void requestReload()
    {
        std::lock_guard lock(reloadMutex);
        reloadRequested = true;
        reloadCondition.notify_all();
    }

    void fireSettingsReload()
    {
        if (saving)
            return;
        requestReload();
        owner.settingsReload();
    }

    void startPolling()
    {
        const auto lastSeen = fileStamp(owner.getSettingFileName());
        {
            std::lock_guard lock(pollState->mutex);
            stopPolling = false;
            if (pollState->chainActive)
                return;
            pollState->chainActive = true;
        }
        checkConfigChanges(lastSeen);
    }

    void scheduleCheck(SettingsFileStamp lastSeen)
    {
        svc<Scheduler>()->schedule(ShTask([this, state = pollState, lastSeen] {
                                       std::lock_guard running(state->running);
                                       {
                                           std::lock_guard lock(state->mutex);
                                           if (!state->alive)
                                               return;
                                       }
                                       checkConfigChanges(lastSeen);
                                   }).timeout(pollPeriod));
    }

    // One poll: notifies when the write time moved and the change is not this manager's own save,
    // then schedules the next poll unless polling was stopped.
    void checkConfigChanges(SettingsFileStamp lastSeen)
    {
        auto now = lastSeen;
        try {
            now = fileStamp(owner.getSettingFileName());
            if (now != lastSeen && !isOwnWrite(now))
                fireSettingsReload();
        } catch (...) {
            QV_ERROR("Settings file check failed: {}", currentExceptionWhat());
        }
        {
            std::lock_guard lock(pollState->mutex);
            if (!pollState->alive || stopPolling) {
                pollState->chainActive = false;
                return;
            }
        }
        scheduleCheck(now);
    }

    bool isOwnWrite(const SettingsFileStamp& stamp)
    {
        std::lock_guard lock(pollState->mutex);
        return stamp == pollState->ownWrite;
    }

    // Waits for a check that is running, so that none runs after the manager is gone.
    void endPolling()
    {
        std::lock_guard running(pollState->running);
        std::lock_guard lock(pollState->mutex);
        pollState->alive = false;
        stopPolling = true;
    }

    void noteOwnWrite(const fs::path& file)
    {
        const auto stamp = fileStamp(file);
        std::lock_guard lock(pollState->mutex);
        pollState->ownWrite = stamp;
    }
};

SettingsManager::SettingsManager() : m_impl(*this), settingsReload(m_impl->reloadSignal) {}

SettingsManager::~SettingsManager() = default;

std::string SettingsManager::get(const std::string& key) const
{
    return m_impl->get(key);
}

int SettingsManager::getInt(const std::string& key) const
{
    const auto text = get(key);
    const auto value = settings::parseInt(text);
    if (!value)
        QV_THROW(std::runtime_error("Invalid setting key:'" + key + "', value:'" + text + "'"));
    return *value;
}

bool SettingsManager::getBool(const std::string& key) const
{
    const auto text = get(key);
    const auto value = util::settingAsBool(text);
    if (boost::logic::indeterminate(value))
        QV_THROW(std::runtime_error("Invalid setting key:'" + key + "', value:'" + text + "'"));
    return bool(value);
}

bool SettingsManager::getBool(const std::string& key, bool defaultValue) const
{
    std::string text;
    try {
        text = get(key);
    } catch (const std::exception&) {
        return defaultValue;
    }
    // Parsed here, not through getBool(key), which throws for an unset value: the scan reads
    // settings that are usually unset for every file.
    const auto value = util::settingAsBool(text);
    return boost::logic::indeterminate(value) ? defaultValue : bool(value);
}

void SettingsManager::put(const std::string& key, const std::string& value)
{
    std::lock_guard lock(m_impl->valuesMutex);
    if (isAnyOf(key, {KEY_CONFIG_DIR, KEY_VERBOSE_MODE}) || !isRegularFile(getSettingFileName()))
        m_impl->runValues[key] = value;
    else
        m_impl->fileValues[key] = quote(value);
    dropCached(key);
}

void SettingsManager::erase(const std::string& key)
{
    if (iequals(key, KEY_PASSWORD))
        erase("userpassword");
    std::lock_guard lock(m_impl->valuesMutex);
    m_impl->fileValues.erase(key);
    m_impl->runValues.erase(key);
    dropCached(key);
}

void SettingsManager::setRunArg(std::string key, std::string value)
{
    if (key.starts_with("--"))
        key.erase(0, 2);
    if (isDirectoryKey(key) && !value.empty()) {
        try {
            value = util::canonical(value).string();
        } catch (const std::exception&) {
            // A folder that does not exist yet is kept as given.
        }
    }
    std::lock_guard lock(m_impl->valuesMutex);
    m_impl->runValues[key] = value;
    dropCached(key);
}

void SettingsManager::fillRunArgs(int argc, const char* const* argv, std::optional<Path> applicationFile)
{
    std::lock_guard lock(m_impl->valuesMutex);
    if (m_impl->runArgsFilled)
        QV_THROW(std::runtime_error("fillRunArgs() can be called only once or after clear()"));
    m_impl->runArgsFilled = true;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "cli")
            break;
        auto [key, value] = util::parseKeyValue(word, false);
        if (!key.empty())
            setRunArg(std::move(key), std::move(value));
    }
    m_impl->applicationFile =
        applicationFile ? *applicationFile
                        : platform::getQvExecutableShortName(platform::getCurrentProcessExecutableName());
    m_impl->fillDefaults();
}

void SettingsManager::clear()
{
    m_impl->requestReload();
    std::lock_guard lock(m_impl->valuesMutex);
    m_impl->defaults.clear();
    m_impl->runValues.clear();
    m_impl->fileValues.clear();
    m_impl->partialReadError.clear();
    m_impl->runArgsFilled = false;
    m_impl->stopPolling = true;
}

std::string SettingsManager::reload()
{
    {
        std::lock_guard lock(m_impl->valuesMutex);
        if (m_impl->applicationFile.empty())
            QV_THROW(std::runtime_error("Call fillRunArgs() before first get() call"));
    }
    {
        std::unique_lock lock(m_impl->reloadMutex);
        m_impl->reloadCondition.wait(lock, [this] { return m_impl->reloadRequested; });
        m_impl->reloadRequested = false;
    }
    std::lock_guard lock(m_impl->valuesMutex);
    m_impl->fileValues.clear();
    const auto file = getSettingFileName();
    auto error = parseConfig(file, [this](const std::string& key, const std::string& value) {
        m_impl->fileValues[key] = value;
    });
    boost::system::error_code ignored;
    m_impl->partialReadError = !error.empty() && fs::exists(fs::symlink_status(file, ignored)) ? error : "";
    for (const auto* setting : Setting::all())
        setting->dropCachedValue();
    return error;
}

void SettingsManager::triggerReload()
{
    m_impl->requestReload();
}

void SettingsManager::save(bool requestReload)
{
    if (!requestReload)
        m_impl->saving = true;
    bool written = false;
    try {
        std::lock_guard lock(m_impl->valuesMutex);
        const auto file = getSettingFileName();
        if (!m_impl->partialReadError.empty())
            QV_THROW(std::runtime_error(fmt::format("The settings file {} is not rewritten: it was not read whole ({})",
                                                    file.string(), m_impl->partialReadError)));
        if (isRegularFile(file)) {
            std::vector<std::pair<std::string, std::string>> entries(m_impl->fileValues.begin(),
                                                                     m_impl->fileValues.end());
            settings::writeSettingsFile(file, entries);
            // A save that asks for a reload is an outside change to the poller too.
            if (!requestReload)
                m_impl->noteOwnWrite(file);
            written = true;
        }
    } catch (...) {
        m_impl->saving = false;
        throw;
    }
    if (written)
        std::this_thread::sleep_for(savePause);
    if (requestReload)
        m_impl->requestReload();
    else
        m_impl->saving = false;
}

std::string SettingsManager::parseConfig(const Path& file, const KeyValueFunction& store)
{
    std::lock_guard lock(m_impl->valuesMutex);
    bool entryLineSeen = false;
    auto error = settings::readSettingsFile(file, store, entryLineSeen);
    if (!entryLineSeen)
        return error;
    // Computed once for the whole file: each computation may run the device hook.
    try {
        m_impl->fillDefaults();
    } catch (...) {
        if (error.empty())
            error = currentExceptionWhat();
    }
    return error;
}

void SettingsManager::overrideSettings(const nlohmann::json& settings)
{
    const bool fileExists = isRegularFile(getSettingFileName());
    bool fileChanged = false;
    for (const auto& item : settings) {
        const auto key = item.value("key", std::string());
        const auto value = item.value("value", std::string());
        const bool saveCfg = item.value("saveCfg", false);
        if (!settings::isPlainKey(key)) {
            QV_WARNING("Skipped updating a setting whose key holds white space or NUL");
            continue;
        }
        if (isOverrideRefused(key)) {
            QV_WARNING("Skipped updating {} setting key", key);
            continue;
        }
        if (!settings::isSingleLineValue(value)) {
            QV_WARNING("Skipped updating {} setting: its value holds a line break or NUL", key);
            continue;
        }
        // Stored, it would make every later save of the file fail.
        if (key.size() + 1 + value.size() > settings::MAX_SETTINGS_LINE_LENGTH) {
            QV_WARNING("Skipped updating {} setting: its value is longer than {} bytes", key,
                       settings::MAX_SETTINGS_LINE_LENGTH);
            continue;
        }
        QV_INFO("Setting '{}' has been changed '{}' -> '{}'", key, redact::settingValue(key, get(key)),
                redact::settingValue(key, value));
        std::lock_guard lock(m_impl->valuesMutex);
        if (saveCfg && fileExists) {
            m_impl->overrides.erase(key);
            if (value.empty())
                m_impl->fileValues.erase(key);
            else
                m_impl->fileValues[key] = value;
            fileChanged = true;
        } else {
            m_impl->overrides[key] = value;
        }
    }
    if (!fileChanged)
        return;
    save(false);
    QV_INFO("Configuration file has been saved");
}

void SettingsManager::subscribeConfigChanges()
{
    m_impl->startPolling();
}

void SettingsManager::unSubscribeConfigChanges()
{
    m_impl->stopPolling = true;
}

void SettingsManager::forEachSettings(const KeyValueFunction& visit) const
{
    for (const char* key : {KEY_USER_NAME, KEY_CREATE_HASHED_PASSWORD, KEY_APP_ROOT_DIR, KEY_TMP_DIR,
                            KEY_VAR_DIR, KEY_LOG_DIR, KEY_CONFIG_DIR})
        visit(key, get(key));
    for (const auto* setting : Setting::all())
        visit(setting->key, setting->get());
}

std::string SettingsManager::getHelpText() const
{
    std::string text = "allowed <key>:\n";
    const auto line = [&text](const std::string& key, const std::string& description) {
        text += fmt::format("  {:25}{}\n", key, description);
    };
    line(KEY_USER_NAME, "user name (e-mail) for login");
    line(KEY_PASSWORD, "user password");
    line(KEY_CREATE_HASHED_PASSWORD, "replace password to password hash in config.");
    line("", m_impl->getDefault(KEY_CREATE_HASHED_PASSWORD) + " by default");
    line(KEY_APP_ROOT_DIR, "application root directory. / by default");
    line(KEY_TMP_DIR, "temporary data directory. " + m_impl->getDefault(KEY_TMP_DIR) + " by default");
    line(KEY_VAR_DIR, "variable data directory. " + m_impl->getDefault(KEY_VAR_DIR) + " by default");
    line(KEY_LOG_DIR, "log file directory. " + m_impl->getDefault(KEY_LOG_DIR) + " by default");
    line(KEY_CONFIG_DIR,
         "configuration file directory. " + m_impl->getDefault(KEY_CONFIG_DIR) + " by default");
    for (const auto* setting : Setting::all())
        text += setting->helpLine() + "\n";
    text += "Same keys can be set in the config file\n";
    return text;
}

void SettingsManager::printHelp() const
{
    fmt::print("{}", getHelpText());
    std::fflush(stdout);
}

std::optional<SettingsManager::Path> SettingsManager::getHook(const std::string& name) const
{
    for (const auto& dir : {getVarDir(), getLibDir()}) {
        const auto hook = dir / "hooks" / name;
        if (isRegularFile(hook))
            return hook;
    }
    return std::nullopt;
}

SettingsManager::Path SettingsManager::getTmpDir(bool create) const
{
    const Path dir = get(KEY_TMP_DIR);
    if (create) {
        refuseNonFolder(KEY_TMP_DIR, dir);
        platform::prepareTmpDir(dir, !m_impl->hasExplicit(KEY_TMP_DIR));
    }
    return dir;
}

SettingsManager::Path SettingsManager::getLogDir(bool create) const
{
    const Path dir = get(KEY_LOG_DIR);
    if (create) {
        refuseNonFolder(KEY_LOG_DIR, dir);
        util::prepareDir(dir);
    }
    return dir;
}

SettingsManager::Path SettingsManager::getVarDir(bool create) const
{
    const Path dir = get(KEY_VAR_DIR);
    if (create) {
        refuseNonFolder(KEY_VAR_DIR, dir);
        util::prepareDir(dir);
    }
    return dir;
}

SettingsManager::Path SettingsManager::getLibDir() const
{
    return Path(get(KEY_APP_ROOT_DIR)) / "usr" / "lib" / getApplicationName();
}

SettingsManager::Path SettingsManager::getSettingFileName() const
{
    return Path(get(KEY_CONFIG_DIR)) / (getApplicationName() + ".config");
}

std::string SettingsManager::getApplicationName() const
{
    return m_impl->applicationName();
}

SettingsManager::Path SettingsManager::getApplicationFileName() const
{
    std::lock_guard lock(m_impl->valuesMutex);
    return m_impl->applicationFile;
}

} // namespace qv
