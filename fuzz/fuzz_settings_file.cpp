// The settings file reader on hostile bytes: it must never crash, and whatever it reads must read
// back the same once the writer has stored it (or the writer refuses it whole), as the daemon
// rewrites the file after each change.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "core/SettingsFile.h"

namespace {

namespace fs = boost::filesystem;
using SettingsEntries = std::vector<std::pair<std::string, std::string>>;

// A private folder for the two files of one run, on tmpfs where there is one, removed at exit.
const fs::path& settingsFuzzFolder()
{
    static const fs::path folder = [] {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "qv-fuzz-settings-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] {
            boost::system::error_code error;
            fs::remove_all(settingsFuzzFolder(), error);
        });
        return fs::path(pattern);
    }();
    return folder;
}

bool readSettings(const fs::path& file, SettingsEntries& entries)
{
    bool entryLineSeen = false;
    const auto error = qv::settings::readSettingsFile(
        file, [&entries](const std::string& key, const std::string& value) { entries.emplace_back(key, value); },
        entryLineSeen);
    if (!entries.empty() && !entryLineSeen)
        std::abort();
    return error.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = settingsFuzzFolder() / "input.conf";
    {
        std::ofstream out(input.string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    SettingsEntries entries;
    if (!readSettings(input, entries))
        return 0;

    const auto rewritten = settingsFuzzFolder() / "rewritten.conf";
    try {
        qv::settings::writeSettingsFile(rewritten, entries);
    } catch (const std::invalid_argument&) {
        // An entry that would not read back as itself (a blank in its key, a NUL, a carriage
        // return in its value) is refused whole, and nothing is written.
        return 0;
    }
    SettingsEntries again;
    if (!readSettings(rewritten, again))
        std::abort();
    std::sort(entries.begin(), entries.end());
    std::sort(again.begin(), again.end());
    if (entries != again)
        std::abort();
    return 0;
}
