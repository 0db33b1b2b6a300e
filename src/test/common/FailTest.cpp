// The negative suite: two cases whose checks always fail, so that a run that names the suite shows
// how the runner reports failures. Disabled unless a test selection names it.
#include <string>

#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_SUITE(negativeTest, *boost::unit_test::enable_if<false>())

BOOST_AUTO_TEST_CASE(Fail)
{
    BOOST_CHECK_EQUAL(std::string("3.14159"), std::string("zdetc"));
}

BOOST_AUTO_TEST_CASE(Exception)
{
    BOOST_CHECK_EQUAL(3.14159, 1);
}

BOOST_AUTO_TEST_SUITE_END()
