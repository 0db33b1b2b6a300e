/*
 * Turns the restart setting into a mode once and, for SOFT and ADAPTIVE, connects a slot to the
 * file upload signal that feeds one atomic value. A detached thread sleeps a whole period before
 * each look at that value, so no restart comes within a day of start-up, and a postponed one is
 * looked at again only a day later.
 */
#include "daemon/Restarter.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/signals2.hpp>

#include "core/DaemonSettings.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/Signals.h"

namespace qv {

namespace restarter_details {

namespace {

constexpr std::int64_t RESTART_PERIOD = 86400;

std::thread restarter;
std::atomic<std::int32_t> uploadsNumber{0};
std::atomic<std::int32_t> lastActitity{0};

} // namespace

Mode modeOf(const std::string& value)
{
    if (boost::iequals(value, "HARD"))
        return Mode::Hard;
    if (boost::iequals(value, "SOFT"))
        return Mode::Soft;
    if (boost::iequals(value, "ADAPTIVE"))
        return Mode::Adaptive;
    return Mode::None;
}

// ADAPTIVE with now = 186400 waits for activity at 100000 (the bound is inclusive) but not at
// 99999. With no upload event yet, lastActivity is 0, so nothing holds the restart back.
bool waitsAnotherDay(Mode mode, std::int32_t uploads, std::int64_t lastActivity, std::int64_t now)
{
    if (mode == Mode::Soft)
        return uploads != 0;
    if (mode == Mode::Adaptive)
        return lastActivity >= now - RESTART_PERIOD;
    return false;
}

} // namespace restarter_details

void configureRestarter()
{
    using namespace restarter_details;
    const auto mode = modeOf(confAutoRestart.get());
    if (mode == Mode::None)
        return;
    if (mode == Mode::Soft)
        signalFileUpload.connect(
            [](bool started, const boost::filesystem::path&) { uploadsNumber += started ? 1 : -1; });
    if (mode == Mode::Adaptive)
        signalFileUpload.connect(
            [](bool, const boost::filesystem::path&) { lastActitity = std::int32_t(std::time(nullptr)); });
    restarter = std::thread([mode] {
        do {
            std::this_thread::sleep_for(std::chrono::seconds(RESTART_PERIOD));
        } while (waitsAnotherDay(mode, uploadsNumber, lastActitity, std::time(nullptr)));
        QV_INFO("Restarting on AutoRestart event...");
        util::exit(util::normalExit);
    });
    // Destroying a std::thread that is still joinable calls std::terminate, and this global is
    // destroyed at process exit.
    restarter.detach();
}

} // namespace qv
