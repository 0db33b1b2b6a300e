// The status routes: GET /rest/jobs (every job with its rules and report), GET /rest/info (user,
// device, version, sign-in and application status, account counters) and PUT / DELETE
// /rest/pause (pause uploads and restores for some minutes, or end the pause). Per-request
// handlers on listener threads; they read thread-safe sources and never block on the network.
#pragma once

#include <memory>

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

class PutPause : public BaseHandler, public std::enable_shared_from_this<PutPause> {
public:
    static std::shared_ptr<PutPause> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

// Ends the pause of uploads and restores and clears the pause status at once.
class DeletePause : public BaseHandler, public std::enable_shared_from_this<DeletePause> {
public:
    static std::shared_ptr<DeletePause> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

} // namespace qv::http
