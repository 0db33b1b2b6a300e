/*
 * Defines the local server's settings with their defaults and limits, and the session GUID. They
 * are built in the order written here, before main; static initialisers in other files must not
 * read them, because the order between files is not fixed.
 */
#include "localrest/LocalServerSettings.h"

#include "utils/Uuid.h"

namespace qv {

// There is no default, and that differs from 0: without a value no server starts, while 0 starts
// one on a free port.
Setting confWebUIPort("WebUIPort", std::nullopt, "TCP port. Required to set to WebUI start. 0 - autoselect the port",
                      0, 65535);
Setting confWebUIAddress("WebUIAddress", "127.0.0.1", "Listen IP address or host name");
// The lower limit of 1 matters: with no listener thread nothing would run the I/O loop.
Setting confWebUIListenThreads("WebUIListenThreads", 1, "Threads number for internal HTTP service requests", 1, 20);
Setting confWebUIUseAuthorization("WebUIUseAuthorization", "no", "Sign all local WebUI REST requests");
Setting confSharedLinksSupport("SharedLinksSupport", "true", "Enable support shared links");
Setting confWebUIKeepEventsTimeout(
    "webUIKeepEventsTimeout", 30,
    "Cleanup events queue and stop accumulate events after timeout in seconds. 0 means timeout disabled", 0,
    std::nullopt);
Setting confWebUIWWWRoot("WebUIWWWRoot", "",
                         "www root directory or pak bundle path. Required to set for WebUI start");
Setting confWebUIAllowedUser("WebUIAllowedUser", "",
                             "Local user name or uid that may use the WebUI besides the daemon's own user "
                             "(set by the service set-up)");

Setting confWebUIReplyTimeout("WebUIReplyTimeout", 30,
                              "Seconds a reply may wait for its client to read any of it before the connection "
                              "ends",
                              1, 3600);

const std::string webUISessionGuid = UUID::random().str();

namespace http {
Setting confWebUIhttps("WebUIhttps", "no", "Use HTTPS protocol for web UI");
} // namespace http

} // namespace qv
