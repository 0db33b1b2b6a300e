// POST /rest/event: puts an event into the UI events queue. File-manager commands arrive with
// local paths; before queueing them the route adds what the desktop application needs on the cloud
// side (cloud path, object ids, share token, a signed autologin token) or, for "share", creates
// the shared link itself. Runs on a listener thread and blocks on the database and, for "share",
// on the cloud service.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "localrest/BaseHandler.h"
#include "localrest/MetaHandler.h"

namespace qv::http {

class PostEvent : public BaseHandler, public std::enable_shared_from_this<PostEvent> {
public:
    static std::shared_ptr<PostEvent> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;

private:
    void prepareSinglePath();
    void preparePathList();
    void addObjectIds();

    nlohmann::json m_event;
    std::string m_type;
};

} // namespace qv::http
