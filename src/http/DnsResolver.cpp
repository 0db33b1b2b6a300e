/*
 * Turns a host name into IPv4 endpoints by putting one DNS question to each configured server in
 * turn until one gives a usable answer. resolve drives the path: buildQuery encodes the question,
 * an Exchange sends it and waits for the matching datagram, and parseReply walks the reply through
 * a ReplyReader. All questions go through the same socket, so a late reply to an earlier one can
 * still arrive and has to be told apart by sender, identifier and question. The socket and its I/O
 * context live inside the call, while the random generator lasts as long as its thread.
 */
#include "http/DnsResolver.h"

#include "http/HttpConfig.h"

#include <array>
#include <chrono>
#include <optional>
#include <random>

#include <boost/algorithm/string.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/error.hpp>

namespace qv {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

constexpr std::size_t receiveBufferSize = 16384;
constexpr std::size_t headerSize = 12;
constexpr std::size_t maxNameLength = 255;
constexpr std::size_t maxLabelLength = 63;
constexpr auto answerWait = std::chrono::seconds(1);

// Reads a reply within the bytes received; any step outside them fails the whole reading.
class ReplyReader {
public:
    explicit ReplyReader(std::string_view data) : m_data(data) {}

    // Reads the high byte first and advances pos only on success, so several reads can run in a
    // row and be checked together afterwards.
    std::optional<std::uint16_t> u16(std::size_t& pos) const
    {
        if (pos + 2 > m_data.size())
            return std::nullopt;
        const auto value = std::uint16_t((std::uint8_t(m_data[pos]) << 8) | std::uint8_t(m_data[pos + 1]));
        pos += 2;
        return value;
    }

    // Steps over a possibly compressed name; pointers must go strictly backwards so that a
    // circle of pointers cannot keep the reader going.
    bool skipName(std::size_t& pos) const
    {
        std::size_t cursor = pos;
        std::size_t length = 0;
        // Set at the first pointer only: the record goes on right after that pointer, however many
        // more jumps the name takes. With bytes C0 0C at position 30, resume becomes 32 while the
        // cursor moves to 12.
        std::optional<std::size_t> resume;
        std::size_t lowestJump = cursor;
        while (true) {
            if (cursor >= m_data.size())
                return false;
            const auto byte = std::uint8_t(m_data[cursor]);
            if (byte == 0) {
                pos = resume.value_or(cursor + 1);
                return true;
            }
            if (byte >= 192) {
                if (cursor + 1 >= m_data.size())
                    return false;
                const std::size_t target = ((byte & 0x3F) << 8) | std::uint8_t(m_data[cursor + 1]);
                if (!resume)
                    resume = cursor + 2;
                if (target >= lowestJump)
                    return false;
                lowestJump = target;
                cursor = target;
                continue;
            }
            length += byte + 1;
            if (length > maxNameLength)
                return false;
            cursor += byte + 1;
        }
    }

