/*
 * Judges whether a local file still matches its mirror row and maintains the stored stamp that
 * sharpens this for sync rows. Both isKnownCopy forms compare size and whole seconds; the
 * FileStamp form then also asks for the stamp that recordKnownCopy stored. cloudStateOf is
 * independent of this and only sorts a cloud answer.
 */
#include "core/LocalCopy.h"

#include <chrono>

#include "core/QFSDAO.h"

namespace qv {

namespace {

std::int64_t seconds(QFSObject::TimePoint time)
{
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

std::int64_t seconds(std::int64_t nanos)
{
    // Rounds down like the floor above, also before 1970: -1 ns gives -1000000000 / 1000000000 =
    // -1, where plain division would give 0.
    return nanos >= 0 ? nanos / 1000000000 : (nanos - 999999999) / 1000000000;
}

bool sameContentFacts(std::uint64_t size, std::int64_t modifiedSeconds, const QFSObject& row)
{
    return row.isFile() && size == row.getSize() && modifiedSeconds == seconds(row.getLastModified());
}

} // namespace

bool isKnownCopy(const std::optional<util::FileStamp>& local, const QFSObject& row)
{
    if (!local || !sameContentFacts(local->size, seconds(local->modifiedNs), row))
        return false;
    if (!row.isSync())
        return true;
    const auto agreed = svc<db::QFSDAO>()->localStamp(row.getId());
    // Without a recorded stamp, the size and time already compared decide alone.
    return !agreed || *agreed == *local;
}

bool isKnownCopy(std::uint64_t size, QFSObject::TimePoint modified, const QFSObject& row)
{
    return sameContentFacts(size, seconds(modified), row);
}

void recordKnownCopy(const QFSObject& row, const util::FileStamp& stamp)
{
    if (row.isSync() && row.isFile() && row.getId() != 0)
        svc<db::QFSDAO>()->storeLocalStamp(row.getId(), stamp);
}

void followKnownCopy(const QFSObject& row, const std::optional<util::FileStamp>& now)
{
    if (!now || !row.isSync())
        return;
    const auto agreed = svc<db::QFSDAO>()->localStamp(row.getId());
    // The change time is left out of the comparison because the rename altered it; storing `now`
    // makes the new one the agreed one.
    if (agreed && agreed->device == now->device && agreed->inode == now->inode && agreed->size == now->size &&
        agreed->modifiedNs == now->modifiedNs)
        svc<db::QFSDAO>()->storeLocalStamp(row.getId(), *now);
}

CloudState cloudStateOf(const std::optional<QFSObject>& cloud)
{
    if (!cloud)
        return CloudState::Deleted;
    if (cloud->isActual())
        return CloudState::Active;
    return cloud->getState() == QFSObject::VERSION ? CloudState::Superseded : CloudState::Deleted;
}

} // namespace qv
