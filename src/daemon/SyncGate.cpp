/*
 * Checks a path on disk against the mirror's rows and the uploads under way before sync code may
 * change it, and carries out the removals that pass. Planning yields a claim holding the path and
 * the stamp seen; the claim must be asked again right before the write, as the removal here does
 * for each entry. Once a copy is in place, the agreeing functions record its stamp, which later
 * claims are compared with. Disk access runs in short scopes under the jobs' identity, and the
 * mirror is queried outside them.
 */
#include "daemon/SyncGate.h"

#include <algorithm>
#include <chrono>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/LocalCopy.h"
#include "core/Log.h"
#include "core/QFSDAO.h"
#include "daemon/JobFileIdentity.h"
#include "daemon/UploadRegistry.h"
#include "utils/FileUtil.h"
#include "utils/FsIdentity.h"

namespace qv::sync {

namespace {

namespace fs = boost::filesystem;
using Path = fs::path;

// A folder claimed for removal is walked this far at most; a larger one is left whole.
constexpr std::size_t GATE_FOLDER_LIMIT = 100000;

// The link itself is looked at, not its target, so a symlink counts as neither file nor folder. A
// path that cannot be examined gives status_error, which no caller takes for an empty place.
fs::file_type typeAt(const Path& path)
{
    const util::FsIdentityScope asUser(jobFileIdentity());
    boost::system::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error == boost::system::errc::no_such_file_or_directory)
        return fs::file_not_found;
    return error ? fs::status_error : status.type();
}

void refused(const Path& path, const char* what, const char* why)
{
    QV_INFO("Sync {} of {} refused: {}", what, path.string(), why);
}

// The mirror places a sync folder there: one that came down, or went up from here.
bool knownFolder(const Path& path)
{
    // A folder row still waiting for its download does not count as known.
    const auto row = svc<db::QFSDAO>()->getByLocalPath(path, SelectionTypes::DIR_ONLY, true);
    return row && row->isSync() && !row->isWaitForDownload();
}

} // namespace

Claim::Claim(Path path, std::optional<util::FileStamp> seen, bool folder)
    : m_path(std::move(path)), m_seen(std::move(seen)), m_folder(folder)
{
}

bool Claim::unchanged() const
{
    // For a folder only its type is checked again, not its contents: the removal deletes it
    // non-recursively, so anything added inside keeps it.
    if (m_folder)
        return typeAt(m_path) == fs::directory_file;
    if (!m_seen)
        return typeAt(m_path) == fs::file_not_found;
    // A file that has vanished gives no stamp, which differs from the one seen, so it counts as
    // changed.
    return localStamp(m_path) == m_seen && !uploadUnderWay(m_path);
}

std::optional<util::FileStamp> localStamp(const Path& path)
{
    const util::FsIdentityScope asUser(jobFileIdentity());
    return util::fileStamp(path);
}

std::optional<Claim> claimFile(const Path& path, const char* what, const std::optional<QFSObject>& row)
{
    switch (typeAt(path)) {
    case fs::file_not_found: return Claim(path, std::nullopt, false);
    case fs::regular_file: break;
    default: refused(path, what, "something else than a file stands there"); return std::nullopt;
    }
    // A caller's row takes precedence over the one the mirror places at this path. With neither,
    // an existing file is refused as unknown.
    const auto known = row ? row : svc<db::QFSDAO>()->getPlacedFileByLocalPath(path);
    const auto stamp = localStamp(path);
    if (!known || !isKnownCopy(stamp, *known)) {
        refused(path, what, "the local copy changed here since the cloud last had it; it goes up first");
        return std::nullopt;
    }
    if (uploadUnderWay(path)) {
        refused(path, what, "the local copy is being sent up");
        return std::nullopt;
    }
    return Claim(path, stamp, false);
}

std::optional<Claim> claimEmpty(const Path& path, const char* what, std::int64_t id)
{
    if (typeAt(path) != fs::file_not_found) {
        refused(path, what, "its place is taken");
        return std::nullopt;
    }
    // The free place is not enough: a row of another id still placed here means its delete or move
    // has not gone up yet.
    if (placedByAnother(path, id)) {
        refused(path, what, "the item known there went from it here, and that goes up first");
        return std::nullopt;
    }
    return Claim(path, std::nullopt, false);
}

bool placedByAnother(const Path& path, std::int64_t id)
{
    const auto row = svc<db::QFSDAO>()->getPlacedSyncRow(path);
    return row && row->getId() != id;
}

