/*
 * Replaces the running daemon with a newer bundle, in steps that each stop the check when they
 * fail. runUpgradeCheck admits one check at a time and hands an AutoUpgrader to the caller's
 * steps. The URL comes from the service's offer or directly from the caller, and passes
 * checkDistributionUrl before anything is downloaded. The bundle then lands in a private working
 * folder, has its signature verified, becomes executable and is run. Failures end as log lines and
 * a false result, while success removes the folder and ends the process.
 */
#include "core/AutoUpgrader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include "core/ClientInfo.h"
#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/MiscDAO.h"
#include "core/Processes.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "http/Client.h"
#include "http/Message.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/SignatureVerifier.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace qv {

namespace {

namespace fs = boost::filesystem;
using Path = fs::path;

constexpr const char* MISC_AUTOUPGRADE_ATTEMPT = "AutoupgradeAttempt";
constexpr int UPGRADE_ATTEMPTS = 10;
constexpr std::uint64_t BUNDLE_SIZE_MAX = 1ull << 30;
constexpr std::uint64_t BUNDLE_SIGNATURE_SIZE_MAX = 16384;
constexpr const char* BUNDLE_SIGNATURE_SUFFIX = ".sig";

// Held as a plain millisecond count in an atomic, since setInstallerTimeLimit may change it while
// another thread reads it.
std::atomic<std::chrono::milliseconds::rep> installerTimeLimitMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(10)).count()};

// A refusal of downloaded code: logged at ERROR with its reason where it happens.
class UpgradeRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The separate exception type lets downloadNewBundle recognise a refusal that is already logged
// and not report it twice.
[[noreturn]] void refuseUpgrade(const std::string& text)
{
    QV_ERROR("Upgrade refused: {}", text);
    QV_THROW(UpgradeRefused(text));
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isBundleNameChar(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which a char above 127
    // can have.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '+';
}

// The part of the URL after its last "/"; `badUrl` is the error for a URL without one.
std::string bundleFileName(const std::string& url, const char* badUrl)
{
    const auto slash = url.rfind('/');
    if (slash == std::string::npos || slash + 1 == url.size())
        QV_THROW(std::runtime_error(badUrl));
    return url.substr(slash + 1);
}

// Downloaded code comes only over https, from below the distribution prefix, under a plain file
// name, so that neither the network nor the service can point the installer elsewhere.
void checkDistributionUrl(const std::string& url)
{
    const std::string prefix = confUpgradeUrlPrefix.get();
    const auto refuse = [&url](const std::string& reason) {
        refuseUpgrade(fmt::format("Unacceptable URL {}: {}", url, reason));
    };
    if (!startsWith(url, "https://"))
        refuse("not an https URL");
    if (!startsWith(prefix, "https://") || prefix.size() <= 8)
        refuse(fmt::format("the distribution prefix '{}' is not an https URL", prefix));
    if (!startsWith(url, prefix) ||
        (prefix.back() != '/' && url.size() > prefix.size() && url[prefix.size()] != '/'))
        refuse(fmt::format("outside the distribution prefix {}", prefix));
    const std::string rest = url.substr(prefix.size());
    // The added slashes make a dot segment at either end look like one in the middle: "a/.."
    // becomes "/a/../" and is found, while a name such as "a..b" passes. Escapes are refused
    // because "%2e%2e" could hide the same segment from this search.
    if (rest.find_first_of("?#%\\") != std::string::npos ||
        ("/" + rest + "/").find("/../") != std::string::npos ||
        ("/" + rest + "/").find("/./") != std::string::npos)
        refuse("the path holds a query, an escape or a dot segment");
    const std::string name = bundleFileName(url, "Bad URL");
    if (name == "." || name == ".." || !std::all_of(name.begin(), name.end(), isBundleNameChar))
        refuse("the bundle's file name is not plain");
}

// Makes the folder a real directory of ours (not a link) that only this user can enter.
bool preparePrivateDir(const Path& dir)
{
    boost::system::error_code error;
    // symlink_status does not follow links, so a link to a directory counts as something else and
    // is replaced by a new folder. Errors of the removal and creation are not looked at here; the
    // second check below decides.
    if (!fs::is_directory(fs::symlink_status(dir, error))) {
        fs::remove_all(dir, error);
        fs::create_directories(dir, error);
    }
    if (!fs::is_directory(fs::symlink_status(dir, error)))
        return false;
    // An existing folder keeps its old mode and a new one depends on the umask, so the mode is set
    // in both cases.
    return ::chmod(dir.c_str(), S_IRWXU) == 0;
}

Path workingFolder()
{
    return svc<SettingsManager>()->getTmpDir(true) / "upgrade";
}

Path upgradeLogPath()
{
    const auto& settings = svc<SettingsManager>();
    return settings->getLogDir(true) / (settings->getApplicationName() + ".upgrade.log");
}

// Downloads into the file, refusing a body larger than the limit.
void downloadCapped(const Path& file, const std::string& url, std::uint64_t limit)
{
    const auto progress = [limit](std::uint64_t total, std::uint64_t done, bool) {
        // Either number can stop the transfer early: the announced total, or the bytes received
        // when the total does not give the excess away. The size on disk is compared once more
        // after the download.
        if (total > limit || done > limit)
            throw http::BreakExecution(fmt::format("larger than {} bytes", limit), "");
    };
    http::Client::getFile(std::filesystem::path(file.native()), url, progress);
    if (util::fileSize(file) > limit)
        QV_THROW(std::runtime_error(fmt::format("larger than {} bytes", limit)));
}

// The three components of a version as numbers; zeros where it has fewer. Nothing for a text
// without any component.
std::optional<std::array<std::uint64_t, 3>> versionNumbers(const std::string& text)
{
    std::vector<std::string> parts;
    boost::split(parts, text, boost::is_any_of(".-"), boost::token_compress_on);
    // A leading or trailing separator leaves an empty piece, which would otherwise shift the
    // components.
    parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
    if (parts.empty())
        return std::nullopt;
    std::array<std::uint64_t, 3> numbers{};
    // "2.10.3-rc1" gives 2, 10, 3 and ignores "rc1" as the fourth part; "3.4b" gives 3, 4, 0,
    // since digits count up to the first other character. A part that starts with a non-digit
    // leaves its zero in place.
    for (std::size_t i = 0; i < numbers.size() && i < parts.size(); ++i) {
        const auto& part = parts[i];
        const auto end = std::find_if(part.begin(), part.end(), [](char c) { return !std::isdigit(c); });
        if (end == part.begin())
            continue;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + (end - part.begin()), numbers[i]);
        // A number beyond 64 bits throws instead of wrapping; isNewestVersion turns that into "not
        // newer".
        if (ec != std::errc())
            QV_THROW(std::runtime_error(fmt::format("version component {} out of range", part)));
    }
    return numbers;
}

