// The one door of every write the sync code makes into the sync folder: the restorer's downloads,
// folders, renames, moves and removals, and the reconciliation's. A write goes through only where
// what stands at its place is what the mirror knows (core/LocalCopy.h): nothing, or the copy this
// device last agreed with the cloud on, with no upload of it under way. A local item the mirror
// does not know, wherever its change stands (not yet seen by the watcher, settling, waiting, being
// sent), is never written over, removed or moved: it goes up first, through the sync job, and when
// it loses it stays a version or a deleted item in the cloud.
//
// The door looks twice: when the write is planned (claim) and right before the system call that
// makes it (Claim::unchanged), so that a save made while a download came is not written over.
// Files are read with the jobs' file identity, the mirror with the daemon's. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/QFSObject.h"
#include "utils/FileStamp.h"

namespace qv::sync {

class Claim {
public:
    using Path = boost::filesystem::path;

    Claim(Path path, std::optional<util::FileStamp> seen, bool folder);

    const Path& path() const { return m_path; }
    // Nothing stood at the place.
    bool isEmpty() const { return !m_seen && !m_folder; }
    // The place is still as the claim found it: asked right before the write.
    bool unchanged() const;

private:
    Path m_path;
    std::optional<util::FileStamp> m_seen;
    bool m_folder = false;
};

// A file's place may be written over or emptied: nothing stands there, or the copy the mirror's
// row there knows (or `row`, when given: the object the write concerns), none of it being sent. A
// refusal is logged with `what` (the write that was refused).
std::optional<Claim> claimFile(const boost::filesystem::path& path, const char* what,
                               const std::optional<QFSObject>& row = std::nullopt);
// A place for an item of the object `id` (a folder made, a rename's or a move's target): nothing
// stands there, and the mirror places no other object there (that one's delete or move made here
// is still to go up).
std::optional<Claim> claimEmpty(const boost::filesystem::path& path, const char* what, std::int64_t id);
// Another object's row places an item at the path: the place is not the object `id`'s to take.
bool placedByAnother(const boost::filesystem::path& path, std::int64_t id);
// A folder may be removed with what it holds: every file below it is a copy the mirror knows and
// none is being sent, every folder in it is one the mirror knows, and the whole tree could be read.
// The files and the folders it may remove are given back.
struct FolderClaim {
    std::vector<Claim> files;
    // The folders the mirror knows, the claimed one among them: each goes once it is empty.
    std::vector<Claim> folders;
    // Something below stays: changed or made here, or not readable.
    bool kept = false;
};
FolderClaim claimFolder(const boost::filesystem::path& folder, const char* what);

// Removes the files the gate let through, each only while it is still as the gate saw it, then the
// folders it let through that are left empty, innermost first. A folder made here meanwhile, or
// one the mirror does not know, stays with what leads to it.
void removeThroughGate(const std::vector<Claim>& files, const std::vector<Claim>& folders = {});

// The local file at `path` as the jobs see it.
std::optional<util::FileStamp> localStamp(const boost::filesystem::path& path);
// The local file is the copy `row` knows: in the mirror's terms, the two sides agree on it, so the
// row's stamp is recorded (a download placed, a listing found the local file as the cloud holds
// it). False, and nothing recorded, when it is not.
bool agreeOn(const QFSObject& row);
// A download has just put the row's copy at its place: the file there is that copy when its size and
// modification time are the row's. A stamp the row kept from an earlier file (the object stood at
// another place here before it was deleted and brought back) says nothing of this one.
bool agreeOnPlaced(const QFSObject& row);
// The cloud's copy of the object is not written over the local copy at its place: it is no longer
// waited for there. The local copy goes up as the newest version of the name, and what wins then
// comes down through the events that follow.
void leaveToLocalCopy(const QFSObject& object);

} // namespace qv::sync
