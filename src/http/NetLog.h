// Net-log records of the HTTP client and the redaction that keeps secrets out of them. Callable
// from any thread; never blocks beyond emitting the log signal.
#pragma once

#include <string>
#include <string_view>

namespace qv::http::netlog {

// Masks credentials in a block of HTTP text: authorisation and cookie headers, password, hash,
// key and token fields of JSON bodies, secret query parameters and whole pre-signed queries, and
// the credentials inside a "MULTI_PART|..." upload location. Everything else stays as it was.
std::string redact(std::string_view text);

// Emits `text`, redacted, as one record of level 1 (sent) or 2 (received).
void emit(int level, const std::string& text);

} // namespace qv::http::netlog
