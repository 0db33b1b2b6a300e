// The local server's own TLS identity: a P-256 key and a self-signed certificate for the loopback
// names, made on the first HTTPS start in the daemon's variable-data folder (files of mode 0600)
// and reused afterwards. Called on the thread that builds the server; blocks on file I/O.
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

namespace boost::asio::ssl {
class context;
} // namespace boost::asio::ssl

namespace qv::http::server3 {

struct TlsIdentity {
    std::string keyPem;
    std::string certificatePem;
};

inline constexpr const char* TLS_KEY_FILE = "webui-key.pem";
inline constexpr const char* TLS_CERTIFICATE_FILE = "webui-cert.pem";

// The pair stored in the folder when it is usable (the key matches the certificate), else a new
// pair, stored there first. Throws when no usable pair can be had.
TlsIdentity loadOrCreateTlsIdentity(const boost::filesystem::path& folder);

// A server context with TLS 1.2 as the lowest version and OpenSSL's default ciphers.
std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(const TlsIdentity& identity);

} // namespace qv::http::server3
