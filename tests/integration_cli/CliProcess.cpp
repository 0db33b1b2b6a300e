/*
 * Starts the program under test as a child process and hands its exit code and output back to the
 * test. runCli puts the settings folder and the word cli in front of the caller's words and passes
 * on to runProgram, which ties the three standard streams to files in the home's root, spawns the
 * child, waits for it and reads the files. Those file names are fixed, so two runs in one home
 * must follow each other. objectAt asks the emulator rather than the program, which lets a test
 * check what a command really did in the cloud.
 */
#include "integration_cli/CliProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

extern char** environ;

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

// The environment without proxy variables (nothing the tests start may leave the machine) and
// with the home's temporary folder, which a command takes from the environment.
std::vector<std::string> cliEnvironment(const DaemonHome& home)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto name = text.substr(0, text.find('='));
        // The suffix match ignores case, so HTTPS_PROXY goes as well as https_proxy. The three
        // temporary-folder names are dropped so that the TMPDIR added below has no rival.
        if (!boost::iends_with(name, "_proxy") && name != "TMP" && name != "TMPDIR" && name != "TEMP")
            environment.push_back(text);
    }
    fs::create_directories(home.root() / "tmp");
    environment.push_back("TMPDIR=" + (home.root() / "tmp").string());
    return environment;
}

// Polls without blocking until the child has ended, then returns its exit code. A child that
// outlives the limit or dies by a signal gives -1, which no exit code (0 to 255) can be mistaken
// for. After the kill a blocking waitpid reaps the child, so no zombie is left.
int waitWithin(pid_t pid, std::chrono::seconds limit)
{
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// QV_TEST_PROGRAM runs another build of the program (an earlier one, to see a new test fail).
std::string programPath()
{
    if (const char* other = std::getenv("QV_TEST_PROGRAM"); other && *other)
        return other;
    return QV_PROGRAM;
}

} // namespace

CliResult runCli(const DaemonHome& home, const std::vector<std::string>& words, const std::string& input,
                 const std::vector<std::string>& before, const std::function<void(pid_t)>& whileRunning)
{
    std::vector<std::string> arguments = before;
    arguments.insert(arguments.end(), {"-c", home.configDir().string(), "cli"});
    arguments.insert(arguments.end(), words.begin(), words.end());
    return runProgram(home, arguments, input, whileRunning);
}

CliResult runProgram(const DaemonHome& home, const std::vector<std::string>& words, const std::string& input,
                     const std::function<void(pid_t)>& whileRunning)
{
    const auto inFile = home.root() / "cli-in.txt";
    const auto outFile = home.root() / "cli-out.txt";
    const auto errFile = home.root() / "cli-err.txt";
    std::ofstream(inFile.string(), std::ios::binary) << input;
    fs::remove(outFile);
    fs::remove(errFile);

    std::vector<std::string> arguments{programPath()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    // The pointers lead into the strings of `arguments`, which must not change or grow until the
    // spawn is done.
    std::vector<char*> argv;
    for (auto& word : arguments)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto environment = cliEnvironment(home);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and the check uses that, not errno. Without a
    // child there is nothing to wait for, so the test case ends here.
    BOOST_REQUIRE_MESSAGE(failed == 0, "cannot start " << argv[0] << ": " << std::strerror(failed));

    // The callback runs on this thread before the child is reaped, so the process id stays valid
    // even if the program has already ended. The 60 seconds start once it returns.
    if (whileRunning)
        whileRunning(pid);
    CliResult result;
    result.code = waitWithin(pid, std::chrono::seconds(60));
    result.out = fileText(outFile);
    result.err = fileText(errFile);
    // A sanitizer report fails the test even when the exit code and the output are as expected.
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", ": runtime error: "})
        BOOST_CHECK_MESSAGE(result.err.find(report) == std::string::npos, result.err);
    return result;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

nlohmann::json objectAt(const std::string& cloudPath)
{
    const auto account = emulator().control("GET", fmt::format("/accounts/{}", DAEMON_USER));
    auto current = emulator().control("GET", fmt::format("/objects/{}", account.at("rootId").get<std::int64_t>()));
    std::istringstream parts(cloudPath);
    for (std::string name; std::getline(parts, name, '/');) {
        if (name.empty())
            continue;
        nlohmann::json next;
        for (const auto& child : emulator().control(
                 "GET", fmt::format("/accounts/{}/children/{}", DAEMON_USER, current.at("objectId").get<std::int64_t>()))) {
            // State 300 marks an older version, which has the same name as the current object.
            // Without this test, a file copied up twice could resolve to its old version.
            if (child.at("name") == name && child.at("state").get<int>() != 300)
                next = child;
        }
        if (next.is_null())
            return next;
        current = next;
    }
    return current;
}

} // namespace qv::test
