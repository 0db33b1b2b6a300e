/*
 * Gives the REST sources thin wrappers over process exit, the database and the watchdog, and the
 * headers, body text and log form of URLs that direct HTTP calls share.
 */
#include "core/RestShared.h"

#include "core/DAOService.h"
#include "core/Lifecycle.h"
#include "core/WatchDog.h"
#include "http/Client.h"
#include "utils/TextUtil.h"

namespace qv::rest {

void exitProcess(int code)
{
    util::exit(util::exitCode(code));
}

void resetLocalDatabase()
{
    svc<db::DAOService>()->reset();
}

void reportToWatchDog(const char* where)
{
    svc<WatchDog>()->updateThread(where);
}

void suspendWatchDog()
{
    svc<WatchDog>()->suspendThread();
}

void addDateHeaders(http::Client& client, const std::string& dateIso)
{
    client.request.insertOrUpdateHeader(http::header("Content-Type", "application/json; charset=utf-8"));
    client.request.insertOrUpdateHeader(http::header("date-iso", dateIso));
    client.request.insertOrUpdateHeader(http::header("Date", getHttpDate()));
}

std::string jsonBodyText(const nlohmann::json& body)
{
    return to_formatted_string(body);
}

// Keeps the parameter names and replaces each value with ***. In "/x?a=b=c&d" the first = opens
// the value, the second is swallowed as part of it, and & closes it, giving "/x?a=***&d". A
// parameter without = is kept as it stands.
std::string urlForLog(const std::string& url)
{
    const auto query = url.find('?');
    if (query == std::string::npos)
        return url;
    std::string result = url.substr(0, query + 1);
    bool inValue = false;
    for (std::size_t i = query + 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == '&') {
            inValue = false;
            result += c;
        } else if (c == '=' && !inValue) {
            inValue = true;
            result += "=***";
        } else if (!inValue) {
            result += c;
        }
    }
    return result;
}

} // namespace qv::rest
