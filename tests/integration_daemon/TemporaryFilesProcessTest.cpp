// The temporary folder may be shared: a daemon that starts on it removes only the files of processes
// that are gone. Here a real `cli cp` restores a file while the store holds its download, a daemon
// starts on the same folder, and the restore still ends with the file's bytes.
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"

// Named, since the folder's files share one unity build.
namespace qv::test::temporary_files {

namespace {

namespace fs = boost::filesystem;

constexpr auto TRANSFER_WAIT = std::chrono::seconds(120);

// The download caches ("obj*.dcache1", "obj*.dcache2") in the folder.
std::vector<fs::path> downloadCaches(const fs::path& folder)
{
    std::vector<fs::path> caches;
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.rfind("obj", 0) == 0 && (it->path().extension() == ".dcache1" || it->path().extension() == ".dcache2"))
            caches.push_back(it->path());
    }
    return caches;
}

} // namespace

BOOST_AUTO_TEST_SUITE(temporary_files_process)

BOOST_AUTO_TEST_CASE(a_daemon_starting_on_the_folder_leaves_a_running_restore_its_download_caches)
{
    DaemonHome home("caches-restore");
    const auto config = home.configDir().string();
    std::mt19937 engine(8191);
    std::string content(300007, '\0');
    for (auto& byte : content)
        byte = char(engine());
    const auto source = home.root() / "cached.bin";
    std::ofstream(source.string(), std::ios::binary) << content;
    const auto [sent, sentOutput] = runToEnd(home, {"-c", config, "cli", "cp", source.string(), "qvfs:///Caches/"});
    BOOST_REQUIRE_MESSAGE(sent == 0, sentOutput);

    emulator().control("POST", "/faults",
                       {{"method", "GET"},
                        {"pathRegex", "^/qv-emulator-objects/"},
                        {"count", 1},
                        {"hold", "download"}});
    const auto target = home.root() / "back" / "cached.bin";
    fs::create_directories(target.parent_path());
    // The command line keeps its temporary files in TMPDIR; the daemon below in its TmpDir setting.
    const auto tmp = home.root() / "tmp";
    fs::create_directories(tmp);
    const char* before = std::getenv("TMPDIR");
    const std::string kept = before ? before : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    Process restore(home, {"-c", config, "cli", "cp", "qvfs:///Caches/cached.bin", target.string()});
    if (before)
        ::setenv("TMPDIR", kept.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return emulator().control("GET", "/faults").empty(); }, TRANSFER_WAIT),
                          fileText(home.outputFile()));
    const auto caches = downloadCaches(tmp);
    BOOST_REQUIRE_EQUAL(caches.size(), 2u);

    DaemonHome second("caches-daemon", {{"TmpDir", tmp.string()}});
    Process daemon(second, {"-b", "-c", second.configDir().string()});
    // Logged once the folder was cleaned.
    BOOST_REQUIRE_MESSAGE(second.waitForLog("Username: "), second.log());
    for (const auto& cache : caches)
        BOOST_TEST(fs::exists(cache), cache);

    emulator().control("POST", "/faults/release", {{"hold", "download"}});
    BOOST_TEST(restore.waitForExit(TRANSFER_WAIT) == 0, fileText(home.outputFile()));
    BOOST_TEST((fs::exists(target) && fileText(target) == content));
    BOOST_TEST(downloadCaches(tmp).empty());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test::temporary_files
