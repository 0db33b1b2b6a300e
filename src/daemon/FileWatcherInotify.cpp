// The native backend: the kernel's inotify notifications, one kernel watch per directory.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "daemon/FileWatcherImpl.h"
#include "utils/PathUtil.h"

namespace qv {

namespace {

constexpr std::uint32_t WATCHER_EVENTS =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK;
// How long the first half of a rename waits for its second half before it counts as a delete.
constexpr int WATCHER_MOVE_PAIR_MS = 20;

// A mounts table longer than this is read no further.
constexpr std::size_t WATCHER_MOUNTS_LINES = 100000;

// The kernel writes a space, tab, newline or backslash in a mount point as an octal escape.
std::string mountsUnescape(const std::string& text)
{
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool escape = text[at] == '\\' && at + 3 < text.size() &&
                            std::all_of(text.begin() + long(at) + 1, text.begin() + long(at) + 4,
                                        [](char c) { return c >= '0' && c <= '7'; });
        if (!escape) {
            plain.push_back(text[at]);
            continue;
        }
        plain.push_back(char(std::stoi(text.substr(at + 1, 3), nullptr, 8)));
        at += 3;
    }
    return plain;
}

// The file-system type the mounts table gives the directory's nearest mount point; empty when the
// table cannot be read or names none.
std::string mountTypeOf(const std::string& directory, const std::string& table)
{
    if (table.empty())
        return {};
    std::ifstream in(table);
    std::string line;
    std::string nearest;
    std::string type;
    for (std::size_t count = 0; count < WATCHER_MOUNTS_LINES && std::getline(in, line); ++count) {
        std::istringstream fields(line);
        std::string device;
        std::string point;
        std::string pointType;
        if (!(fields >> device >> point >> pointType))
            continue;
        point = mountsUnescape(point);
        if (point.size() < nearest.size() || !util::hasParentOrEquals(directory, point))
            continue;
        nearest = point;
        type = pointType;
    }
    return type;
}

bool isNetworkMountType(const std::string& type)
{
    static const std::set<std::string> network = {
        "nfs",        "nfs4",       "cifs",     "smb3",      "smbfs",          "9p",         "afs",
        "coda",       "ncpfs",      "ceph",     "glusterfs", "lustre",         "davfs",      "fuse.sshfs",
        "fuse.rclone", "fuse.s3fs", "fuse.davfs2", "fuse.glusterfs", "fuse.cephfs"};
    return network.count(type) != 0;
}

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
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

class InotifyBackend : public WatcherBackend {
public:
    explicit InotifyBackend(FileWatcher::Impl& watcher) : m_watcher(watcher)
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0)
            throw std::system_error(errno, std::generic_category(), "inotify_init1");
    }

    ~InotifyBackend() override { ::close(m_fd); }

    WatchID add(const std::string& directory, FileWatchListener* listener) override
    {
        // Outside the lock: asking a network file system may take its time.
        const bool remote = isOnNetworkFileSystem(directory, m_watcher.mountsTable);
        // The kernel's watch is set on the folder opened here, through the descriptor's own link,
        // so that the folder whose identity the watch keeps is the one it follows, whatever the
        // path leads to a moment later. Opening it needs the right to read it, as the watch does.
        const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        const int openError = errno;
        const FdCloser closer{folder};
        struct stat facts {};
        const bool known = folder >= 0 && ::fstat(folder, &facts) == 0;
        const int statError = errno;
        std::lock_guard guard(m_watcher.lock);
        if (m_watcher.byDirectory.count(directory) != 0)
            return WatchError::FileRepeated;
        if (remote)
            return m_watcher.refuse(WatchError::FileRemote,
                                    fmt::format("{}: a network file system, whose changes made elsewhere inotify "
                                                "does not see (the setting FSGenericWatcher watches it)",
                                                directory));
        if (!known)
            return m_watcher.refuse(directory, folder < 0 ? openError : statError, "");
        const auto self = fmt::format("/proc/self/fd/{}", folder);
        const int id = ::inotify_add_watch(m_fd, self.c_str(), WATCHER_EVENTS | IN_ONLYDIR);
        if (id < 0) {
            const int error = errno;
            return m_watcher.refuse(directory, error,
                                    error == ENOSPC ? " (the limit in /proc/sys/fs/inotify/max_user_watches is reached)"
                                                    : "");
        }
        // The kernel keeps one watch per directory: a second name for it (a link) adds nothing.
        if (m_watcher.watches.count(id) != 0)
            return WatchError::FileRepeated;
        m_watcher.insert(id, {directory, listener, facts.st_dev, facts.st_ino});
        return id;
    }

    void forget(WatchID id) override { ::inotify_rm_watch(m_fd, int(id)); }

    void run(int stopFd) override
    {
        std::array<pollfd, 2> fds{{{m_fd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard guard(m_watcher.lock);
                if (!m_pendingMoves.empty())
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
                std::lock_guard guard(m_watcher.lock);
                flushMoves(notices, ready == 0);
            }
            FileWatcher::Impl::deliver(notices);
        }
    }

private:
    void flushMoves(std::vector<WatcherNotice>& notices, bool all)
    {
        const auto now = std::chrono::steady_clock::now();
        auto keep = std::remove_if(m_pendingMoves.begin(), m_pendingMoves.end(), [&](const WatcherMoveFrom& move) {
            if (!all && now - move.seen < std::chrono::milliseconds(WATCHER_MOVE_PAIR_MS))
                return false;
            notices.push_back(
                {move.entry.listener, move.id, move.entry.directory, move.filename, FileAction::Delete, {}});
            return true;
        });
        m_pendingMoves.erase(keep, m_pendingMoves.end());
    }

    void movedTo(const inotify_event& event, const WatcherEntry& entry, std::vector<WatcherNotice>& notices)
    {
        const std::string name = event.name;
        auto from = std::find_if(m_pendingMoves.begin(), m_pendingMoves.end(),
                                 [&](const WatcherMoveFrom& move) { return move.cookie == event.cookie; });
        if (from == m_pendingMoves.end()) {
            notices.push_back({entry.listener, event.wd, entry.directory, name, FileAction::Add, {}});
            return;
        }
        const bool sameDirectory = from->entry.directory == entry.directory;
        auto oldName = sameDirectory ? from->filename : from->entry.directory + from->filename;
        // The kernel watches of a renamed directory and of those below it follow it.
        if (from->isDir)
            m_watcher.rename(from->entry.directory + from->filename + "/", entry.directory + name + "/");
        m_pendingMoves.erase(from);
        notices.push_back({entry.listener, event.wd, entry.directory, name, FileAction::Moved, std::move(oldName)});
    }

    void translate(const inotify_event& event, std::vector<WatcherNotice>& notices)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            m_watcher.overflow(notices);
            return;
        }
        const auto found = m_watcher.watches.find(event.wd);
        if (found == m_watcher.watches.end())
            return;
        if (event.mask & IN_IGNORED) {
            m_watcher.lose(event.wd, notices);
            return;
        }
        if (event.len == 0 || event.name[0] == '\0')
            return;
        const WatcherEntry entry = found->second;
        const std::string name = event.name;
        if (event.mask & IN_MOVED_FROM) {
            m_pendingMoves.push_back(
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
            const auto length = ::read(m_fd, buffer.data(), buffer.size());
            if (length < 0)
                return errno == EAGAIN || errno == EINTR;
            if (length == 0)
                return true;
            std::lock_guard guard(m_watcher.lock);
            for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                translate(*event, notices);
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    FileWatcher::Impl& m_watcher;
    int m_fd = -1;
    // Under the watcher's lock.
    std::vector<WatcherMoveFrom> m_pendingMoves;
};

} // namespace

// The magic numbers are 32 bits wide; where long is too, the upper ones arrive negative.
bool isRemoteFileSystem(long type)
{
    const auto wide = std::int64_t(type);
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::uint32_t>::max())
        return false;
    switch (static_cast<std::uint32_t>(wide)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC: return true;
    default: return false;
    }
}

bool isOnNetworkFileSystem(const std::string& directory, const std::string& mountsTable)
{
    struct statfs facts {};
    if (::statfs(directory.c_str(), &facts) == 0 && isRemoteFileSystem(long(facts.f_type)))
        return true;
    return isNetworkMountType(mountTypeOf(directory, mountsTable));
}

std::unique_ptr<WatcherBackend> makeInotifyBackend(FileWatcher::Impl& watcher)
{
    return std::make_unique<InotifyBackend>(watcher);
}

} // namespace qv
