// The settings that sources outside the device's own configuration may change: the cloud
// service's "SetSettings" action and the extra settings files in backup folders. They tune logging,
// file-system monitoring and transfers; endpoints, folders, credentials, proxy, TLS and upgrades
// are never among them. Pure function, any thread.
#pragma once

#include <string>

namespace qv {

bool isHarmlessSetting(const std::string& key);

} // namespace qv
