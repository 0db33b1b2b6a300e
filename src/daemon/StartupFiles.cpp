#include "daemon/StartupFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "core/Log.h"
#include "core/RuntimeSettings.h"
#include "core/SettingsManager.h"
#include "utils/FileUtil.h"

namespace qv {

namespace {

namespace fs = boost::filesystem;

bool isOwnTemporaryFile(const std::string& name)
{
    const bool partBuffer = name.size() > 7 && name.ends_with(".ucache");
    const bool downloadCache =
        name.starts_with("obj") && (name.ends_with(".dcache1") || name.ends_with(".dcache2"));
    return partBuffer || downloadCache;
}

// The process id in the name of a temporary file a process owns: an upload's compressed stream
// "<pid>-<n>.upz", a part buffer or log archive "<pid>-<n>.ucache", a download cache
// "obj<object id>.<pid>.<n>.dcache1" (or "2"); none for any other name.
std::optional<pid_t> processFileOwner(const std::string& name)
{
    static const std::regex upload(R"(([1-9][0-9]{0,8})-[0-9]{1,19}\.(upz|ucache))");
    static const std::regex download(R"(obj-?[0-9]{1,19}\.([1-9][0-9]{0,8})\.[0-9]{1,19}\.dcache[12])");
    std::smatch match;
    if (!std::regex_match(name, match, upload) && !std::regex_match(name, match, download))
        return std::nullopt;
    return pid_t(std::stol(match[1].str()));
}

// When a process started, in seconds since the epoch; none when that cannot be read.
std::optional<double> processStartTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return std::nullopt;
    // The name in parentheses may hold blanks and parentheses: the fields follow the last one.
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    // The start time, in clock ticks after boot, is the 22nd field; the 3rd follows the name.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field))
            return std::nullopt;
    timespec now{}, sinceBoot{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    const double bootedAt = double(now.tv_sec - sinceBoot.tv_sec) + double(now.tv_nsec - sinceBoot.tv_nsec) / 1e9;
    return bootedAt + std::strtod(field.c_str(), nullptr) / double(::sysconf(_SC_CLK_TCK));
}

// Another daemon may share the folder: its files stay while it runs. Those of a killed process
// would stay for good, and its id may since have gone to another process (this one, in a container
// that starts it with the same id every time): one that started after the file was last written
// is not its owner.
bool ownerIsGone(const fs::path& path, pid_t owner)
{
    if (::kill(owner, 0) != 0 && errno == ESRCH)
        return true;
    struct stat file {};
    const auto started = processStartTime(owner);
    if (!started || ::lstat(path.c_str(), &file) != 0)
        return false;
    // The boot time read above is exact only to a few ticks.
    constexpr double margin = 2.0;
    return double(file.st_mtim.tv_sec) + file.st_mtim.tv_nsec / 1e9 < *started - margin;
}

bool isLeftover(const fs::path& path)
{
    const auto name = path.filename().string();
    if (const auto owner = processFileOwner(name))
        return ownerIsGone(path, *owner);
    return isOwnTemporaryFile(name);
}

// Characters that make "-r" part of a path, a name or a longer option.
bool joinsWord(char c, bool after)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-' ||
           (after && c == '=');
}

} // namespace

bool holdVarFolderLock()
{
    auto& settings = *svc<SettingsManager>();
    const auto file = settings.getVarDir(true) / (settings.getApplicationName() + ".lock");
    // Kept open (and so held) until the process ends; a started program does not inherit it.
    static int held = -1;
    if (held >= 0)
        return true;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held = fd;
    return true;
}

bool isNasEdition()
{
    return runtime::envTag().find("peltrane") != std::string::npos;
}

fs::path haltedMarkerFile()
{
    return svc<SettingsManager>()->getVarDir(true) / "halted";
}

bool checkAndCreateHaltedMarker()
{
    const auto marker = haltedMarkerFile();
    if (util::existsRegularFile(marker))
        return true;
    util::stringTofile("", marker);
    return false;
}

void removeHaltedMarker()
{
    util::remove(haltedMarkerFile());
}

void writeVersionFile(const std::string& version)
{
    auto& settings = *svc<SettingsManager>();
    if (isNasEdition()) {
        const auto file =
            fs::path(settings.get(KEY_CONFIG_DIR)) / (settings.getApplicationName() + ".version");
        if (!util::stringTofile("Version " + version + "\n", file))
            QV_ERROR("Unable to write file {}. {}", file.string(), std::strerror(errno));
    }
    util::stringTofile(version, settings.getVarDir(true) / "lastversion");
}

void cleanTemporaryFolder(const fs::path& folder)
{
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto path = it->path();
        boost::system::error_code fileError;
        if (fs::is_regular_file(fs::symlink_status(path, fileError)) && isLeftover(path))
            fs::remove(path, fileError);
    }
}

std::string replaceRegisterOption(const std::string& options)
{
    for (auto at = options.find("-r"); at != std::string::npos; at = options.find("-r", at + 1)) {
        const bool startsWord = at == 0 || !joinsWord(options[at - 1], false);
        const bool endsWord = at + 2 == options.size() || !joinsWord(options[at + 2], true);
        if (startsWord && endsWord)
            return options.substr(0, at) + "-l" + options.substr(at + 2);
    }
    return options;
}

void rewriteNasStartOptions(const fs::path& file)
{
    const auto text = util::fileToString(file);
    if (!text)
        return;
    const auto changed = replaceRegisterOption(*text);
    if (changed != *text)
        util::stringTofile(changed, file);
}

} // namespace qv
