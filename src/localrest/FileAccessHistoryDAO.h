// The file-access history: per local file the latest state event a backup, restore or sync job
// reported (table FileAccessHistory of the local database), and the queries behind the file-state
// routes (GET and POST /rest/files, POST /rest/menuitems). Kept only while the local server runs:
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

    // {"files": [...]}: every row of the history.
    void getAll(std::string& body);
    // The states of the local paths of the request's "localPath" array.
    void getInfoFor(std::string& body, const std::string& request);
    // The context-menu item ids allowed for the request's array of local paths.
    void getMenuItemsFor(std::string& body, const std::string& request);

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv::db
