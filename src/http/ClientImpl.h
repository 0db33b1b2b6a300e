// The state behind one Client; shared by the sources that implement its steps (headers and
// retries, connecting and TLS, the wire exchange). Used by the client's thread only.
#pragma once

#include "http/Client.h"
#include "http/ConnectionPool.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv::http {

// Bounds against a broken or hostile server.
inline constexpr std::size_t maxReplyHeadSize = 64 * 1024;
inline constexpr std::uint64_t maxCollectedBody = 256ull * 1024 * 1024;
// A reply read into memory may take this many socket timeouts as a whole.
inline constexpr int replyTimeoutsPerReply = 10;

struct Client::Impl {
    enum SendStage { SEND_ALL = 0, SEND_HEAD = 1, LOG_ONLY = 2 };

    explicit Impl(Client* owner);

    Client* owner;
    EntryHandle connection;
    std::uint64_t contentLength = 0;
    bool netLog = false;
    bool expectContinue = false;
    bool viaHttpProxy = false;
    std::string proxyHostValue;
    std::uint64_t sent = 0;
    std::optional<std::string> netLogBuffer;
    std::uint64_t maxBodyInMemory = maxCollectedBody;

    void setHeaders(http::request& request);
    static std::string getUserAgentVal();
    // One exchange; false when the connection or the send step produced the reply itself.
    void perform();
    void reset();

    // Makes the held connection ready; false when a refused tunnel ended the exchange.
    bool connectSocket();
    void check_conn(const char* stage, const std::function<void()>& step);
    void callNetworkTest(const std::string& operation);
    TcpClientEntry& socket() { return *connection; }
    BlockingTcpClient& conn() { return *connection->connection; }
    void markNotReusable();

    // False when the server refused the body before its 100: `owner->reply` holds its answer.
    bool send(http::request& request, SendStage stage);
    // Interim replies are read past, except the 100 that a request waiting to send its body asks
    // for (`continueExpected`).
    void recv(const http::request& request, http::reply& reply, bool continueExpected = false);
    // The time a whole reply read into memory may take (Client::setReplyTimeLimit).
    static std::chrono::milliseconds replyTimeLimit();

    void writeNetLog(int level, const std::string& text) const;

private:
    bool openTunnel(const ProxySettings& proxy);
    void setUpTls();
    void verifyAndHandshake();
    void writeBody(const http::request& request, SendStage stage);
};

} // namespace qv::http
