/*
 * Checks two ways in which a device's logs leave it: as a zip archive put to a presigned storage
 * address, and as batches of JSON entries sent to the service. The archive tests build a folder of
 * log files holding known secrets, call submitLogs and look at the captured log lines and at what
 * the emulator received. The batch tests switch the OnlineLog setting on before they make their
 * own AccountInfo, log some entries, call submitLogEntiries and read back the batches the emulator
 * recorded.
 */
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "cloud/CloudTestSupport.h"
#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/QvRestClientCommon.h"
#include "http/Backoff.h"
#include "http/Client.h"
#include "integration_cloud/CloudSupport.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;

namespace {

std::int64_t deviceId()
{
    return svc<AccountInfo>()->getDeviceId();
}

// The account's secrets as a log line might carry them, each in a form the redaction knows.
struct AccountSecrets {
    std::string passwordHash = svc<ClientInfo>()->getPasswordHash();
    std::string session = rest::getSession(false).str();

    // The session stands in two lines, once as a header and once as a JSON field, and the address
    // carries a token of its own, so checkAbsentFrom covers four places with three searches.
    std::string lines() const
    {
        return fmt::format("HashedPassword={}\nAuthorization: {}\n{{\"sessionId\": \"{}\"}}\n"
                           "PUT https://127.0.0.1/qv/logs.zip?X-Emu-Token=emutokensecret\n",
                           passwordHash, session, session);
    }
    void checkAbsentFrom(const std::string& text) const
    {
        BOOST_TEST(text.find(passwordHash) == std::string::npos);
        BOOST_TEST(text.find(session) == std::string::npos);
        BOOST_TEST(text.find("emutokensecret") == std::string::npos);
    }
};

// Log files of the test program (named after it) with secrets in them, and one of another program.
struct LogFolder {
    fs::path logDir = scratchDir() / fs::unique_path("logs-%%%%-%%%%");
    fs::path tmpDir = scratchDir() / "tmp";
    AccountSecrets secrets;

    // Members are initialised before this body, in the order they are declared, so the paths and
    // secrets are ready here. LogDir is set once the files are in place.
    LogFolder()
    {
        writeText(logDir / "test_integration_cloud.log", "Starting\n" + secrets.lines());
        writeText(logDir / "older.txt", "older " + secrets.lines());
        // xz -c writes to standard output, which lets the compressed file take the name of a
        // rotated log. Its source is removed, so those secrets remain in compressed form alone.
        runShell("xz -c " + quoted(logDir / "older.txt") + " > " +
                 quoted(logDir / "test_integration_cloud.001.log.xz"));
        fs::remove(logDir / "older.txt");
        writeText(logDir / "unrelated.txt", "another program's log\n");
        setSetting("LogDir", logDir.string());
        http::BackoffDelayObject::setSleeper([](std::int64_t) {});
    }
    // Both are state outside this object: a fault that was not used up would hit a request of the
    // next test.
    ~LogFolder()
    {
        setSetting("LogDir", "");
        emulator().control("DELETE", "/faults");
    }

