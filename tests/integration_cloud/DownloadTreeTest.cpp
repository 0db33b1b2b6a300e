/*
 * Downloads whole cloud folders to disk and compares what arrives with what was stored. Each test
 * fills a cloud folder, takes a fresh local folder, calls runDownload and then looks at the
 * outcome's error, the files found on disk and, in the first test, the tree records that the
 * download signal carried. Two tests set up names or a symbolic link that lead out of the target,
 * and check that nothing is written around it.
 */
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration_cloud/CloudSupport.h"
#include "integration_cloud/DownloadSupport.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;

namespace {

// The tree records (isFile false) that the downloaders send while the fixture lives.
class TreeRecords {
public:
    TreeRecords()
        : m_connection(Downloader::whSignal.connect([this](const nlohmann::json& record) {
              // A record without the isFile field counts as a file and is dropped.
              if (record.value("isFile", true))
                  return;
              std::lock_guard lock(m_mutex);
              m_records.push_back(record);
          }))
    {
    }
    // The slot holds this, and a plain signals2 connection does not disconnect when it is
    // destroyed, so a later record would otherwise reach a dead object.
    ~TreeRecords() { m_connection.disconnect(); }

    // Returns a copy, so the caller can read it without the lock while downloaders still add
    // records.
    std::vector<nlohmann::json> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_records;
    boost::signals2::connection m_connection;
};

// Every regular file below the folder with its content, by path relative to it.
std::map<std::string, std::string> filesBelow(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    // symlink_status does not follow links, so a link to a file is left out. Folders are left out
    // too, which means an empty one leaves no trace in the map.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status()))
            files[it->path().lexically_relative(folder).string()] = readFile(it->path());
    return files;
}

} // namespace

BOOST_AUTO_TEST_SUITE(download_tree)

BOOST_AUTO_TEST_CASE(a_folder_tree_comes_back_whole_and_ends_downloaded)
{
    const std::map<std::string, std::string> cloud = {
        {"top.txt", sampleBytes(70000, 31, true)},
        {"docs/a.txt", sampleBytes(5000, 32, true)},
        {"docs/deep/b.bin", sampleBytes(600000, 33, false)},
        {"docs/deep/empty.txt", ""},
        {"pics/c.bin", sampleBytes(1000, 34, false)},
    };
    for (const auto& [path, plain] : cloud) {
        const fs::path relative(path);
        storeCloudFile({(fs::path("/tree") / relative.parent_path()).generic_string(), relative.filename().string(), plain});
    }
    // filesBelow cannot show this folder, so the test looks for it on disk by itself.
    makeTree("/tree/empty-folder");
    TreeRecords records;
    const auto target = freshFolder("tree-target") / "tree";

    const auto outcome = runDownload(cloudObject("/tree"), target);

    BOOST_TEST(errorText(outcome.error) == "");
    BOOST_TEST((filesBelow(target) == cloud));
    BOOST_TEST(fs::is_directory(target / "empty-folder"));
    BOOST_TEST(outcome.object.getLocalPath() == target);
    const auto sent = records.records();
    BOOST_REQUIRE(!sent.empty());
    BOOST_TEST(sent.back()["state"] == "downloaded");
    BOOST_TEST(sent.back()["progress"] == 100);
    BOOST_TEST(sent.back()["localPath"] == target.string());
    // 70000 + 5000 + 600000 + 0 + 1000 gives 676000 bytes, the plain sizes of the five files.
    std::uint64_t total = 0;
    for (const auto& entry : cloud)
        total += entry.second.size();
    BOOST_TEST(sent.back()["size"].get<std::uint64_t>() == total);
}

BOOST_AUTO_TEST_CASE(hostile_names_from_the_cloud_write_nothing_outside_the_target)
{
    for (const std::string name : {"..", "a/b", "."})
        storeCloudFile({"/hostile", name, "escaped " + name});
    putCloudFile({"/hostile", "ok.txt", "fine"});
    const auto area = freshFolder("hostile-area");
    const auto target = area / "target";

    const auto outcome = runDownload(cloudObject("/hostile"), target);

    // Each name the copy must leave in the cloud is told, never skipped in silence.
    const std::string error = errorText(outcome.error);
    BOOST_TEST(error.find("has an unsafe name") != std::string::npos, error);
    // The comparison starts at area, one level above the target, so a file that escaped through
    // ".." would appear as an extra entry.
    BOOST_TEST((filesBelow(area) == std::map<std::string, std::string>{{"target/ok.txt", "fine"}}));
}

BOOST_AUTO_TEST_CASE(a_folder_link_inside_the_target_that_points_out_is_refused)
{
    putCloudFile({"/linked/sub", "x.txt", "should stay in the cloud"});
    const auto area = freshFolder("link-area");
    fs::create_directories(area / "outside");
    fs::create_directories(area / "target" / "linked");
    fs::create_directory_symlink(area / "outside", area / "target" / "linked" / "sub");

    // Into the existing folder, so that the link is met on the way.
    const auto outcome = runDownload(cloudObject("/linked"), area / "target" / "linked",
                                     [](Downloader& d) { d.setKeepOriginalDefault(false); });

    BOOST_TEST(errorText(outcome.error).find("Refused to write outside the target folder") != std::string::npos,
               errorText(outcome.error));
    BOOST_TEST(fs::is_empty(area / "outside"));
}

BOOST_AUTO_TEST_SUITE_END()
