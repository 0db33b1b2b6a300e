/*
 * Fills the certificate store of a TLS context from up to three sources, which add to each other.
 * The built-in bundle is parsed on first use and kept for the process, while each context gets its
 * entries added anew. OpenSSL failures are thrown as system errors carrying the library's own
 * code.
 */
#include "http/TrustStore.h"

#include "http/HttpConfig.h"
#include "utils/Error.h"

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qv::http {

namespace {

using Certificate = std::shared_ptr<X509>;

struct BuiltinCertificates {
    std::recursive_mutex mutex;
    std::vector<Certificate> list;
};

BuiltinCertificates& builtin()
{
    static BuiltinCertificates certificates;
    return certificates;
}

[[noreturn]] void throwTlsError(unsigned long code, const std::string& what)
{
    QV_THROW(boost::system::system_error(
        boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category()), what));
}

// The reference is used after the lock is released; that works because the list never changes once
// it is filled.
const std::vector<Certificate>& loadBuiltinCaCerts()
{
    auto& certificates = builtin();
    std::lock_guard lock(certificates.mutex);
    // A failed parse leaves the list empty, so the next call tries again.
    if (!certificates.list.empty())
        return certificates.list;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(qv_cacerts_pem, qv_cacerts_pem_len), BIO_free);
    // Each certificate is owned by its shared pointer from here on.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.list.emplace_back(certificate, X509_free);
    // The end of the bundle leaves a "no start line" error behind.
    ERR_clear_error();
    if (certificates.list.empty())
        QV_THROW(std::runtime_error("PEM read error"));
    return certificates.list;
}

void addBuiltin(SSL_CTX* context)
{
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    std::size_t index = 0;
    for (const auto& certificate : loadBuiltinCaCerts()) {
        // The store takes its own reference, so the cached certificate serves further contexts.
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            const auto code = ERR_get_error();
            // A certificate that an earlier source already put into the store is no failure.
            if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
                throwTlsError(code, fmt::format("X509_STORE_add_cert at certificate {}", index));
        }
        ++index;
    }
    ERR_clear_error();
}

} // namespace

// With every source off the store stays empty, and a verified handshake then finds no authority to
// accept.
void initTrustStore(SSL_CTX* context)
{
    // A missing default location still counts as success in OpenSSL.
    if (config::useOsCaCerts() && SSL_CTX_set_default_verify_paths(context) != 1)
        throwTlsError(ERR_get_error(), "SSL_CTX_set_default_verify_paths");
    if (config::useBuiltinCaCerts())
        addBuiltin(context);
    const auto caFile = config::caFile();
    // A configured file that cannot be loaded stops the set-up, instead of leaving the connection
    // without that authority.
    if (!caFile.empty() && SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1)
        throwTlsError(ERR_get_error(), "SSL_CTX_load_verify_locations " + caFile);
}

} // namespace qv::http
