// One real daemon whose sync folder gets many files at once in one folder, new or there before: the
// change monitor walks and sweeps that folder a few times for the burst, not once per file (each walk
// or sweep looks at all the folder holds, so once per file costs the square of the files). Counted
// in the daemon's log of its walks and sweeps, not timed. Files deleted within such a burst still
// leave the cloud.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_sync/devices/RaceSupport.h"
#include "integration_sync/devices/SyncDaemons.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr int BURST_FILES = 300;
constexpr int DELETED_FILES = 20;
// A burst may settle in a few parts on a busy machine; once per file would be hundreds.
constexpr int MOST_LOOKS_PER_BURST = 6;

std::string numbered(int i)
{
    return fmt::format("file-{:04}.txt", i);
}

// The files the cloud holds active directly in the named folder of the sync root.
std::map<std::string, std::int64_t> activeFilesIn(const std::string& email, const std::string& folder)
{
    std::vector<std::string> duplicates;
    std::map<std::string, std::int64_t> files;
    for (const auto& [path, size] : activeCloudSizes(email, syncRootId(email), duplicates))
        if (path.rfind(folder + "/", 0) == 0 && path.back() != '/')
            files[path.substr(folder.size() + 1)] = size;
    return files;
}

std::string sweptLine(const fs::path& folder)
{
    return fmt::format("Swept {}: ", folder.string());
}

// Walks and sweeps of the folder the daemon logged.
int looksAt(const SyncDaemon& device, const fs::path& folder)
{
    return device.home.logCount(fmt::format("Walked {}: ", folder.string())) +
           device.home.logCount(sweptLine(folder));
}

} // namespace

BOOST_AUTO_TEST_SUITE(sync_many_files)

BOOST_AUTO_TEST_CASE(files_copied_into_one_folder_walk_and_sweep_it_a_few_times_not_once_per_file)
{
    const auto email = newAccount("sync-many-files");
    SyncDaemon device("many-files", email, {{"FSLogEvents", "yes"}}, false);
    writeFile(device.folder / "first.txt", "here before the daemon");
    device.launch();
    BOOST_REQUIRE_MESSAGE(device.waitUntilSyncing(), syncLogTail(device.home, 80));
    const auto there = device.folder / "there-before";
    fs::create_directory(there);
    writeFile(there / "kept.txt", "there before the burst");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return activeFilesIn(email, "there-before").size() == 1; }, SYNC_WAIT),
                          syncLogTail(device.home, 80));

    struct Row {
        std::string name;
        fs::path folder;
        std::map<std::string, std::int64_t> end;
    };
    std::vector<Row> rows{{"a new folder", device.folder / "new", {}},
                          {"a folder there before", there, {{"kept.txt", 22}}}};
    std::map<fs::path, int> looksBefore;
    std::map<fs::path, int> sweptBefore;
    for (const auto& row : rows) {
        looksBefore[row.folder] = looksAt(device, row.folder);
        sweptBefore[row.folder] = device.home.logCount(sweptLine(row.folder));
    }
    fs::create_directory(device.folder / "new");
    for (int i = 0; i < BURST_FILES; ++i) {
        for (auto& row : rows) {
            const auto text = fmt::format("{} of {}", numbered(i), row.name);
            writeFile(row.folder / numbered(i), text);
            row.end[numbered(i)] = std::int64_t(text.size());
        }
    }
    // Within the burst, some of the files are deleted again: their deletes still go up.
    for (int i = 0; i < DELETED_FILES; ++i) {
        for (auto& row : rows) {
            fs::remove(row.folder / numbered(i * 7));
            row.end.erase(numbered(i * 7));
        }
    }

    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.name)
        {
            const auto name = row.folder.filename().string();
            BOOST_TEST(eventually([&] { return activeFilesIn(email, name) == row.end; }, 4 * SYNC_WAIT),
                       syncLogTail(device.home, 80));
            // The folder is swept once its burst has gone.
            BOOST_TEST(device.home.waitForLog(sweptLine(row.folder), sweptBefore[row.folder] + 1, SYNC_WAIT));
            const int looks = looksAt(device, row.folder) - looksBefore[row.folder];
            BOOST_TEST(looks <= MOST_LOOKS_PER_BURST, "the folder was walked or swept " << looks << " times");
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