    std::size_t size() const { return m_data.size(); }
    std::string_view bytes(std::size_t pos, std::size_t count) const { return m_data.substr(pos, count); }

private:
    std::string_view m_data;
};

struct ParsedReply {
    std::vector<asio::ip::address_v4> addresses;
    // Counts answer records of every type, not just addresses: one CNAME and two A records give 3
    // here and two addresses.
    std::size_t answerCount = 0;
};

std::optional<ParsedReply> parseReply(std::string_view data)
{
    ReplyReader reader(data);
    if (data.size() < headerSize)
        return std::nullopt;
    // Bytes 6 to 11 hold the answer, authority and additional counts. The size check above
    // guarantees that all three reads succeed, so they are dereferenced without a check below.
    std::size_t pos = 6;
    const auto answers = reader.u16(pos);
    const auto authorities = reader.u16(pos);
    const auto additionals = reader.u16(pos);
    pos = headerSize;
    // Steps over one question: its name, then four bytes of type and class. One is enough because
    // buildQuery asks one and isAnswerToUs has already matched it.
    if (!reader.skipName(pos) || pos + 4 > data.size())
        return std::nullopt;
    pos += 4;
    ParsedReply parsed;
    parsed.answerCount = *answers;
    const std::size_t records = std::size_t(*answers) + *authorities + *additionals;
    for (std::size_t i = 0; i < records; ++i) {
        if (!reader.skipName(pos))
            return std::nullopt;
        const auto type = reader.u16(pos);
        const auto klass = reader.u16(pos);
        // Skips the time to live. If that runs past the end, the next u16 fails and the check
        // below rejects the reply.
        pos += 4;
        const auto length = reader.u16(pos);
        if (!type || !klass || !length || pos + *length > data.size())
            return std::nullopt;
        // Only A records of the answer section give addresses; others, such as CNAME, are stepped
        // over by their length. Records behind the answers are still walked, so a reply cut short
        // there is rejected whole.
        if (i < *answers && *type == 1 && *length >= 4) {
            const auto raw = reader.bytes(pos, 4);
            parsed.addresses.emplace_back(asio::ip::address_v4::bytes_type{
                std::uint8_t(raw[0]), std::uint8_t(raw[1]), std::uint8_t(raw[2]), std::uint8_t(raw[3])});
        }
        pos += *length;
    }
    return parsed;
}

std::optional<udp::endpoint> serverEndpoint(const std::string& text)
{
    boost::system::error_code ec;
    auto host = text;
    unsigned short port = 53;
    if (const auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        try {
            port = static_cast<unsigned short>(std::stoul(text.substr(colon + 1)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    const auto address = asio::ip::make_address(host, ec);
    if (ec)
        return std::nullopt;
    return udp::endpoint(address, port);
}

std::uint16_t randomId()
{
    static thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::uint16_t>{}(generator);
}

unsigned short servicePort(const std::string& service)
{
    try {
        std::size_t used = 0;
        const auto value = std::stoul(service, &used);
        // The whole text must be a number in range: 443 gives 443, while 80x, 70000 and https all
        // give 0.
        return used == service.size() && value <= 65535 ? static_cast<unsigned short>(value) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// One question to one server: the first datagram from that server with our id and question
// within the wait is the answer; anything else arriving meanwhile is dropped.
class Exchange {
public:
    Exchange(asio::io_context& io, udp::socket& socket, const udp::endpoint& server, const std::string& query)
        : m_io(io), m_socket(socket), m_server(server), m_query(query)
    {
    }

    std::optional<std::string> run(boost::system::error_code& error)
    {
        m_socket.send_to(asio::buffer(m_query), m_server, 0, error);
        if (error)
            return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + answerWait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto datagram = receiveOne(deadline, error);
            if (error)
                return std::nullopt;
            if (datagram && isAnswerToUs(*datagram))
                return datagram;
        }
        error = asio::error::timed_out;
        return std::nullopt;
    }

private:
    std::optional<std::string> receiveOne(std::chrono::steady_clock::time_point deadline,
                                          boost::system::error_code& error)
    {
        std::size_t received = 0;
        bool done = false;
        boost::system::error_code result;
        // The handler writes to locals of this call by reference, so receiveOne must not return
        // before it has run.
        m_socket.async_receive_from(asio::buffer(m_buffer), m_sender,
                                    [&](const boost::system::error_code& ec, std::size_t n) {
                                        result = ec;
                                        received = n;
                                        done = true;
                                    });
        // An io_context that ran out of work stays stopped, and without this run_one_until would
        // return 0 at once.
        m_io.restart();
        while (!done && m_io.run_one_until(deadline) > 0) {
        }
        if (!done) {
            // Cancelling only queues the handler; the loop then runs it, so that nothing refers to
            // this frame after the return. The empty result without an error lets run end with
            // timed_out.
            m_socket.cancel();
            m_io.restart();
            while (!done)
                m_io.run_one();
            return std::nullopt;
        }
        if (result && result != asio::error::operation_aborted)
            error = result;
        if (result)
            return std::nullopt;
        return std::string(m_buffer.data(), received);
    }

    bool isAnswerToUs(const std::string& datagram) const
    {
        // The size check also keeps the reads of byte 2 and of the question below within the
        // datagram.
        if (m_sender != m_server || datagram.size() < m_query.size())
            return false;
        const bool isResponse = (std::uint8_t(datagram[2]) & 0x80) != 0;
        return isResponse && datagram.compare(0, 2, m_query, 0, 2) == 0 &&
               datagram.compare(headerSize, m_query.size() - headerSize, m_query, headerSize) == 0;
    }

    asio::io_context& m_io;
    udp::socket& m_socket;
    udp::endpoint m_server;
    const std::string& m_query;
    udp::endpoint m_sender;
    std::array<char, receiveBufferSize> m_buffer{};
};

} // namespace

std::optional<std::string> dns::buildQuery(const std::string& host, std::uint16_t id)
{
    std::vector<std::string> labels;
    boost::split(labels, host, boost::is_any_of("."));
    // A final dot only says the name is complete.
    if (labels.size() > 1 && labels.back().empty())
        labels.pop_back();
    std::string name;
    for (const auto& label : labels) {
        if (label.empty() || label.size() > maxLabelLength)
            return std::nullopt;
        // The limit of 63 keeps the top two bits of the length byte clear, which would otherwise
        // mark a compression pointer. The host a.bc becomes 1 a 2 b c 0, six bytes, and the query
        // 12 + 6 + 4 = 22 bytes.
        name += char(label.size());
        name += label;
    }
    name += '\0';
    if (name.size() > maxNameLength)
        return std::nullopt;
    std::string query{char(id >> 8), char(id & 0xFF), 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00};
    return query + name + std::string{0x00, 0x01, 0x00, 0x01};
}

tcp::resolver::results_type resolve(asio::io_context&, const std::string& host, const std::string& service,
                                    boost::system::error_code& error)
{
    error = asio::error::host_not_found;
    if (!http::config::fallbackDnsEnabled())
        return {};
    // A name DNS cannot carry as it is would be asked about as another name: ask nothing.
    if (!dns::buildQuery(host, 0))
        return {};
    asio::io_context io;
    udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) {
        error = ec;
        return {};
    }
    // Until a server answers, the error is why none did: a caller can tell an unknown name from a
    // resolver it cannot reach.
    bool answered = false;
    for (const auto& text : http::config::fallbackDnsServers()) {
        const auto server = serverEndpoint(text);
        if (!server)
            continue;
        // The dereference relies on the check above: whether a name can be encoded depends on the
        // host, not on the identifier.
        const auto query = *dns::buildQuery(host, randomId());
        boost::system::error_code exchangeError;
        const auto datagram = Exchange(io, socket, *server, query).run(exchangeError);
        if (!datagram) {
            // Once a server has answered, later timeouts no longer replace host_not_found. A
            // timeout, an empty answer and another timeout end as host_not_found; timeouts alone
            // end as timed_out.
            if (!answered)
                error = exchangeError;
            continue;
        }
        answered = true;
        error = asio::error::host_not_found;
        const auto parsed = parseReply(*datagram);
        if (!parsed || parsed->answerCount == 0)
            continue;
        std::vector<tcp::endpoint> endpoints;
        for (const auto& address : parsed->addresses)
            endpoints.emplace_back(address, servicePort(service));
        error = {};
        return tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), host, service);
    }
    return {};
}

} // namespace qv
