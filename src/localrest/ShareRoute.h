// POST /rest/share: creates one shared link for cloud objects. The request is checked on a
// listener thread and answered 202; the link is made by a task on the default worker queue, which
// queues {"sourceType": "share", "type": "success", "linkId"} or a "share" error event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "localrest/BaseHandler.h"
#include "localrest/MetaHandler.h"

namespace qv::http {

class PostShare : public BaseHandler, public std::enable_shared_from_this<PostShare> {
public:
    static std::shared_ptr<PostShare> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;
    // Worker thread.
    void defer();

private:
    std::vector<std::int64_t> m_objectIds;
    std::string m_password;
};

} // namespace qv::http
