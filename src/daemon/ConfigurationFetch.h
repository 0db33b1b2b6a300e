// What the backup and the restore service share in keeping a job configuration in step with the
// cloud service's copy. One fetch of a job configuration document that the cloud service keeps for this device (backup
// or device configuration). It tells a document from a real "none" (the service has no document
// for the device: 404, or an answer that is no object) and from a fetch that failed (network
// error, refused request): only a real "none" may lead to a new configuration being made and
// submitted. Blocks on the network; never throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/JobSet.h"

namespace qv {

enum class ConfigurationFetch { Document, None, Failed };

// `kind` is "backupconfiguration" or "deviceconfiguration"; failures are logged with `failure`
// ("Get backup configuration failed: {}").
ConfigurationFetch fetchJobConfiguration(const char* kind, std::int64_t deviceId, const char* failure,
                                         nlohmann::json& document);

// Inside the catch block of a failed submission of the "backup" or "device" configuration: a
// refusal (4xx) means the service's copy wins, so `serviceChanged` is set for the next check; any
// other failure is logged and the local change stays for the next submission.
void handleSubmissionFailure(const char* kind, std::atomic<bool>& serviceChanged);

// The last start and status of each job, from the service's latest report of it.
void restoreLastRuns(const std::vector<JobSet::Ptr>& jobs);

} // namespace qv
