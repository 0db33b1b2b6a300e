// The status file's lines and the daemon logger's configuration from the settings.
#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "daemon/DaemonLogging.h"
#include "daemon/StatusFile.h"
#include "daemon_entry/EntryFixture.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

// The setting stays in force until restoreEntrySettings, so each test that calls this has to end
// with that call.
fs::path useStatusFile()
{
    const auto file = freshFolder("status") / "daemon.status";
    svc<SettingsManager>()->setRunArg("StatusFile", file.string());
    return file;
}

} // namespace

BOOST_AUTO_TEST_SUITE(status_file)

BOOST_AUTO_TEST_CASE(events_write_their_word_and_lines)
{
    const auto file = useStatusFile();
    // The event type picks "failed" or "successful", the second argument gives the word before it,
    // and the text follows with a line end added.
    writeStatusFile("error", "register", "Taken\nACCOUNT_EXISTS");
    BOOST_TEST(readFile(file) == "register failed\nTaken\nACCOUNT_EXISTS\n");
    // A text of one line end gives three in a row: one closes the first line, one is the text
    // itself, one is added after it.
    writeStatusFile("success", "login", "\n");
    BOOST_TEST(readFile(file) == "login successful\n\n\n");
    // The authenticate event is reported under the word login.
    writeStatusFile("error", "authenticate", "Waiting for authentication\nAUTH_WAITING_FOR_AUTHENTICATION");
    BOOST_TEST(readFile(file) ==
               "login failed\nWaiting for authentication\nAUTH_WAITING_FOR_AUTHENTICATION\n");
    // An event without a word of its own leaves the file as it was, so the previous failure is
    // still there.
    writeStatusFile("success", "jobRetrieve", "Device configured\n");
    BOOST_TEST(readFile(file).starts_with("login failed"));
    restoreEntrySettings();
}

BOOST_AUTO_TEST_CASE(lifecycle_events_reach_the_file_through_the_slots)
{
    const auto file = useStatusFile();
    connectStatusFile();
    // The signal carries message and code separately; the slot joins them with a line end, giving
    // the same layout as a direct writeStatusFile call.
    lifecycleEventError("login", "Cloud connection error", "ERROR_CONNECTION");
    BOOST_TEST(readFile(file) == "login failed\nCloud connection error\nERROR_CONNECTION\n");
    lifecycleEventSuccess("login", "");
    BOOST_TEST(readFile(file) == "login successful\n\n\n");
    // The signals are global: slots left connected would go on reacting to events raised by later
    // tests. This drops every slot, not just those of connectStatusFile.
    lifecycleEventSuccess.disconnect_all_slots();
    lifecycleEventError.disconnect_all_slots();
    restoreEntrySettings();
}

BOOST_AUTO_TEST_SUITE_END()

struct LevelCase {
    std::string logLevel;
    std::string netLog;
    bool interrupted;
    logs::LogLevel level;
};

std::ostream& operator<<(std::ostream& out, const LevelCase& row)
{
    return out << row.logLevel << " netlog " << row.netLog << " interrupted " << row.interrupted;
}

// Level names match in any case, and DEBUG ends up as INFO. NetLog set to yes or Full, or an
// interrupted previous run, raises the level to TRACE whatever LogLevel says, as the ERROR rows
// show.
const std::vector<LevelCase> levelCases{
    {"warning", "no", false, logs::WARNING}, {"ERROR", "no", false, logs::ERROR},
    {"Trace", "no", false, logs::TRACE},     {"DEBUG", "no", false, logs::INFO},
    {"ERROR", "yes", false, logs::TRACE},    {"ERROR", "no", true, logs::TRACE},
    {"INFO", "Full", false, logs::TRACE},
};

BOOST_DATA_TEST_CASE(logger_level_follows_the_settings, levelCases, row)
{
    auto& settings = *svc<SettingsManager>();
    settings.setRunArg("LogLevel", row.logLevel);
    settings.setRunArg("NetLog", row.netLog);
    // Set as text and expected back as the number 3.
    settings.setRunArg("MaxLogSize", "3");
    const auto config = createLoggerConfig(row.interrupted);
    BOOST_TEST(int(config.level) == int(row.level));
    BOOST_TEST(config.maxSize == 3);
    BOOST_TEST(config.path == (settings.getLogDir() / (settings.getApplicationName() + ".log")).string());
    restoreEntrySettings();
}

} // namespace qv::test
