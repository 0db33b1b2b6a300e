/*
 * Checks how a log file that has grown past its limit is packed into numbered xz archives, first
 * through rotateLogFile and the path helpers alone and then through a Logger with rotation
 * switched on. The Logger tests use a limit of 1000 bytes, so one or two entries are enough to
 * pass it. They close the Logger at the end of an inner block before looking at the files, since
 * closing writes what still waits. The net log gets its own tests: its block layout, its cleaning
 * at start and its two ways of rotating.
 */
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/Logger.h"
#include "crypto/CryptoTestTools.h"

using qv::logs::Logger;
using qv::logs::LoggerConfig;
using qv::logs::LoggerTuning;
using qv::test::readFile;
using qv::test::ScratchDir;
using qv::test::writeFile;

namespace {

// Needs the xz program on the path. It decodes all streams of an archive one after another, so an
// archive that was appended to comes back as one text.
std::string xzDecode(const std::filesystem::path& archive)
{
    return qv::test::runCommand("xz -dc " + archive.string());
}

qv::LogEntry netEntry(qv::logs::LogLevel level, std::string message)
{
    return qv::LogEntry().logLevel(level).message(std::move(message));
}

// Leaves maxSize alone, since with rotate on the limit that counts in these tests is the tuning's
// rotateSize.
LoggerConfig rotatingConfig(const ScratchDir& dir)
{
    LoggerConfig c((dir / "app.log").string());
    c.level = qv::logs::INFO;
    c.rotate = true;
    return c;
}

LoggerTuning smallTuning(std::string netLogMode = "no")
{
    LoggerTuning tuning;
    tuning.rotateSize = 1000;
    // The lambda keeps its own copy of the mode, so the Logger can call it long after this
    // function has returned.
    tuning.netLogMode = [netLogMode] { return netLogMode; };
    return tuning;
}

namespace fs = std::filesystem;

// Drops the file type and gives an int, which compares directly with octal literals such as 0600.
int permissionBits(const fs::path& path)
{
    return int(fs::status(path).permissions() & fs::perms::mask);
}

struct ModeRow {
    int live;
    int existingArchive; // 0: no archive yet
};

std::ostream& operator<<(std::ostream& out, const ModeRow& row)
{
    return out << std::oct << row.live << " over " << row.existingArchive;
}

// The first three rows create the archive. The last two append to one whose mode is wider or
// narrower than the live file's, so the mode has to be set on appending too, in both directions.
const std::vector<ModeRow> modeRows{{0600, 0}, {0644, 0}, {0640, 0}, {0600, 0644}, {0644, 0600}};

} // namespace

BOOST_AUTO_TEST_SUITE(log_rotation)

BOOST_DATA_TEST_CASE(an_archive_takes_its_live_files_mode, boost::unit_test::data::make(modeRows), row)
{
    ScratchDir dir;
    const fs::path path = dir / "app.netlog";
    // One byte more than the limit of 1000 passed below, the smallest size that rotates.
    writeFile(path, std::string(1001, 'a'));
    fs::permissions(path, fs::perms(row.live));
    // Makes an archive by a first rotation, gives it the row's other mode and fills the live file
    // again. The live file's mode is not set a second time, so the check relies on its surviving
    // that rotation.
    if (row.existingArchive) {
        BOOST_TEST_REQUIRE(qv::logs::rotateLogFile(path.string(), 1000));
        fs::permissions(dir / "app.001.netlog.xz", fs::perms(row.existingArchive));
        writeFile(path, std::string(1001, 'b'));
    }
    BOOST_TEST_REQUIRE(qv::logs::rotateLogFile(path.string(), 1000));
    BOOST_TEST(permissionBits(dir / "app.001.netlog.xz") == row.live);
}

BOOST_AUTO_TEST_CASE(archive_names)
{
    // The number goes before the extension and is padded to three digits; 1000 simply takes four.
    BOOST_TEST(qv::logs::archivePath("/v/app.log", 1) == "/v/app.001.log.xz");
    BOOST_TEST(qv::logs::archivePath("/v/app.netlog", 12) == "/v/app.012.netlog.xz");
    BOOST_TEST(qv::logs::archivePath("/v/app.log", 1000) == "/v/app.1000.log.xz");
    BOOST_TEST(qv::logs::replaceExtension("/v/app.log", "netlog") == "/v/app.netlog");
    BOOST_TEST(qv::logs::netLogPath("/v/app.log") == "/v/app.netlog");
    // Only .log is replaced. Another extension is kept and .netlog added, so app.batchlog and
    // app.log in one directory do not share a net log.
    BOOST_TEST(qv::logs::netLogPath("/v/app.batchlog") == "/v/app.batchlog.netlog");
}

