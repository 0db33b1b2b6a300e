/*
 * Reads the client's settings, some through SettingsManager by key and others through the conf
 * objects, anew on each call.
 */
#include <optional>

#include "core/CoreSettings.h"
#include "core/RestShared.h"
#include "core/SettingsManager.h"

namespace qv::rest {

std::string storedUserName()
{
    return svc<SettingsManager>()->get(KEY_USER_NAME);
}

bool batchMode()
{
    return svc<SettingsManager>()->getBool(KEY_BATCH_MODE, false);
}

bool cloudReadOnly()
{
    return confCloudReadOnly.getBool();
}

bool sdkMode()
{
    return confSdkMode.getBool();
}

std::string authChannel()
{
    return confAuth.get();
}

std::string userIdSetting()
{
    return svc<SettingsManager>()->get("UserID");
}

std::optional<int> webUiPort()
{
    try {
        return svc<SettingsManager>()->getInt("WebUIPort");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace qv::rest
