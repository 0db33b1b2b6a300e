// One place that decides which values are secrets and how they are masked before a line reaches
// any log: setting values of credential-bearing keys, credentials inside URLs, and secret fields
// inside free text (key=value pairs and JSON members). Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::redact {

// What a masked secret is replaced by.
inline constexpr char MASK[] = "***";

// True for keys that carry credentials: passwords and their hashes, personal keys, tokens,
// secrets, session ids, signatures (compared case-blind, by the parts of the name).
bool isSecretKey(std::string_view key);

// True for query parameters that carry a credential: the secret keys, and the one-time "code" and
// "state" of a web sign-in, whose plain names are secrets only inside a query.
bool isSecretQueryName(std::string_view name);

// The value as it may be logged under the key: a secret becomes MASK (an empty one stays
// empty); a proxy or other URL loses the password of its user part.
std::string settingValue(std::string_view key, std::string_view value);

// "scheme://user:password@host" becomes "scheme://user:***@host"; other texts are unchanged.
std::string urlCredentials(std::string_view url);

// Masks the values of secret keys inside a text: key=value and key: value pairs (up to the next
// '&', ';', ',', blank or line end; a pair after '?' or '&' as a query parameter) and JSON members
// "key": "value".
std::string text(std::string_view text);

// A header line "Name: value" (nothing blank, quoted or braced before the colon) whose name
// `isSecretName` accepts becomes "Name: " MASK with its line end kept: the whole value goes, since
// values such as "QV <token>" hold blanks where text() would stop. Nothing for any other line.
std::optional<std::string> headerLine(std::string_view line,
                                      bool (*isSecretName)(std::string_view) = isSecretKey);

// The text with `redactLine` applied to each of its lines; a line is passed without its '\n',
// which the result keeps.
std::string eachLine(std::string_view text, const std::function<std::string(std::string_view)>& redactLine);

// A text of lines such as an HTTP conversation: each line as headerLine, or else as text().
std::string lines(std::string_view text);

} // namespace qv::redact
