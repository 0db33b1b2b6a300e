// The statements of the cloud object mirror: eight operations run once against an empty database,
// so that SQLite prepares and executes every statement behind them (a statement that does not fit
// the tables throws and ends the case); an empty mirror answers none for every lookup.
#include <optional>

#include <boost/test/unit_test.hpp>

#include "core/QFSDAO.h"
#include "core/QFSObject.h"
#include "test/common/SelfTestSupport.h"

namespace qv::selftest::mirror_statements {

inline qv::QFSObject makeObject(std::int64_t id, std::int64_t parentId, const char* path)
{
    qv::QFSObject object;
    object.setId(id);
    object.setParentId(parentId);
    object.setLocalPath(path);
    object.setTrunkPath(path);
    return object;
}

} // namespace qv::selftest::mirror_statements

BOOST_AUTO_TEST_CASE(QFSDAOCompileSQLTest)
{
    using namespace qv::selftest::mirror_statements;
    qv::selftest::prepareMemoryDatabaseSettings();
    if (!qv::selftest::databaseInsideWorkFolder())
        return;
    auto dao = qv::svc<qv::db::QFSDAO>();
    const qv::QFSObject empty;
    {
        auto overlimited = dao->getOverlimitedVersions(0, "/foo");
        (void)overlimited;
    }
    int visited = 0;
    dao->forEachVersions(qv::QFSObject::TimePoint{}, [&visited](const qv::QFSObject& object) {
        const qv::QFSObject copy = object;
        (void)copy;
        ++visited;
    });
    BOOST_CHECK_EQUAL(visited, 0);
    BOOST_CHECK(!dao->getByTrunkPath("/foo", qv::SelectionTypes::PREFER_DIR));
    BOOST_CHECK(!dao->getNextSyncDownload(empty));
    dao->insertDownload(empty);
    dao->removeDownload(empty);
    BOOST_CHECK(!dao->hasDownloads());
    BOOST_CHECK(!dao->findTwin(empty, qv::QFSObject::TimePoint{}));
    BOOST_CHECK_NO_THROW(dao->move(makeObject(1, 2, "/foo"), makeObject(3, 4, "/bar")));
}
