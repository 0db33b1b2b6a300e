#include "cli/CliCloudfs.h"

#include "cli/CliSettings.h"
#include "core/SettingsManager.h"
#include "http/Message.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Time.h"

namespace qv::cli {

namespace {

constexpr std::time_t WEB_LINK_LIFETIME_SECONDS = 43200;
constexpr char WEB_LINK_TIME_FORMAT[] = "%Y%m%d%H%M%S";

std::string paramOf(const http::ParamsType& params, const char* key)
{
    const auto found = params.find(key);
    return found == params.end() ? std::string() : found->second;
}

} // namespace

std::string WebLink::directionWord() const
{
    return direction == "0" ? "Download" : "Upload";
}

WebLink parseWebLink(const std::string& link)
{
    const auto params = http::parseURLparams(link);
    WebLink web;
    web.username = paramOf(params, "username");
    web.accesskey = paramOf(params, "accesskey");
    web.expires = paramOf(params, "expires");
    web.objid = paramOf(params, "objid");
    web.direction = paramOf(params, "direction");
    web.xsharetoken = paramOf(params, "xsharetoken");
    web.backend = paramOf(params, "backend");
    return web;
}

bool isWebLinkExpired(const std::string& expires, std::time_t nowUtc)
{
    return util::fromFormattedString(expires, WEB_LINK_TIME_FORMAT) + WEB_LINK_LIFETIME_SECONDS < nowUtc;
}

std::string decryptAccessKey(const std::string& accessKey, const std::string& expires)
{
    const crypto::EncProps props(false, crypto::AES_256_CBC, crypto::Vstring(confWebLinkKey.get()),
                                 crypto::Vstring(expires));
    return crypto::encrypt(crypto::unbase64(accessKey), props).toString();
}

} // namespace qv::cli
