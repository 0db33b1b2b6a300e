// The certificate authorities a TLS connection of the daemon trusts: the built-in bundle (Debian's
// ca-certificates, embedded at build time), optionally the system's store, and the CA file that
// the `SslCaFile` setting names. Any thread; the bundle is parsed once under a lock.
#pragma once

#include <cstdint>

#include <openssl/ssl.h>

extern const unsigned char qv_cacerts_pem[];
extern const std::int32_t qv_cacerts_pem_len;

namespace qv::http {

// Adds the trusted authorities to the context's store; throws when one of them cannot be loaded.
void initTrustStore(SSL_CTX* context);

} // namespace qv::http
