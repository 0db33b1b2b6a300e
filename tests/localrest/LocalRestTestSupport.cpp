/*
 * Gives the whole test program one temporary folder, one set of run arguments and one running HTTP
 * server, plus helpers that talk to it. A global fixture sets these up before the first test;
 * after the last one it stops the server and deletes the folder. The request helpers ask the live
 * server for its port, so they work only between those two points. The event helpers use the same
 * HTTP round trip, and the log capture listens to the process-wide log signal.
 */
#include "LocalRestTestSupport.h"

#include <cstdlib>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/SettingsManager.h"
#include "http/Message.h"
#include "localrest/LocalServer.h"

namespace qv::test {

namespace {

// Built on first use, so the fixture and suiteDir() share one path whatever the order of static
// initialisation.
boost::filesystem::path& suiteFolder()
{
    static boost::filesystem::path folder;
    return folder;
}

// The settings every test of the suite starts from, and the server the daemon would start.
struct LocalRestSuite {
    LocalRestSuite()
    {
        // mkdtemp() replaces the X's in place, so the pattern must be a writable string.
        // canonical() then resolves symbolic links in the temporary path.
        std::string pattern = (boost::filesystem::temp_directory_path() / "qv-localrest-XXXXXX").string();
        suiteFolder() = boost::filesystem::canonical(::mkdtemp(pattern.data()));
        const auto dir = suiteFolder().string();
        std::vector<std::string> words = {"prog",
                                          "ConfigDir=" + dir,
                                          "VarDir=" + dir + "/var",
                                          "TmpDir=" + dir + "/tmp",
                                          "LogDir=" + dir + "/log",
                                          "UserName=tester@example.com",
                                          "WebUIPort=0",
                                          "RichUI=yes",
                                          "webUIKeepEventsTimeout=0",
                                          "PersistentCache=no",
                                          // Nothing leaves the machine: the web backend of the file
                                          // handler's proxy mode and the REST service are closed
                                          // loopback ports unless a test names another.
                                          "ServiceWebUrl=https://127.0.0.1:1",
                                          "ServiceRestUrl=https://127.0.0.1:1"};
        // These pointers refer to the strings in words, which must stay unchanged until
        // fillRunArgs() returns.
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data(), boost::filesystem::path("/usr/bin/quovane"));
        http::startLocalServer();
    }
    ~LocalRestSuite()
    {
        // The server stops before its folders disappear. The error_code overload keeps a failed
        // removal from throwing out of the destructor.
        http::stopLocalServer();
        boost::system::error_code error;
        boost::filesystem::remove_all(suiteFolder(), error);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(LocalRestSuite);

} // namespace

std::string requestText(const std::string& method, const std::string& target, const std::string& body,
                        const std::vector<std::string>& headers, std::uint16_t port)
{
    // Port 0 stands for the suite's own server; a test that talks to another process passes that
    // process's port.
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(port ? port : serverPort()) + "\r\n";
    for (const auto& h : headers)
        text += h + "\r\n";
    if (!body.empty())
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

HttpReply roundTrip(const std::string& method, const std::string& target, const std::string& body,
                   const std::vector<std::string>& headers)
{
    RawClient client(serverPort());
    client.send(requestText(method, target, body, headers));
    auto reply = client.read();
    if (!reply)
        throw std::runtime_error("no reply to " + method + " " + target);
    return *reply;
}

boost::filesystem::path suiteDir()
{
    return suiteFolder();
}

std::uint16_t serverPort()
{
    // WebUIPort is 0 in the suite's settings, so the real port is known only from the listening
    // server.
    return svc<http::server3::server>()->getListeningPort();
}

void setRunArg(const std::string& key, const std::string& value)
{
    svc<SettingsManager>()->setRunArg(key, value);
}

nlohmann::json takeEvents()
{
    const auto reply = roundTrip("GET", "/rest/events?delete=true");
    BOOST_REQUIRE_EQUAL(reply.status, 200);
    auto events = reply.json();
    // A null reply becomes an empty object, so callers can use size() and look up keys without a
    // special case.
    return events.is_null() ? nlohmann::json::object() : events;
}

nlohmann::json takeEventsWhen(std::size_t count)
{
    // Polls without delete=true, so waiting removes nothing. Running out of time is no failure
    // here: the caller gets whatever is queued and its own checks decide.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
        const auto events = roundTrip("GET", "/rest/events").json();
        if (events.is_object() && events.size() >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return takeEvents();
}

// Log entries may come from server threads, hence the lock in the handler. The connection is the
// last member, so it is destroyed first and disconnects while the mutex and the lines still exist.
LogCapture::LogCapture()
    : m_connection(logs::addDefaultLog.connect([this](const LogEntry& entry) {
          std::lock_guard lock(m_mutex);
          m_lines.emplace_back(int(entry.logLevel()), entry.message());
      }))
{
}

LogCapture::~LogCapture() = default;

std::vector<std::pair<int, std::string>> LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

int LogCapture::count(const std::string& fragment) const
{
    int n = 0;
    // Works on the copy from lines(), so the lock is not held while searching. A line counts once,
    // however often it contains the fragment.
    for (const auto& [level, message] : lines())
        n += message.find(fragment) != std::string::npos;
    return n;
}

} // namespace qv::test
