/*
 * Connects REST calls about file states to FileAccessHistoryDAO.
 * contributeCommonRestRequestHandlers enters a MetaHandler for each route, and onHandle of the
 * matching type passes the reply's content to the DAO to fill. The two POST handlers first check
 * the content type and then time the call.
 */
#include "localrest/FileStateRoutes.h"

#include <chrono>

#include <fmt/format.h>

#include "core/ScopeLifeTime.h"
#include "localrest/FileAccessHistoryDAO.h"
#include "localrest/RestRequestHandler.h"

namespace qv::http {

namespace {

// The escapes print as two backslashes, the JSON form of one.
constexpr const char* FILES_BODY_EXAMPLE = "{\n"
                                           "\t\"localPath\": [\"c:\\\\path1\", ... , \"c:\\\\pathN\"],\n"
                                           "\t\"cloudPath\": [\"/path1\", ... , \"/pathN\"]\n"
                                           "}\n";
constexpr const char* MENUITEMS_BODY_EXAMPLE = "[\"c:\\\\path1\", ... , \"c:\\\\pathN\"]\n";

// The file managers wait for these answers; each reports how long it took.
ScopeLifeTime filesDurationHeader(reply& rep)
{
    // Holds the reply by reference, so the returned object must not outlive it. 1.5 ms is reported
    // as "0.001500s".
    return ScopeLifeTime([&rep](std::chrono::nanoseconds elapsed) {
        rep.headers.emplace_back("Qv-Request-Duration",
                                 fmt::format("{:.6f}s", std::chrono::duration<double>(elapsed).count()));
    });
}

} // namespace

MetaHandler GetFiles::createMetaHandler()
{
    return plainRoute<GetFiles>("Return last processed files log");
}

void GetFiles::onHandle()
{
    svc<db::FileAccessHistoryDAO>()->getAll(getReply().content);
}

MetaHandler PostFiles::createMetaHandler()
{
    return plainRoute<PostFiles>("Return requested files statuses", FILES_BODY_EXAMPLE);
}

void PostFiles::onHandle()
{
    checkJsonConentType();
    // Needs a name to live until the method returns; as a temporary it would end on this line,
    // before the query ran.
    const auto timer = filesDurationHeader(getReply());
    svc<db::FileAccessHistoryDAO>()->getInfoFor(getReply().content, getRequest().body);
}

MetaHandler GetFileChanges::createMetaHandler()
{
    return plainRoute<GetFileChanges>(
        "Return the local paths whose states may have changed since the place 'since' of an earlier answer");
}

void GetFileChanges::onHandle()
{
    const auto& params = getRequest().params;
    const auto since = params.find("since");
    // Without the parameter an empty place goes on, which belongs to no run;
    // FileStateChanges::since answers such a place with "all".
    svc<db::FileAccessHistoryDAO>()->getChangesSince(getReply().content,
                                                     since == params.end() ? std::string() : since->second);
}

MetaHandler PostMenuitems::createMetaHandler()
{
    return plainRoute<PostMenuitems>("Return allowed file manager context menu items for passed files",
                                     MENUITEMS_BODY_EXAMPLE);
}

void PostMenuitems::onHandle()
{
    checkJsonConentType();
    const auto timer = filesDurationHeader(getReply());
    svc<db::FileAccessHistoryDAO>()->getMenuItemsFor(getReply().content, getRequest().body);
}

void contributeCommonRestRequestHandlers(RouteTable& routes)
{
    // Keys are the method, a colon and the name. insert_or_assign replaces an entry already in the
    // table under the same key, so the order of contributors matters.
    routes.insert_or_assign("GET:files", GetFiles::createMetaHandler());
    routes.insert_or_assign("POST:files", PostFiles::createMetaHandler());
    routes.insert_or_assign("GET:filechanges", GetFileChanges::createMetaHandler());
    routes.insert_or_assign("POST:menuitems", PostMenuitems::createMetaHandler());
    contributeCommonCommandRoutes(routes);
}

} // namespace qv::http
