// The user's pause of transfers (PUT and DELETE /rest/pause): uploads wait in the backup service's
// throttle, restores and their downloads ask the restore service between objects. Owns nothing but
// the way to reach both; provided as the TransferPause of the local server (provideTransferPause).
// The local server's threads call it; it never blocks.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "core/CoreModule.h"
#include "daemon/TransferPause.h"

namespace qv {

class RestoreService;
class Throttle;

class TransferPauseService : public TransferPause {
public:
    // Asked at every change; null while the service is not made (or already gone).
    struct Targets {
        std::function<std::shared_ptr<Throttle>()> uploads;
        std::function<std::shared_ptr<RestoreService>()> restores;
    };

    explicit TransferPauseService(Targets targets);
    ~TransferPauseService() override;

    void setPause(std::optional<std::time_t> localEnd) override;

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// Provides the pause for the daemon's own backup and restore services.
void provideTransferPause();

} // namespace qv
