#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include <boost/assert.hpp>

#include "core/QFSObjectSource.h"
#include "core/QFSObjectSourceSync.h"
#include "core/QFSObjectSourceImpl.h"
#include "core/QvRestClientAccount.h"
#include "core/ScannedFileSystems.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

const char* const DELETED_CHILDREN_LABEL = "auto qv::QFSObjectSource::handleDeletedChildren(const "
                                           "BackupSet::Ptr &, const qv::QFSObject &)::(anonymous "
                                           "class)::operator()(qv::QFSObject) const";

bool isActualState(QFSObject::State state)
{
    return state == QFSObject::COMPLETE || state == QFSObject::SUPER_COMPLETE || state == QFSObject::SYNC;
}

// Whether the local counterpart of a mirrored object has gone (and not merely out of reach).
bool isGoneLocally(const QFSObject& object)
{
    namespace fs = boost::filesystem;
    if (object.isWaitForDownload())
        return false;
    const auto& localPath = object.getLocalPath();
    bool gone = false;
    switch (util::fileStatus(localPath).type()) {
    case fs::file_not_found:
        gone = true;
        break;
    case fs::directory_file:
        gone = object.isFile();
        break;
    case fs::regular_file:
        gone = !object.isFile();
        break;
    default:
        break;
    }
    // Asked only then, so a present object costs one stat. A folder out of reach loses nothing:
    // one missing whole (a drive not mounted at an empty place), and one that stands where the
    // file system the job scanned is no longer mounted (a mount point's own folder, with what a
    // system leaves there).
    return gone && util::existsDirectory(localPath.parent_path()) && !scanned::holderOutOfReach(localPath);
}

std::atomic<int> aheadHeld{0};
std::atomic<std::uint64_t> aheadEnded{0};

// Gone here, judged on the mirror's row of now while no move stood between the mirror and the disk:
// a scan that read the row before a move, or stat()ed its new place before the file got there,
// would otherwise archive in the cloud an object that was only moving.
bool confirmedGone(const QFSObject& object)
{
    const auto ended = aheadEnded.load();
    // The stat first: a sweep asks for every child of a folder, and most are present.
    if (aheadHeld.load() != 0 || !isGoneLocally(object))
        return false;
    const auto row = QFSObjectSource::Impl::mirror()->getQFSDataByObjID(object.getId());
    if (row && row->getLocalPath() != object.getLocalPath())
        return false;
    return aheadHeld.load() == 0 && aheadEnded.load() == ended;
}

void announce(const BackupSetPtr& job, const LogEntry::ExtraFiller& logEx, const QFSObject& object,
              QFSObject::State oldState, QFSObject::State newState)
{
    if (isActualState(oldState)) {
        if (!object.isFile()) {
            if (newState == QFSObject::LOCAL_DELETED || newState == QFSObject::LOCAL_DELETED_PURGED)
                signalDirectoryRemoved(job->getJobSet(), object, newState == QFSObject::LOCAL_DELETED_PURGED);
            return;
        }
        if (newState == QFSObject::LOCAL_DELETED) {
            job->growTransferred(object, true);
            QV_JOB_LOG(logEx, logs::INFO, "File {} archived in the cloud", object.getLocalPath());
            signalQfsObjectChanged(job->getJobSet(), object, QFSObjectEvent(QFSObject::deleted), "");
        } else if (newState == QFSObject::LOCAL_DELETED_PURGED) {
            job->growTransferred(object, true);
            QV_JOB_LOG(logEx, logs::INFO, "File {} deleted in the cloud", object.getLocalPath());
            signalQfsObjectChanged(job->getJobSet(), object, QFSObjectEvent(QFSObject::deletedPurged), "");
        }
        return;
    }
    if (newState == QFSObject::SUPER_COMPLETE || newState == QFSObject::SYNC) {
        job->growTransferred(object, false);
        return;
    }
    if (newState != QFSObject::LOCAL_DELETED_PURGED)
        return;
    if (oldState == QFSObject::LOCAL_DELETED)
        QV_JOB_LOG(logEx, logs::TRACE, "Archived file {} is deleted in the cloud", object.getLocalPath());
    else if (oldState == QFSObject::VERSION)
        QV_JOB_LOG(logEx, logs::TRACE, "Version {} is deleted in the cloud", object.getLocalPath());
}

// Folders deeper than this below a deleted sync folder are not walked.
constexpr int MAX_COVERED_DEPTH = 64;

// What this device had of a sync folder it deletes: the objects of its mirror below it, except
// those still waiting to come down.
void collectCovered(const QFSObject& folder, std::set<std::int64_t>& covered, int depth)
{
    std::vector<QFSObject> folders;
    QFSObjectSource::Impl::mirror()->forEachDirectChildren(folder, [&](const QFSObject& child) {
        if (child.isWaitForDownload() || !covered.insert(child.getId()).second)
            return;
        if (!child.isFile() && depth < MAX_COVERED_DEPTH)
            folders.push_back(child);
    });
    for (const auto& child : folders)
        collectCovered(child, covered, depth + 1);
}

