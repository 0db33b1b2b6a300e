#include "core/Signals.h"

#include <boost/asio/io_context.hpp>

namespace qv {

boost::asio::io_context heartbeat;

} // namespace qv
