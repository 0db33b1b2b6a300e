/*
 * Builds request headers, runs an exchange with retries, and layers whole-file upload and
 * resumable download on top. `execute` prepares the headers once, then repeats `Impl::perform`,
 * which connects, sends and receives, until a try succeeds or the limit is reached. A caller that
 * streams a body itself calls `prepareSend`, then `write` until the body is out, then
 * `finalizeSend`; that path has no retry. A failed try sets the pool entry's last-use time to 0,
 * so that the next one opens a new connection. Buffer size, retry pause and reply time limit are
 * atomics shared by the clients of the process.
 */
#include "http/Client.h"

#include "core/Log.h"
#include "http/ClientImpl.h"
#include "http/HttpConfig.h"
#include "utils/Error.h"

#include <atomic>
#include <charconv>
#include <ctime>
#include <thread>

#include <boost/exception/get_error_info.hpp>

namespace qv::http {

namespace {

// A try count of 0 asks for no limit; a broken server still must not keep a thread forever.
constexpr std::uint64_t maxUnboundedAttempts = 1000;
// Together these allow 50 * 10 = 500 tries for one file; a new pass resumes from the byte count
// the last one reached.
constexpr std::uint64_t maxDownloadPasses = 50;
constexpr std::uint64_t downloadAttempts = 10;

std::atomic<std::uint64_t> transferBuffer{65536};
std::atomic<std::chrono::milliseconds::rep> retryPauseMs{3000};
std::atomic<std::chrono::milliseconds::rep> replyTimeLimitMs{0};

// Gives the UTC time of day without the date: 3661 becomes "01:01:01". `gmtime_r` fills the local
// struct, where `gmtime` would share one static struct between client threads.
std::string clockText(std::int64_t seconds)
{
    const std::time_t time = seconds;
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// Stops at the first character that is no digit of `base`, so "100-199/500" gives 100. Text that
// starts with no digit, and a number too large for 64 bits, leave the 0 set here.
std::uint64_t leadingNumber(std::string_view text, int base = 10)
{
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, base);
    return value;
}

bool isDefaultPort(const request& r)
{
    return (r.scheme == 0 && r.port == "80") || (r.scheme == 1 && r.port == "443");
}

// "bytes START-END/TOTAL": START and, when given, TOTAL.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> contentRange(const reply& r)
{
    const auto values = r.findHeader("Content-Range");
    if (values.empty())
        return {};
    std::string_view text = values.front();
    const auto space = text.find(' ');
    if (space == std::string_view::npos)
        return {};
    text.remove_prefix(space + 1);
    std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> result;
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front())))
        result.first = leadingNumber(text);
    const auto slash = text.find('/');
    if (slash != std::string_view::npos && slash + 1 < text.size() && text[slash + 1] != '*')
        result.second = leadingNumber(text.substr(slash + 1));
    return result;
}

// Throws if the file is missing. An open stream keeps its old position, so a writer has to be
// closed before this and opened again after it.
void truncateFile(const std::filesystem::path& file)
{
    std::filesystem::resize_file(file, 0);
}

} // namespace

bool isSocketDisconnected(const std::exception& e)
{
    // A cross-cast between unrelated bases: it succeeds when the thrown object derives from both
    // `std::exception` and `boost::exception`, which is where the mark is stored.
    const auto* info = dynamic_cast<const boost::exception*>(&e);
    if (!info)
        return false;
    const bool* mark = boost::get_error_info<socket_disconnected>(*info);
    return mark && *mark;
}

// The net log setting is read once here; a later change in the configuration reaches only clients
// created after it.
Client::Impl::Impl(Client* owner) : owner(owner), netLog(config::netLog()) {}

std::string Client::Impl::getUserAgentVal()
{
    auto agent = fmt::format("Quovane/{}", config::versionExt());
    if (const auto os = config::osInfo())
        agent += fmt::format(" ({}; {}; {})", os->name, os->version, os->arch);
    return agent + " " + config::envTag();
}

