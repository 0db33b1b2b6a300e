// Directory and edition defaults: the defaults layer of the settings service (standard folders,
// flags of the built-in keys, the NAS edition's values, device facts) and the lazy defaults of
// single settings. Called by the settings service under its values lock; the lazy defaults read
// svc<SettingsManager>() and may run on any thread.
#pragma once

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace qv {

// When not empty, replaces "/" as the default of AppRoot (the self-test suite's work folder).
extern boost::filesystem::path confAppRootDirDefault;

// The build's platform tag.
inline constexpr char QV_BUILD_TAG[] = "linux-x86_64";

namespace platform {

using KeyValueFunction = std::function<void(const std::string& key, const std::string& value)>;

// What the default computations may use of the settings service.
struct SettingsAccess {
    std::function<std::string(const std::string& key)> getDefault;
    KeyValueFunction setDefault;
    std::function<std::string(const std::string& key)> get;
    KeyValueFunction setRunArg;
    std::string applicationName;
};

// The source of the device facts (key/value pairs reported through the callback): the device
// facts of the platform layer unless tests inject their own.
using DeviceInfoSource = std::function<void(const KeyValueFunction& report)>;
// Returns the source it replaces.
DeviceInfoSource setDeviceInfoSource(DeviceInfoSource source);

// The mount table read by the NAS edition's defaults ("/etc/mtab"); tests point it elsewhere.
void setMountTableFile(boost::filesystem::path file);

// The name of the NAS edition's application.
inline constexpr char PARTNER_APPLICATION_NAME[] = "stowboxKessom";

void fillDefaults(const SettingsAccess& settings);
void fillPartnerDefaults(const SettingsAccess& settings);

// Prepares the temporary folder. The default one has a fixed name under a shared folder: it is
// created with mode 0700 and refused (FATAL line, runtime error) when it is a symbolic link,
// belongs to another user or is writable by group or others.
bool prepareTmpDir(const boost::filesystem::path& dir, bool isDefault);

// Lazy defaults of single settings.
std::string campaignIdDefault();
std::string cloudReadOnlyDefault();
std::string persistentCacheDefault();
std::string smbConfFileDefault();
std::string envTagDefault();
std::string envTagDefaultFor(const std::string& applicationName);
std::string apiKeyAliasDefault();
std::string apiKeyAliasFor(const std::string& envTag);
// HOME, or "/" when it is empty or unset.
std::string homeDirDefault();
// http_proxy, or "" when unset.
std::string httpProxyDefault();

} // namespace platform
} // namespace qv
