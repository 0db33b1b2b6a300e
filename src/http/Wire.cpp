// What goes over a client's connection: the request head and body, the Expect/100 exchange, the
// reply head and its chunked, sized or close-delimited body, and the net-log blocks of both.
#include "core/Log.h"
#include "http/ClientImpl.h"
#include "utils/Error.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <istream>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::http {

namespace {

namespace asio = boost::asio;

constexpr int switchingProtocols = 101;
constexpr int maxInterimReplies = 16;

std::string markers(const char* direction, const request& r, const BlockingTcpClient& connection)
{
    return fmt::format("---------- [{}: {} {}] ----------\r\n---------- [TCP/IP: {}] ----------\r\n", direction,
                       r.method, r.uri, connection.getEndpoints());
}

std::string readError(std::uint64_t asked, std::uint64_t got)
{
    return fmt::format("Read error. Expected {}. Read {}", asked, got);
}

// Emits the reply's block when the receive step ends, also when it ends with an error.
struct ReplyLog {
    const Client::Impl& impl;
    std::optional<std::string> text;
    ~ReplyLog()
    {
        if (text)
            impl.writeNetLog(2, *text);
    }
    void add(std::string_view part)
    {
        if (text)
            text->append(part);
    }
};

[[noreturn]] void throwBodyTooLarge(std::uint64_t limit)
{
    QV_THROW(std::runtime_error(fmt::format("Reply body exceeds {} bytes", limit)));
}

// Where a reply body goes: the client's writer, or memory up to the client's bound.
class BodySink {
public:
    BodySink(const Client::ResponseWriter* writer, std::uint64_t limit) : m_writer(writer), m_limit(limit) {}

    bool toWriter() const { return m_writer != nullptr; }
    const std::string& collected() const { return m_collected; }

    // A body of known length is refused before it is read, and its room taken at once.
    void expect(std::uint64_t length)
    {
        if (m_writer)
            return;
        if (length > m_limit)
            throwBodyTooLarge(m_limit);
        m_collected.reserve(length);
    }

    void take(asio::streambuf& buffer, std::uint64_t count)
    {
        if (m_writer) {
            (*m_writer)(buffer, count);
            return;
        }
        if (m_collected.size() + count > m_limit)
            throwBodyTooLarge(m_limit);
        const auto* data = asio::buffer_cast<const char*>(buffer.data());
        m_collected.append(data, count);
        buffer.consume(count);
    }

private:
    const Client::ResponseWriter* m_writer;
    std::uint64_t m_limit;
    std::string m_collected;
};

// While it lives, the connection's reads must all end by one deadline (besides each read's own
// timeout), so that a server cannot keep the client with a reply that trickles in.
class ReplyTimeLimit {
public:
    ReplyTimeLimit(BlockingTcpClient& connection, std::chrono::milliseconds limit) : m_connection(connection)
    {
        m_connection.setDeadline(std::chrono::steady_clock::now() + limit);
    }
    ReplyTimeLimit(const ReplyTimeLimit&) = delete;
    ReplyTimeLimit& operator=(const ReplyTimeLimit&) = delete;
    ~ReplyTimeLimit() { lift(); }

    // A body streamed to the caller's writer may take as long as it needs.
    void lift() { m_connection.setDeadline(std::nullopt); }

private:
    BlockingTcpClient& m_connection;
};

struct Framing {
    std::uint64_t length = 0;
    bool lengthKnown = false;
    bool chunked = false;
    bool closeDelimited = false;
    // Transfer codings other than one final "chunked", which this reader cannot take apart.
    bool otherCoding = false;
    bool transferEncoding = false;
};

// A reply this reader cannot frame with certainty: whatever follows on its connection may be part
// of it, so the connection is never used again.
[[noreturn]] void unframed(Client::Impl& impl, const std::string& what)
{
    impl.markNotReusable();
    QV_THROW(std::runtime_error(what));
}

// One line of a chunked body (size line or trailer), without its CRLF; a bare LF is refused.
std::string chunkLine(Client::Impl& impl, asio::streambuf& buffer)
{
    impl.check_conn("read_until", [&] { impl.conn().read_until(buffer, "\r\n"); });
    std::istream stream(&buffer);
    std::string line;
    std::getline(stream, line);
    if (line.empty() || line.back() != '\r' || line.find('\r') != line.size() - 1)
        unframed(impl, "Invalid chunk line");
    line.pop_back();
    return line;
}

// The size of a chunk line: hex digits, then nothing or white space and extensions after ";".
std::uint64_t chunkSize(Client::Impl& impl, std::string_view line)
{
    const auto digits = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
    auto rest = line.substr(digits.size());
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
    std::uint64_t size = 0;
    const auto* end = digits.data() + digits.size();
    const auto parsed = std::from_chars(digits.data(), end, size, 16);
    if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != end || (!rest.empty() && rest.front() != ';'))
        unframed(impl, "Invalid chunk size");
    return size;
}

