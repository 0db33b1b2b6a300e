/*
 * Exercises the storage of unfinished multipart uploads against a real SQLite database in a
 * temporary directory. An insert writes two linked rows, the object in QFSDATA and the upload
 * record in MultipartUpload, and a read by local path joins them into one task again. The tests
 * share the fixture's service, so the mirror DAO and the upload DAO see the same data. Where a
 * state can't be reached through the DAOs, raw SQL on the service's connection creates it, and the
 * sqlite3 tool reads the file from outside to count what is really there.
 */
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "DbTestSupport.h"
#include "core/MultipartUploadDAO.h"
#include "core/QFSDAO.h"
#include "utils/SQLiteHelper.h"

using namespace qv;
using namespace qv::db;
using namespace qv::test;

namespace {

using Task = MultipartUploadDAO::MultipartTask;

// Members are built in declaration order and each one uses those above it: the settings need the
// directory, the service the settings, the two DAOs the service. Keep this order when adding
// members. The directory is destroyed last.
struct MultipartFixture {
    TempDir dir;
    std::shared_ptr<DatabaseSettings> settings = std::make_shared<DatabaseSettings>(settingsIn(dir.path()));
    std::shared_ptr<DAOService> service = makeService(settings);
    std::shared_ptr<QFSDAO> mirror = std::make_shared<QFSDAO>(service);
    MultipartUploadDAO uploads{service, mirror};

    // The id determines both paths: 5 gives cloud path "/f5" and local path "/l/f5". A second call
    // with the same id therefore names the same record, which the replace, delete and remove tests
    // rely on.
    Task task(std::int64_t id = 5, std::int64_t uploaded = 0)
    {
        Task t;
        t.object = makeObject(id, 1, "/f" + std::to_string(id));
        t.object.setLocalPath("/l/f" + std::to_string(id));
        t.object.setUploaded(seconds(uploaded));
        t.tokenMethod = "TokenX500KCompressed";
        t.cryptoMethod = "CryptoUserBinKey";
        t.size = 1000;
        t.createMessage = R"({"url":"http://127.0.0.1/bucket"})";
        t.uploadedSize = 0;
        t.uploadId = "upload-1";
        t.eTags = {"e1", "e2"};
        return t;
    }

