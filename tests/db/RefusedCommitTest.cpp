// Every writer that groups its statements in one transaction: when the database refuses the commit,
// the writer throws and none of the transaction's rows is kept.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DbTestSupport.h"
#include "common/CommitRefusal.h"
#include "core/MultipartUploadDAO.h"
#include "core/QFSDAO.h"
#include "core/RestoreDAO.h"
#include "utils/SQLiteHelper.h"

using namespace qv;
using namespace qv::db;
using namespace qv::test;

namespace {

struct Writers {
    TempDir dir;
    std::shared_ptr<DatabaseSettings> settings = std::make_shared<DatabaseSettings>(settingsIn(dir.path()));
    std::shared_ptr<DAOService> service = makeService(settings);
    std::shared_ptr<QFSDAO> mirror = std::make_shared<QFSDAO>(service);
    MultipartUploadDAO uploads{service, mirror};
    RestoreDAO restores{service, mirror};

    std::string query(const std::string& sql) { return sqliteCli(service->getConnection()->getDatabaseLocation(), sql); }

    static MultipartUploadDAO::MultipartTask upload(std::uint64_t uploadedSize, std::vector<std::string> eTags)
    {
        MultipartUploadDAO::MultipartTask task;
        task.object = makeObject(5, 1, "/f5");
        task.object.setLocalPath("/l/f5");
        task.tokenMethod = "TokenX500KCompressed";
        task.cryptoMethod = "CryptoUserBinKey";
        task.size = 30;
        task.createMessage = "{}";
        task.uploadId = "upload-1";
        task.uploadedSize = uploadedSize;
        task.eTags = std::move(eTags);
        return task;
    }
};

// One writer: the rows in place before, the write whose commit is refused, the table it writes and
// a query whose answer must be the same before and after the refused write.
struct Writer {
    std::function<void(Writers&)> before;
    std::function<void(Writers&)> write;
    std::string table;
    std::string kept;
    // Whether the writer checks each statement of its group (a refused row fails the group).
    bool checksRows = true;
};

const std::map<std::string, Writer>& writers()
{
    static const std::map<std::string, Writer> table{
        {"multipart_insert",
         {[](Writers&) {}, [](Writers& w) { w.uploads.insert(Writers::upload(0, {})); }, "MultipartUpload",
          "select count(*) from MultipartUpload; select count(*) from QFSDATA where id = 5"}},
        {"multipart_update",
         {[](Writers& w) { w.uploads.insert(Writers::upload(10, {"e1"})); },
          [](Writers& w) { w.uploads.update(Writers::upload(20, {"e1", "e2"})); }, "MultipartUpload",
          "select uploadedSize, eTags from MultipartUpload; select uploaded from QFSDATA where id = 5"}},
        {"restore_store_all",
         {[](Writers& w) { w.restores.store("job", makeObject(20, 1, "/r/a")); },
          [](Writers& w) {
              w.restores.storeAll("job", {makeObject(21, 20, "/r/a/b"), makeObject(22, 20, "/r/a/c")});
          },
          "RestoredObjects2", "select group_concat(id) from RestoredObjects2"}},
        {"mirror_move",
         {[](Writers& w) {
              w.mirror->store(makeObject(1, 1, "/", QFSObject::TRUNK_ROOT));
              auto folder = makeObject(2, 1, "/a", QFSObject::DIR);
              folder.setLocalPath("/l/a");
              w.mirror->store(folder);
              auto file = makeObject(3, 2, "/a/x");
              file.setLocalPath("/l/a/x");
              w.mirror->store(file);
          },
          [](Writers& w) {
              const auto folder = *w.mirror->getQFSDataByObjID(2);
              auto renamed = folder;
              renamed.setTrunkPath("/b");
              renamed.setLocalPath("/l/b");
              w.mirror->move(folder, renamed);
          },
          "QFSDATA", "select id, cloudPath, localPath from QFSDATA order by id", false}},
    };
    return table;
}

std::vector<std::string> writerNames(bool checkingRows = false)
{
    std::vector<std::string> names;
    for (const auto& [name, writer] : writers())
        if (!checkingRows || writer.checksRows)
            names.push_back(name);
    return names;
}

} // namespace

BOOST_AUTO_TEST_SUITE(refused_commits)

BOOST_DATA_TEST_CASE(a_refused_commit_reaches_the_writer_and_keeps_nothing_of_its_write,
                     boost::unit_test::data::make(writerNames()), name)
{
    Writers w;
    const Writer& writer = writers().at(name);
    writer.before(w);
    const std::string before = w.query(writer.kept);
    {
        CommitRefusal refusal(*w.service->getConnection(), writer.table);
        BOOST_CHECK_THROW(writer.write(w), std::runtime_error);
        BOOST_TEST(refusal.refused() == 1);
    }
    BOOST_TEST(w.query(writer.kept) == before);
    // No transaction was left open: the same write goes through now.
    writer.write(w);
    BOOST_TEST(w.query(writer.kept) != before);
}

// A row the database refuses inside the group fails the whole group: the writer throws and keeps
// none of it, instead of committing the rest as if all were stored.
BOOST_DATA_TEST_CASE(a_refused_row_fails_the_writer_and_keeps_nothing_of_its_write,
                     boost::unit_test::data::make(writerNames(true)), name)
{
    Writers w;
    const Writer& writer = writers().at(name);
    writer.before(w);
    const std::string before = w.query(writer.kept);
    auto& connection = *w.service->getConnection();
    for (const char* event : {"INSERT", "UPDATE"})
        connection.exec(writer.table, std::string("CREATE TEMP TRIGGER refuse_") + event + " BEFORE " + event +
                                          " ON {0} BEGIN SELECT RAISE(ABORT, 'refused'); END");
    BOOST_CHECK_THROW(writer.write(w), std::runtime_error);
    for (const char* event : {"INSERT", "UPDATE"})
        connection.exec(std::string("DROP TRIGGER temp.refuse_") + event);
    BOOST_TEST(w.query(writer.kept) == before);
}

BOOST_AUTO_TEST_SUITE_END()
