#include "TestServers.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <sys/socket.h>

#include <boost/algorithm/string.hpp>
#include <openssl/evp.h>

namespace qv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// The generator is seeded once per process, and its 64-bit number keeps names apart between calls
// and runs. The caller removes the directory.
std::filesystem::path makeTempDir(const std::string& prefix)
{
    static std::mt19937_64 generator{std::random_device{}()};
    auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(generator()));
    std::filesystem::create_directories(dir);
    return dir;
}

namespace {

// The command goes through the shell with its output discarded, so a failure is known just by the
// exit status and the command text in the exception.
void run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// Makes a key and a certificate signed by the test CA, so ca.pem and ca.key must already be in
// dir. Both dir and name go unquoted into shell commands and must hold no blanks or shell
// characters.
void makeLeaf(const std::filesystem::path& dir, const std::string& name, const std::string& san)
{
    const auto d = dir.string() + "/";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before openssl reads it.
    std::ofstream(d + name + ".ext") << "subjectAltName=" << san
                                     << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + name + ".key -out " + d +
        name + ".csr -subj /CN=" + name);
    run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " +
        d + name + ".pem -days 2 -extfile " + d + name + ".ext");
}

TestPki createPki()
{
    TestPki pki;
    pki.dir = makeTempDir("qv-http-pki-");
    const auto d = pki.dir.string() + "/";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
        "ca.key -out " + d + "ca.pem -days 2 -subj '/CN=Quovane Test CA' -addext "
        "'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    makeLeaf(pki.dir, "localhost", "DNS:localhost,IP:127.0.0.1");
    // Signed by the same CA as the localhost certificate, so a client that trusts the CA can
    // object just to the host name.
    makeLeaf(pki.dir, "other.test", "DNS:other.test");
    pki.caFile = pki.dir / "ca.pem";
    pki.serverCert = pki.dir / "localhost.pem";
    pki.serverKey = pki.dir / "localhost.key";
    pki.wrongCert = pki.dir / "other.test.pem";
    pki.wrongKey = pki.dir / "other.test.key";
    return pki;
}

