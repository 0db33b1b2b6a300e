// The life of an upload: creation, the single-file task, events and progress, the interruption
// check, the over-limit wait and the failure path.
#include "core/Uploader.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/CoreSettings.h"
#include "core/Lifecycle.h"
#include "core/MultiThreadExecutor.h"
#include "core/QFSObjectSource.h"
#include "core/Signals.h"
#include "core/UploaderImpl.h"
#include "core/UploaderJob.h"
#include "core/WatchDog.h"
#include "http/Message.h"
#include "utils/Error.h"

namespace qv {

// Shared by all uploaders of the process; fileEvent sends each file event through it as JSON, so a
// listener has to tell uploads apart by their paths.
boost::signals2::signal<void(const nlohmann::json&)> Uploader::whSignal;
boost::signals2::signal<void(const Uploader::Path&, const std::string&)> Uploader::signalPassStarted;

namespace {

// The part size setting is in units of this: a value of 8 gives parts of 8388608 bytes.
constexpr std::uint64_t MIB = 1048576;
constexpr auto OVER_LIMIT_RETRY = std::chrono::minutes(5);

std::int64_t uploaderNowSeconds()
{
    return std::int64_t(std::time(nullptr));
}

} // namespace

// ---- Uploader

Uploader::Uploader(const SetPtr& set) : m_impl(*this, set) {}

Uploader::~Uploader() = default;

Uploader::Ptr Uploader::create(const SetPtr& set)
{
    // The object must belong to a Ptr from the start, because upload calls shared_from_this.
    return Ptr(new Uploader(set));
}

Uploader::Ptr Uploader::create()
{
    // Without a set the steps run on the shared executor, encryption is on, and a lack of account
    // space is a final error instead of a wait.
    return create(nullptr);
}

void Uploader::upload(const Path& localPath, const QFSObject& parent)
{
    // The queued task holds this pointer, so the uploader outlives a caller that drops its own
    // reference.
    auto self = shared_from_this();
    try {
        {
            // The scope ends before the hand-over, so the owner's identity covers just the look at
            // the local file and not the scheduling.
            const util::FsIdentityScope asOwner(m_impl->fileIdentity);
            m_impl->object = svc<QFSObjectSource>()->createQfsObject(m_impl->sourceJob, localPath, parent);
        }
        m_impl->parentObject = parent;
        svc<MultiThreadExecutor>()->schedule([self] { Impl::singleUpload(self); });
    } catch (...) {
        // A failure does not reach the caller as an exception. It ends in getError and
        // signalComplete, which may fire before upload returns, so listeners must be connected
        // beforehand.
        m_impl->doBreakExecution(self);
    }
}

void Uploader::setCountedSize(std::uint64_t size)
{
    // This is the amount given back to the set's remaining size if the upload fails, in place of
    // the object's own size.
    m_impl->countedSize = size;
}

std::optional<QFSObject> Uploader::getObject() const
{
    // Empty before upload has described the file and again after a failure, since doBreakExecution
    // resets it.
    return m_impl->object;
}

std::exception_ptr Uploader::getError() const
{
    return m_impl->error;
}

void Uploader::interrupt()
{
    // Sets a flag and returns at once; the upload stops at its next checkInterruption, which turns
    // the flag into a BreakExecution.
    m_impl->interruptFlag = true;
}

void Uploader::setFileIdentity(std::optional<util::FsIdentity> identity)
{
    m_impl->fileIdentity = std::move(identity);
}

void Uploader::installFolderCreator()
{
    QFSObjectSource::setFolderCreator([](const BackupSetPtr& job, QFSObject& folder) {
        // Each folder gets an uploader of its own, bound to the set behind the job, so it shares
        // no state with the upload that needed the folder.
        return create(UploaderJob::setOf(job))->createCloudDir(folder);
    });
}

// ---- Impl

Uploader::Impl::Impl(Uploader& uploader, const SetPtr& backupSet)
    : owner(uploader), set(backupSet), sourceJob(UploaderJob::of(backupSet)),
      partSize(std::uint64_t(confMultipartPartSize.getInt()) * MIB),
      encrypted(!backupSet || backupSet->getEncryptionKeyType() != EncryptionKeyTypes::NO_KEY)
{
}

std::function<void(nlohmann::json&)> Uploader::Impl::logFiller() const
{
    // Copies the strings now, so the returned function stays usable after the object is reset or
    // the uploader is gone. Without a set or an object the matching keys are left out of the
    // record.
    std::optional<std::pair<std::string, std::string>> job;
    if (set)
        job.emplace(set->getId().str(), set->getName().str());
    std::optional<std::pair<std::string, std::string>> paths;
    if (object)
        paths.emplace(object->getLocalPath().string(), object->getTrunkPath().generic_string());
    return [job, paths](nlohmann::json& record) {
        if (job) {
            record["jobId"] = job->first;
            record["jobName"] = job->second;
        }
        if (paths) {
            record["localPath"] = paths->first;
            record["cloudPath"] = paths->second;
        }
    };
}

void Uploader::Impl::jobError(const std::string& message, logs::LogLevel level) const
{
    // Does not return: it throws what sendJobError hands back. A default object stands in when the
    // upload has none yet.
    throw AccountInfo::sendJobError(set, object.value_or(QFSObject()), message, level, QV_SOURCE_LOCATION);
}

void Uploader::Impl::postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay)
{
    // Steps of a backup set go through the set's own queue; those of a sync set, or without a set,
    // go to the shared executor. The delay is honoured on both ways.
    if (set && !set->isSync()) {
        set->postUpload(std::move(step), delay);
        return;
    }
    MtTask task(std::move(step));
    if (delay)
        task.timeout(*delay);
    svc<MultiThreadExecutor>()->schedule(std::move(task));
}

