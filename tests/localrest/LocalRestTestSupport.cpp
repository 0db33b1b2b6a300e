#include "LocalRestTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

boost::filesystem::path& suiteFolder()
{
    static boost::filesystem::path folder;
    return folder;
}

// The settings every test of the suite starts from, and the server the daemon would start.
struct LocalRestSuite {
    LocalRestSuite()
    {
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
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data(), boost::filesystem::path("/usr/bin/quovane"));
        http::startLocalServer();
    }
    ~LocalRestSuite()
    {
        http::stopLocalServer();
        boost::system::error_code error;
        boost::filesystem::remove_all(suiteFolder(), error);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(LocalRestSuite);

std::string lower(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

std::vector<std::string> HttpReply::header(const std::string& name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name))
            values.push_back(value);
    return values;
}

std::string HttpReply::first(const std::string& name) const
{
    const auto values = header(name);
    return values.empty() ? std::string() : values.front();
}

RawClient::RawClient(std::uint16_t port, const std::string& address)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
        throw std::runtime_error("cannot connect to the local server");
    timeval timeout{10, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawClient::~RawClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void RawClient::send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += std::size_t(n);
    }
}

std::optional<HttpReply> RawClient::read()
{
    auto fill = [this] {
        char buffer[8192];
        const auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        m_pending.append(buffer, std::size_t(n));
        return true;
    };
    std::size_t headEnd;
    while ((headEnd = m_pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return std::nullopt;
    HttpReply reply;
    const std::string head = m_pending.substr(0, headEnd);
    m_pending.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
    while (lineEnd != std::string::npos) {
        const auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(": ");
        reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const auto length = reply.first("Content-Length");
    const std::size_t size = length.empty() ? 0 : std::stoul(length);
    while (m_pending.size() < size)
        if (!fill())
            return std::nullopt;
    reply.content = m_pending.substr(0, size);
    m_pending.erase(0, size);
    return reply;
}

bool RawClient::closedByServer()
{
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0)
        return false;
    char byte;
    return ::recv(m_fd, &byte, 1, MSG_PEEK) == 0;
}

std::string requestText(const std::string& method, const std::string& target, const std::string& body,
                        const std::vector<std::string>& headers, std::uint16_t port)
{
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
    return events.is_null() ? nlohmann::json::object() : events;
}

nlohmann::json takeEventsWhen(std::size_t count)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
        const auto events = roundTrip("GET", "/rest/events").json();
        if (events.is_object() && events.size() >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return takeEvents();
}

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
    for (const auto& [level, message] : lines())
        n += message.find(fragment) != std::string::npos;
    return n;
}

} // namespace qv::test