void Client::Impl::setHeaders(http::request& request)
{
    const auto& proxy = getProxyConiguratoin();
    viaHttpProxy = proxy.enabled && request.scheme == 0;
    if (request.versionMinor > 0 || request.versionMajor > 1)
        request.insertOrUpdateHeader({"Connection", owner->keepAlive ? "Keep-Alive" : "close"});
    request.insertOrUpdateHeader({"User-Agent", getUserAgentVal()});

    bool hasHost = false;
    std::optional<std::string> lengthText;
    for (auto& h : request.headers) {
        if (iequals(h.name, "Host")) {
            hasHost = true;
            // "example.com" with port 8080 becomes "example.com:8080". A value that already has a
            // colon is left alone, so running this again on the same request adds no second port.
            if (viaHttpProxy && h.value.find(':') == std::string::npos)
                h.value += ":" + request.port;
            if (viaHttpProxy)
                proxyHostValue = h.value;
        } else if (iequals(h.name, "Content-Length")) {
            lengthText = h.value;
        }
    }
    if (!hasHost) {
        if (viaHttpProxy) {
            proxyHostValue = request.host + ":" + request.port;
            request.insertOrUpdateHeader({"Host", proxyHostValue});
        } else {
            request.insertOrUpdateHeader(
                {"Host", isDefaultPort(request) ? request.host : request.host + ":" + request.port});
        }
    }
    if (lengthText) {
        // A length given by the caller wins over the body size; this is how a streamed body
        // announces its size.
        contentLength = leadingNumber(*lengthText);
    } else if (!owner->chunkSource && !owner->bodyReader) {
        request.insertOrUpdateHeader({"Content-Length", std::to_string(request.body.size())});
        contentLength = request.body.size();
    }
    expectContinue = false;
    // A streamed body is announced first, so a server can refuse it before the bytes are sent. An
    // empty one has nothing to hold back and goes without the header.
    if (contentLength > 0 && (owner->chunkSource || owner->bodyReader) && request.versionMajor > 0 &&
        request.versionMinor > 0) {
        request.insertOrUpdateHeader({"Expect", "100-Continue"});
        expectContinue = true;
    }
    // Over TLS the credentials are left out here, since this request reaches the target server;
    // `openTunnel` gives them to the proxy.
    if (viaHttpProxy && proxy.hasCredentials)
        request.insertOrUpdateHeader(proxy.authorization);
}

// Clears the reply first, so a retry starts without the status or body of the failed try. When
// connecting or sending returns false, the reply is already filled in and reading another one
// would wait for nothing.
void Client::Impl::perform()
{
    owner->reply = {};
    if (!connectSocket())
        return;
    if (!send(owner->request, SEND_ALL))
        return;
    recv(owner->request, owner->reply);
}

// A last use of 0 makes the entry look idle for longer than `pool::idleSeconds`, so
// `connectSocket` replaces the connection instead of reusing it.
void Client::Impl::markNotReusable()
{
    if (connection)
        connection->setLastUseTime(0);
}

// Prepares the client for another request. `keepAlive` and the body and response callbacks stay as
// they are, while `attempts` returns to 1. Without keep-alive the connection is also given up.
void Client::Impl::reset()
{
    auto& client = *owner;
    client.reply = {};
    client.request = {};
    contentLength = 0;
    client.progress = {};
    client.beforeTry = {};
    client.attempts = 1;
    if (!client.keepAlive)
        markNotReusable();
}

Client::Client() : m_impl(this) {}

Client::~Client() = default;

void Client::execute()
{
    // Both steps run outside the loop, so a bad URL or proxy address is thrown at once, without
    // retries.
    request.parseUri();
    m_impl->setHeaders(request);
    const auto limit = attempts == 0 ? maxUnboundedAttempts : attempts;
    for (std::uint64_t n = 1;; ++n) {
        // Runs after the headers are set and before every try, so a callback can still change the
        // request; `getFile` updates its Range header this way.
        if (beforeTry)
            beforeTry(n);
        try {
            m_impl->perform();
            return;
        } catch (const BreakExecution&) {
            // A request to stop must not be answered with a pause and another try, so it bypasses
            // the retry logic.
            throw;
        } catch (...) {
            const bool last = n >= limit;
            if (!last) {
                const auto what = currentExceptionWhat();
                const auto connection = m_impl->connection ? m_impl->connection->current() : nullptr;
                if (connection && !connection->getEndpoint().empty())
                    QV_TRACE("HTTP request try error: {}. Socket info: endpoints {}, opened at {}, last use at {}, "
                             "used {} times",
                             what, connection->getEndpoints(), clockText(m_impl->connection->openedAt),
                             clockText(m_impl->connection->getLastUseTime()), m_impl->connection->useCount.load());
                else
                    QV_TRACE("HTTP request try error: {}. Address: {}:{}", what, request.host, request.port);
            }
            // Comes after the trace, which would otherwise print 00:00:00 as the last use.
            m_impl->markNotReusable();
            if (last)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(retryPauseMs.load()));
        }
    }
}

