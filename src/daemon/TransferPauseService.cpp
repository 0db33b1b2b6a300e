/*
 * Passes one pause request on to two services that keep different clocks. Both are looked up anew
 * through the target functions at each call, so one that is absent is skipped and the other still
 * gets the change. provideTransferPause registers the object with lookups that go through the
 * daemon's job services.
 */
#include "daemon/TransferPauseService.h"

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/Log.h"
#include "daemon/BackupService.h"
#include "daemon/ProvidedService.h"
#include "daemon/RestoreService.h"
#include "daemon/Throttle.h"
#include "utils/Time.h"

namespace qv {

struct TransferPauseService::Impl {
    explicit Impl(Targets value) : targets(std::move(value)) {}

    Targets targets;
};

TransferPauseService::TransferPauseService(Targets targets) : m_impl(std::move(targets)) {}

TransferPauseService::~TransferPauseService() = default;

void TransferPauseService::setPause(std::optional<std::time_t> localEnd)
{
    if (localEnd)
        QV_INFO("Transfers paused until {}", util::toFormattedString(*localEnd, "%Y-%m-%d %H:%M:%S"));
    else
        QV_INFO("Transfers resumed");
    // The throttle counts in local wall-clock time, the restore service in UTC.
    if (const auto throttle = m_impl->targets.uploads ? m_impl->targets.uploads() : nullptr)
        throttle->setPause(localEnd ? boost::posix_time::from_time_t(*localEnd)
                                    : boost::posix_time::ptime(boost::posix_time::not_a_date_time));
    // The current offset between local time and UTC is taken off the end: two hours ahead of UTC,
    // 14:00 local less 7200 s gives 12:00 UTC.
    if (const auto restore = m_impl->targets.restores ? m_impl->targets.restores() : nullptr)
        restore->setPause(localEnd ? std::optional(util::toTimePoint(*localEnd - (util::nowLocalTime() - util::nowUTC())))
                                   : std::nullopt);
}

void provideTransferPause()
{
    provideService<TransferPause>([] {
        TransferPauseService::Targets targets;
        targets.uploads = []() -> std::shared_ptr<Throttle> {
            const auto backup = std::dynamic_pointer_cast<BackupService>(svc<BackupJobService>().shared());
            // The pointer shares ownership of the backup service while pointing at its throttle,
            // so the throttle cannot go away during the call.
            return backup ? std::shared_ptr<Throttle>(backup, &backup->getThrottle()) : nullptr;
        };
        targets.restores = [] { return std::dynamic_pointer_cast<RestoreService>(svc<RestoreJobService>().shared()); };
        return std::make_shared<TransferPauseService>(std::move(targets));
    });
}

} // namespace qv
