#include "daemon/FSEvent.h"

#include <fmt/format.h>

namespace qv {

std::string FSEvent::text() const
{
    return fmt::format("FS event {} path {} time {} size {}", fileActionName(action), path.string(),
                       util::formatTimePoint(time, false), size);
}

} // namespace qv
