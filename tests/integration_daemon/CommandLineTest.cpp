// The program's command line seen from outside: help, version, bad options, stop and status
// without a running daemon.
#include <fstream>
#include <regex>

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

// The usage text and the command-line help, character for character.
std::string expectedUsage(const std::string& revision)
{
    // The help must match this text exactly, so a change to the program's help has to be repeated
    // here. Only the revision varies between builds and is passed in.
    std::string text = "Online cloud backup client by https://www.quovane.com\n";
    text += fmt::format("quovane 8.4. Build tag linux-x86_64 GIT:{}\n", revision);
    text += "Usage: quovane [ -l | -D | -K | -b | -e | -S | -P | -s | -h | ? | -V ]\n";
    text += "       [-c Config_file_path] [-v] [[--]<key>=<value> ...] [ cli [options] <command> <arguments> "
            "] \n";
    text += R"(  -b                       start backuper
  -l                       start backuper's supervisor
  -e                       start immediate jobs by scheduler and exit on finish activity
  -r                       register new user and start backuper
  -c                       path of the config file
  -V                       show version and exit
  -s                       slave mode. Control from stdin
  -D                       daemon start in background mode
  -K                       daemon stop
  -S                       daemon status:
                           0: process is running
                           1: process is dead and PID file exists
                           2: process is not running and PID file not exists
  -P                       PID file name. Default /var/run/quovane.pid
  -v                       verbose mode. Print log messages to console
  -h, ?                    print this help

Cli mode:
  <path> is <cloud_path> or <local_path>
  <cloud_path> = 'qvfs:///My Computers/...'
  <local_path> = '/home/qj' or 'file:///home/qj' or 'C:\users' or 'C:/users' or 'file:///C:/user'

Cli common format:
quovane cli <cmd> [options] [arguments]

Directory listing:
quovane cli ls [options] <path>
  -v  include versions
  -a  include archives
  -A  include versions and archives
  -t  for specified point in time
  -r  recursive directories

Copy object:
quovane cli cp [options] <source_path> <target_path>
  -r  recursive directories
  -vN get N-th file version from current when source_path is cloud_path
  -t  for specified point-in-time
  -p  show progress

Rename object:
quovane cli ren <source_path> <new_name>

Remove object (creating archived copy by default):
quovane cli rm [options] <path>
  -p  purge
  -t  move to trash

Object statistics:
quovane cli stat [options] <path>
  -t  for specified point-in-time
  -v)";
    // The tab is written as an escape in its own literal, because inside the raw text it could not
    // be told from spaces.
    text += "\t";
    text += R"(Show versions

Drive usage:
quovane cli df

File space usage. Recursive for directories
quovane cli du [options] <path>
  -s  display only a total

Create new directory:
quovane cli mkdir [options] <path>
  -f  force create. When file with same name exist it will be archived.

Create shared link:
quovane cli share [options] <path>
  -p  password

Run all pending jobs scan and exit:
quovane cli scan

Self test:
quovane cli selftest

Unit test:
quovane cli unittest

cloudfs URL handler:
quovane cli cloudfs [-t <reenntrant_token>] <cloudfs URL> <target path>

Encrypt password:
quovane cli encpwd <password>

Calculate hash of stdin stream:
quovane cli hash <hash_name>
  <hash_name> - OpenSSL supported hashes: md5, sha1, sha256

Print device information and exit:
quovane cli getdeviceinfo
)";
    return text;
}

// Asks the program for its revision, so the expected usage follows whichever build is under test.
// The whole output must match, including the final line feed.
std::string revisionOf(const DaemonHome& home)
{
    const auto [code, output] = runToEnd(home, {"-V"});
    BOOST_TEST(code == 0);
    std::smatch match;
    static const std::regex version(R"(8\.4 BuildTag:linux-x86_64 git:(\w+)\n)");
    // Stops the test on a mismatch, since match[1] would hold nothing usable. The match refers
    // into `output`, so the text is copied out before `output` goes away.
    BOOST_TEST_REQUIRE(std::regex_match(output, match, version), output);
    return match[1].str();
}

} // namespace