void Client::prepareSend()
{
    request.parseUri();
    m_impl->setHeaders(request);
    // Has to follow `setHeaders`, which resets the flag and sets it only for a body that comes
    // from a callback. Here the caller delivers the body through `write`.
    m_impl->expectContinue = true;
    request.insertOrUpdateHeader({"Expect", "100-Continue"});
    reply = {};
    if (!m_impl->connectSocket())
        return;
    m_impl->send(request, Impl::SEND_HEAD);
}

std::uint64_t Client::write(const char* bytes, std::uint64_t count)
{
    // Sends at most one transfer buffer, so the caller must loop on the returned count: with the
    // default 65536, a body of 200000 bytes takes three full pieces and one of 3392.
    const auto piece = std::min(count, transferBufferSize());
    m_impl->check_conn("write", [&] { m_impl->conn().write(boost::asio::buffer(bytes, piece)); });
    m_impl->sent += piece;
    return piece;
}

void Client::finalizeSend()
{
    // The body has already gone out through `write`; this stage precedes the read of the reply.
    m_impl->send(request, Impl::LOG_ONLY);
    m_impl->recv(request, reply);
}

void Client::reset()
{
    m_impl->reset();
}

void Client::setTransferBufferSize(std::uint64_t size)
{
    // A size of 0 would make `write` send nothing and return 0, and a caller looping on its result
    // would never finish.
    transferBuffer = std::max<std::uint64_t>(size, 1);
}

std::uint64_t Client::transferBufferSize()
{
    return transferBuffer;
}

void Client::setRetryPause(std::chrono::milliseconds pause)
{
    retryPauseMs = pause.count();
}

void Client::setReplyTimeLimit(std::chrono::milliseconds limit)
{
    replyTimeLimitMs = limit.count();
}

std::chrono::milliseconds Client::Impl::replyTimeLimit()
{
    // Zero or less selects the default: with a socket timeout of 30 seconds, a whole reply gets 10
    // * 30 = 300 seconds.
    if (const auto limit = replyTimeLimitMs.load(); limit > 0)
        return std::chrono::milliseconds(limit);
    return std::chrono::seconds(replyTimeoutsPerReply * config::socketTimeoutSeconds());
}

void Client::setMaxBodyInMemory(std::uint64_t bytes)
{
    m_impl->maxBodyInMemory = bytes;
}

http::reply Client::easyExecute(const std::string& url, const std::string& method)
{
    Client client;
    client.request.uri = url;
    client.request.method = method;
    client.execute();
    return client.reply;
}

http::reply Client::putFile(const std::filesystem::path& file, const std::string& url,
                            const std::string& contentType, Progress progress)
{
    const auto size = std::filesystem::file_size(file);
    Client client;
    client.progress = std::move(progress);
    client.keepAlive = false;
    // The reader moves forward through the file as the body is sent, so a second try would not
    // begin at the first byte.
    client.attempts = 1;
    client.request.method = "PUT";
    client.request.uri = url;
    client.request.insertOrUpdateHeader({"Content-Length", std::to_string(size)});
    if (!contentType.empty())
        client.request.insertOrUpdateHeader({"Content-Type", contentType});
    // `std::function` needs a copyable callable and the reader cannot be copied, so the lambda
    // shares it through a pointer.
    auto reader = std::make_shared<FileContentReader>(file, 0);
    client.chunkSource = [reader](char* buffer, std::uint64_t count) { return reader->read(buffer, count); };
    client.execute();
    // The request asked the server to close the connection: it must not stay in the pool.
    http::reply reply = std::move(client.reply);
    // Must come after the move, because it clears `client.reply`. With `keepAlive` false it also
    // marks the connection as not reusable.
    client.reset();
    return reply;
}

namespace {

// One pass of a download: writes what a 2xx reply brings at the place the file has reached,
// starting the file again when the server ignores the range or answers another one.
class DownloadPass {
public:
    DownloadPass(const std::filesystem::path& file, std::uint64_t& written)
        : m_file(file), m_written(written), m_writer(std::make_unique<FileContentWriter>(file, written, written))
    {
    }

    // Asks for the rest of the file from the current count, including what a failed try of this
    // pass wrote: 700 bytes give "bytes=700-". An empty file needs the whole body, so a Range left
    // by an earlier try is removed.
    void beforeTry(request& r)
    {
        m_checkPending = true;
        m_mismatch = false;
        if (m_written > 0)
            r.insertOrUpdateHeader({"Range", fmt::format("bytes={}-", m_written)});
        else
            r.removeHeader("Range");
    }

