// One fetch of a job configuration document that the cloud service keeps for this device (backup
// or device configuration). It tells a document from a real "none" (the service has no document
// for the device: 404, or an answer that is no object) and from a fetch that failed (network
// error, refused request): only a real "none" may lead to a new configuration being made and
// submitted. Blocks on the network; never throws.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv {

enum class ConfigurationFetch { Document, None, Failed };

// `kind` is "backupconfiguration" or "deviceconfiguration"; failures are logged with `failure`
// ("Get backup configuration failed: {}").
ConfigurationFetch fetchJobConfiguration(const char* kind, std::int64_t deviceId, const char* failure,
                                         nlohmann::json& document);

} // namespace qv
