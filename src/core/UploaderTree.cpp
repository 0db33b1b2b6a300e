// Tree uploads (one child uploader per file, one completion for the tree) and single cloud
// folders.
#include <mutex>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/AsyncSemaphore.h"
#include "core/MultiThreadExecutor.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/UploaderImpl.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

bool treeIsRegularFile(const boost::filesystem::path& path)
{
    // The error_code overload turns a failed lookup into false instead of an exception. The check
    // follows links, so a link to a regular file counts as a file here.
    boost::system::error_code ec;
    return boost::filesystem::is_regular_file(path, ec);
}

// A link to a file outside the tree is not followed: a tree upload copies the tree only.
bool treeLinkLeavesTree(const boost::filesystem::path& entry, const boost::filesystem::path& root)
{
    boost::system::error_code ec;
    if (!boost::filesystem::is_symlink(entry, ec))
        return false;
    const auto target = boost::filesystem::canonical(entry, ec);
    const auto base = boost::filesystem::canonical(root, ec);
    // A link or root that cannot be resolved counts as leaving the tree. If only the link failed,
    // the second call has cleared the error, but the empty target then fails the prefix comparison
    // and gives the same answer.
    if (ec)
        return true;
    const std::string targetText = target.string();
    // The closing slash makes the prefix end at a folder boundary: with the root /data/tree, a
    // target /data/tree2/x must not pass as being inside.
    const std::string baseText = base.string() + "/";
    return targetText.compare(0, baseText.size(), baseText) != 0;
}

// What the walk needs to know of one entry, read in one go with the owner's rights.
struct TreeEntry {
    bool isFile = false;
    bool isFolder = false;
    bool leavesTree = false;
    std::uint64_t size = 0;
};

// Takes no identity scope of its own, so the caller must hold one around the call. An entry that
// is neither a file nor a folder comes back with both flags false, and the walk then uploads
// nothing for it.
TreeEntry treeEntry(const boost::filesystem::path& entry, const boost::filesystem::path& root, bool inTree)
{
    TreeEntry found;
    found.isFile = treeIsRegularFile(entry);
    if (found.isFile) {
        // The path the upload was asked for is read with inTree false, so a link named directly is
        // uploaded even though its target lies elsewhere.
        found.leavesTree = inTree && treeLinkLeavesTree(entry, root);
        found.size = util::fileSize(entry);
        return found;
    }
    boost::system::error_code ec;
    // symlink_status looks at the link itself, so a link to a directory is not a folder here and
    // gets no cloud folder.
    found.isFolder = boost::filesystem::is_directory(boost::filesystem::symlink_status(entry, ec));
    return found;
}

} // namespace

// The increment is what opens the next folder on disk, so it needs the owner's rights as much as
// reading an entry does. It may throw, which ends the walk in recursiveUpload.
void Uploader::Impl::advanceWalk(boost::filesystem::recursive_directory_iterator& it) const
{
    const util::FsIdentityScope asOwner(fileIdentity);
    ++it;
}

// ---- Cloud folders

std::optional<QFSObject> Uploader::createCloudDir(const Path& localPath, const QFSObject& parent)
{
    try {
        {
            // The inner block ends the owner's rights before the cloud request below, which must
            // run with the daemon's own.
            const util::FsIdentityScope asOwner(m_impl->fileIdentity);
            m_impl->object = svc<QFSObjectSource>()->createQfsObject(m_impl->sourceJob, localPath, parent);
        }
        m_impl->parentObject = parent;
        if (m_impl->createCloudDir())
            return m_impl->object;
    } catch (const std::exception& e) {
        QV_UPLOAD_LOG(*m_impl, logs::ERROR, "Create directory failed {} due '{}'", localPath, e.what());
    }
    // Reached both after an exception and when the cloud call reported failure by returning false,
    // so a caller sees one kind of failure.
    return std::nullopt;
}

// The folder is both input and output: it receives the id, times and share token only on success
// and keeps its old values otherwise.
bool Uploader::createCloudDir(QFSObject& folder)
{
    m_impl->object = folder;
    if (!m_impl->createCloudDir())
        return false;
    folder = *m_impl->object;
    return true;
}

