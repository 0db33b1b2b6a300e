/*
 * Turns a settings reload error into the message that stops a start, or into an empty string, by
 * looking at the file and its folder on disk.
 */
#include "daemon/SettingsFileCheck.h"

#include <fmt/format.h>

#include <boost/filesystem/operations.hpp>

#include "core/SettingsManager.h"
#include "utils/Constants.h"

namespace qv {

namespace {

namespace fs = boost::filesystem;

constexpr std::string_view OPEN_FAILURE = "failed opening file: ";

} // namespace

std::string settingsFileProblem(const std::string& reloadError)
{
    if (reloadError.empty())
        return {};
    try {
        auto& settings = *svc<SettingsManager>();
        if (settings.get(KEY_CONFIG_DIR) == "none")
            return {};
        const auto file = settings.getSettingFileName();
        boost::system::error_code error;
        // The link itself is looked at, so a dangling link counts as an existing file and is
        // reported.
        const bool fileExists = fs::exists(fs::symlink_status(file, error));
        const bool folderExists = fs::is_directory(fs::status(file.parent_path(), error));
        if (!fileExists && folderExists)
            return {};
        std::string reason = reloadError;
        // "failed opening file: x" becomes "x", as the final message already says that the file
        // cannot be read.
        if (reason.starts_with(OPEN_FAILURE))
            reason.erase(0, OPEN_FAILURE.size());
        if (!folderExists)
            reason = fmt::format("the settings folder {} does not exist or is no folder",
                                 file.parent_path().string());
        return fmt::format("cannot read {}: {}", file.string(), reason);
    } catch (const std::exception& e) {
        // A settings lookup that throws stops the start too.
        return fmt::format("cannot read the settings file: {}", e.what());
    }
}

} // namespace qv
