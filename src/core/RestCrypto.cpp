#include "core/RestCrypto.h"

#include "utils/CryptoAlgorithms.h"
#include "utils/HashInterface.h"

namespace qv::rest {

std::string passwordHashOf(const std::string& password)
{
    return crypto::getPasswordHash(password);
}

std::string decryptStoredPersonalKey(const std::string& storedForm, const std::string& passwordHash)
{
    return crypto::decryptPersonalKey(storedForm, passwordHash);
}

std::string hmacSha1Base64(const std::string& text, const std::string& key)
{
    return crypto::base64(crypto::HashInterface::hmac("sha1", crypto::Vstring(text), crypto::Vstring(key)));
}

} // namespace qv::rest