// After the delete of a sync folder landed: what the cloud holds below it that this device never
// had reached the cloud from another device before the delete, which did not cover it. It stays,
// with the folders it lies in; what the device had is deleted one by one. True when something stayed.
bool keepUncovered(QFSObjectSource& source, const BackupSetPtr& job, const QFSObject& folder,
                   const std::set<std::int64_t>& covered, int depth)
{
    std::vector<QFSObject> gone;
    bool kept = false;
    for (auto& child : activeCloudChildren(folder)) {
        child.setLocalPath(folder.getLocalPath() / child.getTrunkPath().filename());
        if (covered.count(child.getId()) == 0 ||
            (!child.isFile() && depth < MAX_COVERED_DEPTH && keepUncovered(source, job, child, covered, depth + 1)))
            kept = true;
        else
            gone.push_back(child);
    }
    if (kept)
        for (auto& child : gone)
            source.changeObjectState(job, child, QFSObject::LOCAL_DELETED);
    return kept;
}

} // namespace

MirrorAheadOfDisk::MirrorAheadOfDisk()
{
    ++aheadHeld;
}

MirrorAheadOfDisk::~MirrorAheadOfDisk()
{
    ++aheadEnded;
    --aheadHeld;
}

std::error_code QFSObjectSource::changeObjectState(const BackupSetPtr& job, QFSObject& object,
                                                   QFSObject::State state)
{
    const auto logEx = Impl::mkLogEx(job);
    const QFSObject::State oldState = object.getState();
    object.setState(state);
    try {
        rest::putFileMetadataState(object);
    } catch (const std::exception& e) {
        const std::string message =
            fmt::format("Post File Metadata State for {} failed: {}", object.getLocalPath(), e.what());
        QV_JOB_LOG(logEx, logs::ERROR, "{}", message);
        return custom_error_code(message, 1);
    }
    Impl::mirror()->store(object);
    if (job)
        announce(job, logEx, object, oldState, state);
    return {};
}

std::error_code QFSObjectSource::changeObjectState(const BackupSetPtr& job, const QFSObject& object,
                                                   QFSObject::State state)
{
    QFSObject copy = object;
    return changeObjectState(job, copy, state);
}

std::error_code QFSObjectSource::changeObjectStateToActual(const BackupSetPtr& job, QFSObject& object)
{
    if (object.isActual() || !object.isActualizable())
        return {};
    return changeObjectState(job, object, QFSObject::SUPER_COMPLETE);
}

std::error_code QFSObjectSource::handleDeletedChild(const BackupSetPtr& job, QFSObject& object)
{
    BOOST_ASSERT(job);
    const auto state = object.getState();
    if (state == QFSObject::LOCAL_DELETED || state == QFSObject::LOCAL_DELETED_PURGED ||
        state == QFSObject::VERSION)
        return {};
    if (!confirmedGone(object))
        return {};
    const bool archive = job->getMirroringCutoff() != 0 && object.getType() != QFSObject::SYNC_SHAREE_ROOT;
    object.setLastChanged(util::now());
    const bool syncFolder = archive && job->isSync() && !object.isFile();
    std::set<std::int64_t> covered;
    if (syncFolder)
        collectCovered(object, covered, 0);
    if (const auto error =
            changeObjectState(job, object, archive ? QFSObject::LOCAL_DELETED : QFSObject::LOCAL_DELETED_PURGED))
        return error;
    if (!syncFolder)
        return {};
    try {
        if (!keepUncovered(*this, job, object, covered, 0))
            return {};
    } catch (const std::exception& e) {
        QV_WARNING("Sync folder {}: what its delete did not cover could not be listed: {}",
                   object.getLocalPath().string(), e.what());
        return {};
    }
    QV_INFO("Sync folder {} stays in the cloud for what another device put in it before its delete",
            object.getLocalPath().string());
    if (const auto error = changeObjectState(job, object, QFSObject::SYNC))
        return error;
    // It comes down again with what it still holds, and a scan meanwhile does not take it for
    // deleted here once more.
    object.setWaitForDownload(true);
    Impl::mirror()->store(object);
    return {};
}

void QFSObjectSource::handleDeletedChildren(const BackupSetPtr& job, const QFSObject& folder)
{
    handleDeletedChildren(job, folder, [](const QFSObject&) { return false; });
}

void QFSObjectSource::handleDeletedChildren(const BackupSetPtr& job, const QFSObject& folder,
                                            const std::function<bool(const QFSObject&)>& pending)
{
    BOOST_ASSERT(job);
    Impl::mirror()->forEachDirectChildren(folder, [&](QFSObject child) {
        job->checkInterrupt();
        svc<WatchDog>()->updateThread(DELETED_CHILDREN_LABEL);
        if (!pending(child))
            handleDeletedChild(job, child);
    });
}

void QFSObjectSource::handleChildrenVersionsNumber(const BackupSetPtr& job, const QFSObject& folder)
{
    BOOST_ASSERT(job);
    const std::int64_t limit = job->getVersionCutoffNumber();
    if (limit < 0)
        return;
    Impl::mirror()->forEachVersionsNumber(limit, folder, [&](const QFSObject& version) {
        if (job->fileSatisfiesRule(version.getLocalPath(), version.isFile()))
            changeObjectState(job, version, QFSObject::LOCAL_DELETED_PURGED);
    });
}

void QFSObjectSource::handleChildVersionsNumber(const BackupSetPtr& job, const Path& localPath)
{
    BOOST_ASSERT(job);
    const std::int64_t limit = job->getVersionCutoffNumber();
    if (limit < 0)
        return;
    for (const QFSObject& version : Impl::mirror()->getOverlimitedVersions(limit, localPath)) {
        if (job->fileSatisfiesRule(version.getLocalPath(), version.isFile()))
            changeObjectState(job, version, QFSObject::LOCAL_DELETED_PURGED);
    }
}

} // namespace qv
