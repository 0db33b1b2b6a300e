// The pause of transfers that a user asks for through the local server (PUT /rest/pause): uploads
// through the backup service's throttle and downloads through the restore service. The job
// services provide it (ProvidedService.h); while none is provided there is nothing to pause. Any
// thread may call; it never blocks.
#pragma once

#include <ctime>
#include <optional>

#include "daemon/ProvidedService.h"

namespace qv {

class TransferPause {
public:
    virtual ~TransferPause() = default;
    // Pauses uploads and restores until the local wall-clock time; nullopt ends a pause at once.
    virtual void setPause(std::optional<std::time_t> localEnd) = 0;
};

QV_PROVIDED_SERVICE(TransferPause);

} // namespace qv
