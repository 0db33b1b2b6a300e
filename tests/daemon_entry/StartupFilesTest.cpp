// The daemon's own small files: halted marker, version file, temporary leftovers, NAS options.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/SettingsManager.h"
#include "daemon/StartupFiles.h"
#include "daemon_entry/EntryFixture.h"

namespace qv::test {

namespace fs = boost::filesystem;

BOOST_AUTO_TEST_SUITE(startup_files)

BOOST_AUTO_TEST_CASE(halted_marker_reveals_an_unclean_stop)
{
    removeHaltedMarker();
    BOOST_TEST(!checkAndCreateHaltedMarker());
    BOOST_TEST(fs::exists(haltedMarkerFile()));
    BOOST_TEST(checkAndCreateHaltedMarker());
    removeHaltedMarker();
    BOOST_TEST(!fs::exists(haltedMarkerFile()));
}

BOOST_AUTO_TEST_CASE(last_version_has_no_line_end)
{
    writeVersionFile("8.4 (test)");
    BOOST_TEST(readFile(svc<SettingsManager>()->getVarDir() / "lastversion") == "8.4 (test)");
}

BOOST_AUTO_TEST_CASE(only_the_daemons_leftovers_leave_the_temporary_folder)
{
    const auto folder = freshFolder("shared-tmp");
    const std::vector<std::string> own{"a1.ucache", "obj12.dcache1", "obj12.dcache2"};
    const std::vector<std::string> foreign{"notes.txt", "x.ucache.keep", "obj1.dcache3", "other.dcache1"};
    for (const auto& name : own)
        writeFile(folder / name, "x");
    for (const auto& name : foreign)
        writeFile(folder / name, "x");
    fs::create_directory(folder / "b.ucache");
    cleanTemporaryFolder(folder);
    for (const auto& name : own)
        BOOST_TEST(!fs::exists(folder / name), name);
    for (const auto& name : foreign)
        BOOST_TEST(fs::exists(folder / name), name);
    BOOST_TEST(fs::exists(folder / "b.ucache"));
}

// A process started for the test; it runs until the test ends it, or has ended already.
class Process {
public:
    explicit Process(bool running)
    {
        char program[] = "/bin/sleep";
        char seconds[] = "600";
        char* words[] = {program, seconds, nullptr};
        char truth[] = "/bin/true";
        char* ended[] = {truth, nullptr};
        BOOST_TEST_REQUIRE(::posix_spawn(&m_pid, running ? program : truth, nullptr, nullptr,
                                         running ? words : ended, environ) == 0);
        m_id = m_pid;
        if (!running)
            reap();
    }
    ~Process()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            reap();
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t id() const { return m_id; }

private:
    void reap()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    pid_t m_pid = -1;
    pid_t m_id = -1;
};

// "<pid>-<n>.upz" holds a file's content compressed and unencrypted: it goes when its process is
// gone or its id went to a process started after it, never while its daemon runs beside this one;
// so does a part buffer named after its process.
BOOST_AUTO_TEST_CASE(compressed_streams_leave_the_temporary_folder_once_their_process_is_gone)
{
    const auto folder = freshFolder("streams-tmp");
    Process ended(false);
    Process running(true);
    const auto dead = std::to_string(ended.id());
    const auto own = std::to_string(::getpid());
    const auto live = std::to_string(running.id());
    const std::vector<std::string> leftovers{dead + "-0.upz", own + "-3.upz", dead + "-7.ucache"};
    const std::vector<std::string> kept{live + "-1.upz", own + "-4.upz", live + "-2.ucache", "12.upz", "x-1.upz",
                                        dead + "-1.upz.keep", "0-1.upz", "-" + dead + "-1.upz", dead + "-.upz",
                                        "1-2-3.upz"};
    for (const auto& name : leftovers)
        writeFile(folder / name, "x");
    for (const auto& name : kept)
        writeFile(folder / name, "x");
    // Written in 2001 under this process's id: by a process long gone whose id came back.
    fs::last_write_time(folder / (own + "-3.upz"), 1000000000);
    cleanTemporaryFolder(folder);
    for (const auto& name : leftovers)
        BOOST_TEST(!fs::exists(folder / name), name);
    for (const auto& name : kept)
        BOOST_TEST(fs::exists(folder / name), name);
    BOOST_TEST(::kill(running.id(), 0) == 0);
}

// A restore (of this daemon, another one or `cli cp`) downloads into "obj<id>.<pid>.<n>.dcache1"
// and "...dcache2" of the temporary folder: a daemon starting on the same folder leaves a live
// process's caches alone and removes a dead one's, as with every file a process owns. So with
// the log archive that is being built, "<pid>-<n>.ucache".
BOOST_AUTO_TEST_CASE(download_caches_and_log_archives_stay_while_their_process_runs)
{
    const auto folder = freshFolder("caches-tmp");
    Process ended(false);
    Process running(true);
    const auto dead = std::to_string(ended.id());
    const auto live = std::to_string(running.id());
    const std::vector<std::string> leftovers{"obj42." + dead + ".1.dcache1", "obj42." + dead + ".2.dcache2",
                                             "obj-7." + dead + ".3.dcache1", dead + "-18446744073.ucache"};
    const std::vector<std::string> kept{"obj42." + live + ".1.dcache1", "obj42." + live + ".2.dcache2",
                                        "obj-7." + live + ".3.dcache2", live + "-1844674407370955161.ucache",
                                        "obj42." + dead + ".1.dcache3", "obj42." + dead + ".dcache1.keep"};
    for (const auto& name : leftovers)
        writeFile(folder / name, "x");
    for (const auto& name : kept)
        writeFile(folder / name, "x");
    cleanTemporaryFolder(folder);
    for (const auto& name : leftovers)
        BOOST_TEST(!fs::exists(folder / name), name);
    for (const auto& name : kept)
        BOOST_TEST(fs::exists(folder / name), name);
}

struct OptionsCase {
    std::string before;
    std::string after;
};

std::ostream& operator<<(std::ostream& out, const OptionsCase& row)
{
    return out << row.before;
}

const std::vector<OptionsCase> optionsCases{
    {"OPTIONS=\"-r -c /etc\"\n", "OPTIONS=\"-l -c /etc\"\n"},
    {"-r", "-l"},
    {"ARGS=-v -r\n", "ARGS=-v -l\n"},
    {"DIR=/srv/-rw -r\n", "DIR=/srv/-rw -l\n"},
    {"-rv -x", "-rv -x"},
    {"DIR=/data-r", "DIR=/data-r"},
    {"-r -r", "-l -r"},
    {"OPTS=-r", "OPTS=-l"},
    {"X=/opt/-r", "X=/opt/-r"},
};

BOOST_DATA_TEST_CASE(register_option_becomes_supervisor_as_a_whole_word, optionsCases, row)
{
    BOOST_TEST(replaceRegisterOption(row.before) == row.after);
}

BOOST_AUTO_TEST_CASE(nas_options_file_is_rewritten_only_when_changed)
{
    const auto file = freshFolder("nas") / "kessom-config";
    writeFile(file, "OPTIONS=\"-r\"\n");
    rewriteNasStartOptions(file);
    BOOST_TEST(readFile(file) == "OPTIONS=\"-l\"\n");
    rewriteNasStartOptions(file.parent_path() / "missing");
    BOOST_TEST(!fs::exists(file.parent_path() / "missing"));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
