// A file is uploaded once however many times the real daemon's scan and watcher find it while its
// upload runs: a folder of files moved into a continuous job's tree is walked twice by the watcher
// (its first walk finds more entries than its event said), and the second walk comes while the
// first files' uploads are held by the service. Each file is created once, and restores byte for
// byte.
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"

// Named, since the folder's files share one unity build.
namespace qv::test::upload_once {

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;

constexpr auto JOB_WAIT = std::chrono::seconds(120);
constexpr int ACTION_BACKUP_CONFIG_MODIFIED = 20;
constexpr int ACTION_DEVICE_CONFIG_MODIFIED = 80;
constexpr int MOVED_FILES = 5;
constexpr int HELD_CREATES = 100;
constexpr char HELD_PREFIX[] = "moved-in-";

std::string randomText(std::size_t size, std::uint32_t seed)
{
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = char('a' + engine() % 26);
    return bytes;
}

std::string movedName(int i)
{
    return fmt::format("{}{}.txt", HELD_PREFIX, i);
}

// The create requests (POST /files) of each file name after `since`.
std::map<std::string, int> createsByName(std::int64_t since)
{
    std::map<std::string, int> creates;
    for (const auto& create : callsOf(since, "POST", "/files"))
        if (create.contains("json") && create.at("json").contains("qfsObject"))
            ++creates[create.at("json").at("qfsObject").at("name").get<std::string>()];
    return creates;
}

// The successful commits (PUT /files/<id>) after `since`.
int commits(std::int64_t since)
{
    int count = 0;
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path").get<std::string>();
        count += call.at("method") == "PUT" && call.at("status") == 200 && path.rfind("/files/", 0) == 0 &&
                 path.size() > 7 && path.find_first_not_of("0123456789", 7) == std::string::npos;
    }
    return count;
}

// How many calls the held fault has met so far.
int heldCalls()
{
    for (const auto& fault : emulator().control("GET", "/faults"))
        if (fault.value("hold", json()) == "creates")
            return HELD_CREATES - fault.at("count").get<int>();
    return HELD_CREATES;
}

json restoreJob(const std::string& id, const fs::path& target, const std::string& cloudPath)
{
    return {{"id", id},
            {"name", "restore " + id.substr(0, 8)},
            {"enabled", true},
            {"schedule", 7},
            {"dtStart", "2020-01-01T00:00:00Z"},
            {"iDirection", 2},
            {"overwriteDirective", 1},
            {"strTargetPath", target.string()},
            {"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", cloudPath}}})}};
}

} // namespace

BOOST_AUTO_TEST_SUITE(upload_once_process)

BOOST_AUTO_TEST_CASE(a_file_found_again_while_its_upload_runs_is_uploaded_once)
{
    const fs::path work = fs::current_path() / fs::unique_path("qv-once-%%%%-%%%%");
    const fs::path data = work / "data";
    fs::create_directories(data);
    std::ofstream((data / "seed.txt").string()) << "seed";
    DaemonHome home("upload-once", {{"DefaultJobDirs", data.string()},
                                    {"DefaultJobNames", "Once"},
                                    {"DefaultJobDirsEnabled", "no"},
                                    {"DefaultJobSchedule", "Continuous"},
                                    {"SyncDefaultJobEnabled", "no"},
                                    {"FSCutoffInterval", "2"},
                                    {"FSLogEvents", "yes"},
                                    {"LogLevel", "TRACE"}});
    const auto start = emulator().lastSeq();
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    BOOST_REQUIRE_MESSAGE(home.waitForLog("Submitted backup configuration with generation"), home.log());
    const auto deviceId = home.deviceId();
    const auto puts = callsOf(start, "PUT", fmt::format("/devices/backupconfiguration/{}", deviceId));
    BOOST_REQUIRE_EQUAL(puts.size(), 1u);
    auto document = puts[0].at("json");
    document.at("backupRuleSets")[0]["enabled"] = true;
    emulator().control("POST", fmt::format("/devices/{}/backup-configuration", deviceId), document);
    home.queueAction(ACTION_BACKUP_CONFIG_MODIFIED, "");
    BOOST_REQUIRE_MESSAGE(home.waitForLog("scan complete. Switched to monitoring", 1, JOB_WAIT), home.log());

    // The files are written outside the job's tree, then moved in as one folder.
    emulator().control("POST", "/faults",
                       {{"method", "POST"}, {"path", "/files"}, {"bodyContains", HELD_PREFIX}, {"count", HELD_CREATES},
                        {"hold", "creates"}});
    const auto since = emulator().lastSeq();
    const fs::path outside = work / "outside" / "moved";
    fs::create_directories(outside);
    std::map<std::string, std::string> contents;
    for (int i = 0; i < MOVED_FILES; ++i) {
        contents[movedName(i)] = randomText(1000 + i, 77 + i);
        std::ofstream((outside / movedName(i)).string(), std::ios::binary) << contents[movedName(i)];
    }
    fs::rename(outside, data / "moved");

    // Every file's upload is held at its creation; the folder's second walk has handed each file on
    // once more by the time its event is processed a second time.
    BOOST_REQUIRE_MESSAGE(eventually([] { return heldCalls() >= MOVED_FILES; }, JOB_WAIT), home.log());
    const auto processed = [&](int i) {
        return home.logCount("Processing FS event Add path " + (data / "moved" / movedName(i)).string() + " ");
    };
    BOOST_REQUIRE_MESSAGE(eventually(
                              [&] {
                                  for (int i = 0; i < MOVED_FILES; ++i)
                                      if (processed(i) < 2)
                                          return false;
                                  return true;
                              },
                              JOB_WAIT),
                          home.log());
    emulator().control("POST", "/faults/release", {{"hold", "creates"}});
    BOOST_REQUIRE_MESSAGE(eventually([&] { return commits(since) >= MOVED_FILES; }, JOB_WAIT), home.log());
    BOOST_REQUIRE(home.waitForLog("Filesystem events queue parsed and processed", 1, JOB_WAIT));
    emulator().control("DELETE", "/faults");

    const auto creates = createsByName(since);
    for (int i = 0; i < MOVED_FILES; ++i) {
        const auto found = creates.find(movedName(i));
        BOOST_TEST((found != creates.end() ? found->second : 0) == 1, movedName(i));
    }
    BOOST_TEST(commits(since) == MOVED_FILES);

    const fs::path target = work / "restored";
    fs::create_directories(target);
    const auto cloud = emulator().control("GET", fmt::format("/objects/{}", deviceId)).at("path").get<std::string>() +
                       (data / "moved").string();
    emulator().control("POST", fmt::format("/devices/{}/device-configuration", deviceId),
                       {{"drss", json::array({restoreJob("5f0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b", target, cloud)})}});
    home.queueAction(ACTION_DEVICE_CONFIG_MODIFIED, "");
    for (const auto& [name, content] : contents) {
        const fs::path restored = target / "moved" / name;
        BOOST_TEST_REQUIRE(eventually([&] { return fs::exists(restored) && fileText(restored) == content; }, JOB_WAIT),
                           name << "\n" << home.log());
    }
    boost::system::error_code ignored;
    fs::remove_all(work, ignored);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test::upload_once
