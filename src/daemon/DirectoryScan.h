// One step of a backup run's scan (daemon/BackupTask.h): the direct entries of one folder, or one
// file that is itself an include path. Every folder is scanned by two passes with the same
// decisions: the counting pass (count queue) announces the files to upload, counts skipped ones,
// and sends the job errors; the upload pass (main queue) shows the folder as the job's active
// object, makes sure the cloud folder exists, applies the local-deletion rule to its cloud
// children and hands every file that needs it to the uploader. Sub-folders become new tasks of the
// same pass. A folder met again through a link (same device and inode) is not scanned twice.
// Runs on the task's queue threads; blocks on the disk, the database and the network. The scan's
// calls on the job's paths (the folder's opening and its entries' facts) run with the run's file
// identity, its database, cloud and log calls with the daemon's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/file_status.hpp>

#include "core/QFSObject.h"
#include "core/UploadRules.h"
#include "daemon/BackupSet.h"
#include "utils/FileUtil.h"
#include "utils/FolderReader.h"

namespace qv {

class BackupTask;

class DirectoryTask : public std::enable_shared_from_this<DirectoryTask> {
public:
    DirectoryTask(Path path, bool count, std::shared_ptr<BackupTask> task);
    DirectoryTask(const DirectoryTask&) = delete;
    DirectoryTask& operator=(const DirectoryTask&) = delete;
    // An upload-pass task applies the version-count rule to its folder here.
    ~DirectoryTask();

    void scanPath();
    void scanFile();

private:
    // The mirror's file rows of the folder's direct entries, by name in byte order; `walked` when
    // this pass's walk found a regular file of that name.
    struct KnownEntry {
        std::string name;
        UploadRules::KnownFile file;
        std::int64_t id = 0;
        bool walked = false;
    };

    void scanEntry(const Path& entry, const util::FileFacts& facts);
    void scanFolderEntry(const Path& entry);
    void scanFileEntry(QFSObject& object, const util::FileFacts& facts);
    // Adds the cloud path to an entry's object when it is about to be reported or sent.
    QFSObject& describe(QFSObject& object) const;
    bool shouldUpload(const Path& entry, const util::FileFacts& facts);
    KnownEntry* knownEntry(std::string_view name);
    // The sync folder's file is the very copy its row was agreed on (core/LocalCopy.h).
    bool isKnownSyncCopy(const Path& entry, const KnownEntry& known) const;
    // Whether the path is "folder/name" for this folder.
    bool directEntry(const std::string& path) const;
    void scanOtherEntry(const QFSObject& object, boost::filesystem::file_type type);
    void schedule(std::function<void()> work);
    void uploadHandler(const QFSObject& object);
    // Upload threads: what a failed upload of the file means for the run.
    void uploadFailed(const QFSObject& object);
    void fileEvent(const QFSObject& object, QFSObjectEvent event);
    bool needIgnoreSymlink(const boost::filesystem::file_status& status, const Path& path) const;
    const std::optional<QFSObject>& getQfsObject();
    // Whether a child of the folder stands in it as the kind of thing its row says (one stat
    // relative to the open folder): then it is not gone and the deletion check is spared.
    bool standsHere(const util::FolderReader& folder, const QFSObject& child) const;
    // Records a cloud file that matches the local file as this device's copy; true when it did.
    bool adoptUnchanged(const QFSObject& child) const;
    // Whether this pass's walk found the child, a file, in place: then it is not gone either.
    bool walkedHere(const QFSObject& child);
    void appendProtectedFileToReport(const QFSObject& child);
    void finalDirectoryHandler();
    void jobError(const QFSObject& object, const std::string& message);
    // An entry (or the folder itself) could not be scanned: the run ends failed and is tried again.
    void scanFailed(const Path& path);
    // Reported in the counting pass: a job error when the folder may not be read, and the folder
    // left to the monitor's walk once it opens.
    void folderError(const boost::system::error_code& error);
    // Whether the listing's error leaves the folder out of the run (no error, no cloud folder).
    bool leftOut(const boost::system::error_code& error);
    bool firstVisit() const;
    // The facts of a path on the job's side, with the run's file identity (daemon/JobFileIdentity.h).
    util::FileFacts factsAsUser(const util::FolderReader& folder, const char* name, const Path& path) const;
    util::FileFacts factsAsUser(const Path& path) const;

    Path m_path;
    bool m_count;
    std::shared_ptr<BackupTask> m_task;
    BackupSet::Ptr m_job;
    std::optional<QFSObject> m_folder;
    bool m_folderResolved = false;
    bool m_leftOut = false;
    // Read once per scan of the folder, not once per entry.
    UploadRuleSettings m_rules;
    // The folder's path ending in "/"; its entries' rows are read in one go when the first file
    // needs them, and again after the folder's cloud object is resolved (which may list into it).
    std::string m_prefix;
    std::vector<KnownEntry> m_known;
    bool m_knownRead = false;
};

} // namespace qv
