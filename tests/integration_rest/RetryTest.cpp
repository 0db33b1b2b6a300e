/*
 * Drives the client's retry loop against an emulator told to fail, and checks how many requests a
 * call makes, when it gives up and what error it shows. A typical case queues faults for GET
 * /account/usage, notes the emulator's last sequence number, makes the call, then counts the
 * requests recorded since. Server errors and dropped connections use up the attempt budget, while
 * a refusal such as 409 ends the call at once. Settings, faults and retry timing outlive a case,
 * so they have to be cleared or restored.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "core/QvRestClientCommon.h"
#include "core/RestReplyReads.h"
#include "http/Message.h"
#include "integration_rest/RestTestSupport.h"
#include "utils/CryptoAlgorithms.h"

using namespace qv;
using namespace qv::test;

namespace {

// Runs before each case in the suite: a fresh session in password mode, then no faults left over
// from the case before.
struct SignedIn {
    SignedIn()
    {
        setSetting("Auth", "PASSWORD");
        const auto result = rest::auth(true, USER_EMAIL, crypto::getPasswordHash(USER_PASSWORD), "testhost");
        rest::setSession(result.sessionId);
        emulator().control("DELETE", "/faults");
    }
};

// Makes the next count GETs of /account/usage fail in the way given by how. Its keys are merged
// over the base fault, so it must be a JSON object: update throws on anything else.
void failNext(int count, const nlohmann::json& how)
{
    nlohmann::json fault{{"method", "GET"}, {"path", "/account/usage"}, {"count", count}};
    fault.update(how);
    emulator().control("POST", "/faults", fault);
}

std::vector<int> statusesOf(const nlohmann::json& calls)
{
    std::vector<int> statuses;
    for (const auto& call : calls)
        statuses.push_back(call.at("status").is_null() ? 0 : call.at("status").get<int>());
    return statuses;
}

rest::RestRequest usageRequest(std::uint64_t attempts)
{
    return rest::RestRequest().resource("/account/usage").attempts(attempts);
}

// A back-off whose third wait is as long as a real one after a few failures: only the stop check
// can cut it short. The maintenance check's own waits stay short.
class LongDelay : public rest::RetryDelay {
public:
    explicit LongDelay(std::atomic<bool>& stopAsked) : m_stopAsked(stopAsked) {}
    void wait() override {}
    void waitChecked(const std::function<void()>& check) override
    {
        // Calls 0 and 1 only run the check and return, so the long wait is the third one on this
        // object.
        if (m_calls++ < 2) {
            check();
            return;
        }
        // 6000 slices of 10 ms make a full minute. The flag goes up at slice 5 and the check in
        // that same slice throws, so the wait ends after about 50 ms.
        for (int slice = 0; slice < 6000; ++slice) {
            // The job is stopped a little into the wait.
            if (slice == 5)
                m_stopAsked = true;
            check();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int getJitter() override { return 1; }

private:
    // Held by reference, because each factory call makes a new object while the flag belongs to
    // the test.
    std::atomic<bool>& m_stopAsked;
    int m_calls = 0;
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(Retries, SignedIn)

BOOST_AUTO_TEST_CASE(ServiceErrorsAreRetriedWithinTheBudget)
{
    for (const int status : {500, 502, 503}) {
        BOOST_TEST_CONTEXT("status " << status)
        {
            failNext(2, {{"status", status}});
            const auto since = emulator().lastSeq();
            const auto reply = rest::restCall(usageRequest(3));
            BOOST_TEST(reply.status == 200);
            BOOST_TEST(statusesOf(callsOf(since, "GET", "/account/usage")) ==
                           std::vector<int>({status, status, 200}),
                       boost::test_tools::per_element());
            // Each failed attempt is followed by a maintenance check.
            BOOST_TEST(callsOf(since, "GET", "/service/status").size() == 2u);
        }
    }
}

BOOST_AUTO_TEST_CASE(OneAttemptFailsAtOnceWithoutMaintenanceCheck)
{
    failNext(1, {{"status", 503}});
    const auto since = emulator().lastSeq();
    BOOST_CHECK_EXCEPTION(
        rest::restCall(usageRequest(1)), std::runtime_error,
        [](const std::runtime_error& e) { return std::string(e.what()) == "Request error"; });
    BOOST_TEST(callsOf(since, "GET", "/service/status").empty());
}

BOOST_AUTO_TEST_CASE(AnAttemptLimitBoundsEveryCallOfItsThreadWhileItLives)
{
    // 100 faults are more than these calls can use up, so the client's own limit is what stops
    // them: three attempts under AttemptLimit, plus one for the request that asks for one, make
    // the 4 counted below.
    failNext(100, {{"status", 500}});
    auto since = emulator().lastSeq();
    {
        const rest::AttemptLimit bounded(3);
        BOOST_CHECK_EXCEPTION(
            rest::restGet("/account/usage"), std::runtime_error,
            [](const std::runtime_error& e) { return std::string(e.what()) == "Request error"; });
        // A request that asks fewer attempts keeps its own number.
        BOOST_CHECK_THROW(rest::restCall(usageRequest(1)), std::runtime_error);
    }
    BOOST_TEST(callsOf(since, "GET", "/account/usage").size() == 4u);

    // Without the limit the same call goes on past three failures to the answer.
    emulator().control("DELETE", "/faults");
    // Four failures and then the answer make 5 calls, which a limit of 3 would have cut short.
    failNext(4, {{"status", 500}});
    since = emulator().lastSeq();
    BOOST_TEST(rest::restGet("/account/usage").is_object());
    BOOST_TEST(callsOf(since, "GET", "/account/usage").size() == 5u);
}

BOOST_AUTO_TEST_CASE(AStopEndsTheRetriesOfAFailingServiceAtOnce)
{
    failNext(100, {{"status", 500}});
    std::atomic<bool> stopAsked{false};
    // The factory holds a reference to the local flag, so the previous timing has to be put back
    // before this function returns.
    const auto previous = rest::setRetryTiming({[&stopAsked] { return std::make_unique<LongDelay>(stopAsked); }, {}});
    const auto since = emulator().lastSeq();
    {
        const rest::StopCheck stop([&stopAsked] {
            if (stopAsked)
                throw http::BreakExecution("Interrupt occurred", "");
        });
        BOOST_CHECK_EXCEPTION(rest::restGet("/account/usage"), http::BreakExecution,
                              [](const http::BreakExecution& e) { return std::string(e.what()) == "Interrupt occurred"; });
    }
    rest::setRetryTiming(previous);
    emulator().control("DELETE", "/faults");
    BOOST_TEST(callsOf(since, "GET", "/account/usage").size() == 2u);
}

// A service that answers 401 to every renewed session is no answer to wait for.
BOOST_AUTO_TEST_CASE(UnauthorizedAfterEachRenewalSpendsTheBudget)
{
    // Three 401 replies go on renewals that don't count as attempts, then two more use up the
    // budget of 2, so 3 + 2 = 5 requests are made.
    failNext(100, {{"status", 401}});
    const auto since = emulator().lastSeq();
    BOOST_CHECK_EXCEPTION(
        rest::restCall(usageRequest(2)), std::runtime_error,
        [](const std::runtime_error& e) { return std::string(e.what()) == "Request error"; });
    emulator().control("DELETE", "/faults");
    // Three renewals, then each 401 is a failed attempt.
    BOOST_TEST(callsOf(since, "GET", "/account/usage").size() == 5u);
}

BOOST_AUTO_TEST_CASE(DroppedConnectionsSpendTheBudget)
{
    // A drop costs one attempt, just as an error status does, so three drops end a budget of 3.
    failNext(3, {{"drop", true}});
    const auto since = emulator().lastSeq();
    BOOST_CHECK_THROW(rest::restCall(usageRequest(3)), std::runtime_error);
    BOOST_TEST(callsOf(since, "GET", "/account/usage").size() == 3u);
}

BOOST_AUTO_TEST_CASE(RefusalCarriesTheServiceMessage)
{
    // Only one fault is queued, so a retry would get past it and run into BOOST_FAIL; the
    // exception shows that a 409 is final even with attempts left.
    failNext(1, {{"status", 409}, {"body", {{"errorMessage", "Name conflict"}, {"misc", "A-17"}}}});
    try {
        rest::restCall(usageRequest(3));
        BOOST_FAIL("no error");
    } catch (const http::HttpError& e) {
        BOOST_TEST(std::string(e.what()) == "Name conflict");
        BOOST_TEST(e.misc() == "A-17");
        BOOST_TEST(int(e.reply().status) == 409);
    }
}

BOOST_AUTO_TEST_CASE(ReplyTooLargeForJsonFailsTheAttempt)
{
    // 1024 characters repeated 17 * 1024 times make a 17 MiB body. Status 200 does not save the
    // attempt when the body can't be taken as JSON.
    failNext(1, {{"status", 200}, {"body", std::string(1024, 'a')}, {"bodyRepeat", 17 * 1024}});
    BOOST_CHECK_EXCEPTION(
        rest::restCall(usageRequest(1)), std::runtime_error,
        [](const std::runtime_error& e) { return std::string(e.what()) == "Request error"; });
}

BOOST_AUTO_TEST_CASE(NotFoundComesBackAsReply)
{
    // A 404 is returned rather than thrown, so callers must look at the status; json stays null
    // but the headers can still be read.
    const auto reply = rest::restCall(rest::RestRequest().resource("/no/such/route"));
    BOOST_TEST(reply.status == 404);
    BOOST_TEST(reply.json.is_null());
    BOOST_TEST(!reply.findHeader("date").is_null());
}

BOOST_AUTO_TEST_CASE(ClockSkewRefusalIsRetried)
{
    // A 409 ends the call, yet a 403 with this message is tried again: the single fault is used up
    // and the next attempt gets 200.
    failNext(
        1, {{"status", 403},
            {"body",
             {{"errorMessage", "The difference between the request time and the current time is too large."},
              {"misc", ""}}}});
    const auto reply = rest::restCall(usageRequest(3));
    BOOST_TEST(reply.status == 200);
}

// Each reply is read as JSON at most once, and only where its body is used: for the answer, for a
// refusal's message, or for the text a spent call shows.
BOOST_AUTO_TEST_CASE(EachReplyIsReadOnceAndOnlyWhereItsTextIsUsed)
{
    const nlohmann::json down{{"status", 503}, {"body", {{"errorMessage", "Down for upkeep"}}}};
    const nlohmann::json skew{{"status", 403},
                              {"body",
                               {{"errorMessage", "The difference between the request time and the current time is too "
                                                 "large."},
                                {"misc", ""}}}};
    // Here reads is the expected number of replies parsed during the call, and error the text from
    // describeError, empty when the call succeeds.
    struct Row {
        std::string name;
        int faults;
        nlohmann::json fault;
        std::uint64_t attempts;
        std::uint64_t reads;
        std::string error;
    };
    // A failure and then the answer make 2 reads, as the failed reply is read too. The 409 stops
    // after 1 read with an attempt to spare, and the 404 is not read at all although it has a
    // body.
    const std::vector<Row> rows = {
        {"an answer", 0, nullptr, 1, 1, ""},
        {"a failure, then the answer", 1, down, 2, 2, ""},
        {"failures until the call is spent", 2, down, 2, 2, "Request error (HTTP 503: Down for upkeep)"},
        {"a clock refusal, then the answer", 1, skew, 2, 2, ""},
        {"a refusal", 1, {{"status", 409}, {"body", {{"errorMessage", "Name conflict"}, {"misc", "A-17"}}}}, 2, 1,
         "Name conflict"},
        {"a reply without a body to read", 1, {{"status", 404}, {"body", {{"errorMessage", "Gone"}}}}, 1, 0, ""},
    };
    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.name)
        {
            emulator().control("DELETE", "/faults");
            // The first row has a null fault, which failNext could not merge.
            if (row.faults)
                failNext(row.faults, row.fault);
            // The counter is per thread and keeps growing, so only the difference belongs to this
            // call.
            const auto before = rest::repliesReadOnThisThread();
            std::string error;
            try {
                rest::restCall(usageRequest(row.attempts));
            } catch (const std::exception& e) {
                error = rest::describeError(e);
            }
            BOOST_TEST(rest::repliesReadOnThisThread() - before == row.reads);
            BOOST_TEST(error == row.error);
        }
    }
}

BOOST_AUTO_TEST_CASE(UnauthorizedSignedCallEndsTheProcessWithTen)
{
    // Signed calls have no session to renew, so a 401 ends the process with code 10. The settings
    // changed in the lambda need no reset, as they go with the process that exits.
    const int code = exitCodeOf([] {
        setSetting("Auth", "HMAC");
        setSetting("Password", "not the password");
        rest::restGet("/account/usage");
    });
    BOOST_TEST(code == 10);
}

BOOST_AUTO_TEST_CASE(ServiceErrorInBatchModeIsRetriedAFewTimesThenFailsTheRequest)
{
    setSetting("BatchMode", "yes");
    for (const int status : {500, 502, 503}) {
        BOOST_TEST_CONTEXT("status " << status)
        {
            failNext(1, {{"status", status}});
            auto since = emulator().lastSeq();
            BOOST_TEST(rest::restGet("/account/usage").is_object());
            BOOST_TEST(callsOf(since, "GET", "/account/usage").size() == 2u);

            // Under lasting failure the call stops after 4 requests, the first and three retries.
            // That leaves 96 faults, which would spoil the next status if they were not deleted.
            failNext(100, {{"status", status}});
            since = emulator().lastSeq();
            BOOST_CHECK_EXCEPTION(
                rest::restGet("/account/usage"), std::runtime_error,
                [](const std::runtime_error& e) { return std::string(e.what()) == "Request error"; });
            BOOST_TEST(callsOf(since, "GET", "/account/usage").size() == 4u);
            emulator().control("DELETE", "/faults");
        }
    }
    setSetting("BatchMode", "no");
}

BOOST_AUTO_TEST_CASE(SdkModeMakesAtMostTwoAttempts)
{
    // The request sets no attempts of its own; SdkMode caps it at 2, which leaves three faults to
    // clear.
    failNext(5, {{"status", 503}});
    const auto since = emulator().lastSeq();
    setSetting("SdkMode", "yes");
    BOOST_CHECK_THROW(rest::restCall(rest::RestRequest().resource("/account/usage")), std::runtime_error);
    setSetting("SdkMode", "no");
    emulator().control("DELETE", "/faults");
    BOOST_TEST(callsOf(since, "GET", "/account/usage").size() == 2u);
}

BOOST_AUTO_TEST_CASE(ReadOnlyAccountRefusesChangesBeforeSending)
{
    const auto since = emulator().lastSeq();
    setSetting("CloudReadOnly", "yes");
    BOOST_CHECK_THROW(rest::restPost("/account/usage", nlohmann::json::object()), std::runtime_error);
    setSetting("CloudReadOnly", "no");
    // No call of any kind is recorded, so the refusal comes from the client itself.
    BOOST_TEST(emulator().callsSince(since).empty());
}

BOOST_AUTO_TEST_SUITE_END()