// Sends the folder in object to the cloud and copies the answer back into it. Only a
// BreakExecution becomes false; other exceptions pass to the caller, where the overload taking a
// local path catches those derived from std::exception.
bool Uploader::Impl::createCloudDir()
{
    QV_UPLOAD_LOG(*this, logs::INFO, "Creating cloud directory {} ...", object->getTrunkPath());
    try {
        const rest::CreateResponse response = createQfsTrunkObject();
        // The commit is dereferenced just below, so this relies on jobError leaving by an
        // exception.
        if (!response.commit)
            jobError(response.overLimit ? "Overlimit" : "Service error. Folder created without commit response");
        object->setId(response.objectId);
        object->setUploaded(response.commit->uploaded);
        object->setLastChanged(response.commit->uploaded);
        object->setXShareToken(response.xShareToken);
        // Without a set the folder exists in the cloud but is not written to the local database.
        if (set)
            svc<db::QFSDAO>()->store(*object);
        return true;
    } catch (const http::BreakExecution& e) {
        QV_UPLOAD_LOG(*this, logs::ERROR, "Create directory failed {} due '{}'", object->getTrunkPath(), e.what());
    }
    return false;
}

// ---- Tree uploads

void Uploader::recursiveUpload(const Path& localPath, const QFSObject& parent)
{
    // The task holds this pointer, so the uploader outlives a caller that drops its own before the
    // task has run.
    auto self = shared_from_this();
    m_impl->parentObject = parent;
    svc<MultiThreadExecutor>()->schedule([self, localPath] { Impl::recursiveUpload(self, localPath); });
}

// Maps a local path below the root to its cloud path by moving the part after the root's local
// path. With the root /home/u/docs stored at /disk/docs, /home/u/docs/a/b leaves "/a/b" and gives
// /disk/docs/a/b. The argument must begin with the root's local path, since only its length is
// used to cut.
QFSObject::Path Uploader::Impl::treeCloudPath(const Path& localPath) const
{
    const std::string rest = localPath.string().substr(rootObject->getLocalPath().string().size());
    QFSObject::Path cloud = rootObject->getTrunkPath();
    for (const auto& part : Path(rest)) {
        // The rest starts with a slash, which iterates as an element of its own; a trailing slash
        // can add an empty or "." element. None of them may become a cloud folder name.
        if (part != "/" && !part.empty() && part != ".")
            cloud /= part.string();
    }
    return cloud;
}

// Changes the state of a cloud entry that is no longer actual but can be made so again. An entry
// that is absent, already actual or not actualizable is left alone, so calling this for a new path
// is harmless.
void Uploader::Impl::reviveEntry(const QFSObject::Path& cloudPath, const Path& localPath, bool isFile,
                                 QFSObject::State state)
{
    FindObjectParams params;
    params.selection = isFile ? SelectionTypes::FILE_ONLY : SelectionTypes::DIR_ONLY;
    auto found = svc<QFSObjectSource>()->findInCloud(cloudPath, params);
    if (!found || found->isActual() || !found->isActualizable())
        return;
    found->setLocalPath(localPath);
    found->setLastChanged(util::now());
    svc<QFSObjectSource>()->changeObjectState(sourceJob, *found, state);
}

// Uploads one file through its own uploader, which reports back to recursiveUploadComplete. The
// child gets the tree's file identity, so it must be set before the upload begins.
void Uploader::Impl::startChild(const Ptr& self, const Path& localPath, const QFSObject& folder)
{
    auto child = create(set);
    child->m_impl->fileIdentity = fileIdentity;
    // A weak pointer keeps the child's signal from owning the tree; the semaphore's callback does
    // that until the end.
    std::weak_ptr<Uploader> tree = self;
    auto semaphore = treeSemaphore;
    // Connected before upload starts, or a child that finishes at once could do so unheard. The
    // wrapping ties this callback to the tree's semaphore, so the tree's completion waits for it.
    child->signalComplete.connect(semaphore->wrap(std::function<void(const Ptr&)>([tree](const Ptr& done) {
        if (auto owner = tree.lock())
            owner->m_impl->recursiveUploadComplete(done);
    })));
    child->upload(localPath, folder);
}

