// The HTTP client's reply reading (head, chunked, sized and close-delimited bodies) on hostile
// bytes: a loopback server answers each request with the input and closes. The client must never
// crash, and a 2xx body must come out the same whether the client keeps it in memory or hands it
// to a response writer.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "http/Client.h"
#include "http/ConnectionPool.h"
#include "http/HttpConfig.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class LoopbackHttp {
public:
    LoopbackHttp() : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0))
    {
        std::thread([this] { serve(); }).detach();
    }

    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

    void answerWith(std::string input)
    {
        std::lock_guard lock(m_mutex);
        m_input = std::move(input);
    }

private:
    // One connection at a time: the request head is read whole before the answer goes out, so
    // that closing never resets a connection with unread bytes.
    void serve()
    {
        while (true) {
            tcp::socket socket(m_io);
            boost::system::error_code error;
            m_acceptor.accept(socket, error);
            if (error)
                continue;
            asio::streambuf head(64 * 1024);
            asio::read_until(socket, head, "\r\n\r\n", error);
            if (error)
                continue;
            std::string answer;
            {
                std::lock_guard lock(m_mutex);
                answer = m_input;
            }
            asio::write(socket, asio::buffer(answer), error);
            socket.shutdown(tcp::socket::shutdown_send, error);
        }
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    std::string m_input;
};

LoopbackHttp& loopbackHttp()
{
    // Never destroyed: its thread serves until the process ends.
    static auto* server = [] {
        ::unsetenv("http_proxy");
        qv::http::config::set("HttpProxy", "");
        qv::http::config::set("SocketTimeout", "1");
        qv::http::config::set("NetLog", "yes");
        qv::http::config::set(qv::http::config::FALLBACK_DNS_SERVERS, "127.0.0.1:9");
        qv::http::pool::setPeriodicSweep(false);
        return new LoopbackHttp;
    }();
    return *server;
}

struct Exchange {
    bool completed = false;
    int status = 0;
    std::string body;
};

Exchange exchange(const std::string& url, bool toWriter)
{
    qv::http::Client client;
    client.keepAlive = false;
    client.attempts = 1;
    client.request.method = "GET";
    client.request.uri = url;
    std::string written;
    if (toWriter)
        client.responseWriter = [&written](asio::streambuf& buffer, std::uint64_t count) {
            if (count > buffer.size())
                std::abort();
            written.append(asio::buffer_cast<const char*>(buffer.data()), count);
            buffer.consume(count);
            return count;
        };
    Exchange result;
    try {
        client.execute();
    } catch (const std::exception&) {
        return result;
    }
    result.completed = true;
    result.status = int(client.reply.status);
    const bool viaWriter = toWriter && result.status >= 200 && result.status <= 299;
    result.body = viaWriter ? written : client.reply.content;
    if (!viaWriter && !written.empty())
        std::abort();
    return result;
}

std::string loopbackUrl()
{
    return "http://127.0.0.1:" + std::to_string(loopbackHttp().port()) + "/fuzz";
}

} // namespace

// The server's thread and the scheduler the connection pool starts are up before the first input:
// libFuzzer's leak check would take a thread that has not yet started for a leak.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    loopbackHttp().answerWith("HTTP/1.1 204 No Content\r\n\r\n");
    exchange(loopbackUrl(), false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    loopbackHttp().answerWith(std::string(reinterpret_cast<const char*>(data), size));
    const auto url = loopbackUrl();
    const auto inMemory = exchange(url, false);
    const auto viaWriter = exchange(url, true);
    if (inMemory.completed != viaWriter.completed)
        std::abort();
    if (inMemory.completed && (inMemory.status != viaWriter.status || inMemory.body != viaWriter.body))
        std::abort();
    return 0;
}
