/*
 * Checks the process-wide logger from its start to its shutdown by logging through the QV_ macros
 * and reading the files back. Each test case builds a DefaultLoggerFixture, which fills the
 * settings from run arguments and starts the logger on a file in a scratch directory. The settings
 * manager and the default logger are shared by the whole process, so one fixture has to be gone
 * before the next is built. Tests end the logger before they read its file, because a thread of
 * its own does the writing.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/Logger.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "crypto/CryptoTestTools.h"

using qv::test::readFile;
using qv::test::ScratchDir;

namespace {

// The process logger with the settings it reads, filled as a started program would fill them.
struct DefaultLoggerFixture {
    explicit DefaultLoggerFixture(std::vector<std::string> args = {})
    {
        manager.clear();
        // Added before any pointer is taken: argv points into the strings of args, and growing the
        // vector afterwards could move them.
        args.push_back("ConfigDir=" + (dir / "config").string());
        std::vector<const char*> argv{"prog"};
        for (const auto& arg : args)
            argv.push_back(arg.c_str());
        manager.fillRunArgs(int(argv.size()), argv.data(), boost::filesystem::path("/usr/bin/quovane"));
        qv::logs::LoggerConfig config(logPath());
        // At INFO a TRACE entry goes to the in-memory ring and not to the file, which the shutdown
        // tests depend on.
        config.level = qv::logs::INFO;
        qv::logs::initDefaultLogger(config);
    }
    // Runs even when the test has already destroyed the logger, so a second destroy has to be
    // harmless. The body runs before dir is destroyed, so the logger is gone before its directory
    // object.
    ~DefaultLoggerFixture()
    {
        qv::logs::destroyDefaultLogger();
        manager.clear();
    }

    std::string logPath() const { return (dir / "quovane.log").string(); }
    std::string log() const { return readFile(logPath()); }

    ScratchDir dir;
    qv::SettingsManager& manager = *qv::svc<qv::SettingsManager>();
};

struct StartRow {
    std::vector<std::string> args;
    std::string version;
    std::string revisionSuffix;
};

// Boost prints a row through this when it reports a data test; the version is enough to tell the
// rows apart.
std::ostream& operator<<(std::ostream& out, const StartRow& row)
{
    return out << row.version;
}

// "YYYY-MM-DD HH:MM:SS.mmm"
bool hasTimeShape(const std::string& text)
{
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    // The sizes are compared first because this form of std::equal takes no end for text and would
    // read past a shorter one.
    return text.size() == shape.size() && std::equal(shape.begin(), shape.end(), text.begin(), [](char s, char c) {
               return s == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : s == c;
           });
}

// Accepts "unknown" or at least four lowercase hex digits: "0a1b" passes, "0A1B" and "abc" do not.
bool isRevision(const std::string& text)
{
    return text == "unknown" || (text.size() >= 4 && text.find_first_not_of("0123456789abcdef") == std::string::npos);
}

// With no settings the version stands alone, uiVersion goes in front and puts it in brackets, and
// versionFinal replaces it. GitPackage adds a suffix to the revision.
const std::vector<StartRow> startRows{
    {{}, "8.4", ""},
    {{"uiVersion=2.1"}, "2.1 (8.4)", ""},
    {{"versionFinal=9.0", "GitPackage=pkg7"}, "9.0", "/pkg7"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(default_logger)

BOOST_DATA_TEST_CASE(start_line_names_the_application_version_and_revision, boost::unit_test::data::make(startRows),
                     row)
{
    DefaultLoggerFixture fixture(row.args);
    qv::logs::destroyDefaultLogger();
    const std::string text = fixture.log();
    const std::string first = text.substr(0, text.find('\n'));
    const std::string head = " | INFO    | Starting quovane " + row.version + " GIT:";
    const std::string tail = row.revisionSuffix + "...";
    // The line is 23 characters of time, then head, the revision and tail. Asking for more than
    // the fixed parts leaves the revision at least one character and keeps the unsigned
    // subtraction below from wrapping.
    BOOST_REQUIRE_GT(first.size(), 23 + head.size() + tail.size());
    BOOST_TEST(hasTimeShape(first.substr(0, 23)));
    BOOST_TEST(first.substr(23, head.size()) == head);
    BOOST_TEST(first.ends_with(tail));
    const std::string revision = first.substr(23 + head.size(), first.size() - 23 - head.size() - tail.size());
    BOOST_TEST(isRevision(revision), revision);
}

BOOST_AUTO_TEST_CASE(lives_until_a_crash_shutdown_that_flushes_the_ring)
{
    DefaultLoggerFixture fixture({"GitPackage=pkg7"});
    // The running logger has to survive the refused second start: the lines logged next are
    // expected in its file.
    BOOST_CHECK_THROW(qv::logs::initDefaultLogger(qv::logs::LoggerConfig(fixture.logPath())),
                      std::runtime_error);
    QV_INFO("through the signal {}", 1);
    QV_TRACE("only after a crash");
    // With true the shutdown counts as a crash and writes out the ring.
    qv::applicationShutdown(true);
    BOOST_TEST(!qv::logs::defaultLogger);
    QV_INFO("after shutdown");

    const std::string text = fixture.log();
    BOOST_TEST(text.find("| INFO    | Starting quovane ") != std::string::npos);
    BOOST_TEST(text.find("/pkg7...\n") != std::string::npos);
    BOOST_TEST(text.find("| INFO    | Executable binary ") != std::string::npos);
    BOOST_TEST(text.find("B. PID:" + std::to_string(::getpid()) + ". Build tag linux-x86_64\n") !=
               std::string::npos);
    BOOST_TEST(text.find("| INFO    | Executable file SHA1 ") != std::string::npos);
    BOOST_TEST(text.find("| INFO    | through the signal 1\n") != std::string::npos);
    const auto flush = text.find("\n\nFlushing in memory log messages:\n\n");
    BOOST_REQUIRE(flush != std::string::npos);
    const auto trace = text.find("| TRACE   | ");
    BOOST_REQUIRE(trace != std::string::npos);
    // find gives the first TRACE line, so its place after the header shows that none was written
    // before the flush.
    BOOST_TEST(trace > flush);
    // The long form names the calling function and this file.
    BOOST_TEST(text.find("[DefaultLoggerTest:", trace) != std::string::npos);
    BOOST_TEST(text.find("] | only after a crash\n", trace) != std::string::npos);
    BOOST_TEST(text.find("after shutdown") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(orderly_shutdown_does_not_flush)
{
    DefaultLoggerFixture fixture;
    QV_TRACE("detail");
    qv::applicationShutdown(false);
    BOOST_TEST(!qv::logs::defaultLogger);
    BOOST_TEST(fixture.log().find("Flushing") == std::string::npos);
    BOOST_TEST(fixture.log().find("detail") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(destroyed_logger_reaches_no_file)
{
    DefaultLoggerFixture fixture;
    qv::logs::destroyDefaultLogger();
    // Measured after the destroy, when no waiting line can still change the size.
    const auto size = fixture.log().size();
    QV_INFO("nobody listens");
    BOOST_TEST(fixture.log().size() == size);
    BOOST_TEST(!qv::logs::defaultLogger);
}

BOOST_AUTO_TEST_CASE(secrets_never_reach_the_log_or_the_net_log)
{
    DefaultLoggerFixture fixture;
    QV_INFO("Setting Password=hunter2 has been changed");
    // Doubled braces stand for single ones in a format string. This TRACE entry reaches the file
    // only through the crash shutdown below.
    QV_TRACE("sign-in {{\"password\": \"hunter3\", \"user\": \"me\"}}");
    QV_LOG(qv::logs::NETLOG_CLIENT, "POST /login HTTP/1.1\r\nAuthorization: QV hunter4 x\r\nHost: h\r\n\r\n"
                                    "{{\"password\": \"hunter5\"}}");
    QV_LOG(qv::logs::NETLOG_SERVER, "HTTP/1.1 200 OK\r\nSet-Cookie: session=hunter6\r\n\r\n");
    // The HTTP client masks its own marker lines before the logger sees them.
    QV_LOG(qv::logs::NETLOG_CLIENT, "---------- [To: GET https://h/x?sessionId=***] ----------\r\n"
                                    "---------- [To: GET https://h/y?token=hunter7] ----------\r\n");
    qv::applicationShutdown(true);

    const std::string log = fixture.log();
    const std::string net = readFile(fixture.dir / "quovane.netlog");
    // These checks look at the text around the masks, so that masking which swallows too much
    // fails as well.
    BOOST_TEST(log.find("Password=***") != std::string::npos);
    BOOST_TEST(log.find("\"user\": \"me\"") != std::string::npos);
    BOOST_TEST(net.find("Authorization: ***\r\nHost: h\r\n") != std::string::npos);
    BOOST_TEST(net.find("POST /login HTTP/1.1\r\n") != std::string::npos);
    BOOST_TEST(net.find("---------- [To: GET https://h/x?sessionId=***] ----------\r\n") != std::string::npos);
    BOOST_TEST(net.find("---------- [To: GET https://h/y?token=***] ----------\r\n") != std::string::npos);
    // Each place has its own number, so a failure tells which pattern let its value through.
    for (const char* secret : {"hunter2", "hunter3", "hunter4", "hunter5", "hunter6", "hunter7"}) {
        BOOST_TEST(log.find(secret) == std::string::npos, secret);
        BOOST_TEST(net.find(secret) == std::string::npos, secret);
    }
}

BOOST_AUTO_TEST_SUITE_END()