BOOST_AUTO_TEST_SUITE(command_line)

BOOST_AUTO_TEST_CASE(version_line_names_the_build)
{
    DaemonHome home("version");
    const auto revision = revisionOf(home);
    // A build made without revision information reports "unknown"; otherwise exactly seven
    // lowercase hex digits are expected.
    BOOST_TEST((revision == "unknown" || std::regex_match(revision, std::regex("[0-9a-f]{7}"))), revision);
}

BOOST_AUTO_TEST_CASE(help_prints_usage_then_the_settings)
{
    DaemonHome home("help");
    const auto usage = expectedUsage(revisionOf(home));
    // Asking for help and giving no arguments at all must print the same text and both end with
    // code 0.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-h"}, std::vector<std::string>{}}) {
        const auto [code, output] = runToEnd(home, words);
        BOOST_TEST(code == 0);
        BOOST_TEST(output.substr(0, usage.size()) == usage);
        // Finding the heading exactly at usage.size() proves that the settings list follows the
        // usage directly, with nothing in between.
        BOOST_TEST(output.find("allowed <key>:", usage.size()) == usage.size());
        BOOST_TEST(output.find("Singleton") != std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(the_hash_command_runs_as_the_help_writes_it)
{
    DaemonHome home("hash");
    const auto usage = expectedUsage(revisionOf(home));
    // Ties the test to the help: if the documented spelling of the command changes, this stops the
    // test before the command is run.
    const auto line = usage.find("quovane cli hash <hash_name>");
    BOOST_TEST_REQUIRE(line != std::string::npos);
    // Standard input is empty: the digest of nothing.
    const auto [code, output] = runToEnd(home, {"cli", "hash", "sha256"});
    BOOST_TEST(code == 0);
    // The output is the bare digest and a line feed, with no file name after it.
    BOOST_TEST(output == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
}

BOOST_AUTO_TEST_CASE(unknown_option_fails_with_the_usage)
{
    DaemonHome home("badoption");
    const auto usage = expectedUsage(revisionOf(home));
    const auto [code, output] = runToEnd(home, {"-x"});
    BOOST_TEST(code == 1);
    // The complaint comes first and the full usage follows; both are in the one output that
    // runToEnd returns.
    BOOST_TEST(output == "illegal option -- x\n" + usage);
    // -c needs a path after it. Here only the start of the output is checked.
    const auto missing = runToEnd(home, {"-b", "-c"});
    BOOST_TEST(missing.first == 1);
    BOOST_TEST(missing.second.starts_with("option requires an argument -- c\n"));
}

BOOST_AUTO_TEST_CASE(status_and_stop_without_a_running_daemon)
{
    // Walks through the PID file's states in order, each step reusing the file left by the one
    // before: no file gives status 2, then a file that names no running daemon gives status 1.
    DaemonHome home("control");
    const auto pid = home.pidFile().string();
    const auto none = runToEnd(home, {"-S", "-v", "-P", pid});
    BOOST_TEST(none.first == 2);
    BOOST_TEST(none.second == "Process stopped\n");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // program starts.
    std::ofstream(pid) << "0";
    const auto stale = runToEnd(home, {"-S", "-v", "-P", pid});
    BOOST_TEST(stale.first == 1);
    BOOST_TEST(stale.second == fmt::format("Process stopped but PID file {} found\n", pid));
    // Zero must be rejected as a PID, because kill() with 0 signals the caller's whole process
    // group instead of one process.
    const auto bad = runToEnd(home, {"-K", "-P", pid});
    BOOST_TEST(bad.first == 1);
    BOOST_TEST(bad.second == "Bad PID\n");
    // Opening the file truncates it, so "1" replaces "0". Process 1 exists but is not the daemon,
    // so stopping must refuse to kill it and end with code 1.
    std::ofstream(pid) << "1";
    const auto foreign = runToEnd(home, {"-K", "-P", pid});
    BOOST_TEST(foreign.first == 1);
    BOOST_TEST(foreign.second.find("Not killed") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
