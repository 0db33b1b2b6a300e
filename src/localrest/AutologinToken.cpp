/*
 * Builds base64 login tokens from the client's product code and password hash, which serves as a
 * key and is not itself put into the session string. The session variant signs a fixed request
 * line with HMAC-SHA1; the event variant wraps a token from the REST client code.
 */
#include "localrest/AutologinToken.h"

#include <fmt/format.h>

#include "core/ClientInfo.h"
#include "core/QvRestClientCommon.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/HashInterface.h"
#include "utils/Time.h"
#include "utils/Uuid.h"

namespace qv::http {

std::string autologinHmacSession(const std::string& productCode, const std::string& passwordHash,
                                 const std::string& dateIso)
{
    // The date signed here must be the same text as the date field below, or the signature could
    // not be recomputed from the session string.
    const std::string signed_ = productCode + "|GET|/account/session|" + dateIso;
    const auto mac = crypto::HashInterface::hmac("sha1", crypto::Vstring(signed_), crypto::Vstring(passwordHash));
    const auto session = fmt::format("apikey={}|signature={}|date={}", productCode, crypto::base64(mac), dateIso);
    // Second encoding: the signature is already base64 inside the text, and the whole text is
    // encoded again.
    return crypto::base64(std::string_view(session));
}

std::string currentAutologinHmacSession(std::time_t utc)
{
    const auto& client = *svc<ClientInfo>();
    return autologinHmacSession(client.getProductCode(), client.getPasswordHash(),
                                util::toFormattedString(utc, "%Y-%m-%dT%H:%M:%SZ"));
}

std::string eventAutologinToken()
{
    const auto& client = *svc<ClientInfo>();
    const auto token = rest::getAuthorizationToken(client.getUserName(), client.getPasswordHash(),
                                                   UUID(client.getProductCode()));
    // The date travels with the token, joined as "value|date" before encoding.
    return crypto::base64(std::string_view(token.value + "|" + token.dateIso));
}

} // namespace qv::http
