/*
 * Keeps the last known state of one folder's items and picks the paths of the next state request.
 * asked() records the items, apply() marks what may have changed, nextRequest() takes paths out,
 * and then answered() stores the result or failed() puts them back. Worker and GUI threads share
 * all of it under one mutex: the public methods lock it, and the Impl helpers expect it held.
 */
#include "dolphin/ItemStates.h"

#include <algorithm>
#include <mutex>

#include <QMap>
#include <QSet>

#include "common/StateChanges.h"

namespace qv::shellext {

namespace {

struct Item {
    QString state = QString::fromLatin1(ItemStates::NO_STATE);
    qint64 modified = 0;
    bool due = true;
};

using Take = std::function<bool(const QString& path)>;

} // namespace

// dueCount must equal the number of items whose due flag is set, because takeDue() stops scanning
// once it reaches 0. Change the flag and the count together.
struct ItemStates::Impl {
    // A standard mutex, so that ThreadSanitizer sees it.
    mutable std::mutex mutex;
    QString folder;
    // By path: the requests and a pass go in the order of the names.
    QMap<QString, Item> items;
    int dueCount = 0;
    // Where among the items, by path, the next request goes on in turn, and what is left of a pass.
    int resumeAt = 0;
    int passLeft = 0;

    void markDue(Item& item)
    {
        // Only a change from false to true counts, so a folder reached through many changed paths
        // is counted once.
        if (!item.due)
            ++dueCount;
        item.due = true;
    }

    void markDue(const QString& path)
    {
        const auto found = items.find(path);
        if (found != items.end())
            markDue(*found);
    }

    // Returns false when the request is full; the refused item stays due and goes with a later
    // request.
    bool takeDue(const Take& take, QStringList& taken)
    {
        for (auto item = items.begin(); dueCount > 0 && item != items.end(); ++item) {
            if (!item->due)
                continue;
            if (!take(item.key()))
                return false;
            // Cleared when taken, not when answered: a change noticed while the request is in
            // flight sets it again and survives the answer.
            item->due = false;
            --dueCount;
            taken << item.key();
        }
        return true;
    }

    // Up to `steps` items in turn from where the last request stopped, but those taken already;
    // the steps it went on.
    int inTurn(const QStringList& paths, const Take& take, QStringList& taken, int steps)
    {
        const int count = static_cast<int>(paths.size());
        if (resumeAt >= count)
            resumeAt = 0;
        const QSet<QString> sent(taken.begin(), taken.end());
        int step = 0;
        // With 5 items, resumeAt 3 and 5 steps the order is 3, 4, 0, 1, 2. If the third is
        // refused, step is 2, resumeAt becomes 0 and the next call starts with the refused item.
        // Paths already in this request still count as steps.
        for (; step < std::min(steps, count); ++step) {
            const QString& path = paths[(resumeAt + step) % count];
            if (sent.contains(path))
                continue;
            if (!take(path))
                break;
            taken << path;
        }
        if (count > 0)
            resumeAt = (resumeAt + step) % count;
        return step;
    }
};

ItemStates::ItemStates() : m_impl(std::make_unique<Impl>()) {}

ItemStates::~ItemStates() = default;

ItemStates::Asked ItemStates::asked(const QString& folder, const QString& path, qint64 modified)
{
    auto& impl = *m_impl;
    Asked result;
    std::lock_guard lock(impl.mutex);
    if (folder != impl.folder) {
        impl.folder = folder;
        impl.items.clear();
        impl.dueCount = 0;
        impl.resumeAt = 0;
        impl.passLeft = 0;
        result.otherFolder = true;
    }
    const auto found = impl.items.find(path);
    if (found == impl.items.end()) {
        if (impl.items.size() < MAX_ENTRIES) {
            impl.items.insert(path, {QString::fromLatin1(NO_STATE), modified, true});
            ++impl.dueCount;
        }
        // A full table stores nothing, yet the caller gets the same result as for a new item.
        result.state = QString::fromLatin1(NO_STATE);
        result.added = true;
        return result;
    }
    // The item itself changed since.
    if (found->modified != modified) {
        // Entries stored by answered() carry time 0, so the first question with another time makes
        // them due as well; the known state is still returned.
        found->modified = modified;
        impl.markDue(*found);
    }
    result.state = found->state;
    return result;
}

bool ItemStates::empty() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->items.isEmpty();
}

void ItemStates::apply(const StateChanges& changes)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.mutex);
    // A pass covers the number of items held now, without marking them due, so items known to have
    // changed still go first.
    if (changes.all)
        impl.passLeft = static_cast<int>(impl.items.size());
    for (const QString& path : changes.paths + changes.below) {
        impl.markDue(path);
        for (const QString& folder : foldersAbove(path))
            impl.markDue(folder);
    }
    for (const QString& folder : changes.below) {
        // The slash keeps "/a/bc" out when the folder is "/a/b"; in key order the paths below it
        // are adjacent, so the loop can stop at the first mismatch.
        const QString below = folder + QLatin1Char('/');
        for (auto item = impl.items.lowerBound(below);
             item != impl.items.end() && item.key().startsWith(below); ++item)
            impl.markDue(*item);
    }
}

QStringList ItemStates::nextRequest(const Take& take)
{
    auto& impl = *m_impl;
    QStringList taken;
    std::lock_guard lock(impl.mutex);
    // The pass gets only the room that due items leave, and shrinks by the steps made.
    if (impl.takeDue(take, taken) && impl.passLeft > 0)
        impl.passLeft -= impl.inTurn(impl.items.keys(), take, taken, impl.passLeft);
    return taken;
}

bool ItemStates::answered(const QStringList& asked, const QHash<QString, QString>& states)
{
    auto& impl = *m_impl;
    bool changed = false;
    std::lock_guard lock(impl.mutex);
    for (auto state = states.cbegin(); state != states.cend(); ++state) {
        const auto found = impl.items.find(state.key());
        if (found == impl.items.end()) {
            // Dolphin has not asked about it: kept for when it does, not shown.
            if (impl.items.size() < MAX_ENTRIES)
                impl.items.insert(state.key(), {state.value(), 0, false});
            continue;
        }
        changed = changed || found->state != state.value();
        found->state = state.value();
    }
    // A path that was asked about but is absent from the answer loses its old state.
    for (const QString& path : asked) {
        const auto found = impl.items.find(path);
        if (states.contains(path) || found == impl.items.end() || found->state == QLatin1String(NO_STATE))
            continue;
        found->state = QString::fromLatin1(NO_STATE);
        changed = true;
    }
    return changed;
}

void ItemStates::failed(const QStringList& asked)
{
    // nextRequest() already cleared these flags and counted its pass steps, so without this the
    // paths would wait for another change. Paths no longer held are ignored.
    std::lock_guard lock(m_impl->mutex);
    for (const QString& path : asked)
        m_impl->markDue(path);
}

} // namespace qv::shellext