void Uploader::Impl::setActive(const std::string& phase, std::uint64_t done)
{
    if (set && object)
        set->setActiveObject({object->getLocalPath(), object->getTrunkPath(), phase, done, object->getSize()});
}

void Uploader::Impl::singleUpload(const Ptr& self)
{
    auto& impl = *self->m_impl;
    WatchDogHelper watch(*svc<WatchDog>(), BOOST_CURRENT_FUNCTION);
    try {
        // The inner try ends the upload through doBreakExecution. The outer one sees what escapes
        // that handler, so a failure while reporting a failure is still logged.
        try {
            impl.checkInterruption();
            // The comparison is strict: a file of exactly the free size goes ahead. An object that
            // does not fit leaves here, and overLimit either queues a retry or throws.
            if (svc<AccountInfo>()->getAccountFreeSize() < impl.object->getSize()) {
                impl.overLimit(self);
                return;
            }
            // Announced before the hand-over, so that it comes before the transfer's own events.
            if (impl.object->isFile())
                impl.fileEvent(QFSObject::uploadPreparation, "", 0);
            impl.postUpload([self] { asyncUpload(self); }, std::nullopt);
        } catch (...) {
            impl.doBreakExecution(self);
        }
    } catch (const thread_interrupted&) {
    } catch (...) {
        // During shutdown errors from services being torn down are expected, so they are neither
        // logged nor passed on.
        if (prepareExit)
            return;
        QV_UPLOAD_LOG(impl, logs::ERROR, "Error in thread proc {}: [{}]", BOOST_CURRENT_FUNCTION,
                      currentExceptionWhat());
        throw;
    }
}

void Uploader::Impl::checkInterruption()
{
    try {
        if (set)
            set->checkInterrupt();
    } catch (const thread_interrupted&) {
        // Both ways to stop, through the set and through interrupt, end as the same exception
        // type. doBreakExecution recognizes it and reports no job error for a deliberate stop.
        QV_THROW(http::BreakExecution("Interrupt occurred", ""));
    }
    if (interruptFlag)
        QV_THROW(http::BreakExecution("Interrupt occurred", ""));
}