void Uploader::Impl::recursiveUpload(const Ptr& self, const Path& localPath)
{
    auto& impl = *self->m_impl;
    // The callback keeps the tree alive until its end and then lets go, so that the semaphore
    // the tree holds does not hold the tree.
    auto keep = std::make_shared<Ptr>(self);
    impl.treeSemaphore = AsyncSemaphore::create([keep] {
        const Ptr tree = std::move(*keep);
        tree->m_impl->printRecursiveJsonInfo(true);
        tree->m_impl->complete(tree);
    });
    // The walk holds the semaphore itself, or the first child to finish before the second had
    // started could complete the tree too early. Declared outside the try block, it is released
    // after the catch has stored an error, so the completion sees that error.
    AsyncSemaphore::ScopedLock walk(impl.treeSemaphore);
    try {
        TreeEntry top;
        {
            const util::FsIdentityScope asOwner(impl.fileIdentity);
            if (!util::existsPath(localPath))
                QV_THROW(std::runtime_error(fmt::format("{} does not exist", localPath.string())));
            top = treeEntry(localPath, localPath, false);
        }
        // The root is the parent at first. It stays so for a single file and is replaced by the
        // uploaded folder's own object for a tree.
        impl.rootObject = impl.parentObject;
        // A parent without a local path gets the folder holding the upload, so that local and
        // cloud paths correspond.
        if (impl.rootObject->getLocalPath().empty())
            impl.rootObject->setLocalPath(localPath.parent_path());
        const QFSObject::Path rootCloudPath = impl.rootObject->getTrunkPathBased(localPath.filename().string());
        impl.reviveEntry(rootCloudPath, localPath, top.isFile, impl.rootObject->getState());
        // A single file needs no walk: its one child and the release of the walk's lock lead to
        // the same completion as a tree.
        if (top.isFile) {
            impl.addTreeSize(top.size);
            impl.startChild(self, localPath, *impl.rootObject);
            return;
        }
        FindObjectParams params;
        params.selection = SelectionTypes::DIR_ONLY;
        if (auto found = svc<QFSObjectSource>()->findInCloud(rootCloudPath, params); found && found->isActual()) {
            found->setLocalPath(localPath);
            std::lock_guard lock(impl.treeMutex);
            impl.rootObject = *found;
        } else {
            // A separate uploader makes the folder, because createCloudDir overwrites the object
            // and parentObject of the one it runs on.
            auto made = create(impl.set)->createCloudDir(localPath, *impl.rootObject);
            if (!made)
                QV_THROW(std::runtime_error(fmt::format("Error directory creation {}", localPath.string())));
            // The root is replaced under the mutex because printRecursiveJsonInfo reads it under
            // the same one.
            std::lock_guard lock(impl.treeMutex);
            impl.rootObject = *made;
        }
        // The size restarts at zero because the walk adds each file as it finds it; the total is
        // known only when the walk ends.
        impl.rootObject->setSize(0);
        impl.treeUploaded = 0;
        impl.printRecursiveJsonInfo();
        // The cloud folder of the last file uploaded, kept so that neighbouring files in one
        // folder need no further cloud lookup.
        QFSObject current = *impl.rootObject;
        // The walk itself (every folder it opens, every entry it looks at) runs with the owner's
        // rights; the cloud calls between its steps with the daemon's.
        boost::filesystem::recursive_directory_iterator it, end;
        {
            const util::FsIdentityScope asOwner(impl.fileIdentity);
            it = boost::filesystem::recursive_directory_iterator(localPath);
        }
        for (; it != end; impl.advanceWalk(it)) {
            const Path entry = it->path();
            TreeEntry found;
            {
                const util::FsIdentityScope asOwner(impl.fileIdentity);
                found = treeEntry(entry, localPath, true);
            }
            if (found.isFile) {
                if (found.leavesTree) {
                    QV_UPLOAD_LOG(impl, logs::INFO, "Skipped {}: a link out of the uploaded tree", entry);
                    continue;
                }
                const Path folder = entry.parent_path();
                // The walk can return to an outer folder after an inner one, so the local path is
                // compared for every file rather than assumed to follow the walk's depth.
                if (current.getLocalPath() != folder) {
                    auto made = svc<QFSObjectSource>()->createDirectoryAndParents(impl.treeCloudPath(folder), true,
                                                                                  impl.sourceJob);
                    if (!made)
                        QV_THROW(std::runtime_error(fmt::format("Error directory creation {}", folder.string())));
                    current = *made;
                    // This path is the key of the comparison above; without it the folder could be
                    // requested again for its next file.
                    current.setLocalPath(folder);
                }
                impl.reviveEntry(current.getTrunkPathBased(entry.filename().string()), entry, true, current.getState());
                // Counted before the child starts, or a quick child could add its bytes to
                // treeUploaded while the total still lacked them.
                impl.addTreeSize(found.size);
                impl.startChild(self, entry, current);
            } else if (found.isFolder) {
                // Folders are created as they are met, so an empty one reaches the cloud too.
                if (!svc<QFSObjectSource>()->createDirectoryAndParents(impl.treeCloudPath(entry), true, impl.sourceJob))
                    QV_THROW(std::runtime_error(fmt::format("Error directory creation {}", entry.string())));
            }
            impl.printRecursiveJsonInfo();
        }
    } catch (...) {
        // The walk's own error replaces a child's stored earlier. Children already started are not
        // stopped here, and the tree completes after them.
        std::lock_guard lock(impl.treeMutex);
        impl.error = std::current_exception();
        QV_UPLOAD_LOG(impl, logs::ERROR, "Upload {} aborted: {}", localPath, currentExceptionWhat());
    }
}

