/*
 * Computes default values for settings and prepares the temporary folder. fillDefaults writes
 * fixed values first, then lets the home, partner and device steps add or replace some through the
 * SettingsAccess it is given; a non-empty confAppRootDirDefault has the last word on the
 * application root. The single-value defaults are computed when called, from the settings service
 * or the environment. The device source and the mount table path share one mutex-guarded state,
 * from which readers take copies.
 */
#include "core/Platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include "core/CoreSettings.h"
#include "core/DeviceFacts.h"
#include "core/Log.h"
#include "core/SettingText.h"
#include "core/SettingsManager.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"

namespace qv {

// Read without a lock, so it has to be set before fillDefaults runs.
boost::filesystem::path confAppRootDirDefault;

namespace platform {

namespace {

namespace fs = boost::filesystem;

struct PlatformState {
    std::mutex mutex;
    DeviceInfoSource deviceInfoSource = [](const KeyValueFunction& report) { fillDeviceInfo(report); };
    fs::path mountTableFile = "/etc/mtab";
};

PlatformState& state()
{
    // Allocated once and never freed, so threads still running during program exit find the mutex
    // alive.
    static PlatformState* instance = new PlatformState;
    return *instance;
}

// Hands out a copy, so fillDeviceFacts calls the source with the mutex released; a source that
// calls setDeviceInfoSource itself does not deadlock.
DeviceInfoSource deviceInfoSource()
{
    std::lock_guard lock(state().mutex);
    return state().deviceInfoSource;
}

fs::path mountTableFile()
{
    std::lock_guard lock(state().mutex);
    return state().mountTableFile;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// With no HOME, a folder named ".<app>" in the current directory holds the settings and logs; a
// regular file of that name is not a folder and is ignored.
void fillHomeDefaults(const SettingsAccess& settings)
{
    std::string configDir = "/etc";
    std::string logDir = "var/log";
    if (environment("HOME").empty()) {
        const fs::path local = "." + settings.applicationName;
        boost::system::error_code error;
        if (fs::is_directory(local, error)) {
            configDir = fs::absolute(local).string();
            logDir = configDir;
        }
    }
    settings.setDefault(KEY_CONFIG_DIR, configDir);
    settings.setDefault(KEY_LOG_DIR, logDir);
}

void fillDeviceFacts(const SettingsAccess& settings)
{
    const auto source = deviceInfoSource();
    if (!source)
        return;
    source([&settings](const std::string& key, const std::string& value) {
        // An empty fact leaves whatever default there is; a key outside this chain is dropped.
        if (value.empty())
            return;
        if (key == "environmentTag")
            settings.setDefault("EnvTag", value);
        else if (key == "gitPackage")
            settings.setDefault("GitPackage", value);
        else if (key == "versionFinal")
            settings.setDefault("versionFinal", value);
        else if (key == "deviceName")
            settings.setDefault("ForceHostname", value);
    });
}

// The first mount point of the table that is one of the NAS's data volumes, or "".
std::string firstDataVolume()
{
    std::ifstream table(mountTableFile().string());
    std::string line;
    // Table order decides, not the order of the list below: with /d on an earlier line than /c,
    // the result is /d. A file that cannot be opened yields no lines, hence an empty result.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string device;
        std::string mountPoint;
        if (!(fields >> device >> mountPoint))
            continue;
        for (const char* volume : {"/c", "/d", "/e", "/f", "/g", "/h"}) {
            if (mountPoint == volume)
                return mountPoint;
        }
    }
    return {};
}

// Never returns, which lets each test in checkPrivateDir rely on the ones before it having passed.
[[noreturn]] void refuseTmpDir(const fs::path& dir, const std::string& reason)
{
    QV_FATAL("Temporary folder {} refused: {}", dir.string(), reason);
    QV_THROW(std::runtime_error("Temporary folder " + dir.string() + " refused: " + reason));
}

// Checks that the folder is a real directory of this user that nobody else may write.
void checkPrivateDir(const fs::path& dir)
{
    struct stat info {};
    // lstat looks at the link itself; stat would describe its target, and the symbolic-link test
    // below could never succeed.
    if (::lstat(dir.c_str(), &info) != 0)
        refuseTmpDir(dir, std::strerror(errno));
    if (S_ISLNK(info.st_mode))
        refuseTmpDir(dir, "it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        refuseTmpDir(dir, "it is not a directory");
    if (info.st_uid != ::geteuid())
        refuseTmpDir(dir, fmt::format("it belongs to user {}", info.st_uid));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refuseTmpDir(dir, "it is writable by group or others");
}

} // namespace

DeviceInfoSource setDeviceInfoSource(DeviceInfoSource source)
{
    std::lock_guard lock(state().mutex);
    return std::exchange(state().deviceInfoSource, std::move(source));
}

void setMountTableFile(boost::filesystem::path file)
{
    std::lock_guard lock(state().mutex);
    state().mountTableFile = std::move(file);
}

void fillDefaults(const SettingsAccess& settings)
{
    settings.setDefault(KEY_CREATE_HASHED_PASSWORD, "yes");
    settings.setDefault(KEY_VERBOSE_MODE, "no");
    settings.setDefault(KEY_BATCH_MODE, "no");
    settings.setDefault(KEY_APP_ROOT_DIR, "/");
    settings.setDefault(KEY_VAR_DIR, "var/lib/" + settings.applicationName);
    settings.setDefault(KEY_TMP_DIR, "tmp/.kessom");
    fillHomeDefaults(settings);
    // Has to follow the fixed values: it replaces the hashed-password flag and, with a data volume
    // mounted, the temporary folder set above.
    fillPartnerDefaults(settings);
    fillDeviceFacts(settings);
    if (!confAppRootDirDefault.empty())
        settings.setDefault(KEY_APP_ROOT_DIR, confAppRootDirDefault.string());
}

void fillPartnerDefaults(const SettingsAccess& settings)
{
    if (settings.applicationName != PARTNER_APPLICATION_NAME)
        return;
    settings.setDefault(KEY_CREATE_HASHED_PASSWORD, "no");
    const auto volume = firstDataVolume();
    if (!volume.empty())
        settings.setDefault(KEY_TMP_DIR, volume + "/.kessom");
    settings.setRunArg("FollowMountPoints", "no");
}

bool prepareTmpDir(const boost::filesystem::path& dir, bool isDefault)
{
    if (!isDefault)
        return util::prepareDir(dir);
    boost::system::error_code error;
    // symlink_status does not follow links, so a dangling link counts as existing and goes
    // straight to checkPrivateDir, which refuses it.
    if (!fs::exists(fs::symlink_status(dir, error))) {
        fs::create_directories(dir.parent_path(), error);
        // EEXIST means another process created the name since the test above; checkPrivateDir then
        // decides whether it can be used.
        if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST)
            refuseTmpDir(dir, std::strerror(errno));
    }
    checkPrivateDir(dir);
    return true;
}

std::string campaignIdDefault()
{
    return svc<SettingsManager>()->getApplicationName() == PARTNER_APPLICATION_NAME ? "252" : "304";
}

std::string cloudReadOnlyDefault()
{
    return svc<SettingsManager>()->get("UserID").empty() ? "No" : "Yes";
}

std::string persistentCacheDefault()
{
    return svc<SettingsManager>()->getBool(KEY_BATCH_MODE, false) ? "No" : "Yes";
}

std::string smbConfFileDefault()
{
    return svc<SettingsManager>()->getApplicationName() == PARTNER_APPLICATION_NAME
               ? "/etc/fronvel/samba/Shares.conf"
               : "";
}

// Joins kind, name and build tag with dashes: "My-App-Core" is lowered to "my-app-core", counts as
// desktop, loses "-core" and gives "desktop-my_app-linux-x86_64".
std::string envTagDefaultFor(const std::string& applicationName)
{
    auto name = settings::toLower(applicationName);
    const auto kind = name.find("-core") != std::string::npos ? "desktop" : "server";
    boost::replace_all(name, "-core", "");
    // Comes after the cut above, whose pattern would no longer match once dashes are underscores.
    // It also keeps the name in one field for apiKeyAliasFor, which splits at dashes.
    boost::replace_all(name, "-", "_");
    return fmt::format("{}-{}-{}", kind, name, QV_BUILD_TAG);
}

std::string envTagDefault()
{
    return envTagDefaultFor(svc<SettingsManager>()->getApplicationName());
}

// Takes the second dash-separated field, so "desktop-my_app-linux-x86_64" gives "my_app". Runs of
// dashes count as one separator, and a tag with fewer than two fields falls back to the fixed
// name.
std::string apiKeyAliasFor(const std::string& envTag)
{
    std::vector<std::string> parts;
    boost::split(parts, envTag, boost::is_any_of("-"), boost::token_compress_on);
    return parts.size() >= 2 ? parts[1] : "Quovane";
}

std::string apiKeyAliasDefault()
{
    return apiKeyAliasFor(confEnvTag.get());
}

std::string homeDirDefault()
{
    const auto home = environment("HOME");
    return home.empty() ? "/" : home;
}

std::string httpProxyDefault()
{
    return environment("http_proxy");
}

} // namespace platform
} // namespace qv
