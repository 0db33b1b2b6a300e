/*
 * Checks the content, metadata and device calls of the rest namespace against the emulator,
 * together with the store of multipart uploads and the copy service. A file case usually makes a
 * cloud folder, builds a file object under it in memory, announces it and goes on with the id the
 * service returned. No case sends content bytes: sizes are only claimed, and a file counts as
 * complete at once only when it is empty. Quotas and faults act on the shared emulator, so their
 * place among the calls matters.
 */
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "cloud/CloudTestSupport.h"
#include "core/AccountInfo.h"
#include "core/MultipartUploadDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "http/Message.h"
#include "integration_cloud/CloudSupport.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr const char* JOB_ID = "2b1a3c4d-0000-4000-8000-000000000001";

QFSObject folderNamed(const std::string& path)
{
    makeTree(path);
    // The lookup by path returns the chain from the root down, so the last entry is the folder
    // itself; "/meta/m" gives three entries, from "/" to "/meta/m".
    const auto along = rest::getFileMetadata(path);
    BOOST_REQUIRE(!along.empty());
    return along.back();
}

// Builds the object in memory only. Nothing is created on disk or in the cloud, and the id is left
// for the caller to fill in after the post.
QFSObject fileIn(const QFSObject& folder, const std::string& name, std::uint64_t size)
{
    QFSObject file;
    file.setType(QFSObject::FILE);
    file.setState(QFSObject::SUPER_COMPLETE);
    file.setParentId(folder.getId());
    file.setTrunkPath(folder.getTrunkPathBased(name));
    file.setLocalPath("/home/u/" + name);
    file.setSize(size);
    return file;
}

rest::CreateResponse announce(QFSObject& file)
{
    rest::CreateInfo info(file);
    // The encrypted size is the plain size plus 16: 2000 becomes 2016 and 10 becomes 26, the
    // numbers that the upload record and the commit use below.
    info.encryptedSize = file.getSize() + 16;
    info.tokenMethod = rest::TokenX500K;
    info.cryptoMethod = rest::CryptoNone;
    const auto response = rest::postFile(info);
    // Written into the caller's object so that later calls address what was created. A refused
    // announcement can leave 0 here, as the storage limit case shows.
    file.setId(response.objectId);
    return response;
}

// Asks for a single faulty answer, so each request that is meant to fail needs its own call just
// before it.
void injectFault(const std::string& method, const std::string& path, int status, const std::string& message)
{
    emulator().control("POST", "/faults",
                       {{"method", method},
                        {"path", path},
                        {"count", 1},
                        {"status", status},
                        {"body", {{"errorMessage", message}, {"misc", ""}}}});
}

} // namespace

BOOST_AUTO_TEST_SUITE(file_content)

BOOST_AUTO_TEST_CASE(multipart_location_creates_the_upload_record)
{
    const QFSObject folder = folderNamed("/up");
    QFSObject file = fileIn(folder, "big.bin", 2000);
    const auto response = announce(file);
    BOOST_TEST(response.objectId != 0);
    BOOST_TEST(!response.commit);
    BOOST_REQUIRE(response.contentLocation);
    BOOST_TEST(boost::starts_with(*response.contentLocation, "MULTI_PART|"));

    db::MultipartUploadDAO::MultipartTask task;
    task.object = file;
    task.tokenMethod = rest::tokenMethodToString(rest::TokenX500K);
    task.cryptoMethod = rest::cryptoMethodToString(rest::CryptoNone);
    // The encrypted size, 2000 + 16, and not the size held in the object.
    task.size = 2016;
    task.createMessage = *response.contentLocation;
    svc<db::MultipartUploadDAO>()->insert(task);
    const auto stored = svc<db::MultipartUploadDAO>()->getUploadByLocalPath("/home/u/big.bin");
    BOOST_REQUIRE(stored);
    BOOST_TEST(stored->object.getId() == file.getId());
    BOOST_TEST(stored->createMessage == *response.contentLocation);

    // Asks for a token for an object that is already announced; only the prefix is checked, not
    // that the token equals the first one.
    BOOST_TEST(boost::starts_with(rest::getMultipartToken(file), "MULTI_PART|"));
    // The database is shared by the cases, so the record is taken out again.
    svc<db::MultipartUploadDAO>()->remove(file);
}

BOOST_AUTO_TEST_CASE(content_already_complete_gives_a_commit)
{
    const QFSObject folder = folderNamed("/up");
    QFSObject empty = fileIn(folder, "empty.txt", 0);
    // With size 0 there is nothing to transfer, so the answer carries a commit in place of a
    // content location.
    const auto response = rest::postFile(rest::CreateInfo(empty));
    BOOST_TEST(response.objectId != 0);
    BOOST_TEST(!response.contentLocation);
    BOOST_REQUIRE(response.commit);
    BOOST_TEST(response.commit->uploaded.time_since_epoch().count() != 0);
}

