#include "core/Redact.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "core/SettingText.h"

namespace qv::redact {

namespace {

// Parts of key names that mark credentials, compared on the lower-case key.
constexpr const char* secretParts[] = {
    "password", "passwd", "personalkey", "token", "secret", "sessionid", "session_id", "authorization",
    "signature", "credential", "privatekey", "private_key", "decryptionkey", "cookie",
};

bool looksLikeUrl(std::string_view value)
{
    return value.find("://") != std::string_view::npos || value.find('@') != std::string_view::npos;
}

} // namespace

bool isSecretKey(std::string_view key)
{
    std::string folded = settings::toLower(key);
    folded.erase(std::remove(folded.begin(), folded.end(), '-'), folded.end());
    return std::any_of(std::begin(secretParts), std::end(secretParts),
                       [&](const char* part) { return folded.find(part) != std::string::npos; });
}

std::string settingValue(std::string_view key, std::string_view value)
{
    if (value.empty())
        return {};
    if (isSecretKey(key))
        return MASK;
    if (looksLikeUrl(value))
        return urlCredentials(value);
    return std::string(value);
}

std::string urlCredentials(std::string_view url)
{
    const auto schemeEnd = url.find("://");
    const auto userStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const auto hostEnd = url.find_first_of("/?#", userStart);
    const auto authority = url.substr(userStart, hostEnd == std::string_view::npos ? url.npos : hostEnd - userStart);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    const auto userInfo = authority.substr(0, at);
    const auto colon = userInfo.find(':');
    if (colon == std::string_view::npos)
        return std::string(url);
    std::string result(url.substr(0, userStart));
    result += userInfo.substr(0, colon + 1);
    result += MASK;
    result += url.substr(userStart + at);
    return result;
}

std::string text(std::string_view input)
{
    // A JSON member "key": "value", or a key=value / key: value pair in free text.
    static const std::regex jsonMember(R"re("([A-Za-z0-9_\-]+)"(\s*:\s*)"((?:[^"\\]|\\.)*)")re");
    static const std::regex pair(R"re(([A-Za-z0-9_\-]+)(=|:\s?)([^&;,\s"]+))re");

    std::string result;
    std::string source(input);
    for (const auto* expression : {&jsonMember, &pair}) {
        result.clear();
        const bool quoted = expression == &jsonMember;
        auto last = source.cbegin();
        for (std::sregex_iterator it(source.cbegin(), source.cend(), *expression), end; it != end; ++it) {
            const auto& match = *it;
            result.append(last, match[0].first);
            if (isSecretKey(match[1].str()) && match[3].length() > 0) {
                result += quoted ? "\"" + match[1].str() + "\"" : match[1].str();
                result += match[2].str();
                result += quoted ? std::string("\"") + MASK + "\"" : std::string(MASK);
            } else {
                result.append(match[0].first, match[0].second);
            }
            last = match[0].second;
        }
        result.append(last, source.cend());
        source = result;
    }
    return source;
}

} // namespace qv::redact