void Uploader::Impl::fileEvent(QFSObject::Event event, const std::string& details, std::uint64_t progress)
{
    // Needs an object: it is dereferenced without a check, so callers must not come here after
    // doBreakExecution has reset it.
    signalQfsObjectChanged(set, *object, event, details);
    whSignal(nlohmann::json{{"localPath", object->getLocalPath().string()},
                            {"cloudPath", object->getTrunkPath().generic_string()},
                            {"size", object->getSize()},
                            {"progress", progress},
                            {"state", QFSObject::eventToString(event)},
                            {"details", details},
                            {"isFile", object->isFile()}});
}

void Uploader::Impl::overLimit(const Ptr& self)
{
    // Without a set there is no skip count to weigh a retry against, so the error is thrown and
    // singleUpload's handler ends the upload.
    if (!set)
        QV_THROW(std::runtime_error("ERROR_NO_FREE_SPACE_LEFT"));
    fileEvent(QFSObject::uploadQueue, "File size is larger than account space left", 0);
    QV_UPLOAD_LOG(*this, logs::TRACE, "{} - {}. Will try later", "File size is larger than account space left",
                  object->getLocalPath());
    svc<AccountInfo>()->setOverlimit();
    set->growSkipped(*object, SkipReason::NoAccountSpace, false);
    // Queued last: whoever sees the retry finds the skip already counted and announced.
    postUpload(
        [self] {
            auto& impl = *self->m_impl;
            try {
                // Once the skipped amount reaches all that remains, nothing else is left to upload
                // and waiting ends: 300 skipped of 300 remaining fails, 100 of 300 tries again.
                // The own skip is still included, as it is taken back afterwards.
                if (impl.set->getSkipped(SkipReason::NoAccountSpace) >= impl.set->getRemaining())
                    QV_THROW(std::runtime_error("ERROR_NO_FREE_SPACE_LEFT"));
                impl.set->growSkipped(*impl.object, SkipReason::NoAccountSpace, true);
            } catch (...) {
                impl.doBreakExecution(self);
                // The upload is complete and its object reset; going on to singleUpload would
                // dereference an empty optional.
                return;
            }
            // Starts over with the interruption and space checks, so a file that still does not
            // fit waits another round.
            singleUpload(self);
        },
        std::chrono::duration_cast<std::chrono::microseconds>(OVER_LIMIT_RETRY));
}

bool Uploader::Impl::goneForOwner(const Path& path) const
{
    // Only a name missing on the way, or another kind of thing at it, is a deletion: a file whose
    // folder was closed to the owner meanwhile (or that could not be looked at) is still there.
    struct stat facts {};
    int error = 0;
    try {
        const util::FsIdentityScope asOwner(fileIdentity);
        // errno is saved at once, before the end of the identity scope can make system calls that
        // change it.
        if (::stat(path.c_str(), &facts) != 0)
            error = errno;
    } catch (const std::exception&) {
        // If the owner's identity cannot be taken on, nothing is known about the file, so it is
        // not reported as deleted.
        return false;
    }
    if (error != 0)
        return error == ENOENT || error == ENOTDIR;
    return !S_ISREG(facts.st_mode);
}

void Uploader::Impl::doBreakExecution(const Ptr& self)
{
    // Must run inside a catch handler: this call, the bare throw below and current_exception all
    // refer to the exception being handled.
    const std::string what = currentExceptionWhat();
    compressedCache.reset();
    if (object) {
        if (object->isFile()) {
            if (goneForOwner(object->getLocalPath()))
                fileEvent(QFSObject::deleted, "", 0);
            else
                fileEvent(QFSObject::uploadingError, what, 0);
        }
        bool isBreak = false;
        try {
            // Rethrows to learn the type. A BreakExecution is a requested stop and skips the error
            // report; the clean-up after it applies to both kinds.
            throw;
        } catch (const http::BreakExecution&) {
            isBreak = true;
        } catch (...) {
        }
        if (!isBreak) {
            (void)AccountInfo::sendJobError(set, *object, fmt::format("Upload aborted. {}", what), logs::ERROR,
                                            QV_SOURCE_LOCATION);
            QV_UPLOAD_LOG(*this, logs::ERROR, "Upload {} aborted: {}", object->getLocalPath(), what);
        }
        // A job stopped at once keeps its record, so that its next run resumes, and so does an
        // object the store holds whole or may hold whole, whose next run asks and commits it; any
        // other end gives the upload up, at the store too.
        if ((!set || !set->isStopImmediately()) && !storedInFull && !joinUnknown) {
            abandonSavedRecord();
            svc<db::MultipartUploadDAO>()->remove(*object);
        }
    }
    // What was counted goes back, also for a file gone before its upload could describe it.
    if (set && (countedSize || (object && object->isFile())))
        set->growRemaining(countedSize.value_or(object ? object->getSize() : 0), true);
    // Reset after its size has been given back. The counted size takes precedence there: a file
    // counted with 500 bytes that grew to 800 returns 500, which keeps the set's total balanced.
    object.reset();
    batchPrint(nlohmann::json(what));
    // Stored before complete, so that listeners of signalComplete already find it through
    // getError.
    error = std::current_exception();
    complete(self);
}

