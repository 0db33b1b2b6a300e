// The walk of a downloaded folder: every missing folder first, then every file, one object at a
// time on the download's worker thread, with progress records for the tree as a whole.
#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/DownloaderImpl.h"
#include "core/Log.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/RestSkippedObjects.h"
#include "core/WatchDog.h"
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

// How many files and folders a copy of a tree met, or could not copy.
struct TreeCounts {
    std::uint64_t files = 0;
    std::uint64_t folders = 0;

    void add(bool file) { ++(file ? files : folders); }
};

// The failures of a command's copy of a tree, each told once with the cloud path it concerns, and
// counted as a file or a folder.
class TreeFailures {
public:
    // False when the same failure was already told.
    bool add(const QFSObject::Path& cloudPath, const std::string& reason, bool file)
    {
        std::string line = fmt::format("{}: {}", cloudPath.string(), reason);
        if (!m_told.insert(line).second)
            return false;
        m_lines.push_back(std::move(line));
        m_failed.add(file);
        return true;
    }

    bool empty() const { return m_lines.empty(); }

    std::string text(const TreeCounts& met) const
    {
        std::vector<std::string> lines = m_lines;
        const auto summary = [&lines](std::uint64_t failed, std::uint64_t all, const char* kind) {
            if (failed != 0)
                lines.push_back(
                    fmt::format("{} of {} {} were not downloaded", failed, std::max(all, failed), kind));
        };
        summary(m_failed.files, met.files, "files");
        summary(m_failed.folders, met.folders, "folders");
        return boost::algorithm::join(lines, "\n");
    }

    // Folders whose listing failed: told once, and their objects left out of every later pass.
    std::set<std::int64_t> unlisted;

private:
    std::vector<std::string> m_lines;
    std::unordered_set<std::string> m_told;
    TreeCounts m_failed;
};

// Carries a failure of the visitor through the listing that called it.
struct DownloaderTreeVisitFailed {};

std::string errorText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return rest::describeError(e);
    } catch (...) {
    }
    return "unknown error";
}

// Every actual object below `root`, folder by folder. A folder that cannot be listed ends the
// walk unless `failures` is given: there it is told, and the walk goes on with the other folders.
void walkTree(const QFSObject& root, TreeFailures* failures, const std::function<void(const QFSObject&)>& visit)
{
    std::deque<QFSObject> queue{root};
    std::exception_ptr visitError;
    while (!queue.empty()) {
        QFSObject folder = std::move(queue.front());
        queue.pop_front();
        if (failures && failures->unlisted.contains(folder.getId()))
            continue;
        try {
            svc<QFSObjectSource>()->forEachDirectChildren(folder, true, [&](const QFSObject& child) {
                if (!child.isFile() && child.isActual())
                    queue.push_back(child);
                try {
                    visit(child);
                } catch (...) {
                    visitError = std::current_exception();
                    throw DownloaderTreeVisitFailed();
                }
            });
        } catch (const DownloaderTreeVisitFailed&) {
            std::rethrow_exception(visitError);
        } catch (const std::exception& e) {
            if (!failures)
                throw;
            failures->unlisted.insert(folder.getId());
            failures->add(folder.getTrunkPath(), rest::describeError(e), false);
        }
        svc<WatchDog>()->updateThread("Downloader tree walk");
    }
}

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
            // A command's copy goes on with the other objects (below); a job's walk ends here.
            if (job)
                throw;
            error = std::current_exception();
        }
        current = *treeRoot;
        return false;
    };
    // A command's copy reports each object that failed and goes on with the rest, as a restore
    // job does on its own; a job's download (its retry schedule decides) and an interruption end
    // at the first failure.
    TreeFailures failures;
    TreeFailures* const goesOn = job ? nullptr : &failures;
    TreeCounts objects;
    const auto goOnAfterFailure = [&](const QFSObject& object) {
        if (!goesOn || interrupted)
            return false;
        failures.add(object.getTrunkPath(), errorText(error), object.isFile());
        error = nullptr;
        return true;
    };
    const rest::SkippedObjectsWatch skipped([&](const QFSObject& folder, const std::string& reason, bool file) {
        if (goesOn && failures.add(folder.getTrunkPath(), reason, file))
            objects.add(file);
    });

    try {
        std::uint64_t counted = 0;
        walkTree(*treeRoot, goesOn, [&](const QFSObject& object) {
            if (!object.isActual() || !parentExists(object))
                return;
            if (!object.isFile() && !folderExists(object) && !downloadBelow(object)) {
                if (goOnAfterFailure(object))
                    return;
                throw DownloaderTreeBreak();
            }
            treeRoot->setSize(treeRoot->getSize() + object.getSize());
            if (++counted > TREE_RECORD_EVERY) {
                printRecursiveJsonInfo(false, false);
                counted = 0;
            }
        });
        printRecursiveJsonInfo(false, false);

        walkTree(*treeRoot, goesOn, [&](const QFSObject& object) {
            if (!object.isActual())
                return;
            objects.add(object.isFile());
            if (!parentExists(object)) {
                // Its folder could not be made: told with the folder, and with each file below.
                if (goesOn && object.isFile())
                    failures.add(object.getTrunkPath(),
                                 fmt::format("Target path {} not found", object.getLocalPath().parent_path().string()),
                                 true);
                return;
            }
            if (!object.isFile())
                return;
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
        error = std::make_exception_ptr(std::runtime_error(failures.text(objects)));
        printRecursiveJsonInfo(true, false);
        current = *treeRoot;
        return false;
    }
    printRecursiveJsonInfo(false, true);
    current = *treeRoot;
    return true;
}

} // namespace qv
