// The key-value table of the database: a value comes back as it was stored, replaced values give
// the newest, and a key never stored reads as JSON null.
#include <nlohmann/json.hpp>

#include <boost/test/unit_test.hpp>

#include "core/DAOService.h"
#include "core/MiscDAO.h"
#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(MiscDAOTest)
{
    qv::selftest::prepareMemoryDatabaseSettings();
    if (!qv::selftest::databaseInsideWorkFolder())
        return;
    auto misc = qv::svc<qv::db::DAOService>()->getMiscDAO();
    const nlohmann::json first = {{"name", "\xD0\x90\xD0\x91"}, {"count", 3}};
    misc->setValue("selftest.misc", first);
    BOOST_CHECK_EQUAL(misc->getValue("selftest.misc").dump(), first.dump());
    misc->setValue("selftest.misc", 42);
    BOOST_CHECK_EQUAL(misc->getValue("selftest.misc").dump(), "42");
    BOOST_CHECK(misc->getValue("selftest.never-stored").is_null());
    qv::svc<qv::db::DAOService>()->internalReset();
}