BOOST_AUTO_TEST_CASE(a_log_past_ten_mib_becomes_an_xz_archive)
{
    ScratchDir dir;
    const std::string path = (dir / "app.log").string();
    std::string content;
    for (int i = 0; content.size() < 10485761; ++i)
        content += "line " + std::to_string(i) + "\n";
    // The loop runs past the limit and this cuts back to exactly 10 * 1024 * 1024 bytes. That size
    // must stay; the one byte added further down tips it over.
    content.resize(10485760);
    writeFile(path, content);
    BOOST_TEST(!qv::logs::rotateLogFile(path));
    BOOST_TEST(!std::filesystem::exists(dir / "app.001.log.xz"));

    content += "x";
    writeFile(path, content);
    BOOST_TEST(qv::logs::rotateLogFile(path));
    // The live file is emptied, not removed.
    BOOST_TEST(std::filesystem::file_size(path) == 0u);
    BOOST_TEST(xzDecode(dir / "app.001.log.xz") == content);
    BOOST_TEST(!qv::logs::rotateLogFile((dir / "missing.log").string()));
}

BOOST_AUTO_TEST_CASE(archives_collect_streams_and_shift_when_full)
{
    ScratchDir dir;
    const std::string path = (dir / "app.log").string();
    // A run of 1001 equal letters packs to far less than 1000 bytes, so the archive stays under
    // the limit and takes the second stream as well.
    writeFile(path, std::string(1001, 'a'));
    BOOST_TEST(qv::logs::rotateLogFile(path, 1000));
    writeFile(path, std::string(1001, 'b'));
    BOOST_TEST(qv::logs::rotateLogFile(path, 1000));
    // Two streams in one archive read back as one text.
    BOOST_TEST(xzDecode(dir / "app.001.log.xz") == std::string(1001, 'a') + std::string(1001, 'b'));

    // A first archive past the limit moves up before the next stream lands.
    const std::string noise = qv::test::runCommand("head -c 3000 /dev/urandom");
    // Random bytes hardly compress, so this stream carries the archive past 1000 bytes. It still
    // lands in 001, because the archive's size counts before a stream is added, not after.
    writeFile(path, noise);
    BOOST_TEST(qv::logs::rotateLogFile(path, 1000));
    BOOST_TEST(std::filesystem::file_size(dir / "app.001.log.xz") > 1000u);
    writeFile(path, std::string(1001, 'c'));
    BOOST_TEST(qv::logs::rotateLogFile(path, 1000));
    BOOST_TEST(xzDecode(dir / "app.001.log.xz") == std::string(1001, 'c'));
    BOOST_TEST(xzDecode(dir / "app.002.log.xz") == std::string(1001, 'a') + std::string(1001, 'b') + noise);
}

BOOST_AUTO_TEST_CASE(rotation_error_leaves_the_log_alone)
{
    ScratchDir dir;
    const std::string path = (dir / "app.log").string();
    writeFile(path, std::string(1001, 'a'));
    // A directory under the archive's name keeps the archive from being written. The rotation must
    // then return false and leave all 1001 bytes in the live file.
    std::filesystem::create_directory(dir / "app.001.log.xz");
    BOOST_TEST(!qv::logs::rotateLogFile(path, 1000));
    BOOST_TEST(std::filesystem::file_size(path) == 1001u);
}

BOOST_AUTO_TEST_CASE(logger_rotates_before_the_line_that_passes)
{
    ScratchDir dir;
    // At 1002 bytes the file is past the limit before the Logger starts, so the very first entry
    // has to trigger the rotation.
    writeFile(dir / "app.log", std::string(1001, 'z') + "\n");
    {
        Logger logger(rotatingConfig(dir), smallTuning());
        logger.addLog(netEntry(qv::logs::INFO, "after rotation"));
    }
    BOOST_TEST(xzDecode(dir / "app.001.log.xz") == std::string(1001, 'z') + "\n");
    const std::string text = readFile(dir / "app.log");
    BOOST_TEST(text.substr(23) == " | INFO    | after rotation\n");
}

