// One entry of the local REST route table: how to make the route's handler for a request, and
// what the documentation page says about it. Built while the server starts, read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qv::http {

class BaseHandler;

struct MetaHandler {
    // Set for handlers whose work outlives the request (made by their class's newInstance()).
    std::function<std::shared_ptr<BaseHandler>()> sharedFactory;
    std::function<std::unique_ptr<BaseHandler>()> plainFactory;
    std::string description;
    std::string requestBodyExample;
};

// Keyed by method, ":", the name after /rest/ and "/{1}" for routes with one more segment;
// ordered byte by byte, which is the order of the documentation page.
using RouteTable = std::map<std::string, MetaHandler>;

// A route made per request by its plain factory.
template <typename Handler>
MetaHandler plainRoute(std::string description, std::string requestBodyExample = {})
{
    return {{}, [] { return std::make_unique<Handler>(); }, std::move(description), std::move(requestBodyExample)};
}

} // namespace qv::http

namespace qv::http {

// A route whose work outlives the request: made by the class's newInstance(), whose steps hold
// the handler alive.
template <typename Handler>
MetaHandler sharedRoute(std::string description, std::string requestBodyExample = {})
{
    return {[] { return Handler::newInstance(); }, {}, std::move(description), std::move(requestBodyExample)};
}

} // namespace qv::http
