// Cloud paths of children: a plain name is appended, a byte that is not valid UTF-8 is written as
// "(#<decimal>)" between the valid bytes around it; a path formatted into a message reads as its
// text in double quotes.
#include <string>

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/QFSObject.h"
#include "utils/PathUtil.h"

BOOST_AUTO_TEST_CASE(TrunkPathBasedReplaceRegExTest)
{
    qv::QFSObject base;
    base.setTrunkPath("/My Computers/Office-Mac");
    qv::QFSObject object;
    object.setTrunkPath(base.getTrunkPathBased("Users"));
    BOOST_TEST(object.getTrunkPath().string() == "/My Computers/Office-Mac/Users");
    object.setTrunkPath(base.getTrunkPathBased("A\xC2N"));
    BOOST_TEST(object.getTrunkPath().string() == "/My Computers/Office-Mac/A(#194)N");
}

BOOST_AUTO_TEST_CASE(FormatTrunkpathTest)
{
    qv::QFSObject obj;
    obj.setLocalPath("/Users");
    obj.setTrunkPath("/My Computers/Office-Mac/Users");
    const std::string errorMessage = fmt::format("{}", obj.getTrunkPath());
    BOOST_TEST(errorMessage == "\"/My Computers/Office-Mac/Users\"");
    BOOST_TEST(errorMessage.size() == 32u);
}
