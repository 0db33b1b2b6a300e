/*
 * Uploads whole local trees against the emulated service and checks what was created and what was
 * reported. Each upload test notes the emulator's last sequence number, runs the upload to its
 * end, then reads back the create requests logged since that number. Progress is watched
 * separately: a collector subscribed to the uploader's static signal before the upload starts
 * keeps the tree-level records, and the tests look at the last one. The remaining cases cover a
 * missing root, a single file given as root, and making one cloud folder directly.
 */
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "core/Uploader.h"
#include "integration_upload/UploadSupport.h"

using namespace qv;
using namespace qv::test;

namespace {

// Every tree record (isFile false) whSignal carried.
class TreeRecords {
public:
    TreeRecords()
        : m_connection(Uploader::whSignal.connect([this](const nlohmann::json& record) {
              if (record.at("isFile").get<bool>())
                  return;
              // The lock lets a record arrive on one thread while a test reads the list on
              // another.
              std::lock_guard lock(m_mutex);
              m_records.push_back(record);
          }))
    {
    }

    std::vector<nlohmann::json> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_records;
    // Declared last, so the slot is connected once the mutex and the list exist, and cut before
    // they are destroyed.
    boost::signals2::scoped_connection m_connection;
};

// How many create requests named each object, by type: folders 100, files 200.
std::map<std::string, int> createdNames(std::int64_t since, int type)
{
    // Keyed by bare name without the parent, so names within a test tree must differ. A folder
    // created twice shows as 2 and a missing one has no entry, so comparing whole maps catches
    // both.
    std::map<std::string, int> names;
    for (const auto& call : callsOf(since, "POST", "/files")) {
        const auto& object = call.at("json").at("qfsObject");
        if (object.at("type") == type)
            ++names[object.at("name").get<std::string>()];
    }
    return names;
}

} // namespace

BOOST_AUTO_TEST_SUITE(tree_upload)

BOOST_AUTO_TEST_CASE(tree_makes_each_folder_and_file_once)
{
    const auto root = scratchDir() / "local" / "tree";
    makeTextFile("tree/a.txt", 3000, 61);
    makeRandomFile("tree/sub/b.bin", 70000, 62);
    makeTextFile("tree/sub/deeper/c.txt", 500, 63);
    // Holds no file, so it reaches the cloud only if folders are created for their own sake.
    boost::filesystem::create_directories(root / "empty");
    // A link out of the tree is no part of it.
    const auto outside = makeRandomFile("outside.bin", 100, 64);
    boost::filesystem::create_symlink(outside, root / "link-out.bin");
    const QFSObject destination = cloudFolder("/tree/dest");
    const TreeRecords records;
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(), root, destination, true);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    BOOST_TEST(!uploader->getObject());

    const std::map<std::string, int> folders{{"tree", 1}, {"sub", 1}, {"deeper", 1}, {"empty", 1}};
    BOOST_TEST(createdNames(since, 100) == folders);
    const std::map<std::string, int> files{{"a.txt", 1}, {"b.bin", 1}, {"c.txt", 1}};
    BOOST_TEST(createdNames(since, 200) == files);

    const auto seen = records.records();
    BOOST_REQUIRE(!seen.empty());
    BOOST_TEST(seen.back().at("state") == "uploaded");
    // 3000 + 70000 + 500 bytes; following the link would add its target's 100 and give 73600.
    BOOST_TEST(seen.back().at("size") == 73500U);
    BOOST_TEST(seen.back().at("progress") == 100U);
    BOOST_TEST(seen.back().at("localPath") == root.string());
}

BOOST_AUTO_TEST_CASE(missing_root_ends_the_tree_with_its_error)
{
    const QFSObject destination = cloudFolder("/tree/none");
    const auto uploader =
        uploadAndWait(Uploader::create(), scratchDir() / "local" / "no-tree", destination, true);
    BOOST_TEST(errorOf(uploader) == (scratchDir() / "local" / "no-tree").string() + " does not exist");
}

BOOST_AUTO_TEST_CASE(single_file_as_root_goes_into_the_given_folder)
{
    const auto file = makeTextFile("lonely.txt", 4000, 65);
    const QFSObject destination = cloudFolder("/tree/lonely");
    const TreeRecords records;
    const auto since = emulator().lastSeq();
    const auto uploader = uploadAndWait(Uploader::create(), file, destination, true);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    const auto creates = callsOf(since, "POST", "/files");
    BOOST_REQUIRE_EQUAL(creates.size(), 1U);
    // The file hangs directly under the destination, with no folder made in between.
    BOOST_TEST(creates[0].at("json").at("qfsObject").at("parentId") == destination.getId());
    BOOST_TEST(records.records().back().at("state") == "uploaded");
}

BOOST_AUTO_TEST_CASE(cloud_folder_is_made_once_and_completed_in_place)
{
    const QFSObject parent = cloudFolder("/tree/dirs");
    boost::filesystem::create_directories(scratchDir() / "local" / "madefolder");
    const auto since = emulator().lastSeq();
    const auto made = Uploader::create()->createCloudDir(scratchDir() / "local" / "madefolder", parent);
    BOOST_REQUIRE(made);
    BOOST_TEST(made->getId() != 0);
    BOOST_TEST(made->getTrunkPath().generic_string() == "/tree/dirs/madefolder");
    // Counted before the call below, so it covers the first folder alone.
    BOOST_TEST(callsOf(since, "POST", "/files").size() == 1U);
    // A local folder that does not exist gives an empty result.
    BOOST_TEST(!Uploader::create()->createCloudDir(scratchDir() / "local" / "not-there", parent));
}

BOOST_AUTO_TEST_SUITE_END()
