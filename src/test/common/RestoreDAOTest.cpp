// The statements of the restore queue: eight operations run once against an empty database, so
// that SQLite prepares and executes every statement behind them, and the attempt count they keep
// is read back.
#include <optional>

#include <boost/test/unit_test.hpp>

#include "core/QFSObject.h"
#include "core/RestoreDAO.h"
#include "test/common/SelfTestSupport.h"
#include "utils/Uuid.h"

BOOST_AUTO_TEST_CASE(RestoreDAOCompileSQLTest)
{
    qv::selftest::prepareMemoryDatabaseSettings();
    if (!qv::selftest::databaseInsideWorkFolder())
        return;
    auto dao = qv::svc<qv::db::RestoreDAO>();
    const qv::QFSObject object;
    dao->store(qv::UUID(), object);
    dao->findLocalFileLastModified(qv::UUID(), object);
    dao->restoreComplete(qv::UUID());
    BOOST_CHECK(!dao->getNextByParent(qv::UUID(), object));
    BOOST_CHECK(!dao->getNext(qv::UUID()).first);
    dao->markTempUnavailabale(qv::UUID(), object, std::nullopt);
    BOOST_CHECK_EQUAL(dao->getAttempts(qv::UUID(), object), 0);
    dao->clearAllTempUnavailabaleFlag(qv::UUID());

    // The same statements with a row to work on: one failure counts one attempt more, and the end
    // of the restore removes the row.
    dao->store(qv::UUID(), object);
    const auto attempts = dao->getAttempts(qv::UUID(), object);
    dao->markTempUnavailabale(qv::UUID(), object, std::nullopt);
    BOOST_CHECK_EQUAL(dao->getAttempts(qv::UUID(), object), attempts + 1);
    dao->clearAllTempUnavailabaleFlag(qv::UUID());
    dao->restoreComplete(qv::UUID());
    BOOST_CHECK_EQUAL(dao->getAttempts(qv::UUID(), object), 0);
}