void Uploader::Impl::complete(const Ptr& self)
{
    // Released before the signal, so the cache is gone by the time listeners react to the end.
    compressedCache.reset();
    owner.signalComplete(self);
}

// ---- Progress

Uploader::Impl::PassProgress::PassProgress(Impl& impl, std::string passName, std::uint64_t expected, bool transfer)
    : m_owner(impl), m_passName(std::move(passName)), m_expected(expected), m_transfer(transfer)
{
}

void Uploader::Impl::PassProgress::commit()
{
    // Moves the bytes counted since the last commit to the settled sum, so that they are not
    // counted twice.
    m_committed += m_uncommitted;
    m_uncommitted = 0;
}

void Uploader::Impl::PassProgress::updateProgress(std::uint64_t n)
{
    m_uncommitted += n;
    const std::int64_t now = uploaderNowSeconds();
    // Reports come at least 2 seconds apart, except that the first call reports at once: after one
    // at second 100, a call at 101 just counts its bytes and one at 102 reports. Interruptions and
    // file changes are noticed at the same pace.
    if (m_reported && now - m_lastReport < 2)
        return;
    try {
        m_owner.checkInterruption();
        m_owner.checkObjectChanges();
        const std::uint64_t read = getRead();
        // An expected size of 0 gives 0 percent instead of a division by zero. Rounding down keeps
        // 999 of 1000 bytes at 99.
        const auto percent =
            m_expected == 0 ? std::uint64_t(0) : std::uint64_t(std::floor(double(read) / double(m_expected) * 100.0));
        m_owner.setActive(m_passName, read);
        if (m_transfer) {
            m_owner.owner.signalProgress(m_expected, read);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - m_owner.transferStart).count();
            // Remaining bytes divided by the average speed since transferStart: 250 of 1000 bytes
            // in 10 seconds is 25 per second, so 30 seconds are left. Reading past the expected
            // size gives 0 rather than an unsigned underflow.
            const std::uint64_t estimate =
                read == 0 || seconds <= 0 ? 0 : std::uint64_t(double(m_expected > read ? m_expected - read : 0) /
                                                              (double(read) / seconds));
            batchPrint(nlohmann::json(fmt::format("{:5}% [{}B/{}B] {}s", percent, read, m_expected, estimate)));
            // Listeners get an event when the whole percentage changes; the batch line above is
            // printed at each report.
            if (percent != m_lastPercent) {
                m_owner.fileEvent(QFSObject::uploading, fmt::format("{}% {}B/{}B {}s", percent, read, m_expected, estimate),
                                  percent);
                m_lastPercent = percent;
            }
        } else {
            // Passes without a transfer settle their bytes at each report; in a transfer pass this
            // method leaves them uncommitted.
            commit();
        }
    } catch (const http::BreakExecution&) {
        // Marks the stop on the uploader before passing the exception on, so the reason survives
        // if a layer in between replaces the exception.
        m_owner.transferBreak = true;
        throw;
    }
    // Reached when the checks passed, so the watchdog sees a sign of life at the pace of the
    // reports, not for each block.
    svc<WatchDog>()->updateThread(BOOST_CURRENT_FUNCTION);
    m_lastReport = now;
    m_reported = true;
}

} // namespace qv
