#include "daemon/FileWatcher.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr std::uint32_t WATCHER_EVENTS = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK;
// How long the first half of a rename waits for its second half before it counts as a delete.
constexpr int WATCHER_MOVE_PAIR_MS = 20;

struct WatcherEntry {
    std::string directory;
    FileWatchListener* listener = nullptr;
};

// One callback to make once the table's lock is released.
struct WatcherNotice {
    FileWatchListener* listener = nullptr;
    WatchID id = 0;
    std::string directory;
    std::string filename;
    FileAction action = FileAction::Add;
    std::string oldFilename;
    bool overflow = false;
};

// The first half of a rename waiting for its second.
struct WatcherMoveFrom {
    std::uint32_t cookie = 0;
    WatchID id = 0;
    WatcherEntry entry;
    std::string filename;
    bool isDir = false;
    std::chrono::steady_clock::time_point seen;
};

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

std::string addTrailingSlash(std::string directory)
{
    if (directory.empty() || directory.back() != '/')
        directory.push_back('/');
    return directory;
}

struct FileWatcher::Impl {
    int inotifyFd = -1;
    int stopFd = -1;
    std::thread thread;
    mutable std::mutex lock;
    std::map<WatchID, WatcherEntry> watches;
    std::map<std::string, WatchID> byDirectory;
    std::string lastError;
    std::vector<WatcherMoveFrom> pendingMoves;

