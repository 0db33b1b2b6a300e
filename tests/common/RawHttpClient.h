// A raw HTTP/1.x client over a loopback socket for tests of the local server: it sends bytes as
// given (pipelined, split or malformed requests alike) and reads replies framed by Content-Length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content;

    // The values of the headers of that name (any case).
    std::vector<std::string> header(const std::string& name) const;
    std::string first(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(content); }
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port, const std::string& address = "127.0.0.1");
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient();

    void send(const std::string& bytes);
    // The next reply, or nothing when the server closed the connection first.
    std::optional<HttpReply> read();
    // True when the server closed the connection (reads end of stream) within a second.
    bool closedByServer();
    int descriptor() const { return m_fd; }

private:
    int m_fd = -1;
    std::string m_pending;
};

// Whether the test may act as the user nobody (it runs as root and the user exists).
bool canActAsNobody();

// Sends the request over a new connection from a forked process running as the user nobody; true
// when the server closed that connection without answering. With `bindAddress` the client's socket
// takes that local address first. Needs canActAsNobody().
bool closedWithoutAnswerForNobody(std::uint16_t port, const std::string& request, const std::string& bindAddress = {});

// A client of the user nobody in a forked process that the test moves step by step: it connects
// and sends the request at once, then, when told to, ends its stream and closes its socket without
// reading. Needs canActAsNobody().
class NobodyClient {
public:
    NobodyClient(std::uint16_t port, const std::string& request);
    NobodyClient(const NobodyClient&) = delete;
    NobodyClient& operator=(const NobodyClient&) = delete;
    ~NobodyClient();

    // Has the client close its socket and waits for its process to end (ten seconds at most); true
    // when it had connected, sent the whole request and closed.
    bool close();

private:
    int m_child = -1;
    int m_go = -1;
};

// An IPv4 address of this machine outside the loopback range, or nothing when it has none.
std::optional<std::string> nonLoopbackAddress();

} // namespace qv::test
