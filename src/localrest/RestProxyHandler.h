// The /backend/ proxy of the local server: the desktop application calls the cloud service's REST
// API through the daemon without holding credentials. The call is forwarded with the daemon's
// session (or the edition's key for service/ paths) and answered with the service's reply; only
// the calls the desktop makes are forwarded, others get 403. A PUT of this device's backup or
// device configuration tells the job service to fetch it again. Runs on listener threads and
// blocks on the network.
#pragma once

#include "http/Message.h"

namespace qv::http::server3 {

// Declines (status left 0) unless the target is /backend/... or /rest/ with four or more segments.
void handleRestProxyRequest(request& req, reply& rep);

// True when the method and the segments after "backend" (or "rest") are a call the desktop makes.
bool isForwardedBackendCall(const std::string& method, const std::vector<std::string>& segments);

} // namespace qv::http::server3
