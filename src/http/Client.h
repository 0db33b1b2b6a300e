// The daemon's blocking HTTP/1.1 client over TCP and TLS, with proxy tunnels, pooled connections,
// retries, resumable downloads and the net log. One instance serves one thread at a time and
// blocks it for the whole exchange; several instances may run on different threads at once.
#pragma once

#include "core/CoreModule.h"
#include "http/Message.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/streambuf.hpp>
#include <boost/exception/info.hpp>

namespace qv::http {

// Attached to every failed socket step after the connection was resolved; a download starts a
// new pass on exactly these errors.
using socket_disconnected = boost::error_info<struct socket_disconnected_tag, bool>;

// True when the exception carries the socket-disconnected mark.
bool isSocketDisconnected(const std::exception& e);

class Client {
public:
    using Progress = std::function<void(std::uint64_t total, std::uint64_t done, bool upload)>;
    using BeforeTry = std::function<void(std::uint64_t attempt)>;
    using ChunkSource = std::function<std::uint64_t(char* buffer, std::uint64_t count)>;
    using BodyReader = std::function<std::pair<const char*, std::uint64_t>(std::uint64_t count)>;
    using ResponseWriter = std::function<std::uint64_t(boost::asio::streambuf& buffer, std::uint64_t count)>;

    struct ProxySettings {
        bool enabled = false;
        bool hasCredentials = false;
        std::string host;
        std::string user;
        std::string password;
        header authorization;
        std::string port;
    };

    Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    virtual ~Client();

    http::reply reply;
    http::request request;
    bool keepAlive = true;
    std::uint64_t attempts = 1;
    Progress progress;
    BeforeTry beforeTry;
    ChunkSource chunkSource;
    BodyReader bodyReader;
    ResponseWriter responseWriter;

    void execute();
    // The most a reply body may take in memory (256 MiB unless lowered); a larger one fails the
    // try. Bodies that go to the response writer are not held and not limited.
    void setMaxBodyInMemory(std::uint64_t bytes);
    void prepareSend();
    std::uint64_t write(const char* bytes, std::uint64_t count);
    void finalizeSend();
    void reset();

    static http::reply putFile(const std::filesystem::path& file, const std::string& url,
                               const std::string& contentType, Progress progress);
    static void getFile(const std::filesystem::path& file, const std::string& url, Progress progress);
    static http::reply easyExecute(const std::string& url, const std::string& method);

    static void setTransferBufferSize(std::uint64_t size);
    static std::uint64_t transferBufferSize();
    static bool testConnection(const std::string& url, int count = 0, bool flag = false);
    // Tests at once and sleeps only while the test fails; `check` runs before each test and at least
    // every second while it waits, and leaves the wait by throwing (a stopped job).
    static bool testConnection(const std::string& url, const std::function<void()>& check);
    static const ProxySettings& getProxyConiguratoin();
    // Forgets the proxy settings read so far, so the next request reads `HttpProxy` again.
    static void reloadProxyConfiguration();
    // The pause between two tries of `execute` (3 seconds); tests shorten it.
    static void setRetryPause(std::chrono::milliseconds pause);
    // The longest a reply read into memory may take, head and body together: ten times the
    // socket timeout, or this limit when a test sets one (0 goes back to the default).
    static void setReplyTimeLimit(std::chrono::milliseconds limit);

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

class FileContentReader {
public:
    FileContentReader(const std::filesystem::path& file, std::uint64_t offset);
    FileContentReader(const FileContentReader&) = delete;
    FileContentReader& operator=(const FileContentReader&) = delete;
    virtual std::uint64_t read(char* buffer, std::uint64_t count);
    virtual ~FileContentReader();
    void reset();

private:
    std::ifstream m_file;
    std::uint64_t m_offset;
};

class FileContentWriter {
public:
    FileContentWriter(const std::filesystem::path& file, std::uint64_t& counter, std::uint64_t offset);
    FileContentWriter(const FileContentWriter&) = delete;
    FileContentWriter& operator=(const FileContentWriter&) = delete;
    virtual std::uint64_t write(boost::asio::streambuf& buffer, std::uint64_t count);
    virtual ~FileContentWriter();

private:
    std::fstream m_file;
    std::uint64_t& m_counter;
    std::vector<char> m_staging;
};

} // namespace qv::http