void Uploader::Impl::recursiveUploadComplete(const Ptr& child)
{
    const std::exception_ptr childError = child->getError();
    {
        std::lock_guard lock(treeMutex);
        // The first child error is kept for the whole tree; later ones do not replace it, and the
        // other children carry on.
        if (!error)
            error = childError;
    }
    if (!childError) {
        // Only a successful child adds its bytes, so a failed one leaves the uploaded count behind
        // the total.
        if (const auto done = child->getObject())
            treeUploaded += done->getSize();
    }
    printRecursiveJsonInfo();
}

void Uploader::Impl::addTreeSize(std::uint64_t bytes)
{
    std::lock_guard lock(treeMutex);
    rootObject->setSize(rootObject->getSize() + bytes);
}

void Uploader::Impl::printRecursiveJsonInfo(bool finished)
{
    std::uint64_t size = 0;
    std::string localPath;
    std::string cloudPath;
    bool failed = false;
    {
        // The values are copied under the lock and sent after it is released, so receivers of the
        // signals do not run with treeMutex held.
        std::lock_guard lock(treeMutex);
        // A failure before the root is set, such as a missing local path, still produces a final
        // record, built from the parent.
        const QFSObject& root = rootObject ? *rootObject : parentObject;
        size = root.getSize();
        localPath = root.getLocalPath().string();
        cloudPath = root.getTrunkPath().generic_string();
        failed = bool(error);
    }
    const std::uint64_t done = treeUploaded;
    // A zero total would divide by zero. The result is cut, not rounded: 199 of 200 bytes gives
    // 99. It can fall during the walk, as 100 of 100 bytes becomes 25 once a file of 300 is found.
    const std::uint64_t progress = size == 0 ? 0 : std::uint64_t(double(done) / double(size) * 100);
    // The record after the last child always tells the end, also for an empty tree or one whose
    // failed children never count their bytes.
    QFSObject::Event state = QFSObject::uploading;
    // Requiring some uploaded bytes keeps the first record, with 0 of 0, from reading as finished.
    if (finished || (done != 0 && done >= size))
        state = failed ? QFSObject::uploadingError : QFSObject::uploaded;
    whSignal(nlohmann::json{{"localPath", localPath},
                            {"cloudPath", cloudPath},
                            {"size", size},
                            {"progress", progress},
                            {"state", QFSObject::eventToString(state)},
                            {"details", ""},
                            {"isFile", false}});
    owner.signalProgress(size, done);
}

} // namespace qv
