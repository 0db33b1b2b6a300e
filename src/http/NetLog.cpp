/*
 * Masks secrets in HTTP text on its way to the log: emit passes the text through redact, which
 * treats it line by line. A line recognised as a header is finished at once. Other lines go
 * through the query pass, the JSON pass and a last check for an upload location outside quotes.
 * Each pass edits the line in place and continues behind what it wrote, and nothing is remembered
 * between lines or calls.
 */
#include "http/NetLog.h"

#include "core/Log.h"
#include "core/Redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace qv::http::netlog {

namespace {

const std::string mask = redact::MASK;

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Nothing is folded here: both the text and the words have to be in lower case already.
bool containsAny(const std::string& lowered, std::initializer_list<std::string_view> words)
{
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
}

bool isSecretHeader(std::string_view name)
{
    return redact::isSecretKey(name) || containsAny(lower(name), {"session", "api-key"});
}

bool isSecretField(std::string_view name)
{
    if (redact::isSecretKey(name))
        return true;
    const auto n = lower(name);
    // A word may stand anywhere in the name, so "uploadToken" and "fileHash" count as secret too.
    return containsAny(n, {"password", "hash", "decryptionkey", "multiparttoken", "token", "secret", "personalkey",
                           "sessionid", "signature", "credential", "accesskey", "privatekey"});
}

// One match marks the whole query, and redactQueries then masks its values whatever their names
// are.
bool isPresignedQuery(const std::string& loweredQuery)
{
    return containsAny(loweredQuery, {"x-amz-signature", "signature=", "x-amz-credential", "awsaccesskeyid"});
}

// "MULTI_PART|a|b|..." keeps its first word and the number of its parts.
std::string maskMultipart(std::string_view value)
{
    // Each "|" opens a part, so "MULTI_PART|a|b" has two bars and gets two masks; an empty part is
    // counted as well.
    const auto parts = std::count(value.begin(), value.end(), '|');
    std::string out = "MULTI_PART";
    for (long i = 0; i < parts; ++i)
        out += "|" + mask;
    return out;
}

// Query strings: secret-named values are masked, and every value of a pre-signed query.
void redactQueries(std::string& line)
{
    std::size_t pos = 0;
    while ((pos = line.find('?', pos)) != std::string::npos) {
        // A closing quote ends a query inside JSON, and "]" ends one in the "[To: GET ...]" marker
        // line, so neither is swallowed by a masked value.
        const auto end = line.find_first_of(" \t\r\n\"']", pos + 1);
        const auto queryEnd = end == std::string::npos ? line.size() : end;
        const std::string query = line.substr(pos + 1, queryEnd - pos - 1);
        const bool presigned = isPresignedQuery(lower(query));
        std::string rebuilt;
        std::size_t start = 0;
        // For "a=1&token=x" the items are "a=1", which is kept, and "token=x", which becomes
        // "token=" and the mask. The "<=" allows one last empty item, so a trailing "&" passes
        // through unchanged.
        while (start <= query.size()) {
            auto amp = query.find('&', start);
            if (amp == std::string::npos)
                amp = query.size();
            const auto item = query.substr(start, amp - start);
            const auto eq = item.find('=');
            if (eq != std::string::npos && (presigned || redact::isSecretQueryName(item.substr(0, eq)) ||
                                            isSecretField(item.substr(0, eq))))
                rebuilt += item.substr(0, eq + 1) + mask;
            else
                rebuilt += item;
            if (amp < query.size())
                rebuilt += '&';
            start = amp + 1;
        }
        line.replace(pos + 1, query.size(), rebuilt);
        // Goes on behind the rebuilt query; a second "?" inside it does not start another query.
        pos += 1 + rebuilt.size();
    }
}

// JSON string fields: "name" : "value" with a secret name, or a value that is an upload location.
void redactJsonFields(std::string& line)
{
    std::size_t pos = 0;
    while ((pos = line.find('"', pos)) != std::string::npos) {
        const auto nameEnd = line.find('"', pos + 1);
        if (nameEnd == std::string::npos)
            return;
        auto cursor = nameEnd + 1;
        while (cursor < line.size() && std::isspace(static_cast<unsigned char>(line[cursor])))
            ++cursor;
        // Without a colon the quoted text was no field name, for example an array element; the
        // search resumes behind its closing quote.
        if (cursor >= line.size() || line[cursor] != ':') {
            pos = nameEnd + 1;
            continue;
        }
        ++cursor;
        while (cursor < line.size() && std::isspace(static_cast<unsigned char>(line[cursor])))
            ++cursor;
        // The value is a number, an object or another non-string. Resuming at its start lets the
        // names inside a nested object be checked in turn.
        if (cursor >= line.size() || line[cursor] != '"') {
            pos = cursor;
            continue;
        }
        auto valueEnd = cursor + 1;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value.
        while (valueEnd < line.size() && line[valueEnd] != '"')
            valueEnd += line[valueEnd] == '\\' ? 2 : 1;
        if (valueEnd >= line.size())
            return;
        const auto name = std::string_view(line).substr(pos + 1, nameEnd - pos - 1);
        const auto value = std::string_view(line).substr(cursor + 1, valueEnd - cursor - 1);
        // Copied because name and value are views into the line, which must not be used once the
        // replace below has changed it.
        std::string replacement(value);
        // Tested before the name, so that an upload location keeps its number of parts even in a
        // secret-named field.
        if (value.starts_with("MULTI_PART|"))
            replacement = maskMultipart(value);
        else if (isSecretField(name))
            replacement = mask;
        line.replace(cursor + 1, value.size(), replacement);
        // cursor is the opening quote, so this lands just behind the closing one: with cursor 8
        // and a replacement of 3 characters, the quote is at 12 and pos becomes 13.
        pos = cursor + replacement.size() + 2;
    }
}

void redactLine(std::string& line)
{
    if (auto header = redact::headerLine(line, isSecretHeader)) {
        line = std::move(*header);
        return;
    }
    // Runs before the JSON pass and stops at quotes, so the field boundaries that pass relies on
    // are still in place.
    redactQueries(line);
    redactJsonFields(line);
    if (const auto at = line.find("MULTI_PART|"); at != std::string::npos && line.find('"') == std::string::npos)
        line = line.substr(0, at) + maskMultipart(std::string_view(line).substr(at));
}

} // namespace

std::string redact(std::string_view text)
{
    return redact::eachLine(text, [](std::string_view view) {
        std::string line(view);
        redactLine(line);
        return line;
    });
}

void emit(int level, const std::string& text)
{
    // The text is an argument and not the format string, because JSON bodies are full of braces.
    QV_LOG(logs::LogLevel(level), "{}", redact(text));
}

} // namespace qv::http::netlog
