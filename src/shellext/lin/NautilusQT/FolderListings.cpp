#include "NautilusQT/FolderListings.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>

#include <QFile>
#include <QHash>
#include <QSet>

namespace qv::shellext {

namespace {

// What changes the names in a folder, or the folder itself; a file's content changes no listing.
constexpr std::uint32_t WATCHED_CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The entries in the order of Nautilus's name sort, which compares these keys of the names.
QStringList inNautilusOrder(std::vector<std::pair<QByteArray, QString>>& named)
{
    for (auto& [key, entry] : named) {
        char* collated = g_utf8_collate_key_for_filename(key.constData(), key.size());
        key = collated;
        g_free(collated);
    }
    std::sort(named.begin(), named.end());
    QStringList entries;
    entries.reserve(static_cast<int>(named.size()));
    for (const auto& [key, entry] : named)
        entries << entry;
    return entries;
}

// The regular files and folders of the folder, at most `bound`, sorted by name as Nautilus sorts
// them. The entry type comes from the folder itself; a file is looked at only where the file
// system does not give its type.
QStringList listFolder(const QString& folder, int bound)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return {};
    }
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    // The name as UTF-8, for its key, beside the entry.
    std::vector<std::pair<QByteArray, QString>> named;
    while (named.size() < static_cast<std::size_t>(bound)) {
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = entry->d_type;
        struct stat info {};
        if (type == DT_UNKNOWN && ::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        if (type != DT_REG && type != DT_DIR)
            continue;
        const QString decoded = QFile::decodeName(name);
        named.emplace_back(decoded.toUtf8(), type == DT_DIR ? prefix + decoded + QLatin1Char('/') : prefix + decoded);
    }
    ::closedir(dir);
    return inNautilusOrder(named);
}

} // namespace

struct FolderListings::Impl {
    // Shared with the listing thread.
    mutable std::mutex mutex;
    QStringList wanted;
    bool followed = false;
    bool stopping = false;
    QHash<QString, QStringList> listings;
    std::atomic<qint64> listed{0};

    // The listing thread's own.
    struct Watch {
        // -1: not watched (yet, or inotify cannot): listed at every follow call.
        int descriptor = -1;
        bool changed = true;
    };
    QHash<QString, Watch> watches;

    const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::thread thread;

    Impl()
    {
        if (wakeFd >= 0)
            thread = std::thread([this] { run(); });
    }

    ~Impl()
    {
        if (thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            wake();
            thread.join();
        }
        for (int fd : {inotifyFd, wakeFd})
            if (fd >= 0)
                ::close(fd);
    }

    void wake() const
    {
        const std::uint64_t one = 1;
        // A full counter already wakes the thread.
        [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
    }

    void run() noexcept
    {
        std::array<pollfd, 2> waits{{{wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}}};
        const nfds_t count = inotifyFd >= 0 ? 2 : 1;
        for (;;) {
            if (::poll(waits.data(), count, -1) < 0 && errno != EINTR)
                return;
            std::uint64_t wakes = 0;
            [[maybe_unused]] const auto read = ::read(wakeFd, &wakes, sizeof wakes);
            bool followCame = false;
            QStringList folders;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                std::swap(followCame, followed);
                folders = wanted;
            }
            try {
                if (count == 2 && (waits[1].revents & POLLIN))
                    readChanges();
                // Changes alone wait for the next follow call: one listing per refresh at most.
                if (followCame)
                    listChanged(folders);
            } catch (...) {
                // Out of memory: the listings stay as they were; the next follow call tries again.
            }
        }
    }

    // Marks the folders whose names changed since the last read.
    void readChanges()
    {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t size = ::read(inotifyFd, buffer, sizeof buffer);
            if (size <= 0)
                return;
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                changed(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void changed(const inotify_event& event)
    {
        for (auto watch = watches.begin(); watch != watches.end(); ++watch) {
            // A lost event may have been any folder's.
            if (event.mask & IN_Q_OVERFLOW) {
                watch->changed = true;
                continue;
            }
            if (watch->descriptor != event.wd)
                continue;
            watch->changed = true;
            // The folder moved away or is gone: its path is watched anew at the next listing.
            if (event.mask & (IN_MOVE_SELF | IN_IGNORED)) {
                if (event.mask & IN_MOVE_SELF)
                    ::inotify_rm_watch(inotifyFd, watch->descriptor);
                watch->descriptor = -1;
            }
        }
    }

    // Lists the folders new or changed since the last follow call; forgets the folders no longer
    // followed.
    void listChanged(const QStringList& folders)
    {
        forgetAllBut(folders);
        for (const QString& folder : folders) {
            Watch& watch = watches[folder];
            // Watched before the listing: a change during it lists the folder again next time.
            if (watch.descriptor < 0 && inotifyFd >= 0)
                watch.descriptor =
                    ::inotify_add_watch(inotifyFd, QFile::encodeName(folder).constData(), WATCHED_CHANGES);
            if (!watch.changed && watch.descriptor >= 0)
                continue;
            watch.changed = false;
            const QStringList entries = listFolder(folder, MAX_ENTRIES_PER_FOLDER);
            listed += entries.size();
            std::lock_guard lock(mutex);
            listings.insert(folder, entries);
        }
    }

    void forgetAllBut(const QStringList& folders)
    {
        const QSet<QString> kept(folders.begin(), folders.end());
        for (auto watch = watches.begin(); watch != watches.end();) {
            if (kept.contains(watch.key())) {
                ++watch;
                continue;
            }
            if (watch->descriptor >= 0 && !sharedWatch(watch.key(), watch->descriptor))
                ::inotify_rm_watch(inotifyFd, watch->descriptor);
            {
                std::lock_guard lock(mutex);
                listings.remove(watch.key());
            }
            watch = watches.erase(watch);
        }
    }

    // Two paths of one folder (a link) share its watch.
    bool sharedWatch(const QString& folder, int descriptor) const
    {
        for (auto watch = watches.cbegin(); watch != watches.cend(); ++watch)
            if (watch.key() != folder && watch->descriptor == descriptor)
                return true;
        return false;
    }
};

FolderListings::FolderListings() : m_impl(std::make_unique<Impl>()) {}

FolderListings::~FolderListings() = default;

void FolderListings::follow(const QStringList& folders)
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->wanted = folders;
        m_impl->followed = true;
    }
    m_impl->wake();
}

QStringList FolderListings::entriesOf(const QString& folder) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->listings.value(folder);
}

qint64 FolderListings::entriesListed() const
{
    return m_impl->listed;
}

} // namespace qv::shellext
