/*
 * Signs in by password, by signed requests and by refresh token, and checks what the emulator
 * recorded. Password sign-in stores a session in the client; when the service rejects that
 * session, a call renews it by itself, once for all threads that hit the same rejection. The last
 * case captures the log along these paths and searches it for credentials. The Auth setting
 * outlives a case, so a case that switches to signed requests sets PASSWORD again.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/test/unit_test.hpp>

#include "core/ClientInfo.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "core/Signals.h"
#include "http/Message.h"
#include "integration_rest/RestTestSupport.h"
#include "utils/CryptoAlgorithms.h"

using namespace qv;
using namespace qv::test;

namespace {

std::string passwordHash()
{
    return crypto::getPasswordHash(USER_PASSWORD);
}

// The session id is stored whatever the result code is; a caller that needs a live session has to
// check code itself.
rest::AuthResult signIn()
{
    const auto result = rest::auth(true, USER_EMAIL, passwordHash(), "testhost");
    rest::setSession(result.sessionId);
    return result;
}

struct PasswordAuth {
    PasswordAuth() { setSetting("Auth", "PASSWORD"); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(SignIn)

BOOST_FIXTURE_TEST_CASE(PasswordSignInOpensSessionThatCallsCarry, PasswordAuth)
{
    const auto result = signIn();
    BOOST_TEST(result.code == 0);
    BOOST_TEST(!result.sessionId.isZero());

    const auto since = emulator().lastSeq();
    const auto usage = rest::restGet("/account/usage");
    BOOST_TEST(!usage.is_null());
    const auto calls = callsOf(since, "GET", "/account/usage");
    BOOST_REQUIRE_EQUAL(calls.size(), 1u);
    BOOST_TEST(calls[0].at("auth") == "session");
    BOOST_TEST(calls[0].at("status") == 200);
}

BOOST_AUTO_TEST_CASE(HmacSignedCallIsRecomputedAndAccepted)
{
    // Lower case is accepted here just as HMAC is elsewhere. The request itself is signed, so no
    // session is opened, as the empty /account/session list at the end shows.
    setSetting("Auth", "hmac");
    BOOST_TEST(!rest::isSessionIdBasedAuth());
    const auto since = emulator().lastSeq();
    // The signature covers the decoded resource, query included.
    const auto reply = rest::restCall(rest::RestRequest().resource("/account/usage?note=a%20b"));
    setSetting("Auth", "PASSWORD");

    BOOST_TEST(reply.status == 200);
    const auto calls = callsOf(since, "GET", "/account/usage");
    BOOST_REQUIRE_EQUAL(calls.size(), 1u);
    BOOST_TEST(calls[0].at("auth") == "hmac");
    BOOST_TEST(callsOf(since, "GET", "/account/session").empty());
}

BOOST_AUTO_TEST_CASE(WrongPasswordIsRefused)
{
    // A refusal comes back as code 2 with a message, not as an exception, and leaves the session
    // id zero.
    const auto result = rest::auth(true, USER_EMAIL, crypto::getPasswordHash("wrong"), "testhost");
    BOOST_TEST(result.code == 2);
    BOOST_TEST(result.errorMessage == "AUTH_CODE_INVALID_PASSWORD");
    BOOST_TEST(result.sessionId.isZero());
}

BOOST_AUTO_TEST_CASE(UnknownUserIsRefused)
{
    const auto result = rest::auth(true, "nobody@example.com", passwordHash(), "testhost");
    BOOST_TEST(result.code == 2);
    BOOST_TEST(result.errorMessage == "AUTH_CODE_USER_NOT_FOUND");
}

BOOST_FIXTURE_TEST_CASE(TwoThreadsRejectedTogetherRenewOnce, PasswordAuth)
{
    const auto first = signIn();
    BOOST_REQUIRE(first.code == 0);
    // Expires the session on the service only. The client still holds the old id, so its next call
    // is rejected.
    emulator().control("POST", std::string("/accounts/") + USER_EMAIL + "/sessions/expire",
                       nlohmann::json::object());
    const auto since = emulator().lastSeq();

    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    const auto worker = [&] {
        // A small barrier: neither thread sends before both have started, which makes it likely
        // that both requests carry the expired session.
        ++ready;
        while (ready.load() < 2)
            std::this_thread::yield();
        if (!rest::restGet("/account/usage").is_null())
            ++succeeded;
    };
    std::thread a(worker);
    std::thread b(worker);
    a.join();
    b.join();

    BOOST_TEST(succeeded.load() == 2);
    BOOST_TEST(callsOf(since, "GET", "/account/session").size() == 1u);
    BOOST_TEST(std::string(rest::getSession(false)) != std::string(first.sessionId));
}

BOOST_FIXTURE_TEST_CASE(RejectionOfAnOlderSessionRenewsNothing, PasswordAuth)
{
    const auto current = signIn();
    BOOST_REQUIRE(current.code == 0);
    const auto since = emulator().lastSeq();
    http::request stale;
    // This id differs from the current session, as if another thread had renewed in the meantime,
    // so reAuth must open nothing and leave the current id alone.
    stale.insertOrUpdateHeader(http::header("Authorization", "00000000-0000-0000-0000-000000000001"));
    rest::reAuth(stale);
    BOOST_TEST(callsOf(since, "GET", "/account/session").empty());
    BOOST_TEST(std::string(rest::getSession(false)) == std::string(current.sessionId));
}

BOOST_AUTO_TEST_CASE(OzuSignInWithoutCredentialsSendsNothing)
{
    const auto since = emulator().lastSeq();
    const auto result = rest::authYQ("Ozu", "", "", "");
    BOOST_TEST(result.code == 2);
    BOOST_TEST(result.errorMessage == "No credentials provided");
    BOOST_TEST(emulator().callsSince(since).empty());
}

BOOST_AUTO_TEST_CASE(OzuSignInWithRefreshToken)
{
    const auto token = emulator()
                           .control("POST", std::string("/accounts/") + USER_EMAIL + "/refresh-token",
                                    nlohmann::json::object())["refreshToken"]
                           .get<std::string>();
    const auto since = emulator().lastSeq();
    const auto result = rest::authYQ("Ozu", "", "", token);
    BOOST_TEST(result.code == 0);
    BOOST_TEST(!result.sessionId.isZero());
    BOOST_TEST(result.user == USER_EMAIL);
    const auto calls = callsOf(since, "GET", "/account/ozu/session");
    BOOST_REQUIRE_EQUAL(calls.size(), 1u);
    // The token travels as the refresh_token query parameter, and no code parameter is sent along.
    const std::string path = calls[0].at("path");
    BOOST_TEST(path.find("refresh_token=") != std::string::npos);
    BOOST_TEST(path.find("code=") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(CredentialsNeverReachTheLog)
{
    std::mutex mutex;
    std::string logged;
    // The mutex covers entries logged from other threads. The connection is declared after the
    // objects it captures, so it is cut before they are destroyed.
    boost::signals2::scoped_connection capture = logs::addDefaultLog.connect([&](const LogEntry& entry) {
        std::lock_guard lock(mutex);
        logged += entry.message() + "\n";
    });
    setSetting("Auth", "PASSWORD");
    const auto signedIn = signIn();
    emulator().control("POST", std::string("/accounts/") + USER_EMAIL + "/sessions/expire",
                       nlohmann::json::object());
    // The expired session makes this call renew, so the id read next is a second one to search
    // for.
    rest::restGet("/account/usage");
    const auto renewed = rest::getSession(false);
    const auto token = emulator()
                           .control("POST", std::string("/accounts/") + USER_EMAIL + "/refresh-token",
                                    nlohmann::json::object())["refreshToken"]
                           .get<std::string>();
    rest::authYQ("Ozu", "", "", token);
    // The dropped connection takes the next sign-in down its error path, where details of the
    // failed request could end up in a message.
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"path", "/account/ozu/session"}, {"drop", true}});
    rest::authYQ("Ozu", "", "", token);
    setSetting("Auth", "HMAC");
    rest::restGet("/account/usage");
    setSetting("Auth", "PASSWORD");
    capture.disconnect();

    // Disconnecting does not wait for a slot that is already running, so the text is still read
    // under the lock.
    std::lock_guard lock(mutex);
    // The test holds no signature to search for, so the text "hmac " is looked for instead.
    for (const std::string& secret : {std::string(signedIn.sessionId), std::string(renewed), token,
                                      passwordHash(), std::string("hmac ")}) {
        BOOST_TEST_CONTEXT(secret)
        {
            BOOST_TEST(logged.find(secret) == std::string::npos);
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
