// The database service: what is stored through its connection is gone after internalReset, and
// the tables of its access objects are there again.
#include <nlohmann/json.hpp>

#include <boost/test/unit_test.hpp>

#include "core/DAOService.h"
#include "core/MiscDAO.h"
#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(DAOServiceTest)
{
    qv::selftest::prepareMemoryDatabaseSettings();
    if (!qv::selftest::databaseInsideWorkFolder())
        return;
    auto service = qv::svc<qv::db::DAOService>();
    service->getMiscDAO()->setValue("selftest.service", "kept until reset");
    BOOST_CHECK_EQUAL(service->getMiscDAO()->getValue("selftest.service").dump(), "\"kept until reset\"");
    service->internalReset();
    BOOST_CHECK(service->getMiscDAO()->getValue("selftest.service").is_null());
}
