#include "daemon/StartupFiles.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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
        if (fs::is_regular_file(fs::symlink_status(path, fileError)) &&
            isOwnTemporaryFile(path.filename().string()))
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
