// The Dolphin plugin's states of the items of the folder Dolphin shows, and which of them the next
// request asks the daemon about: the items Dolphin asked about that have no state yet, those whose
// state the daemon's log of changes says may differ, those whose modification time Dolphin reports
// changed, and every item again when the log says so. Nothing else is asked about again, and Dolphin hears of
// an answer only when it changed a state: Dolphin asks about every item of the folder again after it.
//
// Dolphin's worker thread asks (asked); the plugin's GUI thread does the rest. One mutex guards
// everything and is held only for the work on the map, never across a request.
#pragma once

#include <functional>
#include <memory>

#include <QHash>
#include <QString>
#include <QStringList>

namespace qv::shellext {

struct StateChanges;

class ItemStates {
public:
    // The map holds what Dolphin asked about plus what the daemon sent back; a daemon cannot grow it
    // without bound.
    static constexpr int MAX_ENTRIES = 100000;
    // The state of an item no answer gave a state.
    static constexpr char NO_STATE[] = "None";

    ItemStates();
    ~ItemStates();
    ItemStates(const ItemStates&) = delete;
    ItemStates& operator=(const ItemStates&) = delete;

    struct Asked {
        QString state;
        // The folder differs from the one before: the map was emptied first.
        bool otherFolder = false;
        // The item was new to the map.
        bool added = false;
    };
    // Dolphin asks about the item at `path` of the canonical `folder`, last modified at `modified`.
    Asked asked(const QString& folder, const QString& path, qint64 modified);
    bool empty() const;

    void apply(const StateChanges& changes);
    // Hands the paths of the next request to `take`, until it refuses one, by path: those that may
    // have changed, then what is left of a pass over the map. What was taken is asked about no
    // more, unless failed() puts it back.
    QStringList nextRequest(const std::function<bool(const QString& path)>& take);
    // The daemon answered the request for `asked` with these states: true when a state Dolphin was
    // given changed. A path asked about and not answered has no state.
    bool answered(const QStringList& asked, const QHash<QString, QString>& states);
    // The request for `asked` failed: its paths go with the next request.
    void failed(const QStringList& asked);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace qv::shellext