class PlainConnection : public ServerConnection {
public:
    explicit PlainConnection(tcp::socket socket) : m_socket(std::move(socket)) {}
    void close() override
    {
        boost::system::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    tcp::socket& socket() { return m_socket; }

protected:
    // Returns 0 for an error as well as for the end of the stream; readHead() and readBytes() take
    // 0 as the end.
    std::size_t readSome(char* data, std::size_t size) override
    {
        boost::system::error_code ec;
        const auto n = m_socket.read_some(asio::buffer(data, size), ec);
        return ec ? 0 : n;
    }
    // Errors are dropped because a client may hang up in the middle of a script, and an exception
    // leaving the handler's thread would end the process.
    void writeAll(const char* data, std::size_t size) override
    {
        boost::system::error_code ec;
        asio::write(m_socket, asio::buffer(data, size), ec);
    }

private:
    tcp::socket m_socket;
};

// close() cuts the TCP connection without a TLS goodbye, so the client sees a truncated stream;
// closeCleanly() sends the TLS closing message first. Tests can play either ending.
class TlsConnection : public ServerConnection {
public:
    TlsConnection(tcp::socket socket, asio::ssl::context& context) : m_stream(std::move(socket), context) {}
    bool handshake()
    {
        boost::system::error_code ec;
        m_stream.handshake(asio::ssl::stream_base::server, ec);
        return !ec;
    }
    void close() override
    {
        boost::system::error_code ignored;
        m_stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.next_layer().close(ignored);
    }
    void closeCleanly() override
    {
        boost::system::error_code ignored;
        m_stream.shutdown(ignored);
        close();
    }

protected:
    std::size_t readSome(char* data, std::size_t size) override
    {
        boost::system::error_code ec;
        const auto n = m_stream.read_some(asio::buffer(data, size), ec);
        return ec ? 0 : n;
    }
    void writeAll(const char* data, std::size_t size) override
    {
        boost::system::error_code ec;
        asio::write(m_stream, asio::buffer(data, size), ec);
    }

private:
    asio::ssl::stream<tcp::socket> m_stream;
};

std::string base64(const std::string& text)
{
    // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a zero byte that its
    // result does not count. For u:p that is room for 5, cut back to the 4 of dTpw.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    out.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                           reinterpret_cast<const unsigned char*>(text.data()), int(text.size()))));
    return out;
}

// Copies one direction until the source ends or a write fails. It then shuts down just the sending
// side of the target, which passes the end of stream on while the other direction can still flow.
void relay(tcp::socket& from, tcp::socket& to)
{
    char buffer[16384];
    boost::system::error_code ec;
    while (true) {
        const auto n = from.read_some(asio::buffer(buffer), ec);
        if (ec || n == 0)
            break;
        asio::write(to, asio::buffer(buffer, n), ec);
        if (ec)
            break;
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
}

} // namespace

// The openssl commands run on the first call only; later calls share the same files.
const TestPki& testPki()
{
    static const TestPki pki = createPki();
    return pki;
}

// Returns the head with its closing blank line, or an empty string if the connection ends first. A
// read may bring in body bytes too; they stay in m_pending for readBytes() or the next head.
std::string ServerConnection::readHead()
{
    char buffer[4096];
    while (m_pending.find("\r\n\r\n") == std::string::npos) {
        const auto n = readSome(buffer, sizeof buffer);
        if (n == 0)
            return {};
        m_pending.append(buffer, n);
    }
    const auto end = m_pending.find("\r\n\r\n") + 4;
    auto head = m_pending.substr(0, end);
    m_pending.erase(0, end);
    return head;
}

// Takes bytes left over from readHead() first and reads more only if those are too few. The result
// is shorter than count if the client closes early.
std::string ServerConnection::readBytes(std::size_t count)
{
    char buffer[16384];
    while (m_pending.size() < count) {
        const auto n = readSome(buffer, sizeof buffer);
        if (n == 0)
            break;
        m_pending.append(buffer, n);
    }
    auto bytes = m_pending.substr(0, count);
    m_pending.erase(0, bytes.size());
    return bytes;
}

void ServerConnection::write(const std::string& bytes)
{
    writeAll(bytes.data(), bytes.size());
}

ScriptedServer::ScriptedServer(Handler handler, const std::filesystem::path& certificate,
                               const std::filesystem::path& key)
    : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), m_handler(std::move(handler))
{
    m_port = m_acceptor.local_endpoint().port();
    if (!certificate.empty()) {
        m_tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        m_tls->use_certificate_chain_file(certificate.string());
        m_tls->use_private_key_file(key.string(), asio::ssl::context::pem);
    }
    // Started last, because the accept thread uses the acceptor, the TLS context and the handler
    // set up above.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

// The order matters: flag, wake-up connection, join of the accept thread, and only then the
// handler threads, since m_threads stops growing once accepting has ended.
ScriptedServer::~ScriptedServer()
{
    m_stopping = true;
    {
        boost::system::error_code ignored;
        asio::io_context io;
        tcp::socket wake(io);
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port), ignored);
    }
    m_acceptThread.join();
    {
        // Handlers blocked on kept-alive connections wake up to an end of stream.
        std::lock_guard lock(m_mutex);
        // The lock is released before the joins below, because each handler thread needs it to
        // take its descriptor out of m_live.
        for (const int fd : m_live)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_threads)
        t.join();
}

void ScriptedServer::acceptLoop()
{
    std::vector<std::shared_ptr<tcp::socket>> open;
    while (true) {
        tcp::socket socket(m_io);
        boost::system::error_code ec;
        m_acceptor.accept(socket, ec);
        // Tested before counting, so the destructor's wake-up connection does not show in the
        // number of connections.
        if (m_stopping || ec)
            break;
        const int index = m_connections++;
        // Read before the socket is moved into the thread, and entered in m_live before that
        // thread starts, so its erase cannot come first.
        const int fd = socket.native_handle();
        {
            std::lock_guard lock(m_mutex);
            m_live.insert(fd);
        }
        m_threads.emplace_back([this, index, fd, s = std::move(socket)]() mutable {
            std::unique_ptr<ServerConnection> connection;
            if (m_tls) {
                auto tls = std::make_unique<TlsConnection>(std::move(s), *m_tls);
                // If the handshake fails, for instance because the client rejects the certificate,
                // the handler is not called, yet the connection has already been counted.
                if (tls->handshake())
                    connection = std::move(tls);
            } else {
                connection = std::make_unique<PlainConnection>(std::move(s));
            }
            if (connection)
                m_handler(*connection, index);
            std::lock_guard lock(m_mutex);
            m_live.erase(fd);
        });
    }
}

