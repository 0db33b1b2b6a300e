// One place that decides which values are secrets and how they are masked before a line reaches
// any log: setting values of credential-bearing keys, credentials inside URLs, and secret fields
// inside free text (key=value pairs and JSON members). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::redact {

// What a masked secret is replaced by.
inline constexpr char MASK[] = "***";

// True for keys that carry credentials: passwords and their hashes, personal keys, tokens,
// secrets, session ids, signatures (compared case-blind, by the parts of the name).
bool isSecretKey(std::string_view key);

// The value as it may be logged under the key: a secret becomes MASK (an empty one stays
// empty); a proxy or other URL loses the password of its user part.
std::string settingValue(std::string_view key, std::string_view value);

// "scheme://user:password@host" becomes "scheme://user:***@host"; other texts are unchanged.
std::string urlCredentials(std::string_view url);

// Masks the values of secret keys inside a text: key=value and key: value pairs (up to the next
// '&', ';', ',', blank or line end) and JSON members "key": "value".
std::string text(std::string_view text);

} // namespace qv::redact
