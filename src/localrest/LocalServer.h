// The daemon's entry to the local REST server. At start-up, right after logging has started, the
// daemon calls startLocalServer() on its main thread: with WebUIPort set it binds (9 attempts),
// publishes the session GUID, starts the UI events clean-up, connects the core listeners, prints
// "PORT=<n>" and returns; when it cannot bind it ends the process with exit code 11. Without
// WebUIPort nothing happens. stopLocalServer() belongs to the shut-down path.
#pragma once

#include <memory>

#include "localrest/HttpServer.h"

namespace qv::http {

inline constexpr int SERVER_START_ATTEMPTS = 9;

// A started server, or none when WebUIPort has no usable value; exits with code 11 after the
// last failed attempt.
std::shared_ptr<server3::server> newHTTPServer();

// Instantiates svc<server3::server>() (whose factory is newHTTPServer).
void startLocalServer();
// Stops the server when one runs.
void stopLocalServer();

} // namespace qv::http
