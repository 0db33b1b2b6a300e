/*
 * Talks to the local server over plain sockets, either from the test process itself or from a
 * forked child that has taken on the user nobody. RawClient keeps the bytes received beyond one
 * reply in a buffer, so replies to pipelined requests come out one per read call. The helpers for
 * nobody fork because giving up root cannot be undone in the test process; they pass their result
 * back through the child's exit status. NobodyClient's child also waits on a pipe, and the
 * parent's closing of it is the signal to go on.
 */
#include "common/RawHttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace qv::test {

namespace {

// The cast to unsigned char matters, because tolower is undefined for the negative values that a
// plain char may hold.
std::string rawClientLower(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Repeated headers keep their order of arrival, one entry each; a name that did not come gives an
// empty list.
std::vector<std::string> HttpReply::header(const std::string& name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
        if (rawClientLower(key) == rawClientLower(name))
            values.push_back(value);
    return values;
}

// An empty text can mean a missing header or one with an empty value; header() tells the two
// apart.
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
    // Above the server's own ten-second limit on a web-auth hook, which tests reach: a reply that
    // comes at that limit must not race the client's.
    timeval timeout{30, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawClient::~RawClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The kernel may take only part of the bytes at a time, hence the loop. MSG_NOSIGNAL turns a
// connection closed by the server into an exception here instead of a SIGPIPE that would end the
// test program.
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

// Takes bytes from m_pending first and from the socket only when they run short. The empty result
// covers the receive time limit and socket errors as well as a closed connection. If the
// connection ends within a body, the head is already used up, so the reply cannot be read again.
std::optional<HttpReply> RawClient::read()
{
    auto fill = [this] {
        char buffer[8192];
        // With a receive time limit set, the kernel never restarts recv after a signal, not even
        // after one that is ignored: an interruption is no answer from the server.
        ssize_t n;
        while ((n = ::recv(m_fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
        }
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
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 on give 200.
    reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
    // lineEnd stands at the line break before the next header. The head was cut off without its
    // final line break, so the last header finds none and ends the loop.
    while (lineEnd != std::string::npos) {
        const auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(": ");
        reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const auto length = reply.first("Content-Length");
    // Without a Content-Length the body counts as empty, and bytes that follow the head are taken
    // as the start of the next reply.
    const std::size_t size = length.empty() ? 0 : std::stoul(length);
    while (m_pending.size() < size)
        if (!fill())
            return std::nullopt;
    reply.content = m_pending.substr(0, size);
    m_pending.erase(0, size);
    return reply;
}

// Looks at the socket only, not at m_pending. MSG_PEEK leaves a waiting byte for a later read();
// such a byte, like a connection reset, gives false, since only recv's 0 marks the end of the
// stream.
bool RawClient::closedByServer()
{
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0)
        return false;
    char byte;
    return ::recv(m_fd, &byte, 1, MSG_PEEK) == 0;
}

bool canActAsNobody()
{
    return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr;
}

// The user lookup and the address parsing come before the fork, so that the child has only system
// calls left to make. An answer of even one byte gives exit status 1, while the end of the stream
// or a receive error gives 0. A failed change of user, bind or connect has a status of its own, so
// it is not mistaken for a refusal.
bool closedWithoutAnswerForNobody(std::uint16_t port, const std::string& request, const std::string& bindAddress)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (!bindAddress.empty() && ::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + bindAddress);
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        throw std::runtime_error("no user nobody");
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = ::fork();
    if (child == 0) {
        // Plain system calls only in the forked child. Exit status 0: closed without an answer.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port in local stays 0, so the kernel picks a free one on the given address.
        if (!bindAddress.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            ::_exit(4);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
            ::_exit(3);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char byte;
        ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The constructor returns without waiting for the child to connect or send; a failure there shows
// only in the result of close().
NobodyClient::NobodyClient(std::uint16_t port, const std::string& request)
{
    const passwd* nobody = ::getpwnam("nobody");
    // Nothing is ever written to this pipe: the child's read returns 0 once the last write end is
    // closed. That is why the child closes its own copy first, and why O_CLOEXEC keeps programs
    // started meanwhile from holding one open.
    int go[2];
    if (!nobody || ::pipe2(go, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start the client of the user nobody");
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    m_child = ::fork();
    if (m_child == 0) {
        // Plain system calls only in the forked child. Exit status 0: sent whole, then closed.
        ::close(go[1]);
        // Groups first and the user last: after setuid the process is no longer root and could not
        // change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
            ::_exit(3);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            ::_exit(4);
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // Its end of the stream first, acknowledged by the server's kernel: closed then, the socket
        // becomes the kernel's TIME-WAIT record of it at once, which names no owner.
        if (::shutdown(fd, SHUT_WR) != 0)
            ::_exit(5);
        tcp_info info{};
        socklen_t size = sizeof info;
        // Ten thousand rounds of one millisecond, so about ten seconds. FIN_WAIT2 means that the
        // server's side has acknowledged the end of the stream but not yet ended its own.
        for (int waited = 0; waited < 10000; ++waited) {
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_FIN_WAIT2)
                break;
            ::usleep(1000);
        }
        if (info.tcpi_state != TCP_FIN_WAIT2)
            ::_exit(6);
        ::_exit(::close(fd) == 0 ? 0 : 7);
    }
    ::close(go[0]);
    m_go = go[1];
    // A constructor that throws gets no destructor call, so the write end has to be closed here.
    if (m_child < 0) {
        ::close(m_go);
        throw std::runtime_error("cannot fork the client of the user nobody");
    }
}

// Ends a child that close() was never called for or did not see finish. The waitpid after the kill
// keeps it from staying behind as a zombie.
NobodyClient::~NobodyClient()
{
    if (m_child > 0) {
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
    }
    if (m_go >= 0)
        ::close(m_go);
}

// Works once: after the child was reaped, m_child is -1 and a further call returns false. When the
// time runs out, m_child stays set, so the destructor still kills the process.
bool NobodyClient::close()
{
    if (m_child <= 0)
        return false;
    ::close(m_go);
    // Keeps the destructor from closing this number again, which by then may belong to another
    // descriptor.
    m_go = -1;
    int status = 0;
    for (int waited = 0; waited < 10000; waited += 5) {
        const pid_t done = ::waitpid(m_child, &status, WNOHANG);
        if (done == m_child) {
            m_child = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        ::usleep(5000);
    }
    return false;
}

// Takes the first match in the system's order of interfaces. Entries without an address do occur
// in that list, hence the null check before the family is read.
std::optional<std::string> nonLoopbackAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP) ||
            (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace qv::test
