// The server's start as a process sees it: the "PORT=" line, the session file, the log lines and
// exit code 11 when the port cannot be bound; and log lines that only a fresh process shows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "LocalRestTestSupport.h"
#include "localrest/LocalServerSettings.h"

// POSIX leaves it to the program to declare this variable; it is passed on so that the helper
// process inherits the environment.
extern char** environ;

namespace {

// One run of the helper with standard input, output and error on pipes.
class StartHelper {
public:
    // Starts the helper in a folder of its own, so that session files and logs of different runs
    // cannot mix. The caller's words come after the folder settings.
    explicit StartHelper(std::vector<std::string> words)
    {
        const auto dir = qv::test::suiteDir() / ("start-" + std::to_string(++runs));
        words.insert(words.begin(), {QV_LOCALREST_HELPER, "ConfigDir=" + dir.string(), "VarDir=" + (dir / "var").string(),
                                     "TmpDir=" + (dir / "tmp").string(), "LogDir=" + (dir / "log").string()});
        varDir = dir / "var";
        int in[2], out[2], err[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies made by adddup2
        // on descriptors 0 to 2 do not have the flag. If the child inherited the writing end of
        // its own input, it would never see that input end.
        BOOST_REQUIRE(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // The pointers refer to the strings in words, and posix_spawn() needs a null pointer as
        // the last one.
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        BOOST_REQUIRE(::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) == 0);
        // The child has its own copies by now, so its three ends are closed here. If this process
        // kept the writing ends, reading would never reach end of file after the helper exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }

    // Kills a helper that is still running, for instance when a failed check left the test early.
    // After finish() the id is 0 and must not reach kill(), where 0 means the caller's whole
    // process group.
    ~StartHelper()
    {
        closeInput();
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // Reads until standard output holds a whole line beginning with the prefix; its rest.
    std::optional<std::string> lineStartingWith(const std::string& prefix)
    {
        // Output can arrive in pieces, so the search is repeated over everything read so far, and
        // a line counts once its line feed is there. With "PORT=8080\n" and the prefix "PORT=", at
        // is 0 and end is 9, so the result is the 4 characters from position 5. It is empty when
        // pump() brings nothing more.
        for (;;) {
            const auto at = m_stdout.find(prefix);
            if (at != std::string::npos && (at == 0 || m_stdout[at - 1] == '\n')) {
                const auto end = m_stdout.find('\n', at);
                if (end != std::string::npos)
                    return m_stdout.substr(at + prefix.size(), end - at - prefix.size());
            }
            if (!pump())
                return std::nullopt;
        }
    }

    void closeInput()
    {
        // May be called twice, by finish() and then by the destructor. The -1 keeps the second
        // call from closing a descriptor number that has been reused meanwhile.
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }

    // Ends standard input and waits for the exit code.
    int finish()
    {
        closeInput();
        // Output is drained before waiting, because a helper blocked on a full pipe would never
        // exit.
        while (pump()) {
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Once waited for, the id may be given to another process; clearing it keeps the
        // destructor from killing that one.
        m_pid = 0;
        // Death by a signal is reported in the manner of a shell: SIGKILL, signal 9, gives 137,
        // which cannot be mistaken for an expected code of 0 or 11.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& out() const { return m_stdout; }
    const std::string& err() const { return m_stderr; }
    boost::filesystem::path varDir;

private:
    bool pump()
    {
        // Waits up to 30 seconds for either pipe and appends what has arrived to the matching
        // string. Both are watched together so that the helper cannot block on one while this
        // process reads the other. Returns true only if this call read some bytes.
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (::poll(fds, 2, 30000) <= 0)
            return false;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            // A pipe that was not reported must be skipped, as read() would block on it.
            if (!fds[i].revents)
                continue;
            char buffer[4096];
            const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? m_stdout : m_stderr).append(buffer, std::size_t(n));
                open = true;
            }
        }
        return open;
    }

    static inline int runs = 0;
    pid_t m_pid = 0;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_stdout;
    std::string m_stderr;
};

// The search moves on by one character after each match, so overlapping matches count too.
int countOf(const std::string& text, const std::string& fragment)
{
    int n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

} // namespace

BOOST_AUTO_TEST_SUITE(server_start)

BOOST_AUTO_TEST_CASE(port_zero_prints_the_chosen_port)
{
    StartHelper helper({"WebUIPort=0"});
    // Waiting for this line also makes sure that the server is listening before the client
    // connects.
    const auto port = helper.lineStartingWith("PORT=");
    BOOST_REQUIRE(port);
    const int number = std::stoi(*port);
    BOOST_TEST(number > 0);
    qv::test::RawClient client(static_cast<std::uint16_t>(number));
    // The port goes into the Host header, which would otherwise name the suite's own server.
    client.send(qv::test::requestText("GET", "/rest", {}, {}, static_cast<std::uint16_t>(number)));
    BOOST_TEST(client.read()->status == 200);
    BOOST_TEST(helper.finish() == 0);
    BOOST_TEST(helper.err().find("Internal HTTP server started listening on 127.0.0.1:" + *port) != std::string::npos);
    BOOST_TEST(!boost::filesystem::exists(helper.varDir / qv::WEBUI_SESSION_FILE));
}

BOOST_AUTO_TEST_CASE(port_in_use_ends_with_code_11)
{
    // The suite's server in this process holds the port for the whole test, so the helper cannot
    // bind it.
    const auto taken = std::to_string(qv::test::serverPort());
    StartHelper helper({"WebUIPort=" + taken});
    BOOST_TEST(helper.finish() == 11);
    BOOST_TEST(helper.out().find("PORT=") == std::string::npos);
    // The counts are exact: nine lines with 300 and one with 100 that names the address. A change
    // to the number of attempts or to their log levels has to be made here too.
    BOOST_TEST(countOf(helper.err(), "300 Error starting internal HTTP server listening. ") == 9);
    BOOST_TEST(countOf(helper.err(), "100 Error starting internal HTTP server listening on 127.0.0.1:" + taken) == 1);
}

BOOST_AUTO_TEST_CASE(without_a_usable_port_there_is_no_server)
{
    // The three cases are no port setting at all, a number above 65535 and a word. In the first,
    // the authorisation word is simply given twice, as the row needs some word. The helper ends
    // with 0 here, unlike for a port that is in use.
    for (const std::string& word : std::vector<std::string>{"WebUIUseAuthorization=yes", "WebUIPort=70000", "WebUIPort=abc"}) {
        StartHelper helper({word, "WebUIUseAuthorization=yes"});
        BOOST_TEST(helper.finish() == 0, word);
        BOOST_TEST(helper.out().find("PORT=") == std::string::npos, word);
        BOOST_TEST(!boost::filesystem::exists(helper.varDir / qv::WEBUI_SESSION_FILE), word);
    }
}

BOOST_AUTO_TEST_CASE(authorisation_publishes_a_private_session_file)
{
    StartHelper first({"WebUIPort=0", "WebUIUseAuthorization=yes"});
    // The session file is read right after this line appears, so the server has to write the file
    // before it prints the port.
    BOOST_REQUIRE(first.lineStartingWith("PORT="));
    const auto file = first.varDir / qv::WEBUI_SESSION_FILE;
    std::ifstream in(file.string());
    std::string guid;
    std::getline(in, guid);
    // A GUID in text form has 32 hexadecimal digits and 4 hyphens.
    BOOST_TEST(guid.size() == 36u);
    struct stat info {};
    BOOST_REQUIRE(::stat(file.c_str(), &info) == 0);
    // The mask leaves the permission bits; 0600 lets the owner read and write and gives group and
    // others nothing.
    BOOST_TEST((info.st_mode & 0777) == 0600u);
    BOOST_TEST(first.finish() == 0);

    // A second start has to create a new GUID, so one from an earlier run is of no use.
    StartHelper second({"WebUIPort=0", "WebUIUseAuthorization=yes"});
    BOOST_REQUIRE(second.lineStartingWith("PORT="));
    std::ifstream again((second.varDir / qv::WEBUI_SESSION_FILE).string());
    std::string other;
    std::getline(again, other);
    BOOST_TEST(other != guid);
}

// A web page can send refused requests without end: the first is logged at once, the others of
// the minute only counted, as for refused users. The helper's own process: this program's server
// has refused web pages shortly before, which would hold the first line back.
BOOST_AUTO_TEST_CASE(refused_web_page_requests_are_logged_once_a_minute)
{
    StartHelper helper({"WebUIPort=0"});
    const auto port = helper.lineStartingWith("PORT=");
    BOOST_REQUIRE(port);
    const auto number = static_cast<std::uint16_t>(std::stoi(*port));
    // Two kinds of refusal: a foreign Origin on a route of the server itself, and a request
    // without Origin that would go to the backend proxy.
    const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
        {"/rest/events", {"Origin: https://evil.example"}}, {"/rest/a/b/c", {}}};
    for (int i = 0; i < 5; ++i) {
        for (const auto& [target, headers] : refused) {
            qv::test::RawClient client(number);
            client.send(qv::test::requestText("GET", target, {}, headers, number));
            const auto reply = client.read();
            BOOST_REQUIRE(reply);
            BOOST_TEST(reply->status == 403, target);
        }
    }
    BOOST_TEST(helper.finish() == 0);
    // Ten requests were refused, five of each kind, and each kind has one line. The last check,
    // with a total of two, rules out a further line with the same beginning.
    BOOST_TEST(countOf(helper.err(), "Refused GET /rest/events from 127.0.0.1: foreign Host, Origin or site\n") == 1);
    BOOST_TEST(countOf(helper.err(), "Refused GET through the backend proxy\n") == 1);
    BOOST_TEST(countOf(helper.err(), "Refused ") == 2);
}

BOOST_AUTO_TEST_SUITE_END()
