// The state shared by the writes and the queries of the file-access history. Internal to the two
// files that implement FileAccessHistoryDAO.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/signals2/connection.hpp>
#include <nlohmann/json.hpp>

#include "core/QFSObject.h"
#include "localrest/FileAccessHistoryDAO.h"
#include "localrest/FileStateChanges.h"
#include "utils/FsIdentity.h"

namespace qv::db {

class SQLConnection;
class SQLStatementPtr;

struct FileAccessHistoryDAO::Impl {
    // What the icon rules of one query read, copied once per query.
    struct IconFacts {
        std::optional<QFSObject> syncRoot;
        nlohmann::json backupIncludePaths;
    };

    std::string tableName = "FileAccessHistory";
    std::string pathsTableName = "Paths";
    // Guards syncRoot and backupIncludePaths; never held across a database call.
    std::mutex factsMutex;
    std::optional<QFSObject> syncRoot;
    nlohmann::json backupIncludePaths;
    boost::signals2::scoped_connection afterReset;
    // What changed in the answers of getInfoFor, for the file managers' refresh.
    FileStateChanges changes;

    static bool serverRuns();
    SQLConnection& connection() const;
    void init();
    void store(const std::string& jobName, const std::string& jobType, const QFSObject& object,
               QFSObject::Event event, const std::string& details);
    // Steps a DELETE ... RETURNING localPath to its end; each path it returns changed.
    void recordDeletedRows(const SQLStatementPtr& statement);

    IconFacts refreshIconFacts();
    void noteIncludesChanged(const nlohmann::json& before, const nlohmann::json& after);
    nlohmann::json collectStatus(const SQLStatementPtr& statement, const IconFacts& facts);
    void getInfoFor1(nlohmann::json& result, const std::string& key, const nlohmann::json& request,
                     const IconFacts& facts);
    void rowToValue(nlohmann::json& value, const SQLStatementPtr& statement) const;
    void rollUp(nlohmann::json& record);
    void storePaths(const nlohmann::json& paths);
    // A path the cache does not know is looked at under `identity` (see jobFileIdentity()).
    static void applyMenuRows(std::set<std::string>& items, const SQLStatementPtr& statement,
                              const std::optional<util::FsIdentity>& identity);
    static bool isBackupIncludePath(const IconFacts& facts, const QFSObject::Path& path);
    static std::string icon(const nlohmann::json& record, const IconFacts& facts);
};

} // namespace qv::db
