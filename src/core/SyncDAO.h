// The sync event store: table SyncEvents, the events of the cloud's sync feed that this device has
// received, each pending (0), held while being applied (2) or finished (1). The highest stored id
// is where the next poll of the feed starts, so that row survives every clean-up. Service
// (svc<sync::DAO>); called from the heartbeat thread (poll), the sync restorer's thread and the
// download completions. Every call is one or two statements and blocks on the database; SQLite
// errors are thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/CoreModule.h"
#include "core/SyncEvent.h"

namespace qv {
namespace db {
class DAOService;
} // namespace db

namespace sync {

class DAO {
public:
    DAO();
    explicit DAO(std::shared_ptr<db::DAOService> service);
    DAO(const DAO&) = delete;
    DAO& operator=(const DAO&) = delete;
    virtual ~DAO();

    // False for an event already stored, whatever its state.
    bool insertEvent(const SyncEvent& event);
    // The pending event with the smallest id above `id`, held before it is returned.
    std::optional<SyncEvent> peekEventAfter(std::int64_t id);
    // Marks the event finished; the row stays until a later getLastEventID cleans it.
    void deleteEvent(const SyncEvent& event);
    // A held event becomes pending again: the next run offers it first.
    void releaseEvent(const SyncEvent& event);
    // True when no event is pending.
    bool empty();
    // The highest stored id (0 for none); then drops finished rows except that one.
    std::int64_t getLastEventID();
    void deleteAllEvents();
    // Held events become pending again (a run that ended before finishing them).
    void unHoldAll();

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace sync
} // namespace qv
