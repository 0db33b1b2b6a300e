// Service features that switch parts of the daemon off, applied as run arguments.
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/QvRestClientAccount.h"
#include "core/SettingsManager.h"

namespace qv {

namespace {

// A missing feature and one whose value is not a JSON boolean both count as off: {"sync": "true"}
// and {"sync": 1} give false here.
bool featureOn(const nlohmann::json& features, const char* name)
{
    const auto found = features.find(name);
    return found != features.end() && found->is_boolean() && found->get<bool>();
}

} // namespace

void AccountInfo::updateServiceConfiguration()
{
    const nlohmann::json configuration = rest::getServiceConfiguration();
    // Without a features entry no run argument changes, while an empty object there sets both of
    // them.
    if (!configuration.is_object() || !configuration.contains("features"))
        return;
    const nlohmann::json& features = configuration.at("features");
    if (!featureOn(features, "sync"))
        svc<SettingsManager>()->setRunArg("SyncStop", "1");
    if (!featureOn(features, "link"))
        svc<SettingsManager>()->setRunArg("SharedLinksSupport", "0");
}

} // namespace qv
