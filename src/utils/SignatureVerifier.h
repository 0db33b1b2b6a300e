// Detached signatures of files checked with a public key (OpenSSL EVP): a SHA-256 digest signed
// with RSA (PKCS #1 v1.5) or ECDSA, as `openssl dgst -sha256 -sign` makes it. Stateless; any
// thread may call; blocks while it reads the file.
#pragma once

#include <string>
#include <string_view>

namespace qv::crypto {

// Throws std::runtime_error naming the reason when the key cannot be read or is of another kind,
// when the file cannot be read, or when the signature does not match the file's content.
void verifyFileSignature(const std::string& file, std::string_view signature, std::string_view publicKeyDer);

} // namespace qv::crypto
