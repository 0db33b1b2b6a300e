// The digests the cloud client signs and authenticates with, kept apart from the settings so
// that callers need only these few functions. Pure functions, safe from any thread.
#pragma once

#include <string>

namespace qv::rest {

// The password hash of the wire: the 16 MD5 bytes of the password as decimal numbers.
std::string passwordHashOf(const std::string& password);
std::string decryptStoredPersonalKey(const std::string& storedForm, const std::string& passwordHash);
// Standard Base64 (with padding) of HMAC-SHA1 of the text under the key.
std::string hmacSha1Base64(const std::string& text, const std::string& key);

} // namespace qv::rest
