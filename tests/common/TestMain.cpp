// Defined before the include, this has Boost.Test generate the module's entry point.
#define BOOST_TEST_MODULE quovane
#include <boost/test/unit_test.hpp>
