// The signed tokens with which the desktop application opens the service's web site already
// signed in: the session text of GET /rest/autologin and the token added to file-manager events.
// Both are made from the stored password hash and the edition's API key; they are secrets and are
// never logged. Any thread; nothing here blocks.
#pragma once

#include <ctime>
#include <string>

namespace qv::http {

// Base64 of "apikey=<P>|signature=<S>|date=<D>", S being the Base64 HMAC-SHA1 of
// "<P>|GET|/account/session|<D>" keyed with the password hash text.
std::string autologinHmacSession(const std::string& productCode, const std::string& passwordHash,
                                 const std::string& dateIso);
// The same for the signed-in account at the given UTC time.
std::string currentAutologinHmacSession(std::time_t utc);

// Base64 of the Authorization value of GET /account/session, "|" and its ISO date, for the
// signed-in account.
std::string eventAutologinToken();

} // namespace qv::http
