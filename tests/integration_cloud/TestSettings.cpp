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

void fillSettings(const std::vector<std::string>& words)
{
    std::vector<const char*> argv;
    for (const auto& word : words)
        argv.push_back(word.c_str());
    svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
}

} // namespace qv::test
