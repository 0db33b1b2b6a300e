// The routes that read and trim the UI events queue: GET /rest/events (the desktop application
// polls it about once a second) and DELETE /rest/event/{ids}.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/join.hpp>

#include "localrest/BaseHandler.h"
#include "localrest/RestRequestHandler.h"
#include "localrest/UiEventsQueue.h"

namespace qv::http {

namespace {

class GetEvents : public BaseHandler {
public:
    static MetaHandler createMetaHandler()
    {
        return plainRoute<GetEvents>("Get UI events queue. Parameter delete=true clears queue after request");
    }

    void onHandle() override
    {
        const auto& params = getRequest().params;
        const auto remove = params.find("delete");
        // Only the exact text "true" clears; without the parameter, or with delete=1, the events
        // stay in the queue.
        const bool clear = remove != params.end() && remove->second == "true";
        // The wish to clear goes into the same call as the read. A separate clear afterwards could
        // drop an event pushed in between.
        getReply().content = UiEventsQueue::instance().poll(clear);
    }
};

class DeleteEvent : public BaseHandler {
public:
    static MetaHandler createMetaHandler()
    {
        return plainRoute<DeleteEvent>("Remove comma separated event ids from UI events queue");
    }

    void onHandle() override
    {
        // For /rest/event/4,5 the segments are "rest", "event" and "4,5", so the ids are at index
        // 2.
        const std::string& list = getRequest().pathSegments.at(2);
        if (list.empty())
            throw JSONFailure("event Ids required", reply::bad_request);
        std::vector<std::string> ids;
        // Compression turns "4,,5" into two ids, but a comma at either end still yields an empty
        // string, as in ",4"; the next step drops those.
        boost::split(ids, list, boost::is_any_of(","), boost::token_compress_on);
        std::erase(ids, std::string());
        // What comes back are the ids that were not in the queue. One of them is enough for a
        // not_found reply, which names just the missing ones.
        const auto missing = UiEventsQueue::instance().erase(ids);
        if (missing.empty()) {
            getReply().status = reply::no_content;
            return;
        }
        writeJSONFailure(JSONFailure("Events not found: " + boost::join(missing, ","), reply::not_found));
    }
};

} // namespace

void contributeEventRestRequestHandlers(RouteTable& routes)
{
    routes.insert_or_assign("DELETE:event/{1}", DeleteEvent::createMetaHandler());
    routes.insert_or_assign("GET:events", GetEvents::createMetaHandler());
    contributeEventCommandRoutes(routes);
}

} // namespace qv::http