// The daemon's environment with the installer's variables set (replacing any of the same name).
std::vector<std::string> installerEnvironment()
{
    const auto& settings = svc<SettingsManager>();
    const auto& client = svc<ClientInfo>();
    const std::map<std::string, std::string> variables{
        {"QV_SERVICE_BACKEND", confServiceBackend.get()},
        {"QV_USER_NAME", client->getUserName()},
        {"QV_HASHED_PASSWORD", client->getPasswordHash()},
        {"QV_APP_ROOT", settings->get("AppRoot")},
        {"QV_ENV_TAG", confEnvTag.get()},
        {"QV_PRE_UPGRADE_SCRIPT", (settings->getVarDir() / "pre_upgrade.sh").string()},
    };
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        // The inherited entry is left out when its name is in the map, so each of these names
        // occurs once and the installer cannot pick up an older value.
        if (!variables.count(text.substr(0, text.find('='))))
            environment.push_back(text);
    }
    for (const auto& [name, value] : variables)
        environment.push_back(name + "=" + value);
    return environment;
}

std::shared_ptr<db::MiscDAO> miscTable()
{
    return shadow<db::MiscDAO>();
}

// Refuses a second check while one runs (start-up and the service's command share the folder).
class UpgradeRun {
public:
    // exchange returns the previous value, so of several simultaneous runs just the one that saw
    // false becomes the owner.
    UpgradeRun() : m_owner(!running().exchange(true)) {}
    UpgradeRun(const UpgradeRun&) = delete;
    UpgradeRun& operator=(const UpgradeRun&) = delete;
    ~UpgradeRun()
    {
        // A run that was turned away must leave the flag alone, or it would open the way for a
        // third run beside the active one.
        if (m_owner)
            running() = false;
    }
    explicit operator bool() const { return m_owner; }

private:
    static std::atomic<bool>& running()
    {
        static std::atomic<bool> flag{false};
        return flag;
    }
    bool m_owner;
};