void readChunked(Client::Impl& impl, asio::streambuf& buffer, BodySink& sink, std::uint64_t length,
                 std::uint64_t& received)
{
    auto& owner = *impl.owner;
    while (true) {
        const std::uint64_t size = chunkSize(impl, chunkLine(impl, buffer));
        if (size == 0)
            break;
        for (auto left = size; left > 0;) {
            if (buffer.size() == 0)
                impl.check_conn("read", [&] { impl.conn().read(buffer, 1); });
            const auto take = std::min<std::uint64_t>(left, buffer.size());
            sink.take(buffer, take);
            left -= take;
        }
        while (buffer.size() < 2)
            impl.check_conn("read", [&] { impl.conn().read(buffer, 2 - buffer.size()); });
        const auto* end = asio::buffer_cast<const char*>(buffer.data());
        if (end[0] != '\r' || end[1] != '\n')
            unframed(impl, "Chunk without its line end");
        buffer.consume(2);
        received += size;
        if (owner.progress)
            owner.progress(length, received, false);
    }
    // Trailers are read and dropped, within the bound of a head, so that the next reply starts clean.
    std::size_t trailers = 0;
    for (std::string line; !(line = chunkLine(impl, buffer)).empty();) {
        trailers += line.size() + 2;
        if (trailers > maxReplyHeadSize)
            unframed(impl, fmt::format("Reply trailers exceed {} bytes", maxReplyHeadSize));
    }
}

void readSized(Client::Impl& impl, asio::streambuf& buffer, BodySink& sink, std::uint64_t length,
               std::uint64_t& received)
{
    auto& owner = *impl.owner;
    const auto first = std::min<std::uint64_t>(buffer.size(), length);
    sink.take(buffer, first);
    received += first;
    while (received < length) {
        std::size_t got = 0;
        impl.check_conn("read", [&] { got = impl.conn().read(buffer, 1); });
        const auto take = std::min<std::uint64_t>(buffer.size(), length - received);
        sink.take(buffer, take);
        received += take;
        if (got == 0 || received == length)
            break;
        if (owner.progress)
            owner.progress(length, received, false);
    }
}

// A body without length that ends with the connection.
void readToClose(Client::Impl& impl, asio::streambuf& buffer, BodySink& sink, std::uint64_t& received)
{
    while (true) {
        received += buffer.size();
        sink.take(buffer, buffer.size());
        std::size_t got = 0;
        impl.check_conn("read", [&] { got = impl.conn().readToEnd(buffer, 0); });
        if (got == 0)
            return;
    }
}

