// The one judgement of a local file against the mirror: whether it is the copy this device last
// agreed with the cloud on (the row's copy), or was changed here since. The change monitor, the
// scans, the sync restorer and the reconciliation all ask it, so that they cannot disagree.
//
// A file is the row's copy when its size and its modification time (whole seconds, earlier as well
// as later) are the row's and, for a sync-folder row agreed on here, when it is still the very file
// agreed on: device, inode and change time as they were. A save that keeps an older time (`cp -p`,
// a move in from outside, unpacking, `rsync -t`) or a write in the same second with the same size
// is thus changed here. Callers read the file with the jobs' file identity.
//
// Any thread; each call reads (or writes) the mirror's database.
#pragma once

#include <optional>

#include "core/QFSObject.h"
#include "utils/FileStamp.h"

namespace qv {

// `local`: the file as it stands (none when nothing readable is there).
bool isKnownCopy(const std::optional<util::FileStamp>& local, const QFSObject& row);
// The same from the facts the scans read; no identity is asked of a row that has none.
bool isKnownCopy(std::uint64_t size, QFSObject::TimePoint modified, const QFSObject& row);

// The local file, as `stamp` saw it, is the copy `row` describes: recorded for a sync row, whose
// later judgements then ask for that very file.
void recordKnownCopy(const QFSObject& row, const util::FileStamp& stamp);
// A known copy was renamed (which gives it another change time): it stays known at its new place
// when it is the same file with the same content facts as agreed; otherwise it reads as changed.
void followKnownCopy(const QFSObject& row, const std::optional<util::FileStamp>& now);

// What the cloud's answer about a mirror row's object says.
enum class CloudState {
    // Active, at the row's place or at another (a move or a rename).
    Active,
    // A newer copy of its name took its place: a version now. Never a delete.
    Superseded,
    // Deleted, archived, trashed or not found.
    Deleted,
};
CloudState cloudStateOf(const std::optional<QFSObject>& cloud);

} // namespace qv
