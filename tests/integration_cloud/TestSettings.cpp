/*
 * Passes test settings to SettingsManager as run arguments and reads values back through the same
 * service.
 */
#include "core/SettingsManager.h"
#include "integration_cloud/CloudSupport.h"

namespace qv::test {

void setSetting(const std::string& key, const std::string& value)
{
    svc<SettingsManager>()->setRunArg(key, value);
}

std::string getSetting(const std::string& key)
{
    return svc<SettingsManager>()->get(key);
}

} // namespace qv::test