BOOST_AUTO_TEST_CASE(broken_commits_are_reported)
{
    const QFSObject folder = folderNamed("/up");
    QFSObject unknown = fileIn(folder, "unknown.bin", 10);
    // A made-up id: committing an object the service does not know must come back as a broken
    // upload, not as an exception.
    unknown.setId(99999100);
    BOOST_TEST(rest::putFile(rest::CommitCreateInfo(unknown)).uploadBroken);

    QFSObject file = fileIn(folder, "commit.bin", 10);
    announce(file);
    rest::CommitCreateInfo commit(file);
    // 10 + 16, matching the announced size. The commit is still broken, because no bytes were
    // uploaded after the announcement.
    commit.size = 26;
    commit.eTag = "00";
    const auto missing = rest::putFile(commit);
    BOOST_TEST(missing.uploadBroken);

    // Both faults have status 409 and differ only in their message. An ETag mismatch is read as a
    // broken upload, while the other conflict stays an HttpError, so the text decides between
    // them.
    injectFault("PUT", fmt::format("/files/{}", file.getId()), 409, "ETag mismatch");
    BOOST_TEST(rest::putFile(commit).uploadBroken);
    injectFault("PUT", fmt::format("/files/{}", file.getId()), 409, "Conflict of another kind");
    BOOST_CHECK_THROW(rest::putFile(commit), http::HttpError);
}