    std::uint64_t write(const reply& r, boost::asio::streambuf& buffer, std::uint64_t count)
    {
        // The status and Content-Range are known only once the reply arrives, so the check waits
        // for the first body bytes of each try.
        if (m_checkPending) {
            m_checkPending = false;
            align(r);
        }
        if (m_mismatch) {
            // Reports the bytes as handled without storing them, so the reply is read to its end
            // while the file and its count stay unchanged.
            buffer.consume(count);
            return count;
        }
        return m_writer->write(buffer, count);
    }

    bool mismatch() const { return m_mismatch; }

    void startOver()
    {
        // Closing the stream first flushes its buffered bytes; flushed after the truncation, they
        // would land in the emptied file.
        m_writer.reset();
        truncateFile(m_file);
        m_written = 0;
        m_writer = std::make_unique<FileContentWriter>(m_file, m_written, 0);
    }

private:
    void align(const reply& r)
    {
        if (r.status == reply::ok && m_written > 0) {
            startOver();
            return;
        }
        // A partial reply without a readable start counts as a mismatch too: the fallback is the
        // largest 64-bit value, which the count does not reach.
        if (r.status == reply::partial_content && contentRange(r).first.value_or(~0ull) != m_written)
            m_mismatch = true;
    }

    std::filesystem::path m_file;
    // Refers to the counter in `getFile`, so the progress outlives this pass and its writer.
    std::uint64_t& m_written;
    std::unique_ptr<FileContentWriter> m_writer;
    bool m_checkPending = true;
    bool m_mismatch = false;
};

} // namespace

// Repeats passes until the file holds the expected total. The total is taken from the first pass
// that completes with a usable reply, and later passes only add what is missing.
void Client::getFile(const std::filesystem::path& file, const std::string& url, Progress progress)
{
    {
        std::ofstream create(file, std::ios::binary | std::ios::trunc);
        if (!create)
            QV_THROW(std::runtime_error("Can't open target file " + file.string()));
    }
    std::uint64_t written = 0;
    std::optional<std::uint64_t> total;
    for (std::uint64_t pass = 1;; ++pass) {
        Client client;
        client.progress = progress;
        client.request.method = "GET";
        client.request.uri = url;
        client.attempts = downloadAttempts;
        const auto passStart = written;
        DownloadPass writer(file, written);
        client.beforeTry = [&](std::uint64_t) { writer.beforeTry(client.request); };
        client.responseWriter = [&](boost::asio::streambuf& buffer, std::uint64_t count) {
            return writer.write(client.reply, buffer, count);
        };
        try {
            client.execute();
        } catch (const std::exception& e) {
            // Only a lost connection is worth resuming; other errors, and a loss in the last pass,
            // go to the caller. The file keeps its bytes and `written` tells the next pass where
            // to go on.
            if (!isSocketDisconnected(e) || pass >= maxDownloadPasses)
                throw;
            continue;
        }
        const auto status = client.reply.status;
        if (status != reply::ok && status != reply::partial_content) {
            auto failed = client.reply;
            // Works on a copy and turns line breaks into spaces, so the body carried by the error
            // fits on one line.
            std::replace_if(failed.content.begin(), failed.content.end(),
                            [](char c) { return c == '\r' || c == '\n'; }, ' ');
            throw HttpError(failed, fmt::format("Get file error. HTTP status {}", int(status)));
        }
        // The server answered another range than the one asked for, so the file is emptied and the
        // next pass requests it without a Range header.
        if (writer.mismatch()) {
            writer.startOver();
        } else if (!total) {
            const auto length = client.reply.findHeader("Content-Length");
            if (length.empty())
                QV_THROW(std::runtime_error("Init download error. Response does not contains Content-Length header."));
            const auto range = contentRange(client.reply);
            // The Content-Length of a partial reply covers only the part sent. Without a total in
            // Content-Range, a start of 400 and a length of 600 give 1000.
            total = status == reply::partial_content
                        ? range.second.value_or(range.first.value_or(passStart) + leadingNumber(length.front()))
                        : leadingNumber(length.front());
        }
        if (total && written >= *total)
            return;
        if (pass >= maxDownloadPasses)
            QV_THROW(std::runtime_error(fmt::format("Download of {} did not complete in {} passes", url, pass)));
    }
}

} // namespace qv::http
