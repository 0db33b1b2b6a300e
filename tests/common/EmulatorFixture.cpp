#include "common/EmulatorFixture.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qv::test {

namespace {

// ctest names the folders in the environment; a test program started by hand falls back on those
// it was built from.
std::string folderOf(const char* variable, const char* builtIn)
{
    const char* dir = std::getenv(variable);
    return dir && *dir ? dir : builtIn;
}

// The build's one test CA and server certificate, which every emulator of the build copies.
std::string tlsTemplate()
{
    return folderOf("QV_BINARY_DIR", QV_BUILT_IN_BINARY_DIR) + "/emulator-tls";
}

std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n')
            return line;
        line += c;
    }
    if (line.empty())
        throw std::runtime_error("The emulator ended before it printed its port");
    return line;
}

// A chunk of bytes fully written to the TLS connection; false when it broke.
bool writeAll(SSL* ssl, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int count = ::SSL_write(ssl, bytes.data() + sent, int(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
        if (count <= 0)
            return false;
        sent += std::size_t(count);
    }
    return true;
}

// One request of the control API over a connection of its own (as each call always opened one, and
// the connection counts of the tests include it), verified against the emulator's CA. In-process:
// a helper program per call cost a test more CPU than the call itself. Returns (status, body).
std::pair<int, std::string> controlRequest(int port, const std::string& caFile, const std::string& request)
{
    const auto fail = [&](const std::string& what) {
        return std::runtime_error(fmt::format("Control call to port {} failed: {}\n{}", port, what,
                                              request.substr(0, request.find('\r'))));
    };
    std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context(::SSL_CTX_new(::TLS_client_method()), ::SSL_CTX_free);
    if (!context || ::SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1)
        throw fail("cannot load the CA file " + caFile);
    ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw fail("no socket");
    std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(::SSL_new(context.get()), ::SSL_free);
    // Closed after the TLS object, which only borrows it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A bound on every read and write: a hung emulator fails the call instead of the whole test.
    const timeval limit{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw fail(std::string("connect: ") + std::strerror(errno));
    if (!ssl || ::SSL_set_fd(ssl.get(), fd) != 1 || ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl.get()), "127.0.0.1") != 1 ||
        ::SSL_connect(ssl.get()) != 1)
        throw fail("TLS handshake");
    if (!writeAll(ssl.get(), request))
        throw fail("write");
    std::string reply;
    std::array<char, 16384> buffer{};
    for (;;) {
        const int count = ::SSL_read(ssl.get(), buffer.data(), int(buffer.size()));
        if (count <= 0)
            break;
        reply.append(buffer.data(), std::size_t(count));
    }
    const auto headEnd = reply.find("\r\n\r\n");
    int status = 0;
    if (headEnd == std::string::npos || std::sscanf(reply.c_str(), "HTTP/1.%*d %d", &status) != 1)
        throw fail("no reply head");
    std::string body = reply.substr(headEnd + 4);
    // The emulator frames every control reply by its length; the connection ends after it.
    std::string head = reply.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        const auto length = std::stoull(head.substr(at + 17));
        if (body.size() < length)
            throw fail("reply cut short");
        body.resize(length);
    }
    return {status, body};
}

} // namespace

std::string sourceDir()
{
    return folderOf("QV_SOURCE_DIR", QV_BUILT_FROM_SOURCE_DIR);
}

Emulator::Emulator()
{
    const auto dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-emu-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    m_dataDir = dir.string();

    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const std::string script = sourceDir() + "/emulator/emulator.py";
    const std::string tls = tlsTemplate();
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execlp("python3", "python3", script.c_str(), "--port", "0", "--data", m_dataDir.c_str(),
                 "--tls-template", tls.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    m_outputFd = fds[0];
    for (;;) {
        const std::string line = readLine(m_outputFd);
        if (line.rfind("PORT=", 0) == 0) {
            m_port = std::stoi(line.substr(5));
            break;
        }
    }
}

Emulator::~Emulator()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_outputFd >= 0)
        ::close(m_outputFd);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_dataDir, ignored);
}

std::string Emulator::baseUrl() const
{
    return fmt::format("https://127.0.0.1:{}", m_port);
}

std::string Emulator::caFile() const
{
    return m_dataDir + "/ca.pem";
}

nlohmann::json Emulator::control(const std::string& method, const std::string& path,
                                 const nlohmann::json& body)
{
    const std::string content = body.is_null() ? std::string() : body.dump();
    std::string request = fmt::format("{} /_control{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                                      "Content-Length: {}\r\n", method, path, m_port, content.size());
    if (!body.is_null())
        request += "Content-Type: application/json\r\n";
    request += "\r\n" + content;
    const auto [status, output] = controlRequest(m_port, caFile(), request);
    if (status < 200 || status > 299)
        throw std::runtime_error(fmt::format("Control call {} {} answered {}\n{}", method, path, status, output));
    return output.empty() ? nlohmann::json() : nlohmann::json::parse(output);
}

nlohmann::json Emulator::callsSince(std::int64_t seq)
{
    return control("GET", fmt::format("/calls?since={}", seq));
}

// Read from the emulator's info: the whole call log, which grows to thousands of calls in a long
// program, cost a test seconds of CPU per look only to take its last number.
std::int64_t Emulator::lastSeq()
{
    return control("GET", "/info").at("lastSeq").get<std::int64_t>();
}

std::int64_t Emulator::acceptedConnections()
{
    return control("GET", "/info").at("connections").get<std::int64_t>();
}

} // namespace qv::test
