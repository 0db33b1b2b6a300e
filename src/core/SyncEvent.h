// One event of the cloud's sync event feed as the device routes read it. The meaning of the type
// codes belongs to the sync service. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct SyncEvent {
    // Codes of the service's feed, kept as received.
    enum Type : std::int32_t {};

    std::int64_t id = 0;
    std::int64_t objectId = 0;
    std::int64_t parentId = 0;
    std::string xShareToken;
    Type type{};
};

} // namespace qv