std::vector<std::string> ScriptedServer::heads() const
{
    std::lock_guard lock(m_mutex);
    return m_heads;
}

// Handlers of several connections may record at once, hence the lock; heads() returns a copy for
// the same reason.
void ScriptedServer::recordHead(const std::string& head)
{
    std::lock_guard lock(m_mutex);
    m_heads.push_back(head);
}

ConnectProxy::ConnectProxy(std::string credentials) : m_credentials(std::move(credentials))
{
    m_server = std::make_unique<ScriptedServer>([this](ServerConnection& client, int) {
        const auto head = client.readHead();
        m_server->recordHead(head);
        // Empty credentials switch the check off. Otherwise the header must match exactly: u:p
        // requires the value Basic dTpw.
        if (!m_credentials.empty() && headerValue(head, "Proxy-Authorization") != "Basic " + base64(m_credentials)) {
            client.write(httpReply(407, "proxy authentication required",
                                   "Proxy-Authenticate: Basic realm=\"test\"\r\nConnection: close\r\n"));
            return;
        }
        std::vector<std::string> words;
        boost::split(words, head.substr(0, head.find("\r\n")), boost::is_any_of(" "));
        const auto target = words.size() > 1 ? words[1] : "";
        const auto colon = target.rfind(':');
        const auto host = target.substr(0, colon);
        // Other hosts are refused, and even localhost is reached through the fixed address below,
        // so no lookup takes place and no tunnel leaves the machine.
        if (words[0] != "CONNECT" || (host != "127.0.0.1" && host != "localhost")) {
            client.write(httpReply(403, "loopback only"));
            return;
        }
        asio::io_context io;
        tcp::socket upstream(io);
        boost::system::error_code ec;
        upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                       static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))),
                         ec);
        if (ec) {
            client.write(httpReply(502, "upstream refused"));
            return;
        }
        client.write("HTTP/1.1 200 Connection established\r\n\r\n");
        // The cast holds because m_server was created without a certificate. relay() reads the
        // socket directly and passes over m_pending, so the client must send nothing after its
        // CONNECT head until it has the 200.
        auto& downstream = static_cast<PlainConnection&>(client).socket();
        // Both directions must run at the same time, as either side may speak first. The join
        // keeps the two sockets alive until both copies have finished.
        std::thread up([&] { relay(downstream, upstream); });
        relay(upstream, downstream);
        up.join();
    });
}

ConnectProxy::~ConnectProxy() = default;