// State of one check. readOffer or useUrl must have set m_url and m_bundle before
// downloadNewBundle, and installBundle expects the file that step left behind. The destructor
// deletes the working folder on whatever path the check ends.
class AutoUpgrader {
public:
    AutoUpgrader() : m_application(svc<SettingsManager>()->getApplicationFileName()) {}
    AutoUpgrader(const AutoUpgrader&) = delete;
    AutoUpgrader& operator=(const AutoUpgrader&) = delete;
    ~AutoUpgrader() { removeWorkingFolder(); }

    bool isUpgradeAllowed();
    bool isPresentNewVersion();
    bool isNewestVersion(const std::string& offered);
    bool downloadNewBundle();
    bool installBundle();
    bool upgrade() { return downloadNewBundle() && installBundle(); }
    // The steps of a check for a URL given directly; throws what refuses it.
    void useUrl(const std::string& url);

    void removeWorkingFolder()
    {
        // m_bundle stays empty until a URL was accepted and the folder prepared; before that there
        // is nothing to delete.
        if (m_bundle.has_parent_path())
            util::remove_all(m_bundle.parent_path());
    }

private:
    Path signaturePath() const { return m_bundle.string() + BUNDLE_SIGNATURE_SUFFIX; }
    bool readOffer();
    bool attemptsRemain();
    void verifyBundle();
    void dropBundle() const
    {
        util::remove(m_bundle);
        util::remove(signaturePath());
    }

    std::string m_version;
    std::string m_url;
    Path m_bundle;
    Path m_application;
    int m_attemptsLeft = UPGRADE_ATTEMPTS;
};

bool AutoUpgrader::isUpgradeAllowed()
{
    static std::once_flag once;
    static bool allowed = false;
    // Creates and deletes a probe file beside the application to learn whether its folder can be
    // written: "/opt/app/daemon" is probed as "/opt/app/daemon.test_access_permissions". The
    // answer is kept for the life of the process, so a later change of permissions shows after a
    // restart.
    std::call_once(once, [this] {
        Path probe = m_application;
        probe.replace_extension("test_access_permissions");
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        allowed = fd >= 0;
        if (allowed) {
            ::close(fd);
            ::unlink(probe.c_str());
        }
    });
    if (!allowed)
        QV_INFO("A lack of the necessary permissions");
    return allowed;
}

// Steps 1 to 4 of the check: the service's offer, the bundle's name and the working folder.
bool AutoUpgrader::readOffer()
{
    const nlohmann::json offer = rest::getClientUpgrades(confEnvTag.get());
    if (!offer.is_object() || offer.empty() || !offer.contains("url")) {
        QV_INFO("No versions to upgrade found");
        return false;
    }
    m_version = offer.at("version").get<std::string>();
    // A missing or mistyped field throws, as does a bad URL; isPresentNewVersion catches it and
    // reports that the check failed.
    m_url = offer.at("url").get<std::string>();
    const std::string name = bundleFileName(m_url, "Bad URL in the response");
    checkDistributionUrl(m_url);
    const Path folder = workingFolder();
    if (!preparePrivateDir(folder)) {
        QV_INFO("Unable to create auto-upgrader working directory");
        return false;
    }
    // Set last, once the folder is ready, so that the paths derived from it never point into an
    // unprepared place.
    m_bundle = folder / name;
    return true;
}

bool AutoUpgrader::attemptsRemain()
{
    const nlohmann::json record = miscTable()->getValue(MISC_AUTOUPGRADE_ATTEMPT);
    // A record of another version does not count against this one, so a newly published version
    // starts with the full 10 attempts.
    if (!record.is_object() || record.value("Version", nlohmann::json()) != m_version)
        return true;
    const auto left = record.value("AttemptsLeft", nlohmann::json());
    // A missing or non-integer count is read as the full number, and the clamp keeps a stored
    // value between 0 and 10.
    m_attemptsLeft =
        left.is_number_integer() ? std::clamp(left.get<int>(), 0, UPGRADE_ATTEMPTS) : UPGRADE_ATTEMPTS;
    if (m_attemptsLeft > 0)
        return true;
    QV_INFO(
        "Upgrade attempts to {} blocked until new version will be published because attempts limit reached",
        m_version);
    return false;
}

