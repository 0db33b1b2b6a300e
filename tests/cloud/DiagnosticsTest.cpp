/*
 * Checks that log material leaves the program without its secrets: first the functions that redact
 * one file and add ZIP members, then the archive LogSubmission builds from a log folder, last the
 * error record of AccountInfo::sendJobError. One text with several kinds of secret goes in, and
 * xz, unzip and python3 read the result back, so the formats are judged by programs other than the
 * code under test. The archive cases steer that code through process-wide settings, which their
 * fixture sets before a case and resets after it, so they cannot run side by side in one process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "CloudTestSupport.h"
#include "core/AccountInfo.h"
#include "core/DiagnosticsArchive.h"
#include "core/LogSubmission.h"
#include "core/Signals.h"
#include "http/Message.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;

namespace {

// A line of each kind of secret the daemon's logs could carry, and what must remain of it.
const std::string SECRET_LINES =
    "Password=hunter2 user=alice\n"
    "Authorization: QV 7f1d6c2e-secret session\n"
    "{\"sessionId\": \"0c8a-secret-id\", \"size\": 12}\n"
    "PUT https://127.0.0.1/b/k?X-Amz-Credential=AKIDSECRET&X-Amz-Signature=abcdef12\n"
    "QV_HASHED_PASSWORD=12345678 and plain text";
// The parts of SECRET_LINES that must vanish. A new kind of secret needs an entry in both
// constants, or checkNoSecrets will not look for it.
const std::vector<std::string> SECRETS{"hunter2",    "7f1d6c2e", "0c8a-secret-id",
                                       "AKIDSECRET", "abcdef12", "12345678"};

// Keeps the permission bits and drops the file type: a regular file with st_mode 0100600 gives
// 0600.
unsigned modeOf(const fs::path& file)
{
    struct stat status {};
    BOOST_REQUIRE(::stat(file.c_str(), &status) == 0);
    return status.st_mode & 07777;
}

// Checks absence only, so an empty text passes too; callers also check for something that must
// remain.
void checkNoSecrets(const std::string& text)
{
    for (const auto& secret : SECRETS)
        BOOST_TEST(text.find(secret) == std::string::npos, secret);
}

// A fresh folder for one test. It has no destructor because it lies below scratchDir(), which the
// global fixture removes at the end of the run.
struct Folder {
    fs::path path = scratchDir() / fs::unique_path("diag-%%%%-%%%%");
    Folder() { fs::create_directories(path); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(diagnostics_archive_pieces)

BOOST_AUTO_TEST_CASE(every_line_is_redacted_and_line_ends_stay)
{
    const Folder folder;
    writeText(folder.path / "app.log", SECRET_LINES);
    std::string copy;
    // The sink joins the pieces it is handed, so the checks do not depend on where the output is
    // cut.
    diagnostics::writeRedacted(folder.path / "app.log",
                               [&copy](std::string_view bytes) { copy.append(bytes); });
    checkNoSecrets(copy);
    // Searching with the newline included shows that the line end survived as well as the harmless
    // text.
    BOOST_TEST(copy.find("user=alice\n") != std::string::npos);
    BOOST_TEST(copy.find("\"size\": 12}\n") != std::string::npos);
    // The last input line has no newline, and the 15 characters compared here show that none was
    // added.
    BOOST_TEST(copy.substr(copy.size() - 15) == " and plain text");
}

BOOST_AUTO_TEST_CASE(xz_archives_are_redacted_across_their_streams)
{
    const Folder folder;
    // The added newline ends the last line inside the first stream; without it that line would run
    // on into the second stream's text.
    writeText(folder.path / "first.txt", SECRET_LINES + "\n");
    writeText(folder.path / "second.txt", "second stream Password=hunter2\n");
    const fs::path xz = folder.path / "app.001.log.xz";
    // Appending a second xz output gives one valid file of two streams. A reader that stops at the
    // end of the first would lose the line checked last.
    runShell("xz -c " + quoted(folder.path / "first.txt") + " > " + quoted(xz) + " && xz -c " +
             quoted(folder.path / "second.txt") + " >> " + quoted(xz));
    const fs::path copy = folder.path / "copy.xz";
    diagnostics::writeRedactedCopy(xz, copy);
    BOOST_TEST(modeOf(copy) == 0600u);
    const std::string text = runShell("xz -dc " + quoted(copy));
    checkNoSecrets(text);
    BOOST_TEST(text.find("user=alice") != std::string::npos);
    BOOST_TEST(text.find("second stream Password=") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(a_corrupt_xz_archive_fails)
{
    const Folder folder;
    writeText(folder.path / "broken.log.xz", "not xz at all");
    // Plain text under an xz name must raise an error, not pass through as if it were an ordinary
    // log.
    BOOST_CHECK_THROW(diagnostics::writeRedacted(folder.path / "broken.log.xz", [](std::string_view) {}),
                      std::runtime_error);
}

BOOST_AUTO_TEST_CASE(zip_members_are_added_replaced_and_the_archive_stays_private)
{
    const Folder folder;
    writeText(folder.path / "a.log", "first version\n");
    const fs::path zip = folder.path / "logs.ucache";
    diagnostics::addFileToZip(zip, folder.path / "a.log", "a.log");
    diagnostics::addBytesToZip(zip, "bytes member\n", "b.log");
    writeText(folder.path / "a.log", "second version\n");
    // Adding a.log again under the same member name must replace its content and leave b.log as it
    // was.
    diagnostics::addFileToZip(zip, folder.path / "a.log", "a.log");
    // Checked after three writes, so a later write that loosened the mode would show up too.
    BOOST_TEST(modeOf(zip) == 0600u);
    // This line is a check in itself: runShell throws when unzip finds the archive damaged and
    // exits with an error.
    runShell("unzip -tq " + quoted(zip));
    BOOST_TEST(membersOf(zip) == (std::set<std::string>{"a.log", "b.log"}), boost::test_tools::per_element());
    BOOST_TEST(runShell("unzip -p " + quoted(zip) + " a.log") == "second version\n");
    BOOST_TEST(runShell("unzip -p " + quoted(zip) + " b.log") == "bytes member\n");
}

BOOST_AUTO_TEST_CASE(a_first_member_that_cannot_be_added_leaves_no_archive)
{
    const Folder folder;
    const fs::path zip = folder.path / "logs.ucache";
    try {
        diagnostics::addFileToZip(zip, folder.path / "missing.log", "missing.log");
        // BOOST_FAIL leaves by an exception that is not a std::runtime_error, so the handler below
        // does not swallow it.
        BOOST_FAIL("a missing member was added");
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        BOOST_TEST(std::string(e.what()).rfind("zip error", 0) == 0u, e.what());
    }
    BOOST_TEST(!fs::exists(zip));
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(diagnostics_archive)

// A log folder of the test program ("test_cloud"): its log, an xz archive of older lines, a file of
// another program and a sub-folder.
struct LogFolder {
    // Must stay the first member: logDir and tmpDir are built from its path, and members are
    // initialised in order of declaration.
    Folder folder;
    fs::path logDir = folder.path / "log";
    fs::path tmpDir = folder.path / "tmp";

    LogFolder()
    {
        writeText(logDir / "test_cloud.log", SECRET_LINES + "\n");
        writeText(logDir / "test_cloud.upgrade.log", "QV_HASHED_PASSWORD=12345678\n");
        writeText(logDir / "other.txt", "not ours\n");
        writeText(logDir / "sub" / "nested.log", "nested\n");
        // The plain source lies outside logDir, so only its compressed form can end up in an
        // archive.
        writeText(folder.path / "older.txt", "older lines Password=hunter2\n");
        runShell("xz -c " + quoted(folder.path / "older.txt") + " > " +
                 quoted(logDir / "test_cloud.001.log.xz"));
        setSetting("LogDir", logDir.string());
        setSetting("TmpDir", tmpDir.string());
    }
    // Runs after a failed case as well. RichUI is reset here although one case alone sets it, so
    // that a failure there cannot change the cases that follow.
    ~LogFolder()
    {
        setSetting("LogDir", "");
        setSetting("TmpDir", (scratchDir() / "tmp").string());
        setSetting("RichUI", "");
    }
};

BOOST_FIXTURE_TEST_CASE(the_log_files_of_the_application_are_archived_redacted, LogFolder)
{
    LogSubmission submission;
    const auto archive = submission.prepareDiagnostics();
    BOOST_TEST(archive->parent_path() == tmpDir);
    BOOST_TEST(archive->extension() == ".ucache");
    // Named after its process, so that a daemon starting on the same folder leaves it alone.
    BOOST_TEST(archive->filename().string().rfind(std::to_string(::getpid()) + "-", 0) == 0u);
    BOOST_TEST(modeOf(*archive) == 0600u);
    runShell("unzip -tq " + quoted(*archive));
    runShell("python3 -m zipfile -t " + quoted(*archive));
    // other.txt and sub/nested.log must be missing: without RichUI they do not belong to the
    // archive.
    BOOST_TEST(membersOf(*archive) == (std::set<std::string>{"test_cloud.log", "test_cloud.001.log.xz",
                                                             "test_cloud.upgrade.log"}),
               boost::test_tools::per_element());
    // unzip -p prints the members' bytes, so the xz member arrives still compressed and a secret
    // in it would go unseen; the next step unpacks that one.
    checkNoSecrets(runShell("unzip -p " + quoted(*archive)));
    const std::string older = runShell("unzip -p " + quoted(*archive) + " test_cloud.001.log.xz | xz -dc");
    BOOST_TEST(older == "older lines Password=***\n");
    // Only the archive itself is left in the temporary folder.
    BOOST_TEST(std::distance(fs::directory_iterator(tmpDir), fs::directory_iterator()) == 1);
}

BOOST_FIXTURE_TEST_CASE(rich_ui_archives_the_whole_tree_by_bare_names, LogFolder)
{
    setSetting("RichUI", "True");
    const LogCapture log;
    LogSubmission submission;
    const auto archive = submission.prepareDiagnostics();
    // nested.log appears without its "sub/" prefix. The folder itself cannot be a member, which
    // gives the one log line checked below.
    BOOST_TEST(membersOf(*archive) ==
                   (std::set<std::string>{"test_cloud.log", "test_cloud.001.log.xz", "test_cloud.upgrade.log",
                                          "other.txt", "nested.log"}),
               boost::test_tools::per_element());
    BOOST_TEST(log.count(logs::INFO, "Add file " + (logDir / "sub").string() +
                                         " to log archive failed: File not found") == 1);
}

BOOST_FIXTURE_TEST_CASE(the_live_archive_is_shared_until_released, LogFolder)
{
    LogSubmission submission;
    auto first = submission.prepareDiagnostics();
    // Copied because the path is still needed after the handle is released.
    const fs::path firstPath = *first;
    // The second handle is a temporary that dies with this statement; the file must survive that,
    // as first still holds it.
    BOOST_TEST(*submission.prepareDiagnostics() == firstPath);
    first.reset();
    // The file goes with the last handle, although submission itself is still alive.
    BOOST_TEST(!fs::exists(firstPath));
    const auto second = submission.prepareDiagnostics();
    BOOST_TEST(*second != firstPath);
    BOOST_TEST(fs::exists(*second));
}

BOOST_FIXTURE_TEST_CASE(an_empty_log_folder_gives_no_archive_file, LogFolder)
{
    fs::remove_all(logDir);
    fs::create_directories(logDir);
    LogSubmission submission;
    const auto archive = submission.prepareDiagnostics();
    // The handle is still valid here but names a file that was never made, so a user of it has to
    // check that the file exists.
    BOOST_TEST(!fs::exists(*archive));
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(job_errors)

struct JobErrorRow {
    std::string local;
    std::string cloud;
    std::string text;
};

// Boost.Test prints the sample of a data-driven case, so the row type needs this operator.
std::ostream& operator<<(std::ostream& out, const JobErrorRow& row)
{
    return out << "'" << row.local << "' '" << row.cloud << "'";
}

// The arrow appears only when both paths are set. With neither, the text keeps the space after the
// message.
const std::vector<JobErrorRow> jobErrorRows{
    {"/home/a.txt", "/Devices/host/home/a.txt", "Upload failed /home/a.txt <-> /Devices/host/home/a.txt"},
    {"", "/Devices/host/home/a.txt", "Upload failed /Devices/host/home/a.txt"},
    {"/home/a.txt", "", "Upload failed /home/a.txt"},
    {"", "", "Upload failed "},
};

BOOST_DATA_TEST_CASE(the_record_names_the_paths_the_object_has, bdata::make(jobErrorRows), row)
{
    std::vector<std::string> signalled;
    // Declared after signalled and so disconnected before it is destroyed; the slot holds a
    // reference to that vector.
    const boost::signals2::scoped_connection connection = signalQfsObjectError.connect(
        [&signalled](JobSetPtr, QFSObject, const std::string& message, logs::LogLevel level) {
            signalled.push_back(message + "|" + std::to_string(int(level)));
        });
    const LogCapture log;
    const QFSObject object = folderAt(row.cloud, row.local, QFSObject::FILE);
    const http::BreakExecution error =
        AccountInfo::sendJobError(nullptr, object, "Upload failed", logs::ERROR, QV_SOURCE_LOCATION);
    BOOST_TEST(error.what() == row.text);
    BOOST_TEST(error.details() == row.text);
    BOOST_TEST(!error.isInfo());
    BOOST_TEST(log.count(logs::ERROR, row.text) == 1);
    // The signal fires once and carries the bare message without paths; 200 is the numeric value
    // of logs::ERROR.
    BOOST_TEST(signalled == std::vector<std::string>{"Upload failed|200"}, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(only_an_info_record_marks_the_exception_as_information)
{
    const QFSObject object = folderAt("/c", "/l", QFSObject::FILE);
    BOOST_TEST(
        AccountInfo::sendJobError(nullptr, object, "Skipped", logs::INFO, QV_SOURCE_LOCATION).isInfo());
    // A warning counts as a failure here, just as an error does.
    BOOST_TEST(
        !AccountInfo::sendJobError(nullptr, object, "Failed", logs::WARNING, QV_SOURCE_LOCATION).isInfo());
}

BOOST_AUTO_TEST_SUITE_END()
