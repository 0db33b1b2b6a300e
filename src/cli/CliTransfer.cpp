/*
 * Turns the asynchronous uploader and downloader into blocking calls and builds both directions of
 * a copy on them. The two wait functions share one pattern: connect a listener, start the
 * transfer, wait, then rethrow a stored error or return the finished object. download resolves the
 * target, finds the cloud object and lets its exceptions reach the caller. upload catches its own
 * failures, prints them and returns an exit code.
 */
#include "cli/CliTransfer.h"

#include <atomic>
#include <chrono>

#include <boost/filesystem/operations.hpp>
#include <boost/signals2.hpp>

#include "cli/AwaitForChanges.h"
#include "cli/CliListing.h"
#include "cli/CliRuntime.h"
#include "core/Downloader.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/Uploader.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv::cli {

namespace {

namespace fs = boost::filesystem;

// Thrown by the version callback to stop the listing at the wanted version.
struct VersionFound {};

// The N-th version in the order the service lists them (1 the first).
QFSObject versionOf(const QFSObject& object, std::int64_t wanted)
{
    // With wanted 3, the first two calls raise the counter to 3, and the third copies its version
    // and throws to end the listing. A number below 1 or past the end matches nothing and leads to
    // the error below. VersionFound does not derive from std::exception, so a handler for that
    // type would not catch it.
    std::optional<QFSObject> found;
    std::int64_t counter = 1;
    try {
        rest::forEachVersions(object, [&](const QFSObject& version) {
            if (counter == wanted) {
                found = version;
                throw VersionFound();
            }
            ++counter;
        });
    } catch (const VersionFound&) {
    }
    if (!found)
        QV_THROW(std::runtime_error("Version not found"));
    return *found;
}

// A target that does not exist yet is fine as long as its folder does.
Path resolveDownloadTarget(const std::string& target)
{
    // weakly_canonical accepts a path whose last parts do not exist, which a new file name needs;
    // plain canonical would fail on it.
    const Path resolved = fs::weakly_canonical(fs::absolute(Path(target)));
    const Path parent = resolved.parent_path();
    if (!util::existsDirectory(parent))
        QV_THROW(std::runtime_error(fmt::format("Target directory {} is not found", parent)));
    return resolved;
}

// The cloud path with bad UTF-8 replaced, as the object source names objects.
Path cleanCloudPath(const std::string& path)
{
    return QFSObject().getTrunkPathBased(path);
}

bool endsWithin(AwaitForChanges& finished, std::chrono::milliseconds limit)
{
    // The largest duration stands for no limit and must not reach the timed wait, where adding it
    // to a clock's current time could overflow.
    if (limit == NO_TRANSFER_LIMIT) {
        finished.wait();
        return true;
    }
    return finished.waitFor(limit);
}

} // namespace

std::shared_ptr<Downloader> downloadAndWait(const QFSObject& object, std::chrono::milliseconds limit)
{
    auto downloader = Downloader::create();
    AwaitForChanges finished;
    // Connected before the transfer starts; a short transfer could otherwise end before anyone
    // listens, and the wait would not return.
    downloader->signalFinished.connect(finished.createListener());
    downloader->download(object);
    if (!endsWithin(finished, limit)) {
        downloader->interrupt();
        QV_THROW(TransferTimeout("Transfer timeout"));
    }
    // The end signal covers failure too, so the stored error has to be checked before the
    // downloader is handed out.
    if (const auto error = downloader->getError())
        std::rethrow_exception(error);
    return downloader;
}

std::shared_ptr<Uploader> uploadAndWait(const Path& localPath, const QFSObject& folder, bool tree,
                                        const std::function<void(Uploader&)>& prepare, std::chrono::milliseconds limit)
{
    auto uploader = Uploader::create();
    AwaitForChanges finished;
    uploader->signalComplete.connect(finished.createListener());
    // Runs before the upload starts, so signals connected here see the transfer from its
    // beginning.
    if (prepare)
        prepare(*uploader);
    if (tree)
        uploader->recursiveUpload(localPath, folder);
    else
        uploader->upload(localPath, folder);
    if (!endsWithin(finished, limit)) {
        uploader->interrupt();
        QV_THROW(TransferTimeout("Transfer timeout"));
    }
    if (const auto error = uploader->getError())
        std::rethrow_exception(error);
    return uploader;
}

// The target is checked before the cloud is asked, so a wrong local folder fails early. Version 0
// means none was requested and keeps the object as found.
int download(CliArgs& args)
{
    const Path target = resolveDownloadTarget(args.targetPath);
    std::optional<std::int64_t> pointInTime;
    if (!args.pointInTime.empty())
        pointInTime = util::fromIsoString(args.pointInTime);
    auto object = findCloudObject(cleanCloudPath(args.sourcePath).string(), SelectionTypes::PREFER_FILE, pointInTime);
    if (args.version != 0)
        object = versionOf(object, args.version);
    // An existing folder receives the object under its cloud name: "/docs/a.txt" into "/home/x"
    // gives "/home/x/a.txt". Otherwise the last part of the target is the new name.
    object.setLocalPath(util::existsDirectory(target) ? target / object.getTrunkPath().filename() : target);
    // The details name the download information, which the transfer fills: shown once it ended.
    const auto finished = downloadAndWait(object);
    printObjectDetails(object, finished->getFileDownloadInfo());
    return 0;
}

int upload(const Path& localPath, const Path& cloudPath)
{
    try {
        if (!util::existsPath(localPath))
            QV_THROW(std::runtime_error(fmt::format("{} does not exist", localPath)));
        const auto folder = svc<QFSObjectSource>()->createDirectoryAndParents(cleanCloudPath(cloudPath.string()), true, {});
        if (!folder)
            QV_THROW(std::runtime_error(fmt::format("Cannot create the cloud folder {}", cloudPath)));
        // Atomic because the progress slot may run on a transfer thread while this one waits, and
        // shared so that the slot holds its own reference. Each signal overwrites the value, so it
        // is the latest figure and not a sum.
        auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
        const auto started = std::chrono::steady_clock::now();
        uploadAndWait(util::canonical(localPath), *folder, true, [bytes](Uploader& uploader) {
            uploader.signalProgress.connect([bytes](std::uint64_t, std::uint64_t done) { *bytes = done; });
        });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        // The floor of one millisecond keeps the division below from hitting zero. Bytes are
        // multiplied by 8 to give bits: 1,000,000 bytes in 2 seconds make 4,000,000 bits per
        // second.
        const double seconds = std::max(elapsed.count(), 0.001);
        println("Average upload speed {}", util::humanReadableSpeed(double(*bytes) * 8 / seconds));
        return 0;
    } catch (const std::exception& e) {
        println("{}", rest::describeError(e));
        return 1;
    }
}

} // namespace qv::cli
