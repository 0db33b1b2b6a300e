// The process-wide shutdown signal as the runtime layer sees it. Slots run in group order on the
// emitting thread; the argument is true when the process ends on a crash signal.
#pragma once

#include <boost/signals2/signal.hpp>

namespace qv {
inline boost::signals2::signal<void(bool)> applicationShutdown;
} // namespace qv
