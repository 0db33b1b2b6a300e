// Small helpers shared by the sources of the file, content and device routes; not for use
// elsewhere. Pure functions, safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/QvRestClientCommon.h"
#include "http/Message.h"

namespace qv::rest {

inline constexpr const char* OVER_STORAGE_LIMIT = "Would Exceed Storage limit";

inline void addHeaderIfSet(RestRequest& request, const char* name, const std::string& value)
{
    if (!value.empty())
        request.headers()[name] = value;
}

inline void addShareHeader(RestRequest& request, const std::string& xShareToken)
{
    addHeaderIfSet(request, "X-Share-Token", xShareToken);
}

// The first value of a reply header, "" when the reply has none.
inline std::string firstHeader(const RestReply& reply, const std::string& name)
{
    const nlohmann::json values = reply.findHeader(name);
    if (!values.is_array() || values.empty() || !values.front().is_string())
        return {};
    return values.front().get<std::string>();
}

inline bool isSuccess(const RestReply& reply)
{
    return reply.status >= 200 && reply.status <= 299;
}

inline bool isOverLimitRefusal(const http::HttpError& error)
{
    return int(error.reply().status) == 400 && std::string(error.what()) == OVER_STORAGE_LIMIT;
}

} // namespace qv::rest