    // Whole seconds, because the expiry test writes the result straight into the uploaded column.
    std::int64_t nowSeconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(multipart_upload_dao, MultipartFixture)

BOOST_AUTO_TEST_CASE(traced_statements_keep_the_upload_credentials_out_of_the_log)
{
    settings->logSqlite = "all";
    // The log setting changes after the fixture's service was made, so a second service is built
    // from the same settings object with tracing already on.
    const auto traced = makeService(settings);
    MultipartUploadDAO tracedUploads{traced, std::make_shared<QFSDAO>(traced)};
    // Capturing starts after the DAO is built, so the statements that set up its tables don't
    // count towards the totals below.
    LogCapture log;
    auto t = task(7);
    t.createMessage = "MULTI_PART|emulator|bucket-1|key-1|AKIDTRACED|S3-SECRET-TRACED|U0OUA6uDBc2DO7tVTd==";
    tracedUploads.insert(t);
    t.uploadedSize = 10;
    tracedUploads.update(t);
    BOOST_TEST_REQUIRE(tracedUploads.getUploadByLocalPath("/l/f7").has_value());
    BOOST_TEST(log.count("SQLite: ") >= 2);
    BOOST_TEST(log.count("(values not shown)") >= 2);
    // The parts of createMessage are looked for one by one, so a log line that shows just one of
    // them also fails.
    for (const char* secret : {"S3-SECRET-TRACED", "U0OUA6uDBc2DO7tVTd==", "AKIDTRACED"})
        BOOST_TEST(log.count(secret) == 0, secret);
}

BOOST_AUTO_TEST_CASE(insert_then_read_back)
{
    uploads.insert(task());
    const auto read = uploads.getUploadByLocalPath("/l/f5");
    BOOST_REQUIRE(read);
    BOOST_TEST(read->uploadId == "upload-1");
    BOOST_TEST(read->tokenMethod == "TokenX500KCompressed");
    BOOST_TEST(read->cryptoMethod == "CryptoUserBinKey");
    BOOST_TEST(read->size == 1000u);
    BOOST_TEST(read->uploadedSize == 0u);
    BOOST_TEST(read->createMessage == R"({"url":"http://127.0.0.1/bucket"})");
    BOOST_TEST(read->eTags == std::vector<std::string>({"e1", "e2"}), boost::test_tools::per_element());
    BOOST_TEST(read->object.getId() == 5);
    // task() doesn't set this flag; insert does. It is also why the lookup by cloud path in the
    // next check finds nothing.
    BOOST_TEST(read->object.isWaitForUpload());
    BOOST_TEST(!mirror->getByTrunkPath("/f5", SelectionTypes::PREFER_FILE));
}

// An empty piece is no stored part: a record saved before its first part resumes from part 1.
BOOST_AUTO_TEST_CASE(etag_lists_split_without_empty_pieces)
{
    struct Row {
        std::vector<std::string> stored;
        std::vector<std::string> read;
    };
    // Each row pairs the list handed to insert with the list expected back: {"a", "", "b"} returns
    // as {"a", "b"}. All rows use id 5, so every pass replaces the record of the pass before.
    for (const Row& row : std::vector<Row>{
             {{}, {}}, {{""}, {}}, {{"a", "b"}, {"a", "b"}}, {{"a", "", "b"}, {"a", "b"}}, {{"a", ""}, {"a"}}}) {
        auto t = task();
        t.eTags = row.stored;
        uploads.insert(t);
        BOOST_TEST(uploads.getUploadByLocalPath("/l/f5")->eTags == row.read, boost::test_tools::per_element());
    }
}

BOOST_AUTO_TEST_CASE(insert_replaces_a_stale_record)
{
    uploads.insert(task());
    auto fresh = task();
    fresh.uploadId = "upload-2";
    // An empty list makes leftovers visible: if insert merged with the old record, "e1" and "e2"
    // would still be read.
    fresh.eTags = {};
    uploads.insert(fresh);
    const auto read = uploads.getUploadByLocalPath("/l/f5");
    BOOST_TEST(read->uploadId == "upload-2");
    BOOST_TEST(read->eTags.empty());
    BOOST_TEST(sqliteCli(dir.path() / "user@example.com.db", "select count(*) from MultipartUpload") == "1\n");
}

BOOST_AUTO_TEST_CASE(update_records_progress)
{
    auto t = task();
    uploads.insert(t);
    t.uploadedSize = 500;
    // update takes the complete list, not just the new part: two tags plus "e3" must read back as
    // three.
    t.eTags.push_back("e3");
    uploads.update(t);
    const auto read = uploads.getUploadByLocalPath("/l/f5");
    BOOST_TEST(read->uploadedSize == 500u);
    BOOST_TEST(read->eTags.size() == 3u);
}

BOOST_AUTO_TEST_CASE(deleting_the_mirror_row_drops_the_record)
{
    uploads.insert(task());
    auto gone = task().object;
    // Storing an object in a deleted state removes its QFSDATA row, and the record that refers to
    // it must go too. The count below distinguishes a deleted record from one that the lookup
    // merely no longer finds.
    gone.setState(QFSObject::DEL_TRASH);
    mirror->store(gone);
    BOOST_TEST(!uploads.getUploadByLocalPath("/l/f5"));
    BOOST_TEST(sqliteCli(dir.path() / "user@example.com.db", "select count(*) from MultipartUpload") == "0\n");
}

BOOST_AUTO_TEST_CASE(remove_only_touches_waiting_rows)
{
    // Row 7 is stored through the mirror and isn't waiting for upload, so remove must leave it.
    // Row 5 comes from insert, is waiting, and loses both its mirror row and its record.
    mirror->store(makeObject(7, 1, "/done"));
    uploads.remove(makeObject(7, 1, "/done"));
    BOOST_TEST(mirror->getQFSDataByObjID(7).has_value());
    uploads.insert(task());
    uploads.remove(task().object);
    BOOST_TEST(!mirror->getQFSDataByObjID(5));
    BOOST_TEST(!uploads.getUploadByLocalPath("/l/f5"));
}

// The expiry counts from the record's last store, whatever upload time its object carries: an
// object not yet committed has none, and its record must outlive the next start of the daemon.
BOOST_AUTO_TEST_CASE(expiry_29_days_after_the_last_store)
{
    constexpr std::int64_t days29 = 60 * 60 * 24 * 29;
    // The objects carry upload time 0, which is decades past the limit. They survive the first
    // removeExpired only because insert puts its own time on the row.
    uploads.insert(task(5, 0));
    uploads.insert(task(6, 0));
    auto progressed = task(7, 0);
    uploads.insert(progressed);
    uploads.removeExpired();
    for (const char* path : {"/l/f5", "/l/f6", "/l/f7"})
        BOOST_TEST(uploads.getUploadByLocalPath(path).has_value(), path);

    // The rows as a store 29 days ago (and a little more, and a little less) left them.
    const auto age = [&](std::int64_t id, std::int64_t seconds) {
        // Written with SQL because a store through the DAO would renew the very time that is being
        // set back.
        service->getConnection()->exec(fmt::format("update QFSDATA set uploaded = {} where id = {}", seconds, id));
    };
    age(5, nowSeconds() - days29 - 2);
    // A minute inside the limit, so that a slow test run doesn't push this row over it.
    age(6, nowSeconds() - days29 + 60);
    age(7, nowSeconds() - days29 - 2);
    progressed.uploadedSize = 500;
    // Row 7 is as old as row 5 at this point. The update renews its time, and that alone keeps it.
    uploads.update(progressed);
    uploads.removeExpired();
    BOOST_TEST(!uploads.getUploadByLocalPath("/l/f5"));
    BOOST_TEST(uploads.getUploadByLocalPath("/l/f6").has_value());
    BOOST_TEST(uploads.getUploadByLocalPath("/l/f7").has_value());
}

BOOST_AUTO_TEST_CASE(unknown_method_names_raise)
{
    uploads.insert(task());
    // Differs from the valid 'TokenNone' only in case, so this also shows that method names are
    // matched exactly.
    service->getConnection()->exec("update MultipartUpload set tokenMethod = 'tokennone'");
    BOOST_CHECK_EXCEPTION(uploads.getUploadByLocalPath("/l/f5"), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "Unknown TokenMethod"; });
    // The token method is made valid again, which leaves the crypto method as the only name that
    // can fail.
    service->getConnection()->exec("update MultipartUpload set tokenMethod = 'TokenNone', cryptoMethod = 'x'");
    BOOST_CHECK_EXCEPTION(uploads.getUploadByLocalPath("/l/f5"), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "Unknown CryptoMethod"; });
}

BOOST_AUTO_TEST_CASE(stream_digest_and_time_are_kept)
{
    auto t = task();
    t.streamMd5 = "0123456789abcdef0123456789abcdef";
    // This value is beyond 2^53, so a detour through a floating-point number would change its last
    // digits and fail the comparison.
    t.modifiedNs = 1700000000123456789;
    uploads.insert(t);
    BOOST_TEST(uploads.getUploadByLocalPath("/l/f5")->streamMd5 == t.streamMd5);
    BOOST_TEST(uploads.getUploadByLocalPath("/l/f5")->modifiedNs == t.modifiedNs);
    t.streamMd5 = "fedcba9876543210fedcba9876543210";
    t.modifiedNs = 5;
    uploads.update(t);
    BOOST_TEST(uploads.getUploadByLocalPath("/l/f5")->streamMd5 == t.streamMd5);
    BOOST_TEST(uploads.getUploadByLocalPath("/l/f5")->modifiedNs == 5);
}

// A database an older version left: its table gains the columns, and its record reads back with
// an empty stream digest, which no resume trusts.
BOOST_AUTO_TEST_CASE(an_older_table_gains_the_columns_and_its_records_name_no_stream)
{
    TempDir older;
    const auto oldService = makeService(std::make_shared<DatabaseSettings>(settingsIn(older.path())));
    // The mirror alone is created here, which provides QFSDATA. The upload DAO has to wait until
    // the old table is in place, since its constructor is what adds the missing columns.
    const auto oldMirror = std::make_shared<QFSDAO>(oldService);
    auto waiting = task(9).object;
    // The row is stored through the mirror instead of insert, so the flag that marks it as an
    // upload must be set by hand.
    waiting.setWaitForUpload(true);
    oldMirror->store(waiting);
    oldService->getConnection()->exec(
        "create table if not exists MultipartUpload (id BIGINT NOT NULL, uploadId VARCHAR(130) NOT NULL, "
        "tokenMethod VARCHAR(20) NOT NULL, cryptoMethod VARCHAR(20) NOT NULL, size BIGINT NOT NULL, createMessage "
        "VARCHAR(1000) NOT NULL, uploadedSize BIGINT NOT NULL, eTags VARCHAR(1000), PRIMARY KEY (id), FOREIGN "
        "KEY(id) REFERENCES QFSDATA(id) ON DELETE CASCADE)");
    // The values are positional and match the eight columns of the old table, so this must run
    // before the columns are added.
    oldService->getConnection()->exec("insert into MultipartUpload values (9, 'old-upload', 'TokenNone', "
                                      "'CryptoNone', 1000, 'MULTI_PART', 500, 'e1')");
    MultipartUploadDAO migrated{oldService, oldMirror};
    const auto read = migrated.getUploadByLocalPath("/l/f9");
    BOOST_REQUIRE(read);
    BOOST_TEST(read->uploadId == "old-upload");
    BOOST_TEST(read->streamMd5.empty());
    BOOST_TEST(read->modifiedNs == 0);
    // A second start finds the columns there.
    MultipartUploadDAO again{oldService, oldMirror};
    auto t = task(9);
    t.streamMd5 = "0123456789abcdef0123456789abcdef";
    again.insert(t);
    BOOST_TEST(again.getUploadByLocalPath("/l/f9")->streamMd5 == t.streamMd5);
}

BOOST_AUTO_TEST_CASE(schema_and_reset)
{
    const std::string schema = sqliteCli(dir.path() / "user@example.com.db", ".schema MultipartUpload");
    BOOST_TEST(schema.find("FOREIGN KEY(id) REFERENCES QFSDATA(id) ON DELETE CASCADE") != std::string::npos);
    uploads.insert(task());
    // The same DAO object is used after the reset, so the tables must exist again without a new
    // DAO being constructed.
    service->internalReset();
    BOOST_TEST(!uploads.getUploadByLocalPath("/l/f5"));
    uploads.insert(task());
    BOOST_TEST(uploads.getUploadByLocalPath("/l/f5").has_value());
}

BOOST_AUTO_TEST_SUITE_END()