// m_other has a port of its own, so answers sent through it come from an address the client did
// not ask.
FakeDns::FakeDns(std::vector<Record> records, bool forge)
    : m_socket(m_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      m_other(m_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), m_records(std::move(records)),
      m_forge(forge)
{
    m_port = m_socket.local_endpoint().port();
    m_thread = std::thread([this] { serve(); });
}

FakeDns::~FakeDns()
{
    m_stopping = true;
    boost::system::error_code ignored;
    // Wakes the blocked receive_from; serve() tests the flag before looking at the data, so this
    // byte is not counted as a query.
    m_other.send_to(asio::buffer("x", 1), udp::endpoint(asio::ip::make_address("127.0.0.1"), m_port), 0, ignored);
    m_thread.join();
}

namespace {

// Network byte order, high byte first: 443 becomes the bytes 1 and 187.
std::string u16(unsigned value)
{
    return {char((value >> 8) & 0xFF), char(value & 0xFF)};
}

// An address record: name, type 1, class 1, a lifetime of 60 seconds, then length 4 and the
// address. The explicit lengths keep the zero bytes in the strings.
std::string aRecord(const std::string& namePointer, const std::string& address)
{
    const auto bytes = asio::ip::make_address_v4(address).to_bytes();
    return namePointer + u16(1) + u16(1) + std::string("\0\0\0\x3c", 4) + u16(4) +
           std::string(reinterpret_cast<const char*>(bytes.data()), 4);
}

// Builds a reply around the question copied from the query. The id is passed in separately so that
// serve() can send a wrong one; a null record with no addresses gives a valid reply without
// answers.
std::string answer(const std::string& query, std::size_t questionEnd, unsigned id, const FakeDns::Record* record,
                   const std::vector<std::string>& addresses)
{
    const bool alias = record && record->aliasFirst;
    std::string reply = u16(id) + "\x81\x80" + u16(1) + u16(unsigned(addresses.size() + (alias ? 1 : 0))) +
                        u16(0) + u16(0) + query.substr(12, questionEnd - 12);
    // A pointer to offset 12, where the question's name starts right after the header.
    std::string target = "\xC0\x0C";
    if (alias) {
        // cdn.<question name>, its name a pointer to the question; the addresses point at it.
        const auto rdataOffset = reply.size() + 12;
        // The literal is split because c and d are hex digits and would join the \x03 escape. The
        // data starts 12 bytes into the record, after name, type, class, lifetime and length: for
        // svc.test the reply is 26 bytes so far, the offset is 38 and the pointer becomes 0xC026.
        const std::string rdata = std::string("\x03" "cdn") + "\xC0\x0C";
        reply += std::string("\xC0\x0C") + u16(5) + u16(1) + std::string("\0\0\0\x3c", 4) + u16(unsigned(rdata.size())) +
                 rdata;
        target = u16(0xC000 | unsigned(rdataOffset));
    }
    for (const auto& a : addresses)
        reply += aRecord(target, a);
    return reply;
}

} // namespace

void FakeDns::serve()
{
    char buffer[2048];
    while (true) {
        udp::endpoint sender;
        boost::system::error_code ec;
        const auto n = m_socket.receive_from(asio::buffer(buffer), sender, 0, ec);
        if (m_stopping)
            return;
        // The shortest query is 17 bytes: 12 of header, the zero that ends an empty name, and 4
        // for type and class.
        if (ec || n < 17)
            continue;
        ++m_queries;
        const std::string query(buffer, n);
        std::string name;
        std::size_t pos = 12;
        // Each label is a length byte followed by its text. For svc.test pos goes from 12 to 16 to
        // 21, where the zero byte stands, so the question ends at 26.
        while (pos < query.size() && query[pos] != 0) {
            const auto length = std::size_t(std::uint8_t(query[pos]));
            if (!name.empty())
                name += '.';
            name += query.substr(pos + 1, length);
            pos += length + 1;
        }
        const auto questionEnd = pos + 5;
        const unsigned id = (std::uint8_t(query[0]) << 8) | std::uint8_t(query[1]);
        const Record* record = nullptr;
        for (const auto& r : m_records)
            if (r.name == name)
                record = &r;
        // The false answers go out before the true one, so a resolver that accepts the first
        // datagram it gets would return a wrong address.
        if (m_forge) {
            m_other.send_to(asio::buffer(answer(query, questionEnd, id, record, {"127.0.0.99"})), sender, 0, ec);
            m_socket.send_to(asio::buffer(answer(query, questionEnd, (id + 1) & 0xFFFF, record, {"127.0.0.98"})),
                             sender, 0, ec);
        }
        m_socket.send_to(asio::buffer(answer(query, questionEnd, id, record,
                                             record ? record->addresses : std::vector<std::string>{})),
                         sender, 0, ec);
    }
}

// Content-Length is worked out from the body. Every line in extraHeaders must bring its own line
// end, or it would run into the blank line that closes the head.
std::string httpReply(int status, const std::string& body, const std::string& extraHeaders)
{
    return "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "\r\n" + body;
}

std::string headerValue(const std::string& head, const std::string& name)
{
    std::vector<std::string> lines;
    boost::split(lines, head, boost::is_any_of("\n"));
    for (auto line : lines) {
        boost::trim_right_if(line, boost::is_any_of("\r"));
        const auto colon = line.find(':');
        if (colon != std::string::npos && boost::iequals(line.substr(0, colon), name))
            return boost::trim_copy(line.substr(colon + 1));
    }
    return {};
}

} // namespace qv::test
