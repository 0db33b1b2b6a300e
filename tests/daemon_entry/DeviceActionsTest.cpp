// The "Invoke" commands the service may send, and the ones it may not.
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "daemon/DeviceActions.h"

namespace qv::test {

// Each text is valid JSON, so parsing succeeds and the refusal has to come from invoke: for the
// top-level type, the command name or the arguments.
const std::vector<std::string> unsupportedDocuments{
    "{}",
    "[]",
    "\"SetSettings\"",
    "[\"Reboot\"]",
    "[42]",
    "[\"SetSettings\"]",
    "[\"SetSettings\", [], []]",
    "[\"SetSettings\", {\"key\": \"LogLevel\"}]",
};

BOOST_DATA_TEST_CASE(unknown_or_malformed_commands_are_unsupported, unsupportedDocuments, text)
{
    DeviceActions actions(false);
    try {
        actions.invoke(nlohmann::json::parse(text));
        // BOOST_FAIL throws a type not derived from std::runtime_error, so the handler below can't
        // swallow it and pass the test.
        BOOST_FAIL("accepted " << text);
    } catch (const std::runtime_error& e) {
        BOOST_TEST(std::string(e.what()) == "Unsupported message");
    }
}

// A known command must not throw even when there is no logger to act on.
BOOST_AUTO_TEST_CASE(remove_logs_without_a_logger_does_nothing)
{
    DeviceActions actions(false);
    BOOST_CHECK_NO_THROW(actions.invoke(nlohmann::json::parse("[\"RemoveLogs\"]")));
}

} // namespace qv::test
