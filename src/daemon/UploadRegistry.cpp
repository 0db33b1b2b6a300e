#include "daemon/UploadRegistry.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/Log.h"
#include "daemon/JobFileIdentity.h"
#include "utils/Error.h"
#include "utils/FileStamp.h"
#include "utils/FsIdentity.h"

namespace qv {

namespace {

using Path = boost::filesystem::path;

std::mutex& backupStarterLock()
{
    static std::mutex lock;
    return lock;
}

UploadStarter& backupStarter()
{
    static UploadStarter starter;
    return starter;
}

// The file as the jobs see it now; none when they cannot look at it.
std::optional<util::FileStamp> jobFileStamp(const Path& path)
{
    const util::FsIdentityScope asUser(jobFileIdentity());
    return util::fileStamp(path);
}

// A request that ends with the one it waits behind: what it counted as remaining goes back then.
std::function<void(bool)> endingWith(std::function<void(bool)> first, UploadRequest later)
{
    return [first = std::move(first), job = later.job, size = later.file.getSize(),
            done = std::move(later.done)](bool failed) {
        first(failed);
        job->growRemaining(size, true);
        done(failed);
    };
}

// One upload of a file at a time, whoever hands it on (a scan, the watcher, the sync restorer).
// The mirror knows a file only once its upload ended, so a scan that begins while the watcher
// sends a file, or a folder walked again while its files go up, would send the same content once
// more. A request for a file under way waits for that upload's end and goes then only if the
// upload failed or the file changed since it was handed on; later requests end with it. Any
// thread; the lock is never held across a start, a file call or a callback, only across the jobs'
// counters.
class UploadsUnderWay {
public:
    // With `counts`, the file counts as remaining for its job in the same step as it is taken in,
    // so that no reset of the job's counters falls between the two.
    MtSchedule start(const UploadStarter& starter, UploadRequest request, bool counts)
    {
        const Path path = request.file.getLocalPath();
        const auto stamp = jobFileStamp(path);
        bool waits = false;
        {
            std::lock_guard lock(m_lock);
            if (counts)
                request.job->growRemaining(request.file.getSize(), false);
            const auto [at, fresh] = m_underWay.try_emplace(path, UnderWay{request.job, stamp, std::nullopt});
            if (!fresh) {
                waitBehind(at->second, std::move(request));
                waits = true;
            }
        }
        if (waits) {
            QV_INFO("Upload of {} waits for its upload under way", path.string());
            return {};
        }
        const auto job = request.job;
        const auto size = request.file.getSize();
        try {
            return run(starter, std::move(request));
        } catch (...) {
            if (counts)
                job->growRemaining(size, true);
            throw;
        }
    }

    bool holds(const Path& path)
    {
        std::lock_guard lock(m_lock);
        return m_underWay.count(path) != 0;
    }

    bool holdsJob(const BackupSet::Ptr& job)
    {
        std::lock_guard lock(m_lock);
        return holdsJobLocked(job);
    }

    // A job's counters go back to nothing only while none of its uploads runs or waits here: the
    // end of one still gives back what it counted as remaining.
    bool resetCountersWhenIdle(const BackupSet::Ptr& job)
    {
        std::lock_guard lock(m_lock);
        if (holdsJobLocked(job))
            return false;
        job->resetSessionCounters();
        return true;
    }

private:
    struct UnderWay {
        // The job of the running upload.
        BackupSet::Ptr job;
        // The file as it stood when the running upload was handed on.
        std::optional<util::FileStamp> stamp;
        // The first request that came meanwhile; later ones end with it.
        std::optional<UploadRequest> next;
    };

    bool holdsJobLocked(const BackupSet::Ptr& job) const
    {
        for (const auto& [path, underWay] : m_underWay)
            if (underWay.job == job || (underWay.next && underWay.next->job == job))
                return true;
        return false;
    }

    static void waitBehind(UnderWay& underWay, UploadRequest request)
    {
        if (!underWay.next) {
            underWay.next = std::move(request);
            return;
        }
        underWay.next->done = endingWith(std::move(underWay.next->done), std::move(request));
    }

    MtSchedule run(const UploadStarter& starter, UploadRequest request)
    {
        const Path path = request.file.getLocalPath();
        // The file leaves the uploads under way before its requester hears of the end, so that a
        // reset of the job's counters which that end sets off finds the job idle.
        request.done = [this, starter, path, done = std::move(request.done)](bool failed) {
            ended(starter, path, failed);
            done(failed);
        };
        try {
            return starter(std::move(request));
        } catch (...) {
            ended(starter, path, true);
            throw;
        }
    }

