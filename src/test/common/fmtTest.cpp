// The {fmt} formatting as the daemon uses it. fmtTest runs every program of the folder "fmt" in
// the work folder and expects each to succeed; the programs are the ones it places there itself:
// this program's own time-point case, once in a zone without offset and once in one with an odd
// offset, which a single process cannot show. fmtTimePointTest checks the presentation letters of
// the time-point formatter in the zone the process runs in.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/Processes.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

extern char** environ;

namespace {

namespace fs = boost::filesystem;

// A finished child: its exit code (-1 when it did not exit normally) and what it printed.
struct ChildResult {
    int exit_code = -1;
    std::string output;
};

// Reads the child's lines until the end, its first empty line or its end; the rest of its output is
// read and dropped, so that a child writing on cannot block on a full pipe while it is waited for.
ChildResult runProgram(const fs::path& program)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    const std::string path = program.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error(fmt::format("cannot start {}: {}", path, std::strerror(spawned)));
    }
    ChildResult result;
    std::unique_ptr<FILE, int (*)(FILE*)> in(::fdopen(pipeFds[0], "r"), &std::fclose);
    char line[4096];
    bool collecting = true;
    while (in && std::fgets(line, sizeof line, in.get())) {
        const std::string text = line;
        if (text == "\n")
            collecting = false;
        if (collecting)
            result.output += text;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

// A shell script that runs this program's time-point case in the zone TZ names.
void placeTimePointProgram(const fs::path& folder, const std::string& name, const std::string& zone)
{
    std::string executable = qv::platform::getCurrentProcessExecutableName().string();
    boost::replace_all(executable, "'", "'\\''");
    const fs::path script = folder / name;
    qv::util::stringTofile(
        fmt::format("#!/bin/sh\nTZ='{}' exec '{}' cli unittest --run_test=fmtTimePointTest\n", zone, executable), script);
    fs::permissions(script, fs::owner_all);
}

} // namespace

BOOST_AUTO_TEST_CASE(fmtTest)
{
    const fs::path folder = "fmt";
    fs::create_directory(folder);
    placeTimePointProgram(folder, "timepoint-utc", "UTC0");
    placeTimePointProgram(folder, "timepoint-offset", "QVT-5:30");
    if (!qv::util::existsDirectory(folder))
        return;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto c = runProgram(entry.path());
        BOOST_TEST(0 == c.exit_code);
        if (c.exit_code != 0)
            BOOST_TEST_MESSAGE(entry.path().string() << ":\n" << c.output);
    }
    fs::remove_all(folder);
}

namespace {

// The daemon writes UTC as "2017-12-01T12:00:00Z" and local time as "2017-12-01 12:00:00", so that a
// text says which it is; the two compare by their wall-clock part.
std::string wallClock(std::string utcText)
{
    boost::replace_all(utcText, "T", " ");
    boost::replace_all(utcText, "Z", "");
    return utcText;
}

} // namespace

BOOST_AUTO_TEST_CASE(fmtTimePointTest)
{
    const qv::TimePoint tp = qv::util::now();
    BOOST_CHECK(fmt::format("{}", tp) == fmt::format("{:g}", tp));
    if (qv::util::getLocalTimeOffset() != 0)
        BOOST_CHECK(wallClock(fmt::format("{}", tp)) != fmt::format("{:l}", tp));
    else
        BOOST_CHECK(wallClock(fmt::format("{}", tp)) == fmt::format("{:l}", tp));
}
