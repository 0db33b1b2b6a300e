#include "core/Redact.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/SettingText.h"

namespace qv::redact {

namespace {

// Parts of key names that mark credentials, compared on the lower-case key.
constexpr const char* secretParts[] = {
    "password",   "passwd",      "personalkey",   "token",     "secret",
    "sessionid",  "session_id",  "authorization", "signature", "credential",
    "privatekey", "private_key", "decryptionkey", "cookie",    "authcode",
    "defaultkey", "weblinkkey",
};

// Query parameters of a web sign-in that are secrets under names too plain to match anywhere.
constexpr const char* secretQueryNames[] = {"code", "state"};

bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Where a secret value starts and ends inside the text; empty when there is none.
struct ValueSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
};

std::size_t skipBlanks(std::string_view text, std::size_t pos)
{
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
    return pos;
}

// After "name" (pos just past the closing quote): `: "value"`, escapes kept inside.
ValueSpan jsonValue(std::string_view text, std::size_t pos)
{
    pos = skipBlanks(text, pos);
    if (pos >= text.size() || text[pos] != ':')
        return {};
    pos = skipBlanks(text, pos + 1);
    if (pos >= text.size() || text[pos] != '"')
        return {};
    const auto begin = ++pos;
    while (pos < text.size() && text[pos] != '"')
        pos += text[pos] == '\\' ? 2 : 1;
    return {begin, std::min(pos, text.size())};
}

// After name (pos just past it): `=value` or `: value`, up to a delimiter.
ValueSpan pairValue(std::string_view text, std::size_t pos)
{
    if (pos >= text.size() || (text[pos] != '=' && text[pos] != ':'))
        return {};
    const bool colon = text[pos] == ':';
    ++pos;
    if (colon && pos < text.size() && text[pos] == ' ')
        ++pos;
    const auto begin = pos;
    while (pos < text.size() && std::string_view("&;, \t\r\n\"").find(text[pos]) == std::string_view::npos)
        ++pos;
    return {begin, pos};
}

// A yes/no switch that only names a secret ("CreateHashedPassword yes") holds none: its value is
// shown. Both the verb that opens the key and the switch word are needed, so that a password that
// happens to read "yes" stays masked.
bool isSwitchBesideSecret(std::string_view key, std::string_view value)
{
    static constexpr const char* verbs[] = {"create", "use", "enable", "disable", "save", "store", "remember"};
    static constexpr const char* words[] = {"yes", "no", "true", "false", "on", "off"};
    const std::string foldedKey = settings::toLower(key);
    const std::string foldedValue = settings::toLower(value);
    return std::any_of(std::begin(verbs), std::end(verbs),
                       [&](const char* verb) { return foldedKey.starts_with(verb); }) &&
           std::any_of(std::begin(words), std::end(words), [&](const char* word) { return foldedValue == word; });
}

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

bool isSecretQueryName(std::string_view name)
{
    const std::string folded = settings::toLower(name);
    return isSecretKey(name) || std::any_of(std::begin(secretQueryNames), std::end(secretQueryNames),
                                            [&](const char* plain) { return folded == plain; });
}

std::string settingValue(std::string_view key, std::string_view value)
{
    if (value.empty())
        return {};
    if (isSecretKey(key))
        return isSwitchBesideSecret(key, value) ? std::string(value) : MASK;
    if (looksLikeUrl(value))
        return urlCredentials(value);
    return std::string(value);
}

std::string urlCredentials(std::string_view url)
{
    const auto schemeEnd = url.find("://");
    const auto userStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const auto hostEnd = url.find_first_of("/?#", userStart);
    const auto authority =
        url.substr(userStart, hostEnd == std::string_view::npos ? url.npos : hostEnd - userStart);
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
    std::string result;
    result.reserve(input.size());
    std::size_t pos = 0;
    while (pos < input.size()) {
        if (!isNameChar(input[pos])) {
            result += input[pos++];
            continue;
        }
        auto nameEnd = pos;
        while (nameEnd < input.size() && isNameChar(input[nameEnd]))
            ++nameEnd;
        const auto name = input.substr(pos, nameEnd - pos);
        result += name;
        const bool quotedName =
            pos > 0 && input[pos - 1] == '"' && nameEnd < input.size() && input[nameEnd] == '"';
        const auto value = quotedName ? jsonValue(input, nameEnd + 1) : pairValue(input, nameEnd);
        const bool queryParameter = pos > 0 && (input[pos - 1] == '?' || input[pos - 1] == '&') &&
                                    nameEnd < input.size() && input[nameEnd] == '=';
        if (value.empty() || !(queryParameter ? isSecretQueryName(name) : isSecretKey(name))) {
            pos = nameEnd;
            continue;
        }
        result += input.substr(nameEnd, value.begin - nameEnd);
        result += MASK;
        pos = value.end;
    }
    return result;
}

std::optional<std::string> headerLine(std::string_view line, bool (*isSecretName)(std::string_view))
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.find_first_of(" \t\"{") < colon ||
        !isSecretName(line.substr(0, colon)))
        return std::nullopt;
    std::string result(line.substr(0, colon + 1));
    result += ' ';
    result += MASK;
    if (line.ends_with("\r\n"))
        result += "\r\n";
    else if (line.ends_with('\n') || line.ends_with('\r'))
        result += line.back();
    return result;
}

std::string eachLine(std::string_view input, const std::function<std::string(std::string_view)>& redactLine)
{
    std::string result;
    result.reserve(input.size());
    std::size_t start = 0;
    while (start < input.size()) {
        auto end = input.find('\n', start);
        const bool newline = end != std::string_view::npos;
        if (!newline)
            end = input.size();
        result += redactLine(input.substr(start, end - start));
        if (newline)
            result += '\n';
        start = end + 1;
    }
    return result;
}

namespace {

// The net log's marker lines, "---------- [To: GET <url>] ----------": only the text inside the
// brackets is masked, so that a masked query value at its end cannot swallow the closing bracket.
std::optional<std::string> markerLine(std::string_view line)
{
    constexpr std::string_view open = "---------- [";
    constexpr std::string_view close = "] ----------";
    std::string_view body = line;
    const bool carriageReturn = body.ends_with('\r');
    if (carriageReturn)
        body.remove_suffix(1);
    if (body.size() < open.size() + close.size() || !body.starts_with(open) || !body.ends_with(close))
        return std::nullopt;
    std::string result(open);
    result += text(body.substr(open.size(), body.size() - open.size() - close.size()));
    result += close;
    if (carriageReturn)
        result += '\r';
    return result;
}

} // namespace

std::string lines(std::string_view input)
{
    return eachLine(input, [](std::string_view line) {
        if (auto marker = markerLine(line))
            return std::move(*marker);
        auto header = headerLine(line);
        return header ? std::move(*header) : text(line);
    });
}

} // namespace qv::redact
