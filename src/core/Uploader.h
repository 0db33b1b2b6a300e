// One upload: a local file, or a local folder tree, becomes a cloud object under a given cloud
// folder, compressed and encrypted in the stored form, for a backup job or for none (command-line
// uploads). Its work runs on the worker queues (through the job's throttle for backup jobs) and
// blocks there on the disk and the network; upload() and recursiveUpload() return at once and the
// end comes as one signalComplete. createCloudDir blocks the calling thread. An uploader is made
// per file or tree, held by shared pointer, and not reused.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/CoreModule.h"
#include "core/QFSObject.h"
#include "utils/FsIdentity.h"

namespace qv {

class BackupSet;

class Uploader : public std::enable_shared_from_this<Uploader> {
public:
    using Ptr = std::shared_ptr<Uploader>;
    using Path = boost::filesystem::path;
    using SetPtr = boost::intrusive_ptr<BackupSet>;

    // A null set uploads for no job: no throttle, no counters, always encrypted.
    static Ptr create(const SetPtr& set);
    // For no job; callers need not know the job model's types.
    static Ptr create();
    virtual ~Uploader();

    void upload(const Path& localPath, const QFSObject& parent);
    // The size the job counted as remaining when it queued this upload: what the upload's end
    // takes back, even when the file changed size since.
    void setCountedSize(std::uint64_t size);
    void recursiveUpload(const Path& localPath, const QFSObject& parent);
    // Never throws: a failure is logged and gives nothing.
    std::optional<QFSObject> createCloudDir(const Path& localPath, const QFSObject& parent);
    // Completes the prepared folder record in place; false when the service refused it.
    bool createCloudDir(QFSObject& folder);

    // Empty after a failed upload, and for a tree.
    std::optional<QFSObject> getObject() const;
    std::exception_ptr getError() const;
    // Any thread: the upload ends at its next interruption check.
    void interrupt();
    // Before upload() or recursiveUpload(): every local path of the upload (a tree's files too)
    // is looked at and opened with this identity's rights, the daemon's own files with its own.
    void setFileIdentity(std::optional<util::FsIdentity> identity);

    // (total bytes, bytes done) of the transfer or of the tree.
    boost::signals2::signal<void(std::uint64_t, std::uint64_t)> signalProgress;
    // Once per upload() or recursiveUpload(), on the worker that finished it.
    boost::signals2::signal<void(const Ptr&)> signalComplete;
    // Upload state records {"localPath", "cloudPath", "size", "progress", "state", "details", "isFile"}.
    static boost::signals2::signal<void(const nlohmann::json&)> whSignal;

    // (local path, pass name) on the upload's worker, just before a pass over the file opens it:
    // "PreparationPass1", "PreparationPass2" or "Uploading".
    static boost::signals2::signal<void(const Path&, const std::string&)> signalPassStarted;

    // File bytes read into LZMA by every upload of the process so far.
    static std::uint64_t lzmaInputBytes();

    // Makes the object source create its missing cloud folders through createCloudDir.
    static void installFolderCreator();

    struct Impl;

private:
    explicit Uploader(const SetPtr& set);

    PImpl<Impl> m_impl;
};

} // namespace qv
