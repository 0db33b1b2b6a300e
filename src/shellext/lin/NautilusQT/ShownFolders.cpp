#include "NautilusQT/ShownFolders.h"

#include <algorithm>
#include <tuple>

#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace qv::shellext {

namespace {

struct Folder {
    int files = 0;
    bool shown = true;
    int lastAsked = 0;
    // The refresh of the probe still unanswered; -1 when none.
    int probedAt = -1;
    QString lastFile;
    QSet<QString> waiting;
    int resumeAt = 0;
};

} // namespace

struct ShownFolders::Impl {
    int refresh = 0;
    QHash<QString, Folder> folders;

    void markAsked(Folder& folder) const
    {
        folder.shown = true;
        folder.lastAsked = refresh;
        folder.probedAt = -1;
    }
};

ShownFolders::ShownFolders() : m_impl(std::make_unique<Impl>()) {}

ShownFolders::~ShownFolders() = default;

bool ShownFolders::hold(const QString& folder)
{
    Folder& held = m_impl->folders[folder];
    const bool wasShown = held.files > 0 && held.shown;
    ++held.files;
    m_impl->markAsked(held);
    return !wasShown;
}

void ShownFolders::release(const QString& folder)
{
    const auto held = m_impl->folders.find(folder);
    if (held != m_impl->folders.end() && --held->files <= 0)
        m_impl->folders.erase(held);
}

void ShownFolders::asked(const QString& file, bool isFolder, bool stateKnown)
{
    const auto held = m_impl->folders.find(QFileInfo(file).path());
    if (held == m_impl->folders.end())
        return;
    m_impl->markAsked(*held);
    held->lastFile = file;
    const QString entry = isFolder ? file + QLatin1Char('/') : file;
    if (!stateKnown && held->waiting.size() < MAX_WAITING)
        held->waiting.insert(entry);
}

std::vector<ShownFolders::Probe> ShownFolders::nextRefresh()
{
    const int now = ++m_impl->refresh;
    std::vector<Probe> probes;
    for (auto folder = m_impl->folders.begin(); folder != m_impl->folders.end(); ++folder) {
        if (!folder->shown)
            continue;
        if (folder->probedAt >= 0) {
            folder->shown = now - folder->probedAt < ANSWER_REFRESHES;
            continue;
        }
        if (now - folder->lastAsked < QUIET_REFRESHES)
            continue;
        folder->probedAt = now;
        probes.push_back({folder.key(), folder->lastFile});
    }
    return probes;
}

void ShownFolders::notShown(const QString& folder)
{
    const auto held = m_impl->folders.find(folder);
    if (held == m_impl->folders.end())
        return;
    held->shown = false;
    held->waiting.clear();
}

QStringList ShownFolders::folders() const
{
    QStringList shown;
    for (auto folder = m_impl->folders.cbegin(); folder != m_impl->folders.cend(); ++folder)
        if (folder->shown)
            shown << folder.key();
    shown.sort();
    return shown;
}

bool ShownFolders::shown(const QString& folder) const
{
    const auto held = m_impl->folders.constFind(folder);
    return held != m_impl->folders.cend() && held->shown;
}

bool ShownFolders::awaitingAnswer(const QString& folder) const
{
    const auto held = m_impl->folders.constFind(folder);
    return held != m_impl->folders.cend() && held->shown && held->probedAt >= 0 &&
           held->probedAt < m_impl->refresh;
}

void ShownFolders::nextRequest(const std::function<QStringList(const QString& folder)>& entriesOf,
                               const std::function<bool(const QString& entry)>& take)
{
    std::vector<FolderEntries> request;
    for (const QString& name : folders()) {
        const Folder& folder = m_impl->folders[name];
        request.push_back({name, awaitingAnswer(name), entriesOf(name), folder.waiting.values(), folder.resumeAt, {}});
    }
    entriesWithin(request, take);
    for (const FolderEntries& sent : request) {
        Folder& folder = m_impl->folders[sent.folder];
        folder.resumeAt = sent.resumeAt;
        for (const QString& entry : sent.waitingTaken)
            folder.waiting.remove(entry);
    }
}

namespace {

// The folder's waiting entries in the order of its entries, then those its entries lack (new since
// the listing, or not listed yet), sorted; false when `take` refused one.
bool waitingFirst(FolderEntries& folder, const std::function<bool(const QString& entry)>& take)
{
    if (folder.waiting.isEmpty())
        return true;
    QSet<QString> left(folder.waiting.begin(), folder.waiting.end());
    QStringList ordered;
    for (const QString& entry : folder.entries)
        if (left.remove(entry))
            ordered << entry;
    QStringList unlisted = left.values();
    unlisted.sort();
    for (const QString& entry : ordered + unlisted) {
        if (!take(entry))
            return false;
        folder.waitingTaken << entry;
    }
    return true;
}

// The folder's entries from where the request before stopped, round to it, but those it took
// already; false when `take` refused one.
bool inTurn(FolderEntries& folder, const std::function<bool(const QString& entry)>& take)
{
    const int count = static_cast<int>(folder.entries.size());
    if (folder.resumeAt < 0 || folder.resumeAt >= count)
        folder.resumeAt = 0;
    const QSet<QString> sent(folder.waitingTaken.begin(), folder.waitingTaken.end());
    const int start = folder.resumeAt;
    for (int step = 0; step < count; ++step) {
        const int at = (start + step) % count;
        const QString& entry = folder.entries[at];
        if (sent.contains(entry))
            continue;
        if (!take(entry))
            return false;
        folder.resumeAt = (at + 1) % count;
    }
    return true;
}

} // namespace

void entriesWithin(std::vector<FolderEntries>& folders, const std::function<bool(const QString& entry)>& take)
{
    std::sort(folders.begin(), folders.end(), [](const FolderEntries& a, const FolderEntries& b) {
        return std::make_tuple(a.awaitingAnswer, a.entries.size(), a.folder) <
               std::make_tuple(b.awaitingAnswer, b.entries.size(), b.folder);
    });
    // What Nautilus shows now without an emblem first.
    for (FolderEntries& folder : folders)
        if (!waitingFirst(folder, take))
            return;
    for (FolderEntries& folder : folders)
        if (!inTurn(folder, take))
            return;
}

} // namespace qv::shellext