    // Runs in the ended upload's completion, which nothing may leave by an exception.
    void ended(const UploadStarter& starter, const Path& path, bool failed)
    {
        try {
            takeNext(starter, path, failed);
        } catch (...) {
            QV_ERROR("The request waiting behind the upload of {} was not handled: {}", path.string(),
                     currentExceptionWhat());
        }
    }

    void takeNext(const UploadStarter& starter, const Path& path, bool failed)
    {
        const auto now = jobFileStamp(path);
        std::optional<UploadRequest> next;
        bool again = false;
        {
            std::lock_guard lock(m_lock);
            const auto at = m_underWay.find(path);
            if (at == m_underWay.end())
                return;
            next = std::exchange(at->second.next, std::nullopt);
            again = next && (failed || !now || now != at->second.stamp);
            if (again) {
                at->second = UnderWay{next->job, now, std::nullopt};
            } else {
                // Given back while the job still shows under way here, before a reset may run.
                if (next)
                    next->job->growRemaining(next->file.getSize(), true);
                m_underWay.erase(at);
            }
        }
        if (!next)
            return;
        if (again) {
            startNext(starter, std::move(*next));
            return;
        }
        QV_INFO("Upload of {} not sent again: the file is as its ended upload took it", path.string());
        next->done(false);
    }

    void startNext(const UploadStarter& starter, UploadRequest next)
    {
        const Path path = next.file.getLocalPath();
        const auto done = next.done;
        try {
            run(starter, std::move(next));
        } catch (...) {
            QV_WARNING("Upload of {} not started: {}", path.string(), currentExceptionWhat());
            done(true);
        }
    }

    std::mutex m_lock;
    std::map<Path, UnderWay> m_underWay;
};

// Lives as long as the process: its last uploads may end while the process exits.
UploadsUnderWay& uploadsUnderWay()
{
    static auto* uploads = new UploadsUnderWay;
    return *uploads;
}

// The backup job as the object source reads it.
class BackupTaskSourceJob : public ObjectSourceJob {
public:
    explicit BackupTaskSourceJob(BackupSet::Ptr job)
        : m_job(std::move(job)), m_mirroringCutoff(m_job->getMirroringCutoff()),
          m_versionCutoffNumber(m_job->getVersionCutoffNumber())
    {
    }

    bool isSync() const override { return m_job->isSync(); }
    std::string getId() const override { return m_job->getId().str(); }
    std::string getName() const override { return m_job->getName().str(); }
    bool fileSatisfiesRule(const boost::filesystem::path& path, bool isFile) const override
    {
        return m_job->fileSatisfiesRule(path, isFile);
    }
    void checkInterrupt() override { m_job->checkInterrupt(); }
    void growTransferred(const QFSObject& object, bool subtract) override { m_job->growTransferred(object, subtract); }
    std::int64_t& getMirroringCutoff() override { return m_mirroringCutoff; }
    std::int64_t& getVersionCutoffNumber() override { return m_versionCutoffNumber; }
    EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const override
    {
        return m_job->getEncryptionKeyType();
    }
    JobSetPtr getJobSet() override { return JobSetPtr(m_job.get()); }

private:
    BackupSet::Ptr m_job;
    std::int64_t m_mirroringCutoff;
    std::int64_t m_versionCutoffNumber;
};

} // namespace

BackupSetPtr makeObjectSourceJob(const BackupSet::Ptr& job)
{
    return std::make_shared<BackupTaskSourceJob>(job);
}

void setUploadStarter(UploadStarter starter)
{
    std::lock_guard lock(backupStarterLock());
    backupStarter() = std::move(starter);
}

UploadStarter uploadStarter(bool countsRemaining)
{
    UploadStarter starter;
    {
        std::lock_guard lock(backupStarterLock());
        starter = backupStarter();
    }
    if (!starter)
        return {};
    return [starter, countsRemaining](UploadRequest request) {
        return uploadsUnderWay().start(starter, std::move(request), countsRemaining);
    };
}

bool uploadUnderWay(const Path& file)
{
    return uploadsUnderWay().holds(file);
}

bool jobUploadsUnderWay(const BackupSet::Ptr& job)
{
    return uploadsUnderWay().holdsJob(job);
}

bool resetCountersWhenIdle(const BackupSet::Ptr& job)
{
    return uploadsUnderWay().resetCountersWhenIdle(job);
}

} // namespace qv
