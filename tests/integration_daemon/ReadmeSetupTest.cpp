// The README's daemon set-up, copied as it stands, backs a folder up into the local emulator: the
// test takes the command blocks between the README's markers and runs them with bash.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "integration_daemon/DaemonProcess.h"

extern char** environ;

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// The code lines between "<!-- readme-test: NAME -->" and the next "<!-- readme-test: end -->":
// lines indented by four blanks lose them, blank lines stay, prose goes.
std::string readmeBlock(const std::string& readme, const std::string& name)
{
    std::istringstream lines(readme);
    std::string script;
    bool inside = false;
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "<!-- readme-test: " + name + " -->") {
            inside = found = true;
            continue;
        }
        if (!inside)
            continue;
        if (line == "<!-- readme-test: end -->")
            break;
        if (line.starts_with("    "))
            script += line.substr(4) + "\n";
        else if (line.find_first_not_of(' ') == std::string::npos)
            script += "\n";
    }
    BOOST_REQUIRE_MESSAGE(found && !script.empty(), "README.md has no block " << name);
    return script;
}

// Runs the script with bash in the source tree, `home` as HOME and the program as QV; returns the
// exit code (-1 when it did not end within the limit) and the output.
std::pair<int, std::string> runScript(const std::string& script, const fs::path& home, std::chrono::seconds limit)
{
    const auto output = home / "script-output.txt";
    const auto full = fmt::format("set -eu\ncd '{}'\n{}", sourceDir(), script);
    std::vector<std::string> words{"/bin/bash", "-c", full};
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"HOME=" + home.string(), std::string("QV=") + QV_PROGRAM};
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto name = text.substr(0, text.find('='));
        if (name != "HOME" && name != "QV" && !name.ends_with("_proxy") && !name.ends_with("_PROXY"))
            environment.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    BOOST_REQUIRE_MESSAGE(failed == 0, "cannot start bash: " << std::strerror(failed));
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    const int code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {code, fileText(output)};
}

// A folder outside /tmp, which backups leave out.
struct ReadmeHome {
    fs::path path = fs::path("/var/tmp") / fs::unique_path("qv-readme-%%%%-%%%%");
    std::string stopScript;

    ReadmeHome() { fs::create_directories(path); }
    ~ReadmeHome()
    {
        if (!stopScript.empty())
            runScript(stopScript, path, 60s);
        boost::system::error_code ignored;
        if (!std::getenv("QV_KEEP_TEST_DATA"))
            fs::remove_all(path, ignored);
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(readme_setup)

BOOST_AUTO_TEST_CASE(the_readme_daemon_set_up_backs_a_folder_up_into_the_emulator)
{
    const auto readme = fileText(fs::path(sourceDir()) / "README.md");
    const auto setup = readmeBlock(readme, "daemon-setup");
    const auto check = readmeBlock(readme, "daemon-check");
    ReadmeHome home;
    home.stopScript = readmeBlock(readme, "daemon-stop");

    const auto [setupCode, setupOutput] = runScript(setup, home.path, 120s);
    BOOST_TEST_REQUIRE(setupCode == 0, setupOutput);
    // Every endpoint of the settings file is the emulator's.
    const auto settings = fileText(home.path / "qv/config/quovane.config");
    const std::regex url("https?://[^ \n]*");
    int urls = 0;
    for (std::sregex_iterator it(settings.begin(), settings.end(), url), end; it != end; ++it, ++urls)
        BOOST_TEST(it->str().starts_with("https://127.0.0.1:"), it->str());
    BOOST_TEST(urls == 3);
    BOOST_TEST(settings.find("S3Endpoint ") != std::string::npos);
    BOOST_TEST(settings.find("DefaultJobDirsEnabled yes") != std::string::npos);

    // The backup is listed and a file of it restores byte for byte once the job has run.
    std::pair<int, std::string> checked{-1, ""};
    eventually([&] {
        checked = runScript(check, home.path, 60s);
        return checked.first == 0;
    }, 180s);
    BOOST_TEST(checked.first == 0, checked.second << "\n" << fileText(home.path / "qv/log/quovane.log"));
    BOOST_TEST(checked.second.find("hello.txt") != std::string::npos, checked.second);
    BOOST_TEST(fileText(home.path / "qv/restored/hello.txt") == "my first backup\n");
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
