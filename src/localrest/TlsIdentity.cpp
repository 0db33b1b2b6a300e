/*
 * Supplies the key and certificate for HTTPS on the local server and builds the TLS context from
 * them. loadOrCreateTlsIdentity tries the stored pair first; when a file cannot be read or the
 * pair is unusable, it generates, stores and returns a new one. The identity travels as PEM text,
 * so the same strings go to disk and into makeServerTlsContext. Keys, certificates and BIOs are
 * held by smart pointers with their OpenSSL free functions, so they are released when tlsFail
 * throws.
 */
#include "localrest/TlsIdentity.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem/operations.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "localrest/PrivateFile.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"

namespace qv::http::server3 {

namespace {

using tlsKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using tlsCertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;
using tlsBioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// 3650 days, or 315360000 seconds, which fits even a 32-bit long.
constexpr long tlsValiditySeconds = 10L * 365 * 24 * 3600;

[[noreturn]] void tlsFail(const std::string& what)
{
    QV_THROW(std::runtime_error("Local server TLS identity: " + what));
}

// The BIO reads the string's bytes in place without copying them, so the text must outlive the
// returned BIO.
tlsBioPtr tlsMemoryBio(const std::string& text)
{
    return tlsBioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// BIO_get_mem_data points into the BIO's own buffer, which has no terminating zero; the copy is
// therefore made by length and while the BIO is still alive.
std::string tlsBioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Both parts must parse, the key must belong to the certificate and the end date must lie ahead. A
// failed parse leaves a null pointer, which stops the chain before the later calls use it.
// X509_cmp_current_time returns 0 for a date it cannot read, so that counts as unusable too.
bool tlsIsUsable(const TlsIdentity& identity)
{
    auto keyBio = tlsMemoryBio(identity.keyPem);
    auto certificateBio = tlsMemoryBio(identity.certificatePem);
    tlsKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    tlsCertificatePtr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), X509_free);
    return key && certificate && X509_check_private_key(certificate.get(), key.get()) == 1 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate.get())) > 0;
}

void tlsAddExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as both issuer and subject because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        tlsFail("cannot make a certificate extension");
    // Position -1 appends. X509_add_ext stores a copy, so the extension made here must still be
    // freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

TlsIdentity tlsGenerate()
{
    tlsKeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    tlsCertificatePtr certificate(X509_new(), X509_free);
    if (!key || !certificate)
        tlsFail("cannot generate a key");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit so the positive serial fits 16 bytes: a first byte of 0xFF becomes 0x7F,
    // where DER would otherwise need a leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Starts an hour in the past, so a clock set back slightly does not make the new certificate
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), tlsValiditySeconds);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quovane"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Copies the name, so the entries must be added to the subject first. Equal issuer and subject
    // mark the certificate as self-signed.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    tlsAddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    // Clients match the host they connected to against this list, so each loopback form needs its
    // entry.
    tlsAddExtension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // Must follow every change to the certificate, since the signature covers all fields set
    // above.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        tlsFail("cannot sign the certificate");

    tlsBioPtr keyBio(BIO_new(BIO_s_mem()), BIO_free);
    tlsBioPtr certificateBio(BIO_new(BIO_s_mem()), BIO_free);
    if (!PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_X509(certificateBio.get(), certificate.get()))
        tlsFail("cannot write the key");
    return {tlsBioText(keyBio.get()), tlsBioText(certificateBio.get())};
}

// A missing, unreadable or unusable pair gives nullopt instead of an error, which makes the caller
// generate a new one.
std::optional<TlsIdentity> tlsLoad(const boost::filesystem::path& folder)
{
    auto key = util::fileToString(folder / TLS_KEY_FILE);
    auto certificate = util::fileToString(folder / TLS_CERTIFICATE_FILE);
    if (!key || !certificate)
        return std::nullopt;
    TlsIdentity identity{std::move(*key), std::move(*certificate)};
    if (!tlsIsUsable(identity))
        return std::nullopt;
    ::chmod((folder / TLS_KEY_FILE).c_str(), 0600);
    return identity;
}

} // namespace

TlsIdentity loadOrCreateTlsIdentity(const boost::filesystem::path& folder)
{
    if (auto stored = tlsLoad(folder))
        return *stored;
    boost::filesystem::create_directories(folder);
    TlsIdentity identity = tlsGenerate();
    // If the daemon stops between the two writes, the new key stands beside an old or missing
    // certificate. The next start finds that the pair does not match and makes another.
    writePrivateFile(folder / TLS_KEY_FILE, identity.keyPem);
    writePrivateFile(folder / TLS_CERTIFICATE_FILE, identity.certificatePem);
    return identity;
}

std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(const TlsIdentity& identity)
{
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        tlsFail("cannot set the lowest protocol version");
    // The certificate goes in first, so that OpenSSL checks the key against it when the key is
    // loaded; a mismatch throws.
    context->use_certificate_chain(boost::asio::buffer(identity.certificatePem));
    context->use_private_key(boost::asio::buffer(identity.keyPem), ssl::context::pem);
    return context;
}

} // namespace qv::http::server3
