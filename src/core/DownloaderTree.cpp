// The walk of a downloaded folder: every missing folder first, then every file, one object at a
// time on the download's worker thread, with progress records for the tree as a whole.
#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/DownloaderImpl.h"
#include "core/Log.h"
#include "core/QFSObjectSource.h"
#include "http/Message.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/PathResolve.h"
#include "utils/PathUtil.h"

namespace qv {

namespace {

// Ends a walk after the object that failed; its error is already stored.
struct DownloaderTreeBreak {};

// A tree progress record is sent after this many counted objects of the folder pass.
constexpr std::uint64_t TREE_RECORD_EVERY = 50;

bool treeClimbsOut(const QFSObject::Path& relative)
{
    if (relative.empty())
        return true;
    for (const auto& element : relative) {
        if (element == ".." || element == "." || element.empty())
            return true;
    }
    return false;
}

} // namespace

http::BreakExecution Downloader::Impl::refusedOutside(const std::string& localPath) const
{
    return jobError(fmt::format("Refused to write outside the target folder: {}", localPath), logs::ERROR,
                    QV_SOURCE_LOCATION);
}

void Downloader::Impl::checkLocalPathSafe(const QFSObject& object)
{
    const Path& local = object.getLocalPath();
    placeRoot = local.has_parent_path() ? local.parent_path() : Path(".");
    placeFolder.clear();
    placeName = local.filename().string();
    if (!treeRoot && (!job || job->getTargetFolder().empty()))
        return;
    bool safe = rest::isSafeObjectName(local.filename().string());
    if (safe && treeRoot)
        safe = !treeClimbsOut(local.lexically_relative(treeRoot->getLocalPath()));
    // Links resolved: a folder link inside the target that points elsewhere leads outside. A
    // file's own name is replaced when it is placed, never followed; a folder's is followed.
    if (safe) {
        const util::FsIdentityScope asOwner(fileIdentity);
        safe = object.isFile() ? util::fileResolvesInside(local, targetFolder)
                               : util::resolvesInside(local, targetFolder);
    }
    if (safe) {
        // Where the check found the object, for the walk that places it.
        const util::FsIdentityScope asOwner(fileIdentity);
        boost::system::error_code error;
        const Path resolved = boost::filesystem::weakly_canonical(object.isFile() ? local.parent_path() : local, error);
        const Path folder = object.isFile() ? resolved : resolved.parent_path();
        safe = !error && util::hasParentOrEquals(folder, targetFolder);
        placeRoot = targetFolder;
        placeFolder = folder.lexically_relative(targetFolder);
        if (!object.isFile())
            placeName = resolved.filename().string();
    }
    if (!safe)
        QV_THROW(refusedOutside(local.string()));
}

void Downloader::Impl::printRecursiveJsonInfo(bool error, bool finished)
{
    if (whSignal.empty() || !treeRoot)
        return;
    const std::uint64_t size = treeRoot->getSize();
    const std::uint64_t done = treeBytes;
    // An empty tree is all there when finished.
    const std::uint64_t percent = size == 0 ? (finished ? 100 : 0) : std::uint64_t(double(done) * 100 / double(size));
    QFSObject::Event state = QFSObject::downloading;
    if (finished || (done != 0 && done >= size))
        state = QFSObject::downloaded;
    else if (error)
        state = QFSObject::downloadingError;
    whSignal(nlohmann::json{{"localPath", treeRoot->getLocalPath().string()},
                            {"cloudPath", treeRoot->getTrunkPath().string()},
                            {"size", size},
                            {"progress", percent},
                            {"state", QFSObject::eventToString(state)},
                            {"details", ""},
                            {"isFile", false}});
}

bool Downloader::Impl::downloadRecursive()
{
    treeBytes = 0;
    treeRoot.reset();
    targetFolder.clear();
    if (job && !job->getTargetFolder().empty()) {
        boost::system::error_code ec;
        targetFolder = boost::filesystem::canonical(job->getTargetFolder(), ec);
        if (ec)
            targetFolder.clear();
    }
    if (!download())
        return false;
    if (current->isFile())
        return true;

    treeRoot = *current;
    try {
        const util::FsIdentityScope asOwner(fileIdentity);
        targetFolder = util::canonical(treeRoot->getLocalPath());
    } catch (const std::exception& e) {
        QV_THROW(jobError(fmt::format("Unable to create: {}", e.what()), logs::INFO, QV_SOURCE_LOCATION));
    }
    const auto parentExists = [this](const QFSObject& object) {
        const util::FsIdentityScope asOwner(fileIdentity);
        return util::existsDirectory(object.getLocalPath().parent_path());
    };
    const auto folderExists = [this](const QFSObject& object) {
        const util::FsIdentityScope asOwner(fileIdentity);
        return util::existsDirectory(object.getLocalPath());
    };
    const auto downloadBelow = [this](const QFSObject& object) {
        reset();
        current = object;
        try {
            if (download())
                return true;
        } catch (const std::exception&) {
            // A command's copy goes on with the other files (below); a job's walk ends here.
            if (job)
                throw;
            error = std::current_exception();
        }
        current = *treeRoot;
        return false;
    };
    // A command's copy reports each file that failed and goes on with the rest, as a restore job
    // does on its own; a job's download (its retry schedule decides) and an interruption end here.
    std::vector<std::string> failures;
    std::uint64_t files = 0;
    const auto goOnAfterFailure = [&](const QFSObject& object) {
        if (job || interrupted)
            return false;
        std::string reason = "unknown error";
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
        failures.push_back(fmt::format("{}: {}", object.getTrunkPath().string(), reason));
        error = nullptr;
        return true;
    };

    try {
        QFSObject root = *treeRoot;
        std::uint64_t counted = 0;
        svc<QFSObjectSource>()->forEachAllChildren(root, true, [&](const QFSObject& object) {
            if (object.isActual() && !object.isFile() && parentExists(object) &&
                !folderExists(object) && !downloadBelow(object))
                throw DownloaderTreeBreak();
            if (!object.isActual() || !parentExists(object))
                return;
            treeRoot->setSize(treeRoot->getSize() + object.getSize());
            if (++counted > TREE_RECORD_EVERY) {
                printRecursiveJsonInfo(false, false);
                counted = 0;
            }
        });
        printRecursiveJsonInfo(false, false);

        svc<QFSObjectSource>()->forEachAllChildren(root, true, [&](const QFSObject& object) {
            if (!object.isActual() || !object.isFile() || !parentExists(object))
                return;
            ++files;
            if (!downloadBelow(object)) {
                if (goOnAfterFailure(object))
                    return;
                printRecursiveJsonInfo(true, false);
                throw DownloaderTreeBreak();
            }
            treeBytes += object.getSize();
            printRecursiveJsonInfo(false, false);
        });
    } catch (const DownloaderTreeBreak&) {
        return false;
    }
    if (!failures.empty()) {
        failures.push_back(fmt::format("{} of {} files were not downloaded", failures.size(), files));
        error = std::make_exception_ptr(std::runtime_error(boost::algorithm::join(failures, "\n")));
        printRecursiveJsonInfo(true, false);
        current = *treeRoot;
        return false;
    }
    printRecursiveJsonInfo(false, true);
    current = *treeRoot;
    return true;
}

} // namespace qv
