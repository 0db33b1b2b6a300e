#include "daemon/ConfigurationFetch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "utils/Error.h"

namespace qv {

ConfigurationFetch fetchJobConfiguration(const char* kind, std::int64_t deviceId, const char* failure,
                                         nlohmann::json& document)
{
    try {
        const auto reply =
            rest::restCall(rest::RestRequest().method("GET").resource(fmt::format("/devices/{}/{}", kind, deviceId)));
        if (reply.status == 404 || (reply.status >= 200 && reply.status <= 299 && !reply.json.is_object()))
            return ConfigurationFetch::None;
        if (reply.status >= 200 && reply.status <= 299) {
            document = reply.json;
            return ConfigurationFetch::Document;
        }
        QV_ERROR(fmt::runtime(failure), fmt::format("HTTP status {}", reply.status));
    } catch (...) {
        QV_ERROR(fmt::runtime(failure), currentExceptionWhat());
    }
    return ConfigurationFetch::Failed;
}

} // namespace qv
