// Obtaining a connection for a client: the pool entry, resolution, the proxy tunnel, and the
// wrapper through which every socket step runs.
#include "core/Log.h"
#include "core/Processes.h"
#include "core/Redact.h"
#include "http/ClientImpl.h"
#include "http/HttpConfig.h"
#include "http/NetLog.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Error.h"

#include <atomic>
#include <mutex>

namespace qv::http {

namespace {

// The proxy settings of the whole process. `filled` lets readers skip the mutex once the settings
// are there; the mutex keeps two threads from parsing them at the same time.
struct ProxyState {
    std::recursive_mutex mutex;
    std::atomic<bool> filled{false};
    Client::ProxySettings settings;
};

ProxyState& proxyState()
{
    static ProxyState state;
    return state;
}

bool namesPort(const std::string& url)
{
    auto authority = url.substr(url.find("://") + 3);
    authority = authority.substr(0, authority.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    return authority.find(':') != std::string::npos;
}

} // namespace

const Client::ProxySettings& Client::getProxyConiguratoin()
{
    auto& state = proxyState();
    if (state.filled)
        return state.settings;
    std::lock_guard lock(state.mutex);
    // Another thread may have filled the settings while this one waited for the lock.
    if (state.filled)
        return state.settings;
    auto text = config::httpProxy();
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    http::request parsed;
    parsed.uri = text;
    try {
        parsed.parseUri();
    } catch (const std::exception&) {
        // The message leaves out the configured address, which may contain a password.
        QV_THROW(std::runtime_error("Invalid proxy address"));
    }
    ProxySettings settings;
    settings.host = parsed.host;
    settings.port = namesPort(text) && !parsed.port.empty() ? parsed.port : "3128";
    settings.enabled = !settings.host.empty();
    settings.hasCredentials = !parsed.userInfo.empty();
    if (settings.hasCredentials) {
        // Splits at the first colon, so a password may contain colons: "user:a:b" gives "user" and
        // "a:b". Without a colon the whole text is the user.
        const auto colon = parsed.userInfo.find(':');
        settings.user = parsed.userInfo.substr(0, colon);
        settings.password = colon == std::string::npos ? "" : parsed.userInfo.substr(colon + 1);
        settings.authorization = header("Proxy-Authorization", "Basic " + crypto::base64(parsed.userInfo));
    }
    if (settings.enabled)
        QV_INFO("Connect via proxy server: {}", redact::urlCredentials(text));
    // The settings have to be complete before the flag is set, since readers that see the flag
    // take no lock.
    state.settings = settings;
    state.filled = true;
    return state.settings;
}

void Client::reloadProxyConfiguration()
{
    auto& state = proxyState();
    std::lock_guard lock(state.mutex);
    state.filled = false;
}

void Client::Impl::writeNetLog(int level, const std::string& text) const
{
    if (netLog)
        netlog::emit(level, text);
}

// Reuses the pooled connection if it is recent, unbroken, still open and wanted by keep-alive;
// otherwise builds a new one in the order TCP, proxy tunnel, TLS handshake. The handshake comes
// last because its other end is the target server, which is reachable only once the tunnel stands.
bool Client::Impl::connectSocket()
{
    const auto& req = owner->request;
    connection = pool::lookup(req.host, req.port);
    auto& entry = *connection;
    const auto now = pool::now();
    const auto kept = entry.current();
    // A store closes a connection that waited too long on its side: the check costs no round trip
    // and spares the failed try, with its pause, that writing into the closed one would cost.
    if (now - entry.getLastUseTime() <= pool::idleSeconds && owner->keepAlive && !entry.broken && kept &&
        kept->idleAndOpen())
        return true;
    if (kept)
        writeNetLog(1, fmt::format("---------- [Close TCP/IP: {}] ----------\r\n", kept->getEndpoints()));
    entry.replaceConnection(std::make_shared<BlockingTcpClient>(std::chrono::seconds(config::socketTimeoutSeconds())),
                            now);
    if (req.scheme == 1)
        setUpTls();

    // The socket goes to the proxy, yet the pool entry is keyed by the target, so a reused
    // connection already leads to the right server.
    const auto& proxy = getProxyConiguratoin();
    const auto& host = proxy.enabled ? proxy.host : req.host;
    const auto& port = proxy.enabled ? proxy.port : req.port;
    BlockingTcpClient::Endpoints endpoints;
    // Resolution runs outside `check_conn`, so its failure carries no disconnected mark, and
    // `getFile` reports it instead of starting another pass.
    try {
        endpoints = conn().resolve(host, port, config::internalDns());
    } catch (const std::exception& e) {
        writeNetLog(1, fmt::format("---------- [Unable resolve TCP/IP: {}:{}] ----------\r\nerror: {}\r\n", host,
                                   port, e.what()));
        throw;
    }
    check_conn("connect", [&] { conn().connect(endpoints); });
    entry.rememberEndpoint();
    if (proxy.enabled && !openTunnel(proxy))
        return false;
    if (owner->keepAlive)
        conn().setKeepAlive(true);
    entry.setLastUseTime(now);
    if (req.scheme == 1)
        verifyAndHandshake();
    return true;
}

// Asks the proxy for a tunnel to the target. A refusal is not an exception: the proxy's answer,
// such as a 407, becomes the client's reply, and `execute` returns it without a retry.
bool Client::Impl::openTunnel(const ProxySettings& proxy)
{
    const auto& req = owner->request;
    auto text = fmt::format("CONNECT {}:{} HTTP/{}.{}\r\n", req.host, req.port, req.versionMajor, req.versionMinor);
    text += fmt::format("User-Agent: {}\r\n", getUserAgentVal());
    const auto hosts = req.findHeader("Host");
    if (hosts.empty())
        text += fmt::format("Host: {}:{}\r\n", req.host, req.port);
    else if (hosts.front().find(':') == std::string::npos)
        text += fmt::format("Host: {}:{}\r\n", hosts.front(), req.port);
    else
        text += fmt::format("Host: {}\r\n", hosts.front());
    if (proxy.hasCredentials)
        text += fmt::format("{}: {}\r\n", proxy.authorization.name, proxy.authorization.value);
    text += "\r\n";

    const auto proxyUrl = fmt::format("http://{}:{}/", proxy.host, proxy.port);
    writeNetLog(1, fmt::format("---------- [To: CONNECT {}] ----------\r\n---------- [TCP/IP: {}] ----------\r\n{}",
                               proxyUrl, conn().getEndpoints(), text));
    check_conn("write", [&] { conn().write(boost::asio::buffer(text)); });

    // `recv` gets a request that names CONNECT, because in HTTP a successful answer to that method
    // has no body. The separate reply keeps the proxy's answer out of `owner->reply` unless the
    // tunnel is refused.
    http::request tunnel;
    tunnel.method = "CONNECT";
    tunnel.uri = proxyUrl;
    http::reply proxyReply;
    recv(tunnel, proxyReply);
    if (proxyReply.status == reply::ok)
        return true;
    // This connection ends at the proxy; reused from the pool, it would be taken for one that
    // leads to the target.
    markNotReusable();
    owner->reply = std::move(proxyReply);
    return false;
}

// Runs one socket step and, if it fails, marks both the pool entry and the exception. Exceptions
// not derived from `boost::exception` pass through without either mark. `connection` must hold an
// open entry before the call.
void Client::Impl::check_conn(const char* stage, const std::function<void()>& step)
{
    callNetworkTest("init");
    try {
        step();
    } catch (boost::exception& e) {
        // Keeps `connectSocket` from reusing this connection, even if its last use is recent.
        connection->broken = true;
        callNetworkTest(stage);
        const auto* error = dynamic_cast<const std::exception*>(&e);
        const std::string what = error ? error->what() : "";
        const auto current = connection->current();
        if (std::string_view(stage) == "connect")
            writeNetLog(1, fmt::format("---------- [Unable connect TCP/IP: {}] ----------\r\nerror: {}\r\n",
                                       current ? current->getEndpoint() : "", what));
        else
            writeNetLog(1, fmt::format("---------- [Error and close TCP/IP: {}] ----------\r\n{} error: {}\r\n",
                                       current ? current->getEndpoints() : "", stage, what));
        // The exception is caught by reference and rethrown with a plain `throw`, so the mark
        // travels on the original object to `isSocketDisconnected`.
        e << socket_disconnected(true);
        throw;
    }
    // Successful reads and writes are left out of this log line; only steps that change the state
    // of the connection are announced.
    const std::string_view name(stage);
    if (name == "connect" || name == "handshake")
        writeNetLog(1, fmt::format("---------- [{} TCP/IP: {}] ----------\r\n", stage, conn().getEndpoints()));
}

// Starts the configured hook at the first socket step of the process and again after each failed
// step, with the stage as OPERATION. The flag is set even when no hook is configured, so one added
// later is started by failures only.
void Client::Impl::callNetworkTest(const std::string& operation)
{
    static std::atomic<bool> called{false};
    if (called && operation == "init")
        return;
    called = true;
    const auto hook = config::hook("nettest");
    if (!hook)
        return;
    std::vector<std::string> variables{"OPERATION=" + operation, "URL=" + netlog::redact(owner->request.uri),
                                       "HOST=" + owner->request.host};
    if (connection)
        if (const auto current = connection->current())
            variables.push_back("ADDRESS=" + current->getEndpointIp());
    try {
        platform::startHook(*hook, {"hook"}, variables);
    } catch (const std::exception& e) {
        // This also runs while `check_conn` handles a socket error; an exception leaving here
        // would replace that error and its mark.
        QV_TRACE("Unable to call nettest: {}", e.what());
    }
}

} // namespace qv::http
