// The built-in resolver on hostile replies: a loopback DNS server answers every query with the
// input, carrying the query's id and question so that the resolver takes it as the answer, and
// the resolver must never crash, nor give an address with another port than the one asked for.
//
// Input: 12 header bytes (the id is replaced, the response bit set), then the records after the
// question; the question of the query is put between them.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "http/DnsResolver.h"
#include "http/HttpConfig.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::size_t dnsFuzzHeaderSize = 12;

class LoopbackDns {
public:
    LoopbackDns() : m_socket(m_io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0))
    {
        std::thread([this] { serve(); }).detach();
    }

    unsigned short port() const { return m_socket.local_endpoint().port(); }

    void answerWith(std::string input)
    {
        std::lock_guard lock(m_mutex);
        m_input = std::move(input);
    }

private:
    void serve()
    {
        char query[512];
        while (true) {
            udp::endpoint client;
            boost::system::error_code error;
            const auto size = m_socket.receive_from(asio::buffer(query), client, 0, error);
            if (error || size < dnsFuzzHeaderSize)
                continue;
            m_socket.send_to(asio::buffer(reply(std::string(query, size))), client, 0, error);
        }
    }

    std::string reply(const std::string& query)
    {
        std::lock_guard lock(m_mutex);
        std::string head = m_input.substr(0, dnsFuzzHeaderSize);
        head.resize(dnsFuzzHeaderSize, '\0');
        head[0] = query[0];
        head[1] = query[1];
        head[2] = char(head[2] | 0x80);
        const auto records = m_input.size() > dnsFuzzHeaderSize ? m_input.substr(dnsFuzzHeaderSize) : "";
        return head + query.substr(dnsFuzzHeaderSize) + records;
    }

    asio::io_context m_io;
    udp::socket m_socket;
    std::mutex m_mutex;
    std::string m_input;
};

LoopbackDns& loopbackDns()
{
    // Never destroyed: its thread serves until the process ends.
    static auto* server = [] {
        auto* dns = new LoopbackDns;
        qv::http::config::set(qv::http::config::FALLBACK_DNS, "yes");
        qv::http::config::set(qv::http::config::FALLBACK_DNS_SERVERS, "127.0.0.1:" + std::to_string(dns->port()));
        return dns;
    }();
    return *server;
}

boost::asio::ip::tcp::resolver::results_type resolveFuzzName(boost::system::error_code& error)
{
    asio::io_context unused;
    return qv::resolve(unused, "fuzz.example.test", "8443", error);
}

} // namespace

// The server's thread is up before the first input: libFuzzer's leak check would take a thread
// that has not yet started for a leak.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    loopbackDns();
    boost::system::error_code error;
    resolveFuzzName(error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    loopbackDns().answerWith(std::string(reinterpret_cast<const char*>(data), size));
    boost::system::error_code error;
    const auto results = resolveFuzzName(error);
    for (const auto& entry : results)
        if (entry.endpoint().port() != 8443)
            std::abort();
    if (error && !results.empty())
        std::abort();
    return 0;
}
