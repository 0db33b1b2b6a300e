// The status routes: GET /rest/jobs (every job with its rules and report), GET /rest/info (user,
// device, version, sign-in and application status, account counters) and PUT / DELETE
// /rest/pause (pause uploads and restores for some minutes, or end the pause). Per-request
// handlers on listener threads; they read thread-safe sources and never block on the network.
#pragma once

#include "localrest/BaseHandler.h"
#include "localrest/MetaHandler.h"

namespace qv::http {

class GetJobs : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

class InfoGet : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

} // namespace qv::http