FolderClaim claimFolder(const Path& folder, const char* what)
{
    FolderClaim claim;
    // Another item at the folder's place (a file of the same name made here) is no part of it.
    const auto type = typeAt(folder);
    if (type != fs::directory_file) {
        if (type != fs::file_not_found) {
            refused(folder, what, "another item holds its place here");
            claim.kept = true;
        }
        return claim;
    }
    // Entries are gathered first and judged after the scope closes, because judging them queries
    // the mirror, which must not happen under the jobs' identity.
    std::vector<std::pair<Path, fs::file_type>> entries;
    boost::system::error_code error;
    {
        const util::FsIdentityScope asUser(jobFileIdentity());
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (entries.size() >= GATE_FOLDER_LIMIT) {
                claim.kept = true;
                break;
            }
            entries.emplace_back(it->path(), it->symlink_status().type());
        }
    }
    // A folder that cannot be read completely is left whole.
    if (error) {
        refused(folder, what, "it cannot be read completely");
        claim.files.clear();
        claim.kept = true;
        return claim;
    }
    if (knownFolder(folder))
        claim.folders.emplace_back(folder, std::nullopt, true);
    for (const auto& [path, type] : entries) {
        if (type == fs::directory_file) {
            if (knownFolder(path)) {
                claim.folders.emplace_back(path, std::nullopt, true);
                continue;
            }
            refused(path, what, "a folder made here stays");
            claim.kept = true;
            continue;
        }
        // A file that vanished since the walk comes back as an empty claim; there is nothing to
        // remove, and the folder is marked as kept. With a known file a and a changed file b, only
        // a is claimed and kept is true.
        auto file = type == fs::regular_file ? claimFile(path, what) : std::nullopt;
        if (file && !file->isEmpty())
            claim.files.push_back(std::move(*file));
        else
            claim.kept = true;
    }
    return claim;
}

void removeThroughGate(const std::vector<Claim>& files, const std::vector<Claim>& folders)
{
    for (const auto& file : files) {
        if (!file.unchanged()) {
            QV_INFO("Sync removal of {} left: it changed meanwhile", file.path().string());
            continue;
        }
        // Opened only after the check, which reads the upload registry outside the jobs' identity.
        const util::FsIdentityScope asUser(jobFileIdentity());
        util::remove(file.path());
    }
    // Innermost first; one that holds anything stays.
    std::vector<const Claim*> emptied;
    for (const auto& folder : folders)
        emptied.push_back(&folder);
    // A folder's path is longer than that of any folder containing it, so sorting by length puts
    // inner ones first: /s/a/b (6 characters) goes before /s/a (4), which can only then be empty.
    std::sort(emptied.begin(), emptied.end(),
              [](const Claim* a, const Claim* b) { return a->path().size() > b->path().size(); });
    for (const auto* folder : emptied) {
        if (!folder->unchanged())
            continue;
        const util::FsIdentityScope asUser(jobFileIdentity());
        boost::system::error_code error;
        // Removing a folder that still holds something fails, and the ignored error is what leaves
        // it in place.
        fs::remove(folder->path(), error);
    }
}

bool agreeOn(const QFSObject& row)
{
    const auto stamp = localStamp(row.getLocalPath());
    if (!isKnownCopy(stamp, row))
        return false;
    // A row agreed on before without a stamp of its own takes the one seen now.
    recordKnownCopy(row, *stamp);
    // Reached only with a stamp present: the dereference above relies on the comparison refusing a
    // missing one.
    return true;
}

bool agreeOnPlaced(const QFSObject& row)
{
    const auto stamp = localStamp(row.getLocalPath());
    if (!stamp)
        return false;
    // The stamp counts nanoseconds, so it is cut to the resolution of the row's time before
    // comparing. If that were milliseconds, 1234567890 ns would become 1234 ms.
    const QFSObject::TimePoint modified(
        std::chrono::duration_cast<QFSObject::TimePoint::duration>(std::chrono::nanoseconds(stamp->modifiedNs)));
    if (!isKnownCopy(stamp->size, modified, row))
        return false;
    recordKnownCopy(row, *stamp);
    return true;
}

void leaveToLocalCopy(const QFSObject& object)
{
    auto& mirror = *svc<db::QFSDAO>();
    // The row is read afresh by id, so a state that changed since the caller obtained its object
    // decides, and a row no longer waiting is left untouched.
    const auto row = mirror.getQFSDataByObjID(object.getId());
    if (!row || !row->isWaitForDownload())
        return;
    QFSObject dropped = *row;
    dropped.setState(QFSObject::LOCAL_DELETED_PURGED);
    mirror.store(dropped);
}

} // namespace qv::sync
