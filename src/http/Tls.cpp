// The TLS side of a connection: a fresh context per connection that trusts the daemon's store,
// optional key logging, and peer verification with the server name sent.
#include "core/Log.h"
#include "http/ClientImpl.h"
#include "http/HttpConfig.h"
#include "http/TrustStore.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <fcntl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace qv::http {

namespace {

namespace ssl = boost::asio::ssl;

// Opened for appending only, created private, never through a symbolic link.
int openKeyLog(const std::string& name)
{
    // The mode counts only when this call creates the file. O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The first call decides for the life of the process, and later changes of the variable or the
// setting have no effect. An empty name means no key logging.
const std::string& keyLogFile()
{
    static const std::string name = []() -> std::string {
        const char* variable = std::getenv("SSLKEYLOGFILE");
        if (!variable || !*variable || !config::keyLogAllowed())
            return {};
        // A trial opening: it creates the file if needed and reports an unusable path once,
        // instead of at each handshake.
        const int fd = openKeyLog(variable);
        if (fd < 0) {
            QV_ERROR("Unable write SSL log to {}: {}", variable, std::strerror(errno));
            return {};
        }
        ::close(fd);
        return variable;
    }();
    return name;
}

// OpenSSL calls this with one line without its line end. A failure is only logged, so the
// handshake goes on.
void writeKeyLogLine(const SSL*, const char* line)
{
    const auto& name = keyLogFile();
    // Held over opening and writing, so lines from parallel handshakes do not mix.
    std::lock_guard lock(pool::mutex());
    const int fd = openKeyLog(name);
    const std::string text = std::string(line) + "\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()))
        QV_WARNING("Unable write SSL log to {}: {}", name, std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
}

// "[::1]" becomes "::1", the form the address parser and the certificate check accept; parseUri
// leaves the brackets in the host.
std::string bareHost(const std::string& host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

} // namespace

void Client::Impl::setUpTls()
{
    ssl::context context(ssl::context::tls_client);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    // The store and the key log callback are set before initSSL gets the context, because an SSL
    // object takes over settings when it is created.
    initTrustStore(context.native_handle());
    if (!keyLogFile().empty())
        SSL_CTX_set_keylog_callback(context.native_handle(), writeKeyLogLine);
    conn().initSSL(context);
}

void Client::Impl::verifyAndHandshake()
{
    // Read once per process; a later change of the setting does not reach new connections.
    static const bool verify = config::verifyServer();
    const auto stream = conn().getSecSocket();
    SSL* handle = stream->native_handle();
    const auto host = bareHost(owner->request.host);
    boost::system::error_code notAddress;
    // Only the error matters: this overload reports an ordinary host name through it instead of
    // throwing.
    boost::asio::ip::make_address(host, notAddress);
    const bool literal = !notAddress;
    // The server name extension carries DNS names only, so an address literal is not sent. It has
    // to be set before the handshake, whose first message contains it.
    if (!literal)
        SSL_set_tlsext_host_name(handle, host.c_str());
    if (verify) {
        stream->set_verify_mode(ssl::verify_peer);
        // Still owned by the SSL object, so it is not freed here.
        X509_VERIFY_PARAM* param = SSL_get0_param(handle);
        // An address is compared with the certificate's IP entries, a name with its DNS names.
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            // "*.example.com" may still match, but a pattern such as "w*.example.com" does not.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
    } else {
        QV_WARNING("TLS server verification is switched off: the certificate of {} is not checked", host);
        stream->set_verify_mode(ssl::verify_none);
    }
    check_conn("handshake", [&] { conn().handshake(ssl::stream_base::client); });
}

} // namespace qv::http