    // Counts the .ucache files in the temporary folder. A folder that is missing or fails to open
    // sets the error code and gives 0 instead of an exception.
    std::size_t archivesLeft() const
    {
        std::size_t count = 0;
        boost::system::error_code error;
        for (fs::directory_iterator it(tmpDir, error), end; !error && it != end; it.increment(error))
            count += it->path().extension() == ".ucache";
        return count;
    }
};

// The bytes of the last archive the device uploaded, saved as a file.
fs::path fetchUploadedArchive()
{
    const auto reply = http::Client::easyExecute(
        fmt::format("{}/_control/devices/{}/logs/last", emulator().baseUrl(), deviceId()), "GET");
    BOOST_REQUIRE_EQUAL(int(reply.status), 200);
    const fs::path zip = scratchDir() / fs::unique_path("uploaded-%%%%.zip");
    writeText(zip, reply.content);
    return zip;
}

nlohmann::json callsToStorage(std::int64_t since, const std::string& method)
{
    nlohmann::json found = nlohmann::json::array();
    for (const auto& call : emulator().callsSince(since))
        if (call.at("method") == method &&
            boost::starts_with(call.at("path").get<std::string>(), "/qv-emulator-objects/logs-"))
            found.push_back(call);
    return found;
}

// Header names are compared without regard to case, as HTTP has it. A header that is absent gives
// an empty string, the same as one with an empty value.
std::string headerOf(const nlohmann::json& call, const std::string& name)
{
    for (const auto& [key, value] : call.at("headers").items())
        if (boost::iequals(key, name))
            return value.get<std::string>();
    return {};
}

// "YYYY-MM-DDTHH:MM:SSZ"
bool isIsoTime(const std::string& text)
{
    // A d asks for a digit at that place and any other character asks for itself, so a time with a
    // space instead of the T, or with fractions of a second, is refused.
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size())
        return false;
    // The cast matters: isdigit is undefined for a negative char, which a byte above 127 may be.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

// Tells the emulator to answer the next `count` requests that match method and path with this
// status. A null body is left out of the fault, while an empty JSON object is sent as a body.
void failNext(const std::string& method, const std::string& pathRegex, int count, int status,
              const nlohmann::json& body = nlohmann::json())
{
    nlohmann::json fault{{"method", method}, {"pathRegex", pathRegex}, {"count", count}, {"status", status}};
    if (!body.is_null())
        fault["body"] = body;
    emulator().control("POST", "/faults", fault);
}

} // namespace

BOOST_AUTO_TEST_SUITE(log_upload)

BOOST_FIXTURE_TEST_CASE(logs_reach_the_service_as_a_zip_that_standard_tools_open, LogFolder)
{
    const LogCapture log;
    const auto since = emulator().lastSeq();
    svc<AccountInfo>()->submitLogs();
    BOOST_TEST(log.count(logs::INFO, "Log files uploaded") == 1);

    const fs::path zip = fetchUploadedArchive();
    runShell("unzip -tq " + quoted(zip));
    runShell("python3 -m zipfile -t " + quoted(zip));
    BOOST_TEST(membersOf(zip) ==
                   (std::set<std::string>{"test_integration_cloud.log", "test_integration_cloud.001.log.xz"}),
               boost::test_tools::per_element());
    const std::string text = runShell("unzip -p " + quoted(zip) + " test_integration_cloud.log");
    // Position 0 means the text starts this way: the plain line is kept and the hash is replaced
    // as a whole.
    BOOST_TEST(text.find("Starting\nHashedPassword=***\n") == 0u);
    secrets.checkAbsentFrom(text);
    // The rotated log is packed still compressed, so a search in its raw bytes would prove
    // nothing; xz -dc unpacks it first.
    secrets.checkAbsentFrom(
        runShell("unzip -p " + quoted(zip) + " test_integration_cloud.001.log.xz | xz -dc"));

    const auto puts = callsToStorage(since, "PUT");
    BOOST_REQUIRE_EQUAL(puts.size(), 1u);
    BOOST_TEST(boost::iequals(headerOf(puts[0], "Expect"), "100-continue"));
    BOOST_TEST(headerOf(puts[0], "Content-Type") == "application/zip");
    BOOST_TEST(puts[0].at("status") == 200);
    BOOST_TEST(archivesLeft() == 0u);
}

BOOST_FIXTURE_TEST_CASE(a_refused_upload_is_tried_three_times, LogFolder)
{
    failNext("PUT", "^/qv-emulator-objects/logs-", 3, 500);
    const LogCapture log;
    const auto since = emulator().lastSeq();
    svc<AccountInfo>()->submitLogs();
    BOOST_TEST(callsToStorage(since, "PUT").size() == 3u);
    // Three tries fail, but this longer text, which announces another try, appears twice: after
    // the third failure no try follows. The shorter text below matches all three.
    BOOST_TEST(log.count(logs::ERROR,
                         "Uploading log files failed due S3 presigned URL upload. HTTP status 500. "
                         "Timed try S3 connect up to 600sec") == 2);
    BOOST_TEST(log.count(logs::ERROR, "Uploading log files failed due") == 3);
    BOOST_TEST(log.count(logs::INFO, "Log files uploaded") == 0);
    BOOST_TEST(archivesLeft() == 0u);
}

