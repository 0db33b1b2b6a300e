// JSON texts with an invalid UTF-8 byte: the strict dump refuses them with nlohmann/json's own
// message, the daemon's formatter writes the replacement character instead.
#include <exception>
#include <string>

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "utils/TextUtil.h"

namespace {

bool correctMessage(const std::exception& ex)
{
    BOOST_CHECK_EQUAL(ex.what(), std::string("[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0x4E"));
    return true;
}

} // namespace

BOOST_AUTO_TEST_CASE(jsonDumpNonUtf8Test)
{
    nlohmann::json document;
    document = std::string("\x41\xC2\x4E");
    BOOST_CHECK_EXCEPTION(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), std::exception,
                          correctMessage);
    const std::string jsonStr = qv::to_formatted_string(document);
    BOOST_CHECK_EQUAL(jsonStr, std::string("\x22\x41\xEF\xBF\xBD\x4E\x22"));
}