void readBody(Client::Impl& impl, const request& request, reply& reply, asio::streambuf& buffer,
              ReplyLog& log, const Framing& framing, ReplyTimeLimit& timeLimit)
{
    auto& owner = *impl.owner;
    const auto length = framing.lengthKnown ? framing.length : 0;
    if (owner.progress)
        owner.progress(length, 0, false);
    // A 304 has no body whatever its headers say. Bytes already behind a bodiless reply are a
    // body it must not have, or another reply smuggled in.
    if (reply.status == reply::no_content || reply.status == reply::not_modified || request.method == "HEAD") {
        if (buffer.size() > 0)
            unframed(impl, fmt::format("Bytes after a reply {} without body", int(reply.status)));
        // The body a 204 or 304 announces may still be on its way, in a later segment: nothing
        // that comes on this connection can be told from it. A HEAD reply's length is the
        // resource's, and a server that wrongly sends that body sends it just the same: only the
        // reply of an empty resource leaves nothing that could follow.
        const bool bodyMayFollow = request.method == "HEAD"
                                       ? framing.transferEncoding || !framing.lengthKnown || framing.length > 0
                                       : framing.transferEncoding || framing.length > 0;
        if (bodyMayFollow)
            impl.markNotReusable();
        return;
    }
    const bool toWriter = owner.responseWriter && reply.status >= 200 && reply.status <= 299;
    if (toWriter)
        timeLimit.lift();
    BodySink sink(toWriter ? &owner.responseWriter : nullptr, impl.maxBodyInMemory);
    if (framing.lengthKnown && !framing.chunked)
        sink.expect(length);
    std::uint64_t received = 0;
    if (framing.chunked)
        readChunked(impl, buffer, sink, length, received);
    else if (framing.lengthKnown)
        readSized(impl, buffer, sink, length, received);
    else if (framing.closeDelimited)
        readToClose(impl, buffer, sink, received);
    else
        unframed(impl, "Reply without length on a kept connection");
    if (toWriter && received > 0)
        log.add(fmt::format("[Binary data {}B]", received));
    else if (!toWriter)
        log.add(sink.collected());
    if (owner.progress)
        owner.progress(length, length, false);
    if (!toWriter)
        reply.content = sink.collected();
}

// The length a Content-Length value gives: decimal digits only, within 64 bits.
std::optional<std::uint64_t> contentLength(std::string_view value)
{
    std::uint64_t length = 0;
    const auto* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, length);
    if (value.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return length;
}

// A header name is a token: no white space before the colon, no control characters.
bool validHeaderName(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
    });
}

// The codings of a Transfer-Encoding value, added to what earlier headers gave.
void addCodings(Framing& framing, std::string_view value)
{
    framing.transferEncoding = true;
    while (!value.empty()) {
        const auto comma = value.find(',');
        auto coding = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const auto first = coding.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            continue;
        coding = coding.substr(first, coding.find_last_not_of(" \t") - first + 1);
        // Chunked must come once, and last.
        if (framing.chunked || !iequals(coding, "chunked"))
            framing.otherCoding = true;
        framing.chunked = framing.chunked || iequals(coding, "chunked");
    }
}

// One header line: the name before the first ":", the value after it without the white space
// around it (both optional in HTTP) and without what follows a carriage return.
header headerOfLine(std::string_view line)
{
    line = line.substr(0, line.find('\r'));
    const auto colon = line.find(':');
    header h;
    h.name = std::string(line.substr(0, colon));
    if (colon == std::string_view::npos)
        return h;
    auto value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    h.value = std::string(value.substr(0, value.find_last_not_of(" \t") + 1));
    return h;
}

// Framings a reader could take two ways are refused: the next reply on the connection would
// start where this reader guessed. (A 204 or 304 ends with its head whatever it announces; bytes
// behind it are refused when the body would be read.)
void checkFraming(Client::Impl& impl, const request& request, const std::string& version, Framing& framing)
{
    if (framing.transferEncoding && (framing.otherCoding || !framing.chunked))
        unframed(impl, "Unsupported Transfer-Encoding");
    if (framing.chunked && framing.lengthKnown)
        unframed(impl, "Content-Length with Transfer-Encoding");
    // An HTTP/1.0 reply without a length ends with its connection.
    if (version == "HTTP/1.0" && !framing.lengthKnown && !framing.chunked && request.method != "CONNECT") {
        impl.markNotReusable();
        framing.closeDelimited = true;
    }
}