    ~Impl()
    {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(stopFd, &one, sizeof one);
            thread.join();
        }
        if (inotifyFd >= 0)
            ::close(inotifyFd);
        if (stopFd >= 0)
            ::close(stopFd);
    }

    WatchID refuse(WatchID error, const std::string& text)
    {
        lastError = text;
        return error;
    }

    WatchID add(const std::string& directory, FileWatchListener* listener)
    {
        std::lock_guard guard(lock);
        if (byDirectory.count(directory) != 0)
            return WatchError::FileRepeated;
        const int id = ::inotify_add_watch(inotifyFd, directory.c_str(), WATCHER_EVENTS | IN_ONLYDIR);
        if (id < 0) {
            const int error = errno;
            const auto text = fmt::format("{}: {}", directory, std::strerror(error));
            if (error == ENOENT || error == ENOTDIR)
                return refuse(WatchError::FileNotFound, text);
            if (error == EACCES)
                return refuse(WatchError::FileNotReadable, text);
            if (error == ENOSPC)
                return refuse(WatchError::Unspecified,
                              text + " (the limit in /proc/sys/fs/inotify/max_user_watches is reached)");
            return refuse(WatchError::Unspecified, text);
        }
        // The kernel keeps one watch per directory: a second name for it (a link) adds nothing.
        if (watches.count(id) != 0)
            return WatchError::FileRepeated;
        watches[id] = {directory, listener};
        byDirectory[directory] = id;
        return id;
    }

    std::size_t remove(const std::string& directory, bool prefix)
    {
        std::lock_guard guard(lock);
        std::size_t removed = 0;
        auto at = byDirectory.lower_bound(directory);
        while (at != byDirectory.end() && (prefix ? watcherHasPrefix(at->first, directory) : at->first == directory)) {
            ::inotify_rm_watch(inotifyFd, int(at->second));
            watches.erase(at->second);
            at = byDirectory.erase(at);
            ++removed;
        }
        return removed;
    }

    // A watched directory was renamed: its watches and those below it keep their kernel watch and
    // take the new name.
    void renameUnlocked(const std::string& from, const std::string& to)
    {
        std::vector<std::pair<std::string, WatchID>> moved;
        for (auto at = byDirectory.lower_bound(from); at != byDirectory.end() && watcherHasPrefix(at->first, from);) {
            moved.emplace_back(*at);
            at = byDirectory.erase(at);
        }
        for (auto& [directory, id] : moved) {
            auto renamed = to + directory.substr(from.size());
            watches[id].directory = renamed;
            byDirectory[renamed] = id;
        }
    }

    void flushMoves(std::vector<WatcherNotice>& notices, bool all)
    {
        const auto now = std::chrono::steady_clock::now();
        auto keep = std::remove_if(pendingMoves.begin(), pendingMoves.end(), [&](const WatcherMoveFrom& move) {
            if (!all && now - move.seen < std::chrono::milliseconds(WATCHER_MOVE_PAIR_MS))
                return false;
            notices.push_back({move.entry.listener, move.id, move.entry.directory, move.filename, FileAction::Delete, {}});
            return true;
        });
        pendingMoves.erase(keep, pendingMoves.end());
    }

    void overflowUnlocked(std::vector<WatcherNotice>& notices)
    {
        std::set<FileWatchListener*> listeners;
        for (const auto& [id, entry] : watches)
            listeners.insert(entry.listener);
        for (auto* listener : listeners) {
            WatcherNotice notice;
            notice.listener = listener;
            notice.overflow = true;
            notices.push_back(std::move(notice));
        }
    }

    void movedTo(const inotify_event& event, const WatcherEntry& entry, std::vector<WatcherNotice>& notices)
    {
        const std::string name = event.name;
        auto from = std::find_if(pendingMoves.begin(), pendingMoves.end(),
                                 [&](const WatcherMoveFrom& move) { return move.cookie == event.cookie; });
        if (from == pendingMoves.end()) {
            notices.push_back({entry.listener, event.wd, entry.directory, name, FileAction::Add, {}});
            return;
        }
        const bool sameDirectory = from->entry.directory == entry.directory;
        auto oldName = sameDirectory ? from->filename : from->entry.directory + from->filename;
        if (from->isDir)
            renameUnlocked(from->entry.directory + from->filename + "/", entry.directory + name + "/");
        pendingMoves.erase(from);
        notices.push_back({entry.listener, event.wd, entry.directory, name, FileAction::Moved, std::move(oldName)});
    }

    void translate(const inotify_event& event, std::vector<WatcherNotice>& notices)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            overflowUnlocked(notices);
            return;
        }
        const auto found = watches.find(event.wd);
        if (found == watches.end())
            return;
        if (event.mask & IN_IGNORED) {
            byDirectory.erase(found->second.directory);
            watches.erase(found);
            return;
        }
        if (event.len == 0 || event.name[0] == '\0')
            return;
        const WatcherEntry entry = found->second;
        const std::string name = event.name;
        if (event.mask & IN_MOVED_FROM) {
            pendingMoves.push_back(
                {event.cookie, event.wd, entry, name, (event.mask & IN_ISDIR) != 0, std::chrono::steady_clock::now()});
            return;
        }
        if (event.mask & IN_MOVED_TO) {
            movedTo(event, entry, notices);
            return;
        }
        FileAction action = FileAction::Modified;
        if (event.mask & IN_CREATE)
            action = FileAction::Add;
        else if (event.mask & IN_DELETE)
            action = FileAction::Delete;
        notices.push_back({entry.listener, event.wd, entry.directory, name, action, {}});
    }

    // Reads what is ready; false when the descriptor failed.
    bool readEvents(std::vector<WatcherNotice>& notices)
    {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        for (;;) {
            const auto length = ::read(inotifyFd, buffer.data(), buffer.size());
            if (length < 0)
                return errno == EAGAIN || errno == EINTR;
            if (length == 0)
                return true;
            std::lock_guard guard(lock);
            for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                translate(*event, notices);
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    static void deliver(const std::vector<WatcherNotice>& notices)
    {
        for (const auto& notice : notices) {
            if (notice.overflow)
                notice.listener->handleOverflow();
            else
                notice.listener->handleFileAction(notice.id, notice.directory, notice.filename, notice.action,
                                                  notice.oldFilename);
        }
    }

    void run()
    {
        std::array<pollfd, 2> fds{{{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard guard(lock);
                if (!pendingMoves.empty())
                    timeout = WATCHER_MOVE_PAIR_MS;
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            std::vector<WatcherNotice> notices;
            if ((fds[0].revents & POLLIN) && !readEvents(notices))
                return;
            {
                std::lock_guard guard(lock);
                flushMoves(notices, ready == 0);
            }
            deliver(notices);
        }
    }
};

FileWatcher::FileWatcher()
{
    m_impl->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_impl->inotifyFd < 0)
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    m_impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_impl->stopFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

FileWatcher::~FileWatcher() = default;

WatchID FileWatcher::addWatch(const std::string& directory, FileWatchListener* listener)
{
    return m_impl->add(addTrailingSlash(directory), listener);
}

std::size_t FileWatcher::removeWatch(const std::string& directory, bool prefix)
{
    return m_impl->remove(prefix ? directory : addTrailingSlash(directory), prefix);
}

void FileWatcher::watch()
{
    std::lock_guard guard(m_impl->lock);
    if (m_impl->thread.joinable())
        return;
    m_impl->thread = std::thread([impl = &*m_impl] { impl->run(); });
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
