// The entries of the folders the Nautilus extension's refresh asks about, listed on a thread of
// their own: a folder of tens of thousands of files takes a while to read, and Nautilus's main
// thread must never wait for it. A folder is listed when it is first followed and then again only
// when inotify reports that a name in it came, went or moved, at most once per follow call (once
// per refresh), however many changes came. Where inotify cannot watch a folder, it is listed at
// every follow call instead.
//
// Any thread may call the members; the listing thread lives as long as the object.
#pragma once

#include <memory>

#include <QString>
#include <QStringList>

namespace qv::shellext {

class FolderListings {
public:
    // A folder lists at most this many entries: the memory of one listing stays bounded.
    static constexpr int MAX_ENTRIES_PER_FOLDER = 100000;

    FolderListings();
    ~FolderListings();
    FolderListings(const FolderListings&) = delete;
    FolderListings& operator=(const FolderListings&) = delete;

    // Keeps these folders (cleaned paths) listed and forgets the others: a new one is listed at
    // once, a changed one again.
    void follow(const QStringList& folders);
    // The folder's last listing in the order of Nautilus's name sort (numbers in names by value):
    // regular files and folders, the folders ending with "/", links and special files left out.
    // Empty until the first listing is done.
    QStringList entriesOf(const QString& folder) const;
    // The entries listed since the object was made, over every listing.
    qint64 entriesListed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace qv::shellext
