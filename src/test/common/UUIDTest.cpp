// The identifier's mapping to and from a signed 64-bit number, for a negative and a positive one.
#include <cstdint>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/Uuid.h"

BOOST_AUTO_TEST_CASE(UUIDgetLong)
{
    const std::int64_t id1 = -1435817;
    const qv::UUID guid1("00000000-0000-0000-FFFF-FFFFFFEA1757");
    BOOST_CHECK_EQUAL(id1, guid1.getLong());
    BOOST_CHECK(boost::iequals(qv::UUID(id1).str(), guid1.str()));
    const std::int64_t id2 = 12275189;
    const qv::UUID guid2("00000000-0000-0000-0000-000000BB4DF5");
    BOOST_CHECK_EQUAL(id2, guid2.getLong());
    BOOST_CHECK(boost::iequals(qv::UUID(id2).str(), guid2.str()));
}