bool AutoUpgrader::isPresentNewVersion()
{
    try {
        if (!readOffer())
            return false;
    } catch (const std::exception& e) {
        QV_WARNING("Checking for the new version failed: {}", e.what());
        return false;
    }
    // Asked before the versions are compared, so an exhausted version is reported as blocked
    // whether or not it is newer. An exception from the database passes through to
    // runUpgradeCheck.
    if (!attemptsRemain())
        return false;
    if (isNewestVersion(m_version))
        return true;
    QV_INFO("No new versions found (Current v.{} Latest v.{})", svc<ClientInfo>()->getVersionFinal(),
            m_version);
    return false;
}

bool AutoUpgrader::isNewestVersion(const std::string& offered)
{
    try {
        const auto running = versionNumbers(svc<ClientInfo>()->getVersionFinal());
        const auto candidate = versionNumbers(offered);
        // Arrays compare from the first element on, as numbers: 2.10.0 is newer than 2.9.5. An
        // equal version is not newer, and a text without components on either side gives false.
        return running && candidate && *candidate > *running;
    } catch (const std::exception& e) {
        QV_INFO("Upgrade version comparison error: {}", e.what());
        return false;
    }
}

// A bundle is run only when the release key signed it; anything else is deleted.
void AutoUpgrader::verifyBundle()
{
    const std::string name = m_bundle.filename().string();
    try {
        // The suffix is appended to the URL already checked, so the signature comes from the same
        // folder as the bundle.
        downloadCapped(signaturePath(), m_url + BUNDLE_SIGNATURE_SUFFIX, BUNDLE_SIGNATURE_SIZE_MAX);
    } catch (const std::exception& e) {
        dropBundle();
        refuseUpgrade(fmt::format("bundle {}: its signature cannot be downloaded: {}", name, e.what()));
    }
    try {
        const auto signature = util::fileToString(signaturePath()).value_or("");
        const auto key = crypto::unbase64(confUpgradePublicKey.get());
        crypto::verifyFileSignature(m_bundle.string(), signature, key.toString());
    } catch (const std::exception& e) {
        // Both files go before the refusal is thrown, so no unverified bundle stays on disk for a
        // later step.
        dropBundle();
        refuseUpgrade(fmt::format("bundle {}: {}", name, e.what()));
    }
    util::remove(signaturePath());
}

bool AutoUpgrader::downloadNewBundle()
{
    try {
        if (!preparePrivateDir(m_bundle.parent_path()))
            QV_THROW(std::runtime_error("Unable to create auto-upgrader working directory"));
        // Leftovers of an earlier check under the same name are deleted before the new download.
        dropBundle();
        downloadCapped(m_bundle, m_url, BUNDLE_SIZE_MAX);
        verifyBundle();
        // The execute permission comes after the verification; installBundle starts the file
        // directly and needs it.
        if (::chmod(m_bundle.c_str(), S_IRWXU) != 0)
            QV_THROW(std::system_error(errno, std::system_category(), "chmod " + m_bundle.string()));
        QV_INFO("Signature of the upgrade bundle verified");
        return true;
    } catch (const UpgradeRefused&) {
        // verifyBundle has already logged the reason and deleted both files.
        return false;
    } catch (const std::exception& e) {
        dropBundle();
        QV_INFO("Download failed due: {}", e.what());
        return false;
    }
}

