/*
 * Registers accounts through the client and checks how the outcome maps to a code: 0 for a new
 * account, 2 for an existing one, 1 for the other failures tried here, with a message beside it.
 * Accounts stay on the shared emulator, so each case uses an address of its own.
 */
#include <boost/test/unit_test.hpp>

#include "core/QvRestClientCommon.h"
#include "integration_rest/RestTestSupport.h"
#include "utils/CryptoAlgorithms.h"

using namespace qv;
using namespace qv::test;

namespace {

rest::RegisterResult registerNew(const std::string& email)
{
    return rest::registerUser(true, email, crypto::getPasswordHash("new password"), 304);
}

// Count 1 makes the fault hit a single POST, so a second try would get past it. A null body leaves
// the key out of the fault.
void failNextRegistration(int status, const nlohmann::json& body)
{
    nlohmann::json fault{{"method", "POST"}, {"path", "/account"}, {"status", status}, {"count", 1}};
    if (!body.is_null())
        fault["body"] = body;
    emulator().control("POST", "/faults", fault);
}

} // namespace

BOOST_AUTO_TEST_SUITE(Registration)

BOOST_AUTO_TEST_CASE(NewAccountIsRegistered)
{
    const auto since = emulator().lastSeq();
    const auto result = registerNew("fresh@example.com");
    BOOST_TEST(result.code == 0);
    BOOST_TEST(result.errorMessage.empty());
    BOOST_TEST(emulator().control("GET", "/accounts/fresh@example.com").at("email") == "fresh@example.com");

    const auto calls = callsOf(since, "POST", "/account");
    BOOST_REQUIRE_EQUAL(calls.size(), 1u);
    BOOST_TEST(calls[0].at("json").at("campaignID") == 304);
    BOOST_TEST(calls[0].at("json").contains("sourceAddress"));
}

BOOST_AUTO_TEST_CASE(ExistingAccountGivesCodeTwo)
{
    // Must succeed, or the code 2 below would not be down to the duplicate address.
    BOOST_REQUIRE(registerNew("twice@example.com").code == 0);
    const auto result = registerNew("twice@example.com");
    BOOST_TEST(result.code == 2);
    BOOST_TEST(result.errorMessage == "Account already exists");
}

BOOST_AUTO_TEST_CASE(RefusedRegistrationKeepsTheServiceMessage)
{
    failNextRegistration(400, {{"errorMessage", "Invalid email"}, {"misc", ""}});
    const auto result = registerNew("refused@example.com");
    BOOST_TEST(result.code == 1);
    BOOST_TEST(result.errorMessage == "Invalid email");
}

BOOST_AUTO_TEST_CASE(ServiceFailureWithOneAttemptNamesTheStatus)
{
    // The body is a bare string with no errorMessage field, so the status fills the message. A
    // retry would get past the one fault, so code 1 also shows that there was none.
    failNextRegistration(503, "down for a moment");
    const auto result = registerNew("unlucky@example.com");
    BOOST_TEST(result.code == 1);
    BOOST_TEST(result.errorMessage == "HTTP status: 503");
}

BOOST_AUTO_TEST_CASE(ServiceMessageWinsOverTheStatusText)
{
    failNextRegistration(503, {{"errorMessage", "Try later"}, {"misc", ""}});
    const auto result = registerNew("later@example.com");
    BOOST_TEST(result.code == 1);
    BOOST_TEST(result.errorMessage == "Try later");
}

BOOST_AUTO_TEST_CASE(ForbiddenWithoutJsonBody)
{
    // Without a service message, 403 gets its own fixed text instead of the "HTTP status" form.
    failNextRegistration(403, "denied");
    const auto result = registerNew("forbidden@example.com");
    BOOST_TEST(result.code == 1);
    BOOST_TEST(result.errorMessage == "Forbidden");
}

BOOST_AUTO_TEST_SUITE_END()
