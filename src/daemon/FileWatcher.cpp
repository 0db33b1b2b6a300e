/*
 * Holds the part of the directory watcher that does not depend on the backend. It keeps two maps
 * in step, watch id to entry and directory text to id, and the public methods read or change them
 * under one lock. Adding a watch goes straight to the backend, which takes that lock itself. The
 * watcher thread runs the backend's loop until the destructor signals the stop descriptor. What a
 * loop finds is queued as notices, built from the table under the lock and delivered to the
 * listeners after it is released.
 */
#include "daemon/FileWatcher.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "daemon/FileWatcherImpl.h"

namespace qv {

namespace {

// A text shorter than the prefix compares unequal, and an empty prefix matches every text.
bool watcherHasPrefix(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

const char* fileActionName(FileAction action)
{
    switch (action) {
    case FileAction::Add: return "Add";
    case FileAction::Delete: return "Delete";
    case FileAction::Modified: return "Modified";
    case FileAction::Moved: return "Moved";
    }
    return "Unknown";
}

std::ostream& operator<<(std::ostream& out, FileAction action)
{
    return out << fileActionName(action);
}

std::ostream& operator<<(std::ostream& out, FileWatcher::Backend backend)
{
    return out << (backend == FileWatcher::Backend::Native ? "native" : "polling");
}

// "/a/b" becomes "/a/b/", a text already ending in "/" is unchanged, and an empty text becomes
// "/".
std::string addTrailingSlash(std::string directory)
{
    if (directory.empty() || directory.back() != '/')
        directory.push_back('/');
    return directory;
}

// The backend is made last, from an object whose table, mounts path and identity are already
// built. stopFd is still -1 at that point, so a backend gets the descriptor through run and not in
// its constructor.
FileWatcher::Impl::Impl(Backend kind, std::string mounts, IdentitySource identitySource)
    : mountsTable(std::move(mounts)), identity(std::move(identitySource)), backend(kind == Backend::Polling ? makePollingBackend(*this) : makeInotifyBackend(*this))
{
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

FileWatcher::Impl::~Impl()
{
    // The thread exists only if watch() was called. Writing to the eventfd makes it readable,
    // which ends run, and the join must come before the backend and the descriptor go away.
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFd, &one, sizeof one);
        thread.join();
    }
    backend.reset();
    ::close(stopFd);
}

WatchID FileWatcher::Impl::refuse(WatchID error, const std::string& text)
{
    lastError = text;
    return error;
}

// ENOENT for "/a/b/" stores the path with the system's error text and answers FileNotFound; an
// errno other than the three tested answers Unspecified.
WatchID FileWatcher::Impl::refuse(const std::string& directory, int error, const char* note)
{
    const auto text = fmt::format("{}: {}{}", directory, std::strerror(error), note);
    if (error == ENOENT || error == ENOTDIR)
        return refuse(WatchError::FileNotFound, text);
    if (error == EACCES)
        return refuse(WatchError::FileNotReadable, text);
    return refuse(WatchError::Unspecified, text);
}

// Both maps must change together. The directory must not belong to another id, or that id would
// stay in watches with no directory leading to it.
void FileWatcher::Impl::insert(WatchID id, const WatcherEntry& entry)
{
    watches[id] = entry;
    byDirectory[entry.directory] = id;
}

std::vector<WatchID> FileWatcher::Impl::matching(const std::string& directory, bool prefix) const
{
    std::vector<WatchID> ids;
    // Sorted order puts all texts with the same prefix side by side, so the walk stops at the
    // first mismatch: for "/a/b/" it takes "/a/b/" and "/a/b/c/" and ends at "/a/bc/".
    for (auto at = byDirectory.lower_bound(directory);
         at != byDirectory.end() && (prefix ? watcherHasPrefix(at->first, directory) : at->first == directory); ++at)
        ids.push_back(at->second);
    return ids;
}

void FileWatcher::Impl::erase(WatchID id)
{
    const auto found = watches.find(id);
    if (found == watches.end())
        return;
    // The backend is told while the entry is still in the table; the entry goes last because its
    // directory text is the key for the other map.
    backend->forget(id);
    byDirectory.erase(found->second.directory);
    watches.erase(found);
}

void FileWatcher::Impl::rename(const std::string& from, const std::string& to)
{
    std::vector<std::pair<std::string, WatchID>> moved;
    // The old names are all taken out before a new one goes in, so the walk cannot meet its own
    // results. From "/a/b/" to "/a/x/", "/a/b/c/" keeps "c/" and becomes "/a/x/c/" under the same
    // id. Both names need their trailing "/".
    for (auto at = byDirectory.lower_bound(from); at != byDirectory.end() && watcherHasPrefix(at->first, from);) {
        moved.emplace_back(*at);
        at = byDirectory.erase(at);
    }
    for (auto& [directory, id] : moved) {
        auto renamed = to + directory.substr(from.size());
        // A watch still holding the new name belongs to a directory that is gone.
        if (const auto stale = byDirectory.find(renamed); stale != byDirectory.end())
            erase(stale->second);
        watches[id].directory = renamed;
        byDirectory[renamed] = id;
    }
}

// The notice copies the listener and directory before erase destroys the entry. An id no longer in
// the table adds no notice.
void FileWatcher::Impl::lose(WatchID id, std::vector<WatcherNotice>& notices)
{
    const auto found = watches.find(id);
    if (found == watches.end())
        return;
    WatcherNotice notice;
    notice.listener = found->second.listener;
    notice.directory = found->second.directory;
    notice.kind = WatcherNoticeKind::Lost;
    notices.push_back(std::move(notice));
    erase(id);
}

void FileWatcher::Impl::overflow(std::vector<WatcherNotice>& notices) const
{
    // The set leaves one notice per listener, however many directories it watches.
    std::set<FileWatchListener*> listeners;
    for (const auto& [id, entry] : watches)
        listeners.insert(entry.listener);
    for (auto* listener : listeners) {
        WatcherNotice notice;
        notice.listener = listener;
        notice.kind = WatcherNoticeKind::Overflow;
        notices.push_back(std::move(notice));
    }
}

// Call this without the lock: it is not recursive, so a listener that adds or removes a watch
// would deadlock. It reads only the notices, so a watch may already be gone when its listener
// hears of it.
void FileWatcher::Impl::deliver(const std::vector<WatcherNotice>& notices)
{
    for (const auto& notice : notices) {
        if (notice.kind == WatcherNoticeKind::Overflow)
            notice.listener->handleOverflow();
        else if (notice.kind == WatcherNoticeKind::Lost)
            notice.listener->handleWatchLost(notice.directory);
        else
            notice.listener->handleFileAction(notice.id, notice.directory, notice.filename, notice.action,
                                              notice.oldFilename);
    }
}

FileWatcher::FileWatcher(Backend backend, std::string mountsTable, IdentitySource identity)
    : m_impl(backend, std::move(mountsTable), std::move(identity))
{
}

FileWatcher::~FileWatcher() = default;

WatchID FileWatcher::addWatch(const std::string& directory, FileWatchListener* listener)
{
    return m_impl->backend->add(addTrailingSlash(directory), listener);
}

std::size_t FileWatcher::removeWatch(const std::string& directory, bool prefix)
{
    std::lock_guard guard(m_impl->lock);
    // The ids are copied first because erase changes the map being searched. A prefix is used as
    // given, so "/a/b" without its "/" would also take "/a/bc/".
    const auto ids = m_impl->matching(prefix ? directory : addTrailingSlash(directory), prefix);
    for (const auto id : ids)
        m_impl->erase(id);
    return ids.size();
}

void FileWatcher::watch()
{
    // Testing and starting under the lock lets concurrent calls start only one thread.
    std::lock_guard guard(m_impl->lock);
    if (m_impl->thread.joinable())
        return;
    m_impl->thread = std::thread([impl = &*m_impl] { impl->backend->run(impl->stopFd); });
}

std::optional<FileWatcher::WatchedFolder> FileWatcher::watchedFolder(WatchID id) const
{
    std::lock_guard guard(m_impl->lock);
    const auto found = m_impl->watches.find(id);
    if (found == m_impl->watches.end())
        return std::nullopt;
    return WatchedFolder{found->second.directory, found->second.device, found->second.inode};
}

std::optional<FileWatcher::WatchedFolder> FileWatcher::watchedFolder(const std::string& directory) const
{
    std::lock_guard guard(m_impl->lock);
    const auto found = m_impl->byDirectory.find(addTrailingSlash(directory));
    if (found == m_impl->byDirectory.end())
        return std::nullopt;
    // The entry is there because both maps are changed together under the lock.
    const auto& entry = m_impl->watches.at(found->second);
    return WatchedFolder{entry.directory, entry.device, entry.inode};
}

std::string FileWatcher::lastError() const
{
    std::lock_guard guard(m_impl->lock);
    return m_impl->lastError;
}

std::vector<std::string> FileWatcher::directories() const
{
    std::lock_guard guard(m_impl->lock);
    std::vector<std::string> result;
    for (const auto& [directory, id] : m_impl->byDirectory)
        result.push_back(directory);
    return result;
}

} // namespace qv
