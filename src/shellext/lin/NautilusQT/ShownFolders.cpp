#include "NautilusQT/ShownFolders.h"

#include <algorithm>
#include <tuple>

#include <QFileInfo>
#include <QHash>

namespace qv::shellext {

namespace {

struct Folder {
    int files = 0;
    bool shown = true;
    int lastAsked = 0;
    // The refresh of the probe still unanswered; -1 when none.
    int probedAt = -1;
    QString lastFile;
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

void ShownFolders::hold(const QString& folder)
{
    Folder& held = m_impl->folders[folder];
    ++held.files;
    m_impl->markAsked(held);
}

void ShownFolders::release(const QString& folder)
{
    const auto held = m_impl->folders.find(folder);
    if (held != m_impl->folders.end() && --held->files <= 0)
        m_impl->folders.erase(held);
}

void ShownFolders::asked(const QString& file)
{
    const auto held = m_impl->folders.find(QFileInfo(file).path());
    if (held == m_impl->folders.end())
        return;
    m_impl->markAsked(*held);
    held->lastFile = file;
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
    if (held != m_impl->folders.end())
        held->shown = false;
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

QStringList entriesWithin(std::vector<FolderEntries> folders, int bound)
{
    std::sort(folders.begin(), folders.end(), [](const FolderEntries& a, const FolderEntries& b) {
        return std::make_tuple(a.awaitingAnswer, a.entries.size(), a.folder) <
               std::make_tuple(b.awaitingAnswer, b.entries.size(), b.folder);
    });
    QStringList request;
    for (const FolderEntries& folder : folders)
        request << folder.entries.mid(0, std::max(0, bound - static_cast<int>(request.size())));
    return request;
}

} // namespace qv::shellext
