// The reentrant run token: the session id and the basic phrase, encrypted under the account's
// credentials so that a later command-line process can reuse the session. A bearer credential:
// nothing here logs it.
#include <stdexcept>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/QvRestClientCommon.h"
#include "utils/Constants.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Error.h"

namespace qv {

namespace {

constexpr std::size_t SESSION_ID_LENGTH = 36;

crypto::EncProps runTokenCipher(bool encrypt)
{
    const auto& client = svc<ClientInfo>();
    return crypto::EncProps(encrypt, crypto::AES_256_CBC, crypto::Vstring(client->getUserName()),
                            crypto::Vstring(client->getPasswordHash()));
}

} // namespace

std::string AccountInfo::getReentrantRunToken()
{
    const std::string plain = rest::getSession(false).str() + getBasicPhrase();
    return crypto::base64(crypto::encrypt(crypto::Vstring(plain), runTokenCipher(true)));
}

void AccountInfo::setReentrantRunToken(const std::string& token)
{
    const std::string plain = crypto::encrypt(crypto::unbase64(token), runTokenCipher(false)).toString();
    if (plain.size() < SESSION_ID_LENGTH)
        QV_THROW(std::runtime_error("Malformed run token"));
    rest::setSession(UUID(plain.substr(0, SESSION_ID_LENGTH)));
    cacheBasicPhrase(plain.substr(SESSION_ID_LENGTH));
}

} // namespace qv
