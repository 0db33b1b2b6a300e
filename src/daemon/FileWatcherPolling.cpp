// The polling backend: a look at every watched directory about once a second, compared with the
// look before. It serves file systems whose changes the kernel does not notify (network mounts).
// A look reads the directory without the watcher's lock, with the identity the watcher was given,
// and the comparison walks two lists sorted by name, so a large directory costs its size per pass,
// not its square.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/FileWatcherImpl.h"
#include "utils/FsIdentity.h"

namespace qv {

namespace {

constexpr int POLLING_PERIOD_MS = 1000;
constexpr std::size_t POLLING_NONE = std::size_t(-1);

using PolledTime = std::pair<std::int64_t, std::int64_t>;

struct PolledEntry {
    std::string name;
    mode_t type = 0;
    off_t size = 0;
    // Seconds and nanoseconds apart: a time far ahead does not fit one count of nanoseconds.
    PolledTime modified;
    dev_t device = 0;
    ino_t inode = 0;
    // The attributes whose change the kernel reports of an entry (a folder closed or opened).
    mode_t permissions = 0;
    uid_t owner = 0;
    gid_t group = 0;
    PolledTime changed;
};

PolledTime polledTime(const timespec& time)
{
    return {std::int64_t(time.tv_sec), std::int64_t(time.tv_nsec)};
}

// One look at a directory: what it is and its entries sorted by name, or the errno that
// refused it.
struct PolledLook {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<PolledEntry> entries;
};

struct PolledDirectory {
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<PolledEntry> entries;
    // The directory text that the last look missed: a second miss ends the watch. A single miss
    // may be a rename of the directory that the look at its parent sees only on the next pass.
    std::string missed;
};

// An entry gone from or come to a watched directory, or changed in it.
struct PolledChange {
    WatchID id = 0;
    WatcherEntry watch;
    PolledEntry entry;
    // For a name that now holds another file: the change of the other side (a gone one's come,
    // a come one's gone).
    std::size_t counterpart = POLLING_NONE;
};

struct PolledChanges {
    std::vector<PolledChange> gone;
    std::vector<PolledChange> come;
    std::vector<PolledChange> modified;
};

struct PolledMove {
    std::string source;
    std::string target;
    bool directory = false;
    WatcherNotice notice;
};

struct DirCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
};

PolledLook pollingLook(const std::string& directory)
{
    PolledLook look;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        look.error = errno;
        return look;
    }
    struct stat facts {};
    DIR* opened = ::fstat(fd, &facts) == 0 ? ::fdopendir(fd) : nullptr;
    if (opened == nullptr) {
        look.error = errno;
        ::close(fd);
        return look;
    }
    std::unique_ptr<DIR, DirCloser> stream(opened);
    look.device = facts.st_dev;
    look.inode = facts.st_ino;
    for (;;) {
        errno = 0;
        const auto* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            look.error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        // An entry that went away since readdir named it is simply not there.
        if (name == "." || name == ".." || ::fstatat(fd, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        look.entries.push_back({std::string(name),
                                mode_t(facts.st_mode & S_IFMT),
                                facts.st_size,
                                polledTime(facts.st_mtim),
                                facts.st_dev,
                                facts.st_ino,
                                mode_t(facts.st_mode & ~S_IFMT),
                                facts.st_uid,
                                facts.st_gid,
                                polledTime(facts.st_ctim)});
    }
    std::sort(look.entries.begin(), look.entries.end(),
              [](const PolledEntry& a, const PolledEntry& b) { return a.name < b.name; });
    return look;
}

// The look with the identity; a refused identity is a refused look.
PolledLook pollingLookAs(const std::string& directory, const std::optional<util::FsIdentity>& identity)
{
    try {
        const util::FsIdentityScope asUser(identity);
        return pollingLook(directory);
    } catch (const std::system_error& error) {
        PolledLook refused;
        refused.error = error.code().value() != 0 ? error.code().value() : EPERM;
        return refused;
    }
}

// A folder's own attributes changed (its rights or owner, or its change time without a change of
// its entries): its watch in the parent reports it, as the kernel does, so that a folder closed
// or opened again is looked at.
bool pollingAttributesChanged(const PolledEntry& before, const PolledEntry& now)
{
    return before.permissions != now.permissions || before.owner != now.owner || before.group != now.group ||
           (before.changed != now.changed && now.changed != now.modified);
}

// A name that now holds another file counts as the old one gone and a new one come, so that
// either may still pair with a rename.
void pollingCompare(WatchID id, const WatcherEntry& watch, const std::vector<PolledEntry>& before,
                    const std::vector<PolledEntry>& now, PolledChanges& changes)
{
    auto old = before.begin();
    auto fresh = now.begin();
    while (old != before.end() || fresh != now.end()) {
        if (fresh == now.end() || (old != before.end() && old->name < fresh->name)) {
            changes.gone.push_back({id, watch, *old++});
            continue;
        }
        if (old == before.end() || fresh->name < old->name) {
            changes.come.push_back({id, watch, *fresh++});
            continue;
        }
        if (old->type != fresh->type || old->device != fresh->device || old->inode != fresh->inode) {
            changes.gone.push_back({id, watch, *old, changes.come.size()});
            changes.come.push_back({id, watch, *fresh, changes.gone.size() - 1});
        } else if (fresh->type == S_IFDIR ? pollingAttributesChanged(*old, *fresh)
                                          : old->size != fresh->size || old->modified != fresh->modified) {
            // A directory's own time changes with its entries, which its own watch reports.
            changes.modified.push_back({id, watch, *fresh});
        }
        ++old;
        ++fresh;
    }
}

// A rename keeps the file, its size and its modification time. A file or directory changed since,
// or a new one that took a deleted one's inode number, is a delete and an add instead.
bool pollingSameFile(const PolledEntry& gone, const PolledEntry& come)
{
    return gone.type == come.type && gone.size == come.size && gone.modified == come.modified;
}

// For every change come, the change gone that it is a rename of, or POLLING_NONE.
std::vector<std::size_t> pollingPair(const PolledChanges& changes)
{
    std::multimap<std::pair<dev_t, ino_t>, std::size_t> goneByFile;
    for (std::size_t at = 0; at < changes.gone.size(); ++at)
        goneByFile.emplace(std::pair{changes.gone[at].entry.device, changes.gone[at].entry.inode}, at);
    std::vector<std::size_t> from(changes.come.size(), POLLING_NONE);
    for (std::size_t at = 0; at < changes.come.size(); ++at) {
        const auto& come = changes.come[at].entry;
        auto [first, last] = goneByFile.equal_range({come.device, come.inode});
        const auto match = std::find_if(first, last, [&](const auto& candidate) {
            return pollingSameFile(changes.gone[candidate.second].entry, come);
        });
        if (match == last)
            continue;
        from[at] = match->second;
        goneByFile.erase(match);
    }
    return from;
}

// A name whose file was replaced by a new one, neither of them renamed (a file saved by writing a
// new one over it), changed content: Modified, as for a file written in place.
bool pollingRewritten(const PolledChanges& changes, const std::vector<std::size_t>& from,
                      const std::vector<bool>& moved, std::size_t gone)
{
    const auto come = changes.gone[gone].counterpart;
    return come != POLLING_NONE && !moved[gone] && from[come] == POLLING_NONE &&
           changes.gone[gone].entry.type != S_IFDIR && changes.gone[gone].entry.type == changes.come[come].entry.type;
}

// The order of the renames: a name is renamed away before another is renamed onto it, as in a
// log rotation's chain (log.1 to log.2, then log to log.1) seen in one pass; a cycle is cut
// anywhere.
std::vector<std::size_t> pollingOrderMoves(const std::vector<PolledMove>& moves)
{
    std::map<std::string, std::size_t> bySource;
    for (std::size_t at = 0; at < moves.size(); ++at)
        bySource.emplace(moves[at].source, at);
    std::vector<bool> placed(moves.size());
    std::vector<std::size_t> order;
    std::vector<std::size_t> chain;
    for (std::size_t start = 0; start < moves.size(); ++start) {
        chain.clear();
        for (auto at = start; at != POLLING_NONE && !placed[at];) {
            placed[at] = true;
            chain.push_back(at);
            const auto next = bySource.find(moves[at].target);
            at = next == bySource.end() ? POLLING_NONE : next->second;
        }
        order.insert(order.end(), chain.rbegin(), chain.rend());
    }
    return order;
}

WatcherNotice pollingNotice(const PolledChange& change, FileAction action, std::string oldFilename = {})
{
    return {change.watch.listener, change.id, change.watch.directory,
            change.entry.name,     action,    std::move(oldFilename)};
}

bool pollingStopAsked(int stopFd)
{
    pollfd stop{stopFd, POLLIN, 0};
    return ::poll(&stop, 1, 0) != 0;
}

class PollingBackend : public WatcherBackend {
public:
    explicit PollingBackend(FileWatcher::Impl& watcher) : m_watcher(watcher) {}

    WatchID add(const std::string& directory, FileWatchListener* listener) override
    {
        {
            std::lock_guard guard(m_watcher.lock);
            if (m_watcher.byDirectory.count(directory) != 0)
                return WatchError::FileRepeated;
        }
        auto look = pollingLook(directory);
        std::string other;
        {
            std::lock_guard guard(m_watcher.lock);
            if (look.error != 0)
                return m_watcher.refuse(directory, look.error, "");
            if (m_watcher.byDirectory.count(directory) != 0)
                return WatchError::FileRepeated;
            const auto known = m_byIdentity.find({look.device, look.inode});
            if (known == m_byIdentity.end())
                return insert(directory, listener, std::move(look));
            other = m_watcher.watches.at(known->second).directory;
        }
        return follow(other, directory, listener, std::move(look));
    }

    void forget(WatchID id) override
    {
        const auto found = m_polled.find(id);
        if (found == m_polled.end())
            return;
        m_byIdentity.erase({found->second.device, found->second.inode});
        m_polled.erase(found);
    }

    void run(int stopFd) override
    {
        pollfd stop{stopFd, POLLIN, 0};
        for (;;) {
            const int ready = ::poll(&stop, 1, POLLING_PERIOD_MS);
            if (ready > 0 || (ready < 0 && errno != EINTR))
                return;
            // Nothing leaves the thread: a pass that failed is the next pass's to do again.
            try {
                std::vector<WatcherNotice> notices;
                if (!pass(stopFd, notices))
                    return;
                FileWatcher::Impl::deliver(notices);
            } catch (const std::exception&) {
                continue;
            }
        }
    }

private:
    // One look at every watched directory; false when the watcher is stopping.
    bool pass(int stopFd, std::vector<WatcherNotice>& notices)
    {
        std::vector<std::pair<WatchID, std::string>> targets;
        {
            std::lock_guard guard(m_watcher.lock);
            for (const auto& [id, watch] : m_watcher.watches)
                targets.emplace_back(id, watch.directory);
        }
        // Taken without the lock: the identity's look-up may ask a directory service.
        const auto identity = m_watcher.identity ? m_watcher.identity() : std::nullopt;
        PolledChanges changes;
        std::vector<std::pair<WatchID, std::string>> misses;
        for (const auto& [id, directory] : targets) {
            if (pollingStopAsked(stopFd))
                return false;
            auto look = pollingLookAs(directory, identity);
            std::lock_guard guard(m_watcher.lock);
            const auto polled = m_polled.find(id);
            if (polled == m_polled.end())
                continue;
            const bool gone =
                look.error == ENOENT || look.error == ENOTDIR ||
                (look.error == 0 && (look.device != polled->second.device || look.inode != polled->second.inode));
            if (gone) {
                misses.emplace_back(id, directory);
                continue;
            }
            // Another failure (a directory closed to us, a network error) leaves the last look
            // standing until one succeeds.
            if (look.error != 0)
                continue;
            polled->second.missed.clear();
            pollingCompare(id, m_watcher.watches.at(id), polled->second.entries, look.entries, changes);
            polled->second.entries = std::move(look.entries);
        }
        std::lock_guard guard(m_watcher.lock);
        report(changes, notices);
        for (const auto& [id, directory] : misses)
            miss(id, directory, notices);
        return true;
    }

    // Names gone and come that hold the same file are one Moved each. What a pass saw in no particular
    // order comes out in an order that keeps the end state: deletions, renames, additions.
    void report(const PolledChanges& changes, std::vector<WatcherNotice>& notices)
    {
        const auto from = pollingPair(changes);
        std::vector<bool> moved(changes.gone.size());
        for (const auto gone : from)
            if (gone != POLLING_NONE)
                moved[gone] = true;
        std::vector<WatcherNotice> modified;
        for (std::size_t at = 0; at < changes.gone.size(); ++at) {
            const auto come = changes.gone[at].counterpart;
            // A name renamed onto loses its old file silently, as with the kernel's events.
            if (moved[at] || (come != POLLING_NONE && from[come] != POLLING_NONE))
                continue;
            if (pollingRewritten(changes, from, moved, at))
                modified.push_back(pollingNotice(changes.come[come], FileAction::Modified));
            else
                notices.push_back(pollingNotice(changes.gone[at], FileAction::Delete));
        }
        std::vector<PolledMove> moves;
        std::vector<WatcherNotice> adds;
        for (std::size_t at = 0; at < changes.come.size(); ++at) {
            const auto& come = changes.come[at];
            if (from[at] != POLLING_NONE)
                moves.push_back(move(changes.gone[from[at]], come));
            else if (come.counterpart == POLLING_NONE || !pollingRewritten(changes, from, moved, come.counterpart))
                adds.push_back(pollingNotice(come, FileAction::Add));
        }
        // A renamed watched directory's watches take its new name, as the kernel's do.
        for (const auto at : pollingOrderMoves(moves)) {
            if (moves[at].directory)
                m_watcher.rename(moves[at].source + "/", moves[at].target + "/");
            notices.push_back(std::move(moves[at].notice));
        }
        for (auto* group : {&adds, &modified})
            std::move(group->begin(), group->end(), std::back_inserter(notices));
        for (const auto& change : changes.modified)
            notices.push_back(pollingNotice(change, FileAction::Modified));
    }

    static PolledMove move(const PolledChange& gone, const PolledChange& come)
    {
        auto source = gone.watch.directory + gone.entry.name;
        const bool sameDirectory = gone.watch.directory == come.watch.directory;
        auto notice = pollingNotice(come, FileAction::Moved, sameDirectory ? gone.entry.name : source);
        return {std::move(source), come.watch.directory + come.entry.name, come.entry.type == S_IFDIR,
                std::move(notice)};
    }

    // Under the lock.
    WatchID insert(const std::string& directory, FileWatchListener* listener, PolledLook look)
    {
        const WatchID id = m_nextId++;
        m_byIdentity[{look.device, look.inode}] = id;
        m_polled[id] = {look.device, look.inode, std::move(look.entries), {}};
        m_watcher.insert(id, {directory, listener, look.device, look.inode});
        return id;
    }

    // The directory is watched under another name: a link to it adds nothing, but a name it left
    // in a rename that no pass paired (it changed meanwhile, so the rename came as a delete and an
    // add) is dropped, and the watch follows the directory as the kernel's would.
    WatchID follow(const std::string& other, const std::string& directory, FileWatchListener* listener, PolledLook look)
    {
        struct stat facts {};
        const bool link =
            ::stat(other.c_str(), &facts) == 0 && facts.st_dev == look.device && facts.st_ino == look.inode;
        std::lock_guard guard(m_watcher.lock);
        if (m_watcher.byDirectory.count(directory) != 0)
            return WatchError::FileRepeated;
        const auto known = m_byIdentity.find({look.device, look.inode});
        // The other watch ended meanwhile.
        if (known == m_byIdentity.end())
            return insert(directory, listener, std::move(look));
        if (link || m_watcher.watches.at(known->second).directory != other)
            return WatchError::FileRepeated;
        m_watcher.rename(other, directory);
        return known->second;
    }

    void miss(WatchID id, const std::string& directory, std::vector<WatcherNotice>& notices)
    {
        const auto polled = m_polled.find(id);
        // Removed meanwhile, or renamed with its parent's rename on this pass.
        if (polled == m_polled.end() || m_watcher.watches.at(id).directory != directory)
            return;
        if (polled->second.missed != directory) {
            polled->second.missed = directory;
            return;
        }
        m_watcher.lose(id, notices);
    }

    FileWatcher::Impl& m_watcher;
    // Under the watcher's lock.
    WatchID m_nextId = 1;
    std::map<WatchID, PolledDirectory> m_polled;
    std::map<std::pair<dev_t, ino_t>, WatchID> m_byIdentity;
};

} // namespace

std::unique_ptr<WatcherBackend> makePollingBackend(FileWatcher::Impl& watcher)
{
    return std::make_unique<PollingBackend>(watcher);
}

} // namespace qv
