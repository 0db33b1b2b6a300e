/*
 * Exercises QFSObjectSource on records that the tests build or store in the mirror through QFSDAO,
 * and then the path and limit rules of AccountInfo. The cases cover lookups, new records, and the
 * decision whether an object missing on disk was really deleted. The mirror is shared by the whole
 * test program and rows are not removed between cases, so each case works with ids and cloud paths
 * of its own; a new case must pick unused ones. TestJob stands for the job whose options steer the
 * result.
 */
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "CloudTestSupport.h"
#include "TestJob.h"
#include "core/AccountInfo.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "utils/Error.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;

namespace {

// Objects of these tests live only in the mirror; none of the operations below may ask the cloud.
QFSObject cached(std::int64_t id, std::int64_t parentId, const std::string& cloudPath, QFSObject::Type type,
                 QFSObject::State state = QFSObject::SUPER_COMPLETE, const std::string& localPath = {})
{
    // Stores the row and returns the same object, so a test can pass on exactly what the mirror
    // holds. The parent need not exist: several callers give a parent id that has no row.
    QFSObject object = folderAt(cloudPath, localPath, type);
    object.setId(id);
    object.setParentId(parentId);
    object.setState(state);
    svc<db::QFSDAO>()->store(object);
    return object;
}

struct LocalFolder {
    fs::path path = scratchDir() / fs::unique_path("local-%%%%-%%%%");
    LocalFolder() { fs::create_directories(path); }
    fs::path file(const std::string& name, const std::string& content = "data") const
    {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is returned and its size can be read at once.
        std::ofstream(path / name) << content;
        return path / name;
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(object_source_lookups)

BOOST_AUTO_TEST_CASE(known_object_answers_without_lookup)
{
    // No row has this id, so the answer can come only from the object passed in.
    QFSObject known = folderAt("/known");
    known.setId(987654);
    const auto found = svc<QFSObjectSource>()->getObject(987654, {}, known);
    BOOST_REQUIRE(found);
    BOOST_TEST(found->getTrunkPath().string() == "/known");
}

BOOST_AUTO_TEST_CASE(mirror_answers_by_id_and_path)
{
    cached(1001, 1000, "/m1", QFSObject::DIR);
    // The empty third argument offers no ready answer, which forces the lookup into the mirror.
    const auto byId = svc<QFSObjectSource>()->getObject(1001, {}, QFSObject());
    BOOST_REQUIRE(byId);
    BOOST_TEST(byId->getTrunkPath().string() == "/m1");
    const auto byPath = svc<QFSObjectSource>()->findInCloud("/m1");
    BOOST_REQUIRE(byPath);
    BOOST_TEST(byPath->getId() == 1001);
}

BOOST_AUTO_TEST_CASE(cached_children_are_visited_without_listing)
{
    QFSObject folder = cached(1101, 1100, "/c1", QFSObject::DIR);
    cached(1102, 1101, "/c1/a", QFSObject::FILE);
    cached(1103, 1101, "/c1/b", QFSObject::FILE, QFSObject::LOCAL_DELETED);
    std::vector<std::int64_t> all;
    // The false result means that the children came from the mirror. The flag false visits both
    // rows, including the LOCAL_DELETED one.
    BOOST_TEST(!svc<QFSObjectSource>()->forEachDirectChildren(
        folder, false, [&](const QFSObject& c) { all.push_back(c.getId()); }));
    BOOST_TEST(all.size() == 2u);
    std::vector<std::int64_t> actual;
    svc<QFSObjectSource>()->forEachDirectChildren(folder, true,
                                                  [&](const QFSObject& c) { actual.push_back(c.getId()); });
    // With the flag set to true, 1103 is skipped for its LOCAL_DELETED state and only 1102 is
    // left.
    BOOST_TEST((actual == std::vector<std::int64_t>{1102}));
}

BOOST_AUTO_TEST_CASE(leaf_folder_visits_nothing)
{
    QFSObject folder = folderAt("/leaf");
    folder.setId(1201);
    // The leaf mark alone settles that there are no children; the mirror has no rows below 1201
    // that could answer.
    folder.setLeaf(true);
    int visits = 0;
    BOOST_TEST(
        !svc<QFSObjectSource>()->forEachDirectChildren(folder, false, [&](const QFSObject&) { ++visits; }));
    BOOST_TEST(visits == 0);
}

BOOST_AUTO_TEST_CASE(sync_job_paths_map_below_the_sync_root)
{
    // An earlier user of the shared mirror may have left a sync root. The case then works with
    // that one, which is why the expected values are built from the root's own paths.
    if (!svc<db::QFSDAO>()->getSyncRoot())
        cached(1301, 1300, "/Zevuvivazo", QFSObject::SYNC_ROOT, QFSObject::SYNC, "/home/u/Sync");
    const auto root = svc<db::QFSDAO>()->getSyncRoot();
    BOOST_REQUIRE(root);
    auto job = std::make_shared<TestJob>();
    job->sync = true;
    const auto& source = svc<QFSObjectSource>();
    const std::string base = root->getTrunkPath().string();
    const fs::path local = root->getLocalPath();
    BOOST_TEST(source->getTrunkPathByLocalPath(local / "a/b", job).string() == base + "/a/b");
    BOOST_TEST(source->getTrunkPathByLocalPath(local, job).string() == base);
    // A trailing slash on the root must not show up in the cloud path.
    BOOST_TEST(source->getTrunkPathByLocalPath(local.string() + "/", job).string() == base);
    // For a root /home/u/Sync this is /home/u/Sync2/x, which shares the leading text but lies in
    // another folder; comparing plain strings would let it through.
    BOOST_CHECK_THROW(source->getTrunkPathByLocalPath(local.string() + "2/x", job), std::runtime_error);
    BOOST_CHECK_THROW(source->getTrunkPathByLocalPath("/elsewhere/x", job), std::runtime_error);
    // This path starts with the root but climbs out of it: with /home/u/Sync it means /home/u/x.
    BOOST_CHECK_THROW(source->getTrunkPathByLocalPath(local / "../x", job), std::runtime_error);
}

BOOST_AUTO_TEST_CASE(twins_need_a_size_and_the_setting)
{
    QFSObject empty = folderAt("/t/x", "/x", QFSObject::FILE);
    // Neither call may find a twin: this object has no size yet, and later it has size 5 but the
    // case switches no setting on.
    BOOST_TEST(!svc<QFSObjectSource>()->findTwin(empty));
    empty.setSize(5);
    BOOST_TEST(!svc<QFSObjectSource>()->findTwin(empty));
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(object_source_records)

BOOST_AUTO_TEST_CASE(new_records_follow_the_parent)
{
    LocalFolder local;
    const fs::path file = local.file("f.txt", "12345");
    fs::create_directories(local.path / "sub");
    QFSObject parent = folderAt("/p");
    parent.setId(1401);
    parent.setState(QFSObject::SUPER_COMPLETE);
    auto job = std::make_shared<TestJob>();
    // With this key type a plain file becomes ENC_FILE, as the first record shows.
    job->keyType = EncryptionKeyTypes::PERSONAL_KEY;
    const auto& source = svc<QFSObjectSource>();

    const QFSObject encrypted = source->createQfsObject(job, file, parent);
    BOOST_TEST(encrypted.getType() == QFSObject::ENC_FILE);
    BOOST_TEST(encrypted.getSize() == 5u);
    BOOST_TEST(encrypted.getParentId() == 1401);
    BOOST_TEST(encrypted.getTrunkPath().string() == "/p/f.txt");
    BOOST_TEST(encrypted.getState() == QFSObject::SUPER_COMPLETE);
    // The optional name replaces the file's own, so f.txt is recorded as /p/g.
    BOOST_TEST(source->createQfsObject(nullptr, file, parent, std::string("g")).getTrunkPath().string() ==
               "/p/g");
    // Without a job there is no key type to apply, and the record is an unencrypted FILE.
    BOOST_TEST(source->createQfsObject(nullptr, file, parent).getType() == QFSObject::FILE);
    // A folder stays DIR even under a job with a personal key.
    BOOST_TEST(source->createQfsObject(job, local.path / "sub", parent).getType() == QFSObject::DIR);

    // A parent in state SYNC overrules the job's key: the same file and job now give a plain FILE,
    // and the child takes over the SYNC state.
    parent.setState(QFSObject::SYNC);
    const QFSObject synced = source->createQfsObject(job, file, parent);
    BOOST_TEST(synced.getType() == QFSObject::FILE);
    BOOST_TEST(synced.getState() == QFSObject::SYNC);
}

BOOST_AUTO_TEST_CASE(missing_file_and_parent_path_fail)
{
    LocalFolder local;
    QFSObject parent = folderAt("/p");
    const auto& source = svc<QFSObjectSource>();
    // The parent is valid here, so only the missing file can cause the error. The text is compared
    // in full; changing the message breaks this case.
    BOOST_CHECK_EXCEPTION(source->createQfsObject(nullptr, local.path / "none", parent), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "File is lost"; });
    // The reverse: the file exists, while the default-made parent has no cloud path.
    BOOST_CHECK_EXCEPTION(
        source->createQfsObject(nullptr, local.file("x"), QFSObject()), std::runtime_error,
        [](const auto& e) { return std::string(e.what()) == "Parent trunk path is empty"; });
}

BOOST_AUTO_TEST_CASE(move_needs_a_cached_object)
{
    BOOST_CHECK_EXCEPTION(svc<QFSObjectSource>()->move("/nowhere/a", "/nowhere/b", folderAt("/p")),
                          std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "old object not found"; });
}

BOOST_AUTO_TEST_CASE(cached_folder_is_returned_without_trailing_separators)
{
    cached(1501, 1500, "/ready", QFSObject::DIR);
    const auto folder = svc<QFSObjectSource>()->createDirectoryAndParents("/ready//", true, nullptr);
    BOOST_REQUIRE(folder);
    // The id shows that "/ready//" was matched to the stored row and that no second folder was
    // made.
    BOOST_TEST(folder->getId() == 1501);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(object_source_states)

BOOST_AUTO_TEST_CASE(actual_and_purged_objects_stay)
{
    const auto& source = svc<QFSObjectSource>();
    // In these states nothing may change: the call returns false, keeps the state and gets by
    // without a job.
    for (const auto state : {QFSObject::COMPLETE, QFSObject::DEL_TRASH, QFSObject::LOCAL_DELETED_PURGED}) {
        QFSObject object = folderAt("/s", "", QFSObject::FILE);
        object.setState(state);
        BOOST_TEST(!source->changeObjectStateToActual(nullptr, object));
        BOOST_TEST(object.getState() == state);
    }
}

BOOST_AUTO_TEST_CASE(objects_still_present_locally_are_kept)
{
    LocalFolder local;
    auto job = std::make_shared<TestJob>();
    const auto& source = svc<QFSObjectSource>();

    QFSObject present = folderAt("/k/f", local.file("f").string(), QFSObject::FILE);
    BOOST_TEST(!source->handleDeletedChild(job, present));
    // INCOMPLETE is the state a new QFSObject starts with, as this object was given none.
    BOOST_TEST(present.getState() == QFSObject::INCOMPLETE);

    // The folder that should hold the file is missing too, so the absence of the file does not
    // prove that it was deleted.
    QFSObject unreachable = folderAt("/k/g", (local.path / "gone-dir" / "g").string(), QFSObject::FILE);
    unreachable.setState(QFSObject::SUPER_COMPLETE);
    BOOST_TEST(!source->handleDeletedChild(job, unreachable));
    BOOST_TEST(unreachable.getState() == QFSObject::SUPER_COMPLETE);

    QFSObject waiting = folderAt("/k/w", (local.path / "w").string(), QFSObject::FILE);
    waiting.setState(QFSObject::SUPER_COMPLETE);
    // The file is absent because its download is still to come, not because someone removed it.
    waiting.setWaitForDownload(true);
    BOOST_TEST(!source->handleDeletedChild(job, waiting));
    BOOST_TEST(waiting.getState() == QFSObject::SUPER_COMPLETE);

    QFSObject archived = folderAt("/k/a", (local.path / "a").string(), QFSObject::FILE);
    // Already marked as deleted, so there is nothing left to change and the result is false.
    archived.setState(QFSObject::LOCAL_DELETED);
    BOOST_TEST(!source->handleDeletedChild(job, archived));
    BOOST_TEST(archived.getState() == QFSObject::LOCAL_DELETED);

    QFSObject folder = folderAt("/k/d", local.path.string(), QFSObject::DIR);
    folder.setState(QFSObject::SUPER_COMPLETE);
    BOOST_TEST(!source->handleDeletedChild(job, folder));
    BOOST_TEST(folder.getState() == QFSObject::SUPER_COMPLETE);
}

// A move that records the new place in the mirror before the file gets there, met by a scan that
// read the row before the move or looks at the new place too early: the object is only moving.
BOOST_AUTO_TEST_CASE(an_object_moving_here_is_not_taken_for_deleted)
{
    LocalFolder local;
    auto job = std::make_shared<TestJob>();
    const auto& source = svc<QFSObjectSource>();
    cached(1800, 1, "/moving", QFSObject::DIR, QFSObject::SUPER_COMPLETE, local.path.string());
    const QFSObject before =
        cached(1801, 1800, "/moving/a", QFSObject::FILE, QFSObject::SUPER_COMPLETE, (local.path / "a").string());
    // The copy keeps id 1801, so the move changes the place of one object and does not create a
    // second.
    QFSObject after = before;
    after.setTrunkPath("/moving/b");
    after.setLocalPath(local.path / "b");

    {
        // Covers the time in which the mirror already names b while the disk does not have it yet;
        // early is looked up in exactly that gap.
        const MirrorAheadOfDisk ahead;
        svc<db::QFSDAO>()->move(before, after);
        QFSObject early = after;
        BOOST_TEST(!source->handleDeletedChild(job, early));
        BOOST_TEST(early.getState() == QFSObject::SUPER_COMPLETE);
        // Must happen before the block ends: once the guard is gone, mirror and disk have to
        // agree.
        local.file("b");
    }
    // This copy still names a, which is not on disk, and no guard is active now. What speaks
    // against a deletion is that row 1801 names b by this time, and b exists.
    QFSObject stale = before;
    BOOST_TEST(!source->handleDeletedChild(job, stale));
    BOOST_TEST(stale.getState() == QFSObject::SUPER_COMPLETE);
}

BOOST_AUTO_TEST_CASE(a_job_is_required)
{
    // The folder and its child are real rows, so the operations below have something to work on
    // and the missing job is the only thing wrong.
    const auto folder = cached(1700, 1, "/nojob", QFSObject::DIR, QFSObject::SUPER_COMPLETE, "/nojob");
    cached(1701, 1700, "/nojob/f", QFSObject::FILE, QFSObject::SUPER_COMPLETE, "/nojob/f");
    QFSObject object = folderAt("/nojob/f", "/nojob/f", QFSObject::FILE);
    const auto& source = svc<QFSObjectSource>();
    // The operations have different signatures; wrapping them as functions without arguments lets
    // one loop call them all.
    const std::vector<std::pair<std::string, std::function<void()>>> operations{
        {"handleDeletedChild", [&] { source->handleDeletedChild(nullptr, object); }},
        {"handleDeletedChildren", [&] { source->handleDeletedChildren(nullptr, folder); }},
        {"handleChildrenVersionsNumber", [&] { source->handleChildrenVersionsNumber(nullptr, folder); }},
        {"handleChildVersionsNumber", [&] { source->handleChildVersionsNumber(nullptr, "/nojob/f"); }},
    };
    for (const auto& [name, operation] : operations)
        BOOST_CHECK_THROW(operation(), AssertError);
}

BOOST_AUTO_TEST_CASE(no_version_limit_purges_nothing)
{
    auto job = std::make_shared<TestJob>();
    // A stored old version of /v/f that a purge could take. The job keeps its default options, so
    // the row must still be there afterwards.
    cached(1601, 1600, "/v/f", QFSObject::FILE, QFSObject::VERSION, "/v/f");
    svc<QFSObjectSource>()->handleChildVersionsNumber(job, "/v/f");
    BOOST_TEST(svc<db::QFSDAO>()->getQFSDataByObjID(1601).has_value());
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(account_information)

BOOST_AUTO_TEST_CASE(job_paths_under_an_fs_root)
{
    setSetting("FsRoot", "/data/");
    AccountInfo info;
    const std::string root = info.getFsRoot().string();
    // Reset before the first check, since the setting is process-wide and an exception further
    // down would leave /data to later cases. The object keeps using the root it has already read.
    setSetting("FsRoot", "/");
    BOOST_TEST(root == "/data");
    BOOST_TEST(info.toRealPath("/docs/a").string() == "/data/docs/a");
    BOOST_TEST(info.toRelativePath("/data/docs/a").string() == "/docs/a");
    // The root itself maps to "/", not to an empty path.
    BOOST_TEST(info.toRelativePath("/data").string() == "/");
    BOOST_TEST(info.isInFsRoot("/data/x"));
    // Only the leading text matches: /data2 is a sibling of /data, not a folder in it.
    BOOST_TEST(!info.isInFsRoot("/data2/x"));
    BOOST_TEST(!info.isInFsRoot("/data/../etc"));
    BOOST_CHECK_THROW(info.toRelativePath("/data2/x"), std::runtime_error);
    // Going up from the root would reach /etc, outside /data, so the path is refused and not
    // shortened.
    BOOST_CHECK_THROW(info.toRealPath("/../etc"), std::runtime_error);
    // An empty path counts as a caller's mistake and raises AssertError, unlike the
    // std::runtime_error for a path outside the root.
    BOOST_CHECK_THROW(info.toRealPath(""), AssertError);
}

BOOST_AUTO_TEST_CASE(root_fs_root_leaves_paths_alone)
{
    AccountInfo info;
    // Relies on FsRoot being "/", which is why the case before puts it back.
    BOOST_TEST(info.getFsRoot().string() == "/");
    BOOST_TEST(info.toRealPath("/a/b").string() == "/a/b");
    BOOST_TEST(info.toRelativePath("/a/b").string() == "/a/b");
    BOOST_TEST(info.isInFsRoot("/anything"));
}

BOOST_AUTO_TEST_CASE(user_phrase_is_doubled)
{
    BOOST_TEST(AccountInfo::buildUserPhrase("abc") == "abcabc");
    BOOST_TEST(AccountInfo::buildUserPhrase("").empty());
}

BOOST_AUTO_TEST_CASE(limits_and_upload_block)
{
    AccountInfo info;
    // With no figures known yet, uploads are allowed; setOverlimit alone then blocks them and
    // brings the free size to 0.
    BOOST_TEST(!info.isBlockUploads());
    info.setOverlimit();
    BOOST_TEST(info.isBlockUploads());
    BOOST_TEST(info.getAccountFreeSize() == 0u);

    // A second object, so that the over-limit mark of the first cannot influence the results drawn
    // from the figures.
    AccountInfo known;
    known.getStats().capacity = 100;
    known.getStats().accountUsedSize = 40;
    // 100 of capacity less 40 used leaves 60.
    BOOST_TEST(known.getAccountFreeSize() == 60u);
    BOOST_TEST(!known.isBlockUploads());
    known.getStats().accountUsedSize = 150;
    // With 150 used of 100 the result must stop at 0; a plain unsigned subtraction would wrap
    // round to a huge free size and uploads would go on.
    BOOST_TEST(known.getAccountFreeSize() == 0u);
    BOOST_TEST(known.isBlockUploads());
}

BOOST_AUTO_TEST_SUITE_END()
