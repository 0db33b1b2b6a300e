// The digest interface against a published answer: SHA-256 of "abc" (FIPS 180-2, appendix B.1),
// in one piece and fed in two parts.
#include <boost/test/unit_test.hpp>

#include "utils/HashInterface.h"

BOOST_AUTO_TEST_CASE(HashInterfaceTest0)
{
    using qv::crypto::HashInterface;
    using qv::crypto::Vstring;
    const std::string expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    BOOST_CHECK_EQUAL(HashInterface::hash("SHA256", Vstring("abc")).toHexString(), expected);
    HashInterface parts("SHA256");
    parts.update("a", 1);
    parts.update("bc", 2);
    BOOST_CHECK_EQUAL(parts.digest().toHexString(), expected);
}