BOOST_FIXTURE_TEST_CASE(an_upload_that_fails_once_succeeds_on_the_retry, LogFolder)
{
    // The storage's error document names the reason, on one line whatever it holds.
    failNext("PUT", "^/qv-emulator-objects/logs-", 1, 503,
             "<Error><Code>SlowDown</Code><Message>Reduce your\nrequest rate</Message></Error>");
    const LogCapture log;
    svc<AccountInfo>()->submitLogs();
    // The line break inside Message has become a space, and the code stands in brackets before it.
    // The one fault is used up by the first try, so the second goes through.
    BOOST_TEST(log.count(logs::ERROR,
                         "Uploading log files failed due S3 presigned URL upload. HTTP status 503. "
                         "(SlowDown) Reduce your request rate. Timed try S3 connect up to 600sec") == 1);
    BOOST_TEST(log.count(logs::INFO, "Log files uploaded") == 1);
}

BOOST_FIXTURE_TEST_CASE(without_a_usable_url_nothing_is_packed_or_sent, LogFolder)
{
    const std::string route = fmt::format("^/devices/log/{}$", deviceId());
    // In order: no zipUrl at all, an empty one, one that is not a string, and one with the wrong
    // scheme. The first three end in the same warning.
    const std::vector<std::pair<nlohmann::json, std::string>> replies{
        {nlohmann::json::object(), "Log files archive submit URL is empty"},
        {{{"zipUrl", ""}}, "Log files archive submit URL is empty"},
        {{{"zipUrl", 17}}, "Log files archive submit URL is empty"},
        {{{"zipUrl", "http://127.0.0.1:9/logs.zip"}}, "Log files archive submit URL is not https"},
    };
    for (const auto& [reply, warning] : replies) {
        failNext("POST", route, 1, 200, reply);
        const LogCapture log;
        const auto since = emulator().lastSeq();
        svc<AccountInfo>()->submitLogs();
        BOOST_TEST(log.count(logs::WARNING, warning) == 1, reply.dump());
        BOOST_TEST(callsToStorage(since, "PUT").empty());
        BOOST_TEST(archivesLeft() == 0u);
    }
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(online_log)

// An account information of its own collects while `OnlineLog` is on when it is made.
struct OnlineLog {
    // Boost builds the fixture before the test body runs, so the setting is on by the time the
    // body makes its AccountInfo.
    OnlineLog() { setSetting("OnlineLog", "yes"); }
    ~OnlineLog() { setSetting("OnlineLog", ""); }

    // The batches the device sent after the call log position `since`.
    static std::vector<nlohmann::json> batchesSince(std::size_t known)
    {
        std::vector<nlohmann::json> batches;
        for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", deviceId())))
            if (report.at("kind") == "logentries")
                batches.push_back(report.at("doc"));
        // `known` is a number of batches already seen, not a request position. The min keeps the
        // start within the list: with known 5 and 3 batches the result is empty.
        return {batches.begin() + std::ptrdiff_t(std::min(known, batches.size())), batches.end()};
    }
    static std::size_t batchCount() { return batchesSince(0).size(); }

    // Finds the first entry whose message contains the text. The pointer leads into `batch` and
    // lasts no longer than it; null means no such entry.
    static const nlohmann::json* entryWith(const nlohmann::json& batch, const std::string& message)
    {
        for (const auto& entry : batch)
            if (entry.at("message").get<std::string>().find(message) != std::string::npos)
                return &entry;
        return nullptr;
    }
};

BOOST_FIXTURE_TEST_CASE(entries_carry_their_fields_redacted_and_leave_net_log_records_out, OnlineLog)
{
    AccountInfo account;
    account.setDeviceId(deviceId());
    const std::size_t known = batchCount();
    QV_TRACE("online entry one Password=hunter2");
    logs::addDefaultLog(LogEntry()
                            .logLevel(logs::WARNING)
                            .message("online entry with extras")
                            .sourceLocation(QV_SOURCE_LOCATION)
                            .extraFiller([](nlohmann::json& extra) {
                                extra["jobName"] = "Documents";
                                extra["sessionId"] = "abc-session-secret";
                            }));
    QV_LOG(logs::NETLOG_CLIENT, "GET /online-netlog-line HTTP/1.1");
    account.submitLogEntiries();

    const auto batches = OnlineLog::batchesSince(known);
    BOOST_REQUIRE_EQUAL(batches.size(), 1u);
    const auto* trace = entryWith(batches[0], "online entry one");
    BOOST_REQUIRE(trace);
    BOOST_TEST(trace->at("message") == "online entry one Password=***");
    BOOST_TEST(trace->at("level") == 500);
    BOOST_TEST(isIsoTime(trace->at("timeStamp").get<std::string>()), trace->at("timeStamp"));
    const auto& extra = trace->at("extra");
    BOOST_TEST(boost::ends_with(extra.at("fileName").get<std::string>(), "LogUploadTest.cpp"));
    BOOST_TEST(extra.at("line").get<int>() > 0);
    BOOST_TEST(!extra.at("functionName").get<std::string>().empty());

    const auto* extras = entryWith(batches[0], "online entry with extras");
    BOOST_REQUIRE(extras);
    BOOST_TEST(extras->at("level") == 300);
    BOOST_TEST(extras->at("extra").at("jobName") == "Documents");
    BOOST_TEST(extras->at("extra").at("sessionId") == "***");
    BOOST_TEST(!entryWith(batches[0], "online-netlog-line"));
}

BOOST_FIXTURE_TEST_CASE(each_submission_sends_what_came_since_the_last, OnlineLog)
{
    AccountInfo account;
    account.setDeviceId(deviceId());
    const std::size_t known = batchCount();
    QV_INFO("batch entry first");
    account.submitLogEntiries();
    QV_INFO("batch entry second");
    account.submitLogEntiries();
    const auto batches = OnlineLog::batchesSince(known);
    BOOST_REQUIRE_EQUAL(batches.size(), 2u);
    BOOST_TEST(entryWith(batches[0], "batch entry first"));
    BOOST_TEST(!entryWith(batches[0], "batch entry second"));
    BOOST_TEST(entryWith(batches[1], "batch entry second"));
    BOOST_TEST(!entryWith(batches[1], "batch entry first"));
}

BOOST_FIXTURE_TEST_CASE(the_setting_takes_effect_at_the_next_submission, OnlineLog)
{
    AccountInfo account;
    account.setDeviceId(deviceId());
    setSetting("OnlineLog", "no");
    // This pass is where the collecting object sees the setting go off; changing the setting alone
    // has no effect yet.
    account.submitLogEntiries();
    const std::size_t known = batchCount();
    QV_INFO("switch entry while off");
    setSetting("OnlineLog", "yes");
    QV_INFO("switch entry before the pass");
    // Collecting starts again here. Neither entry logged above was kept, so this pass sends no
    // batch and the count stays at `known`.
    account.submitLogEntiries();
    BOOST_TEST(batchCount() == known);
    QV_INFO("switch entry after the pass");
    account.submitLogEntiries();
    const auto batches = OnlineLog::batchesSince(known);
    BOOST_REQUIRE_EQUAL(batches.size(), 1u);
    BOOST_TEST(entryWith(batches[0], "switch entry after the pass"));
    BOOST_TEST(!entryWith(batches[0], "switch entry while off"));
    BOOST_TEST(!entryWith(batches[0], "switch entry before the pass"));
}

BOOST_FIXTURE_TEST_CASE(entries_wait_while_the_device_is_not_registered, OnlineLog)
{
    AccountInfo account;
    const std::size_t known = batchCount();
    QV_INFO("waiting entry");
    // No device id is set yet: the call sends nothing but keeps the entry, and the second call
    // delivers it once the id is known.
    account.submitLogEntiries();
    BOOST_TEST(batchCount() == known);
    account.setDeviceId(deviceId());
    account.submitLogEntiries();
    const auto batches = OnlineLog::batchesSince(known);
    BOOST_REQUIRE_EQUAL(batches.size(), 1u);
    BOOST_TEST(entryWith(batches[0], "waiting entry"));
}

BOOST_AUTO_TEST_SUITE_END()