// The header lines of a head up to the blank line. A continuation line (obs-fold) is joined to the
// line before it with one blank, as a client must read it; one before any header is refused.
std::vector<std::string> headerLines(Client::Impl& impl, std::istream& stream)
{
    const auto trimmed = [](std::string_view text) {
        text = text.substr(0, text.find('\r'));
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            return std::string_view();
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    };
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(stream, line) && line != "\r") {
        if (line.empty() || (line.front() != ' ' && line.front() != '\t')) {
            lines.push_back(std::move(line));
            continue;
        }
        if (lines.empty())
            unframed(impl, "Invalid reply header");
        auto& joined = lines.back();
        joined.erase(std::min(joined.find('\r'), joined.find_last_not_of(" \t\r") + 1));
        joined += ' ';
        joined += trimmed(line);
    }
    return lines;
}

// Reads one reply head (the status line and the headers) into the reply and tells how its body is
// framed. Lengths that are malformed, or repeated with different values, end the connection.
Framing readReplyHead(Client::Impl& impl, const request& request, reply& reply, asio::streambuf& buffer,
                      ReplyLog& log)
{
    try {
        impl.check_conn("read_until", [&] { impl.conn().read_until(buffer, "\r\n\r\n"); });
    } catch (const std::system_error& e) {
        if (e.code() == std::error_code(boost::system::error_code(asio::error::not_found)))
            QV_THROW(std::runtime_error(fmt::format("Reply head exceeds {} bytes", maxReplyHeadSize)));
        throw;
    }

    std::istream stream(&buffer);
    std::string version;
    unsigned status = 0;
    stream >> version >> status;
    std::getline(stream, reply.statusMessage);
    if (!stream || !version.starts_with("HTTP/") || status < 100 || status > 999)
        QV_THROW(std::runtime_error("Invalid response"));
    reply.status = reply::status_type(status);
    reply.headers.clear();
    log.add(fmt::format("{} {} {}\n", version, status, reply.statusMessage));

    Framing framing;
    const bool isConnect = request.method == "CONNECT";
    for (const auto& line : headerLines(impl, stream)) {
        header h = headerOfLine(line);
        log.add(fmt::format("{}: {}\r\n", h.name, h.value));
        // "Content-Length : 5" is no length to one reader and a length to another.
        if (!validHeaderName(h.name) || line.find(':') == std::string::npos)
            unframed(impl, "Invalid reply header");
        if (iequals(h.name, "Content-Length")) {
            const auto length = contentLength(h.value);
            if (!length || (framing.lengthKnown && *length != framing.length))
                unframed(impl, fmt::format("Invalid Content-Length '{}'", h.value));
            framing.length = *length;
            framing.lengthKnown = true;
        } else if (iequals(h.name, "Transfer-Encoding")) {
            addCodings(framing, h.value);
        } else if (iequals(h.name, "Connection") && iequals(h.value, "close") && !isConnect) {
            impl.markNotReusable();
            framing.closeDelimited = true;
        }
        reply.headers.push_back(std::move(h));
    }
    log.add("\r\n");
    checkFraming(impl, request, version, framing);
    return framing;
}

// A blank, a line break or another control character in the target would end the request line
// early, and what follows would be read as headers or as a request of its own.
void refuseUnsafeTarget(std::string_view target)
{
    const auto unsafe = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7F'; };
    if (std::any_of(target.begin(), target.end(), unsafe))
        QV_THROW(std::invalid_argument("Request target holds a blank or a control character"));
}

} // namespace

