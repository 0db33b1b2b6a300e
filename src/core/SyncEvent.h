// One event of the cloud's sync event feed as the device routes read it: an object of the
// account's sync folder was changed, renamed, deleted or shared. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct SyncEvent {
    // Codes of the service's feed, kept as received: an unknown code is possible.
    enum Type : std::int32_t {
        Download = 1,
        Rename = 3,
        Delete = 99,
        AddSyncShare = 100,
        AcceptSyncShare = 101,
        RevokeSyncShare = 102,
    };

    std::int64_t id = 0;
    std::int64_t objectId = 0;
    std::int64_t parentId = 0;
    std::string xShareToken;
    Type type{};
};

} // namespace qv