BOOST_AUTO_TEST_CASE(storage_limit_is_an_answer_not_an_error)
{
    const QFSObject folder = folderNamed("/up");
    // Each file needs 100 + 16 = 116 bytes against a capacity of 10. The service is set to refuse
    // with 400 first and with 507 next, and both must be read as over the limit.
    emulator().control("POST", fmt::format("/accounts/{}/quota", CLOUD_EMAIL),
                       {{"capacity", 10}, {"exceedStatus", 400}});
    QFSObject file = fileIn(folder, "huge.bin", 100);
    const auto refused = announce(file);
    emulator().control("POST", fmt::format("/accounts/{}/quota", CLOUD_EMAIL),
                       {{"capacity", 10}, {"exceedStatus", 507}});
    QFSObject other = fileIn(folder, "huge2.bin", 100);
    const auto full = announce(other);
    // Restored before the checks, which look only at the two answers already taken.
    emulator().control("POST", fmt::format("/accounts/{}/quota", CLOUD_EMAIL),
                       {{"capacity", 10'000'000'000LL}, {"exceedStatus", 400}});
    BOOST_TEST(refused.overLimit);
    BOOST_TEST(full.overLimit);
    BOOST_TEST(refused.objectId == 0);
}

BOOST_AUTO_TEST_CASE(frozen_download_waits)
{
    const QFSObject folder = folderNamed("/cold");
    QFSObject file = fileIn(folder, "cold.txt", 0);
    file.setId(rest::postFile(rest::CreateInfo(file)).objectId);
    emulator().control("POST", fmt::format("/objects/{}/freeze", file.getId()), {{"delay", 30}});
    const auto frozen = rest::getFileDownloadInfo(file);
    BOOST_TEST(frozen.frozen);
    BOOST_REQUIRE(frozen.delay);
    // The emulator is given a bare 30 and the client must return it as 30 minutes, so this check
    // pins the unit.
    BOOST_TEST(std::chrono::duration_cast<std::chrono::minutes>(*frozen.delay).count() == 30);
}

BOOST_AUTO_TEST_CASE(copy_into_a_folder_and_onto_a_file)
{
    const QFSObject source = folderNamed("/cp/src");
    QFSObject file = fileIn(source, "a.txt", 0);
    file.setId(rest::postFile(rest::CreateInfo(file)).objectId);
    folderNamed("/cp/dst");

    // A target that is an existing folder takes the copy under its old name, giving
    // "/cp/dst/a.txt".
    const QFSObject copied = svc<QFSObjectSource>()->copy("/cp/src/a.txt", "/cp/dst");
    BOOST_TEST(copied.getId() != file.getId());
    BOOST_TEST(objectRecord(copied.getId()).at("path") == "/cp/dst/a.txt");
    // Nothing exists at this target yet, so its last part becomes the name of the copy.
    const QFSObject renamed = svc<QFSObjectSource>()->copy("/cp/src/a.txt", "/cp/dst/b.txt");
    BOOST_TEST(objectRecord(renamed.getId()).at("path") == "/cp/dst/b.txt");
    // The target is the file made by the first copy above, so this refusal depends on the order of
    // the steps.
    BOOST_CHECK_EXCEPTION(
        svc<QFSObjectSource>()->copy("/cp/src/a.txt", "/cp/dst/a.txt"), std::runtime_error,
        [](const auto& e) { return std::string(e.what()) == "An object with same name already exists"; });
    BOOST_CHECK_EXCEPTION(svc<QFSObjectSource>()->copy("/cp/none", "/cp/dst"), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "Source object not found"; });
}

BOOST_AUTO_TEST_CASE(metadata_routes)
{
    const QFSObject folder = folderNamed("/meta/m");
    BOOST_TEST(rest::getObjectPath(folder.getId(), {}) == "/meta/m");
    const auto byId = rest::getFileMetadata(folder.getId(), {}, QFSObject());
    BOOST_REQUIRE(byId);
    // Looked up by id with a blank object as the last argument, the path holds just the object's
    // own name; getObjectPath() and the lookup by path give the full one.
    BOOST_TEST(byId->getTrunkPath().string() == "/m");
    // An unknown id is answered with an empty result and not with an exception.
    BOOST_TEST(!rest::getFileMetadata(99999200, {}, QFSObject()));
    const auto along = rest::getFileMetadata("/meta/m");
    BOOST_REQUIRE(along.size() == 3u);
    BOOST_TEST(along[0].getTrunkPath().string() == "/");
    BOOST_TEST(along[2].getTrunkPath().string() == "/meta/m");

    // A copy with the same id but a new path, so the rename is sent for the existing folder; the
    // emulator's record is then read by that id.
    QFSObject renamed = folder;
    renamed.setTrunkPath("/meta/n");
    rest::putFileMetadataName(renamed);
    BOOST_TEST(objectRecord(folder.getId()).at("path") == "/meta/n");
    const std::string link = rest::postLinks({folder.getId()}, "");
    BOOST_TEST(!link.empty());
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(device_routes)

BOOST_AUTO_TEST_CASE(configurations_reports_and_events)
{
    const auto& info = svc<AccountInfo>();
    // Needed before the reports, whose calls take no device argument although their routes are
    // expected to contain this device's id.
    info->updateHost();
    const std::int64_t device = info->getDeviceId();
    BOOST_REQUIRE(device != 0);

    const auto stored = rest::putBackupConfig(device, {{"jobs", nlohmann::json::array()}});
    BOOST_TEST(stored.at("generation").get<int>() >= 1);
    BOOST_TEST(rest::getBackupConfig(device).at("jobs").is_array());

    const auto since = emulator().lastSeq();
    rest::putJobReport(JOB_ID, {{"status", 1}});
    rest::putJobReportsCurrent({{"jobs", nlohmann::json::array()}});
    BOOST_TEST(callsOf(since, "PUT", fmt::format("/devices/reporting/{}/{}", device, JOB_ID)).size() == 1u);
    BOOST_TEST(callsOf(since, "PUT", fmt::format("/devices/reporting/current/{}", device)).size() == 1u);

    emulator().control("POST", fmt::format("/devices/{}/actions", device),
                       {{"actionType", 1}, {"message", ""}});
    const auto actions = rest::getDeviceActionEvents(device);
    BOOST_REQUIRE(actions.is_array());
    BOOST_REQUIRE(actions.size() == 1u);
    BOOST_TEST(rest::DeviceActionTypes::toString(actions[0].at("actionType").get<int>()) == "StartBackup");

    const auto devices = rest::getDevices();
    BOOST_TEST(devices.is_array());
    BOOST_TEST(!devices.empty());
}

BOOST_AUTO_TEST_CASE(sync_events_in_order)
{
    const auto sync = svc<AccountInfo>()->getSyncRoot();
    BOOST_REQUIRE(sync);
    const std::string path = fmt::format("/accounts/{}/sync-events", CLOUD_EMAIL);
    emulator().control("POST", path, {{"objectId", 501}, {"parentId", sync->getId()}, {"type", 1}});
    // Its id serves as the cursor for the list call below, which must return only what came after
    // it: 502 and 503, but not 501.
    const auto latest = rest::getDevicesEventsSyncLatest();
    BOOST_REQUIRE(latest);
    BOOST_TEST(latest->objectId == 501);
    emulator().control("POST", path, {{"objectId", 502}, {"parentId", sync->getId()}, {"type", 3}});
    // An event with type 99 must come through with its number unchanged and must not be dropped
    // from the list.
    emulator().control("POST", path, {{"objectId", 503}, {"parentId", sync->getId()}, {"type", 99}});
    const auto events = rest::getDevicesEventsSync(latest->id);
    BOOST_REQUIRE(events.size() == 2u);
    BOOST_TEST(events[0].objectId == 502);
    BOOST_TEST(int(events[1].type) == 99);
}

BOOST_AUTO_TEST_SUITE_END()