BOOST_AUTO_TEST_CASE(net_log_blocks_by_side)
{
    ScratchDir dir;
    {
        Logger logger(rotatingConfig(dir), smallTuning());
        logger.addLog(netEntry(qv::logs::NETLOG_CLIENT, "GET / HTTP/1.1\n"));
        logger.addLog(netEntry(qv::logs::NETLOG_SERVER, "HTTP/1.1 200 OK"));
    }
    const std::string text = readFile(dir / "app.netlog");
    // rfind with position 0 matches only at the start, so the PID line has to open the file.
    BOOST_TEST(text.rfind("PID: " + std::to_string(::getpid()) + "\n", 0) == 0u);
    const auto client = text.find("---------- [Client at ");
    const auto server = text.find("---------- [Server at ");
    BOOST_REQUIRE(client != std::string::npos);
    BOOST_REQUIRE(server != std::string::npos);
    // The marker up to "at " is 22 characters for either side, the time without milliseconds is
    // 19, and the closing "] ----------" with its newline is 13.
    BOOST_TEST(text.substr(client + 22 + 19, 13) == "] ----------\n");
    BOOST_TEST(text.substr(client + 22 + 19 + 13, 15) == "GET / HTTP/1.1\n");
    // This message was logged without a newline and the client's with one; both blocks end in
    // exactly one.
    BOOST_TEST(text.substr(server + 22 + 19 + 13) == "HTTP/1.1 200 OK\n");
    BOOST_TEST(!std::filesystem::exists(dir / "app.log"));
    const auto perms = std::filesystem::status(dir / "app.netlog").permissions();
    BOOST_TEST(int(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) == 0);
}

BOOST_AUTO_TEST_CASE(previous_net_logs_go_at_start)
{
    ScratchDir dir;
    // Net-log archives go whatever their numbering, with none, one digit or three. The archive of
    // the ordinary log has to stay.
    for (const char* name : {"app.netlog", "app.netlog.xz", "app.1.netlog.xz", "app.001.netlog.xz",
                             "app.002.netlog.xz", "app.001.log.xz"})
        writeFile(dir / name, "old");
    {
        Logger logger(rotatingConfig(dir), smallTuning());
    }
    for (const char* name :
         {"app.netlog", "app.netlog.xz", "app.1.netlog.xz", "app.001.netlog.xz", "app.002.netlog.xz"})
        BOOST_TEST(!std::filesystem::exists(dir / name), name);
    BOOST_TEST(std::filesystem::exists(dir / "app.001.log.xz"));
}

BOOST_AUTO_TEST_CASE(ordinary_net_log_is_archived_once_then_restarted)
{
    ScratchDir dir;
    const std::string big(1200, 'n');
    {
        Logger logger(rotatingConfig(dir), smallTuning());
        // The first big entry passes the limit, so the file is archived before "second". The next
        // big entry passes it again, but an archive exists by then, so the file starts anew before
        // "third" and "second" is gone for good.
        logger.addLog(netEntry(qv::logs::NETLOG_CLIENT, big));
        logger.addLog(netEntry(qv::logs::NETLOG_CLIENT, "second"));
        logger.addLog(netEntry(qv::logs::NETLOG_CLIENT, big));
        logger.addLog(netEntry(qv::logs::NETLOG_CLIENT, "third"));
    }
    const std::string archived = xzDecode(dir / "app.001.netlog.xz");
    BOOST_TEST(archived.find(big) != std::string::npos);
    BOOST_TEST(archived.find("second") == std::string::npos);
    BOOST_TEST(!std::filesystem::exists(dir / "app.002.netlog.xz"));
    const std::string current = readFile(dir / "app.netlog");
    BOOST_TEST(current.find("third") != std::string::npos);
    BOOST_TEST(current.find("second") == std::string::npos);
    BOOST_TEST(readFile(dir / "app.log").find("Netlog rotated") == std::string::npos);
    BOOST_TEST(permissionBits(dir / "app.001.netlog.xz") == 0600);
}

BOOST_AUTO_TEST_CASE(full_net_log_keeps_every_archive)
{
    ScratchDir dir;
    const std::string big(1200, 'n');
    LoggerConfig c = rotatingConfig(dir);
    c.level = qv::logs::TRACE;
    {
        Logger logger(c, smallTuning("full"));
        // Same entries as in the ordinary mode, but here the second rotation is archived too. Both
        // streams pack small, so they share archive 001.
        logger.addLog(netEntry(qv::logs::NETLOG_CLIENT, big));
        logger.addLog(netEntry(qv::logs::NETLOG_CLIENT, "second"));
        logger.addLog(netEntry(qv::logs::NETLOG_CLIENT, big));
        logger.addLog(netEntry(qv::logs::NETLOG_CLIENT, "third"));
    }
    const std::string archived = xzDecode(dir / "app.001.netlog.xz");
    BOOST_TEST(archived.find("second") != std::string::npos);
    BOOST_TEST(readFile(dir / "app.netlog").find("third") != std::string::npos);
    // The logger notes the rotation in the ordinary log; the level was set to TRACE above to let
    // that line through.
    BOOST_TEST(readFile(dir / "app.log").find("| Netlog rotated\n") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