bool Client::Impl::send(http::request& request, SendStage stage)
{
    if (stage != LOG_ONLY) {
        auto target = request.path.empty() ? std::string("/") : request.path;
        refuseUnsafeTarget(target);
        if (viaHttpProxy)
            target = "http://" + proxyHostValue + target;
        auto head = fmt::format("{} {} HTTP/{}.{}\r\n", request.method, target, request.versionMajor,
                                request.versionMinor);
        for (const auto& h : request.headers)
            head += fmt::format("{}: {}\r\n", h.name, h.value);
        head += "\r\n";
        if (netLog)
            netLogBuffer = markers("To", request, conn()) + head;
        check_conn("write", [&] { conn().write(asio::buffer(head)); });
        sent = 0;
        if (contentLength > 0) {
            if (owner->progress)
                owner->progress(contentLength, 0, true);
            if (owner->chunkSource || owner->bodyReader || stage == SEND_HEAD) {
                if (expectContinue) {
                    if (netLogBuffer)
                        writeNetLog(1, *std::exchange(netLogBuffer, std::string()));
                    http::reply interim;
                    recv(request, interim, true);
                    if (interim.status != reply::continue_) {
                        markNotReusable();
                        owner->reply = std::move(interim);
                        netLogBuffer.reset();
                        return false;
                    }
                    if (netLog)
                        netLogBuffer = markers("To", request, conn());
                }
                if (stage == SEND_HEAD)
                    return true;
                writeBody(request, stage);
            } else {
                check_conn("write", [&] { conn().write(asio::buffer(request.body)); });
                sent += request.body.size();
            }
            if (owner->progress)
                owner->progress(contentLength, sent, true);
        }
        if (stage == SEND_HEAD)
            return true;
    }
    if (netLogBuffer) {
        if (!request.body.empty())
            netLogBuffer->append(request.body);
        else if (sent > 0 && (owner->chunkSource || owner->bodyReader || expectContinue))
            netLogBuffer->append(fmt::format("[Binary data {}B]", sent));
        writeNetLog(1, *netLogBuffer);
        netLogBuffer.reset();
    }
    return true;
}

void Client::Impl::writeBody(const http::request&, SendStage)
{
    auto remaining = contentLength;
    if (owner->chunkSource) {
        // No larger than the body: a small body does not pay for clearing a whole buffer.
        const auto bufferSize = [&] {
            return std::max<std::uint64_t>(1, std::min(remaining, Client::transferBufferSize()));
        };
        std::vector<char> buffer(bufferSize());
        while (remaining > 0) {
            const auto piece = std::min<std::uint64_t>(remaining, buffer.size());
            const auto got = owner->chunkSource(buffer.data(), piece);
            if (got != piece)
                QV_THROW(std::runtime_error(readError(piece, got)));
            check_conn("write", [&] { conn().write(asio::buffer(buffer.data(), piece)); });
            sent += piece;
            remaining -= piece;
            if (remaining > 0 && owner->progress)
                owner->progress(contentLength, sent, true);
            if (remaining > 0 && bufferSize() != buffer.size())
                buffer.resize(bufferSize());
        }
        return;
    }
    while (remaining > 0) {
        const auto piece = std::min<std::uint64_t>(remaining, Client::transferBufferSize());
        const auto [data, got] = owner->bodyReader(piece);
        if (got != piece)
            QV_THROW(std::runtime_error(readError(piece, got)));
        check_conn("write", [&, data = data] { conn().write(asio::buffer(data, piece)); });
        sent += piece;
        remaining -= piece;
    }
}

void Client::Impl::recv(const http::request& request, http::reply& reply, bool continueExpected)
{
    ReplyLog log{*this, std::nullopt};
    if (netLog)
        log.text = markers("From", request, conn());
    ReplyTimeLimit timeLimit(conn(), replyTimeLimit());
    asio::streambuf buffer(maxReplyHeadSize);
    Framing framing;
    for (int interim = 0;; ++interim) {
        framing = readReplyHead(*this, request, reply, buffer, log);
        if (reply.status >= 200 || (reply.status == reply::continue_ && continueExpected))
            break;
        // An interim reply (102, 103, a 100 nobody waits for) announces the real one, which follows
        // on the same connection; a 101 would switch to a protocol this client does not speak.
        if (reply.status == switchingProtocols || interim == maxInterimReplies) {
            markNotReusable();
            QV_THROW(std::runtime_error(fmt::format("Unexpected reply {}", int(reply.status))));
        }
    }
    // Reads take as much as the buffer has room for: make the room once, not 512 bytes at a time.
    buffer.prepare(buffer.max_size() - buffer.size());

    const bool isConnect = request.method == "CONNECT";
    const bool noBody = reply.status == reply::continue_ || (reply.status == reply::ok && isConnect);
    if (!noBody) {
        readBody(*this, request, reply, buffer, log, framing, timeLimit);
        // Nothing was asked for after this reply: bytes behind it are no reply to a later request.
        if (buffer.size() > 0)
            markNotReusable();
    }
    if (socket().getLastUseTime() > 0)
        socket().setLastUseTime(pool::now());
}

} // namespace qv::http
