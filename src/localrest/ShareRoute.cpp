/*
 * Turns a list of object ids and an optional password into a share link in two steps. onHandle
 * parses and checks the body and reserves the event, then defer runs as a route task and reports
 * the outcome under that event. The parsed values pass between the steps in the handler's own
 * members.
 */
#include "localrest/ShareRoute.h"

#include <nlohmann/json.hpp>

#include "core/QvRestClientAccount.h"
#include "core/Signals.h"
#include "localrest/RouteTask.h"

namespace qv::http {

std::shared_ptr<PostShare> PostShare::newInstance()
{
    return std::make_shared<PostShare>();
}

MetaHandler PostShare::createMetaHandler()
{
    return sharedRoute<PostShare>("Create share link to objects",
                                  "{\n\t\"objectIds\": [5678565571, ... , 456353456],\n"
                                  "\t\"password\": \"optional password\"\n}\n");
}

void PostShare::onHandle()
{
    checkLoggedIn();
    checkJsonConentType();
    const auto body = nlohmann::json::parse(getRequest().body);
    m_objectIds = body.at("objectIds").get<std::vector<std::int64_t>>();
    if (m_objectIds.empty())
        throw JSONFailure("at least one Id required", reply::bad_request);
    if (const auto password = body.find("password"); password != body.end())
        m_password = password->get<std::string>();
    // Comes after the checks, so a body that fails them is not answered 202.
    reserveEventAndWrite202Accept();
    // The captured shared pointer keeps the members alive until defer has run, so the handler must
    // be owned by a shared_ptr, as newInstance makes it.
    scheduleRouteTask("PostShare::defer", [self = shared_from_this()] { self->defer(); });
}

void PostShare::defer()
{
    try {
        const auto link = rest::postLinks(m_objectIds, m_password);
        pushCurrentEvent({{"sourceType", "share"}, {"type", "success"}, {"linkId", link}});
    } catch (const std::exception& e) {
        lifecycleEventError("share", e.what(), "ERROR_CREATE_SHARE");
    }
}

} // namespace qv::http