bool AutoUpgrader::installBundle()
{
    const Path log = upgradeLogPath();
    try {
        platform::ProgramRun run;
        run.argv = {m_bundle.string()};
        run.environment = installerEnvironment();
        // Lies inside the working folder, so removeWorkingFolder clears it together with the
        // bundle.
        run.workingDirectory = m_bundle.parent_path() / "AppRoot";
        run.outputFile = log;
        run.timeLimit = std::chrono::milliseconds(installerTimeLimitMs.load());
        if (!preparePrivateDir(run.workingDirectory))
            QV_THROW(std::runtime_error("Unable to create the installer's working directory"));
        QV_INFO("Run upgrade installer {} in the working directory {}", m_bundle.string(),
                run.workingDirectory.string());
        // Deletes the log of a previous run, so that the one named after a failure belongs to this
        // installer.
        util::remove(log);
        const auto status = platform::runProgram(run);
        // An empty status stands for a run that was ended at its time limit.
        if (!status)
            QV_THROW(std::runtime_error("Terminated because hasn't finished in 10 minutes"));
        // The signal is tested first because WEXITSTATUS has a meaning just for a process that
        // exited by itself.
        if (WIFSIGNALED(*status))
            QV_THROW(std::runtime_error(fmt::format("Ended by signal {}", WTERMSIG(*status))));
        if (WEXITSTATUS(*status) != 0)
            QV_THROW(std::runtime_error(fmt::format("Result code {}", WEXITSTATUS(*status))));
        util::remove(log);
        return true;
    } catch (const std::exception& e) {
        QV_INFO("Upgrade failed. {}. See {} for details", e.what(), log.string());
        // Failed installations count, failed downloads do not. The first failure stores 9, the
        // tenth stores 0, and attemptsRemain then blocks this version. After useUrl the version is
        // empty, so a bundle given by URL leaves the record untouched.
        if (!m_version.empty())
            miscTable()->setValue(
                MISC_AUTOUPGRADE_ATTEMPT,
                {{"Version", m_version}, {"AttemptsLeft", std::max(0, m_attemptsLeft - 1)}});
        return false;
    }
}

void AutoUpgrader::useUrl(const std::string& url)
{
    if (url.find('/') == std::string::npos)
        QV_THROW(std::runtime_error("Bad URL"));
    // Runs before the folder is touched, so a refused URL has no effect on the disk.
    checkDistributionUrl(url);
    const Path folder = workingFolder();
    if (!preparePrivateDir(folder))
        QV_THROW(std::runtime_error("Unable to create auto-upgrader working directory"));
    m_url = url;
    m_bundle = folder / bundleFileName(url, "Bad URL");
}

// A path segment of the upgrade route: unreserved characters stay, everything else is escaped.
std::string routeSegment(const std::string& text)
{
    std::string segment;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
            segment += c;
        else
            segment += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return segment;
}

// One check, unless another one runs: `installs` takes the steps, and when it installed a new
// version the process ends for the supervisor to start it.
void runUpgradeCheck(const std::function<bool(AutoUpgrader&)>& installs)
{
    QV_INFO("Checking for a new version ...");
    // Declared before the upgrader and therefore destroyed after it: the shared folder is gone
    // before the flag lets another check in.
    const UpgradeRun run;
    if (!run) {
        QV_INFO("An upgrade check is already running");
        return;
    }
    AutoUpgrader upgrader;
    try {
        if (!installs(upgrader))
            return;
    } catch (const std::exception& e) {
        QV_WARNING("{}", e.what());
        return;
    }
    // Done explicitly because the process ends just below, before the upgrader's destructor would
    // have its turn.
    upgrader.removeWorkingFolder();
    QV_INFO("The application has been upgraded. Restarting ...");
    util::exit(util::normalExit);
}

} // namespace

void setInstallerTimeLimit(std::chrono::milliseconds limit)
{
    // Takes effect for installers started afterwards, since installBundle reads the value once for
    // each run.
    installerTimeLimitMs = limit.count();
}

void upgradeClientIfNeeded(bool force)
{
    if (!force && !confAutoupgrade.getBool())
        return;
    runUpgradeCheck([](AutoUpgrader& upgrader) {
        // The order matters: the local permission test spares a request to the service, and
        // nothing is downloaded until the offer proved newer and has attempts left.
        return upgrader.isUpgradeAllowed() && upgrader.isPresentNewVersion() && upgrader.upgrade();
    });
}

void upgradeClient(const std::string& url)
{
    if (!confAutoupgrade.getBool())
        return;
    runUpgradeCheck([&url](AutoUpgrader& upgrader) {
        // Throws for an unacceptable URL, which runUpgradeCheck logs. Versions are not compared on
        // this path, so the bundle may also be an older or the same one.
        upgrader.useUrl(url);
        return upgrader.isUpgradeAllowed() && upgrader.upgrade();
    });
}

namespace rest {

nlohmann::json getClientUpgrades(const std::string& envTag)
{
    // Both values are escaped, so a slash in the tag cannot add a segment to the route.
    return restGet(fmt::format("/client/upgrades/{}/{}", routeSegment(svc<ClientInfo>()->getProductCode()),
                               routeSegment(envTag)));
}

} // namespace rest

} // namespace qv
