// The file-access history: per local file the latest state event a backup, restore or sync job
// reported (table FileAccessHistory of the local database), the queries behind the file-state
// routes (GET and POST /rest/files, POST /rest/menuitems), and the log of what changed in their
// answers (GET /rest/filechanges, see FileStateChanges). Kept only while the local server runs:
// without it every write and trim is skipped. Callable from any thread (the raising threads of the
// object signals, the heartbeat, the listener threads); every call blocks on the database.
#pragma once

#include <string>

#include "core/CoreModule.h"
#include "core/JobSetPtr.h"
#include "core/QFSObject.h"

namespace qv::db {

class FileAccessHistoryDAO {
public:
    // Rows kept by clearOld.
    static constexpr int keptRows = 100;

    FileAccessHistoryDAO();
    FileAccessHistoryDAO(const FileAccessHistoryDAO&) = delete;
    FileAccessHistoryDAO& operator=(const FileAccessHistoryDAO&) = delete;
    virtual ~FileAccessHistoryDAO();

    // Records one state event; a later event of the same local and cloud path replaces it.
    void store(const JobSetPtr& job, const QFSObject& object, QFSObject::Event event, const std::string& details);
    // Marks every row strictly below the directory deleted (purged when asked).
    void removeDirectory(const JobSetPtr& job, const QFSObject& directory, bool purged);
    // Keeps only the newest keptRows rows.
    void clearOld();
    // Deletes the rows of transfers that had not finished (queued, preparing or running).
    void cleanUnfinished();
    // The object's state, or those of everything below the directory, changed in the mirror alone
    // (no history is kept): the log of changes notes it.
    void noteChanged(const QFSObject& object);
    void noteRemovedDirectory(const QFSObject& directory);

    // {"files": [...]}: every row of the history.
    void getAll(std::string& body);
    // The states of the local paths of the request's "localPath" array.
    void getInfoFor(std::string& body, const std::string& request);
    // The context-menu item ids allowed for the request's array of local paths.
    void getMenuItemsFor(std::string& body, const std::string& request);
    // The paths whose states may have changed since the place in the log of changes.
    void getChangesSince(std::string& body, const std::string& place);

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv::db
