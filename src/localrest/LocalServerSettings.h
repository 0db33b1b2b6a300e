// The settings of the local REST server and the session GUID that clients present when
// authorisation is on. Process-wide objects built before main; read from any thread.
#pragma once

#include <string>

#include "core/Setting.h"

namespace qv {

extern Setting confWebUIPort;
extern Setting confWebUIAddress;
extern Setting confWebUIListenThreads;
extern Setting confWebUIUseAuthorization;
extern Setting confSharedLinksSupport;
extern Setting confWebUIKeepEventsTimeout;
extern Setting confWebUIWWWRoot;
// The desktop user a system service was set up for; that user may use the server besides the
// daemon's own user and root.
extern Setting confWebUIAllowedUser;
// How long a reply may wait for its client to read any of it before the connection ends.
extern Setting confWebUIReplyTimeout;

// A random version 4 UUID in lower-case text, new at every process start.
extern const std::string webUISessionGuid;
// The file in VarDir that publishes the session GUID.
inline constexpr const char* WEBUI_SESSION_FILE = "webUISession";

namespace http {
extern Setting confWebUIhttps;
} // namespace http

} // namespace qv
