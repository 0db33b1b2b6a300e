// The read queries of the file-access history: the states of local paths for the file managers'
// emblems, the context-menu items for a selection, and the whole recent history.
#include "localrest/FileAccessHistoryDAO.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/DAOService.h"
#include "core/MiscDAO.h"
#include "core/QFSDAO.h"
#include "daemon/JobFileIdentity.h"
#include "localrest/FileAccessHistoryDAOImpl.h"
#include "localrest/LocalServerSettings.h"
#include "utils/FileUtil.h"
#include "utils/FsIdentity.h"
#include "utils/PathUtil.h"
#include "utils/SQLiteHelper.h"
#include "utils/TextUtil.h"

namespace qv::db {

namespace {

using nlohmann::json;

// The order is a contract with rowToValue(), which reads by index from 0 (time) to 7 (type). The
// constant 200 at the end gives history rows a file's type, so they always answer isFile true.
constexpr const char* HISTORY_COLUMNS = "time, job, jobType, localPath, cloudPath, event, details, 200";
// Cache rows stand for "uploaded", or "deleted" for objects deleted locally (state 175).
constexpr const char* CACHE_COLUMNS =
    "q.lastModified, '<none>', '<none>', q.localPath, q.cloudPath, CASE WHEN q.state = 175 THEN 9 ELSE 3 END, '', "
    "q.type";
// A history row beats the cache: the cache row is dropped when the history holds exactly the same
// local path, so the two halves of the union never both answer for one spelling.
constexpr const char* CACHE_FILTER =
    "q.state < 300 AND q.upload = 0 AND NOT EXISTS (SELECT 1 FROM FileAccessHistory h WHERE h.localPath = "
    "q.localPath COLLATE BINARY)";

// The history half can give several rows for one path, one per cloud path. UNION ALL suffices
// because CACHE_FILTER already keeps the halves apart.
const std::string STATUS_SINGLE = fmt::format(
    "SELECT {0} FROM FileAccessHistory WHERE localPath = ?1 COLLATE BINARY UNION ALL "
    "SELECT {1} FROM QFSDATA q WHERE q.localPath = ?1 AND {2}",
    HISTORY_COLUMNS, CACHE_COLUMNS, CACHE_FILTER);
// The same query for all the paths in the Paths table. Its column list is HISTORY_COLUMNS written
// with the alias f; the two must change together.
const std::string STATUS_TABLE = fmt::format(
    "SELECT {0} FROM Paths p JOIN FileAccessHistory f ON f.localPath = p.path COLLATE BINARY UNION ALL "
    "SELECT {1} FROM Paths p JOIN QFSDATA q ON q.localPath = p.path WHERE {2}",
    "f.time, f.job, f.jobType, f.localPath, f.cloudPath, f.event, f.details, 200", CACHE_COLUMNS, CACHE_FILTER);
// The events of the history rows of the folders above a path, whole components only; transfers
// that are preparing or running count as queued.
constexpr const char* ROLL_UP =
    "SELECT CASE f.event WHEN 2 THEN 1 WHEN 11 THEN 1 WHEN 6 THEN 5 WHEN 12 THEN 5 ELSE f.event END "
    "FROM FileAccessHistory f WHERE ischild(?1, f.localPath)";
// The left join keeps a path the cache does not know, with nulls for type, state and token. The
// state test stands in the ON clause for that reason: in a WHERE clause it would drop the path
// itself.
constexpr const char* MENU_SINGLE = "SELECT p.path, q.type, q.state, q.xShareToken FROM (SELECT ?1 AS path, 0 AS state) p "
                                    "LEFT JOIN QFSDATA q ON q.localPath = p.path AND q.state < 175";
constexpr const char* MENU_TABLE = "SELECT p.path, q.type, q.state, q.xShareToken FROM Paths p "
                                   "LEFT JOIN QFSDATA q ON q.localPath = p.path AND q.state < 175";

bool historyIsFileType(int type)
{
    // Files are 200 up to 399; anything else counts as a folder.
    return type >= 200 && type < 400;
}

QFSObject::Path historyParent(const std::string& path)
{
    return QFSObject::Path(util::normalizedPathText(path)).parent_path();
}

json historyParse(const std::string& text)
{
    // Malformed text throws the library's parse error, which is passed on to the caller.
    return json::parse(text);
}

// A path the cache does not know is looked at with the rights the jobs use the user's files with:
// one the user may not see answers as a file that does not exist.
bool historyIsFolder(const std::string& path, const std::optional<util::FsIdentity>& identity)
{
    // Named so that it lives until the look-up has returned; an unnamed temporary would end before
    // it.
    const util::FsIdentityScope asUser(identity);
    return util::existsDirectory(path);
}

void historyRemove(std::set<std::string>& items, std::initializer_list<const char*> ids)
{
    // Erasing an id that is already gone does nothing, so several rows may each strike the same
    // item.
    for (const char* id : ids)
        items.erase(id);
}

} // namespace

void FileAccessHistoryDAO::Impl::rowToValue(json& value, const SQLStatementPtr& statement) const
{
    const int event = statement->column_int(5);
    const int type = statement->column_int(7);
    // The state is given as text for the reply and as a number for collectStatus(). Each caller
    // removes stateInt before the record goes out.
    value = json{{"lastStateChange", statement->column_int64(0)},
                 {"job", statement->column_string(1)},
                 {"jobType", statement->column_string(2)},
                 {"localPath", statement->column_string(3)},
                 {"cloudPath", statement->column_string(4)},
                 {"state", QFSObject::eventToString(static_cast<QFSObject::Event>(event))},
                 {"stateInt", event},
                 {"details", statement->column_string(6)},
                 {"type", type},
                 {"isFile", historyIsFileType(type)}};
}

// Lets a folder show what is going on in a folder above it. If /a has a queued upload in the
// history, the record of /a/b gets that state. With none of the four ranked events above it, the
// record keeps the state it came with.
void FileAccessHistoryDAO::Impl::rollUp(json& record)
{
    auto statement = connection().getStatement(tableName + ".getInfoFor1_directory_select_localPath", ROLL_UP);
    statement->bind_string(1, record["localPath"].get<std::string>());
    // Gathered in full before anything is decided, since the rows come in no set order and the
    // ranking below must choose.
    std::set<int> events;
    while (statement->step() == SQLITE_ROW)
        events.insert(statement->column_int(0));
    // The first match wins, so uploads go before downloads and, within each, queued before failed.
    // A failed upload and a queued download together give uploadingError.
    for (const auto ranked : {QFSObject::uploadQueue, QFSObject::uploadingError, QFSObject::downloadQueue,
                              QFSObject::downloadingError}) {
        if (events.contains(ranked)) {
            record["state"] = QFSObject::eventToString(ranked);
            return;
        }
    }
}

bool FileAccessHistoryDAO::Impl::isBackupIncludePath(const IconFacts& facts, const QFSObject::Path& path)
{
    // The stored setting may be missing or of another type; then no folder counts as a backup's.
    if (!facts.backupIncludePaths.is_array())
        return false;
    for (const auto& include : facts.backupIncludePaths)
        if (include.is_string() && util::pathEquals(include.get<std::string>(), path))
            return true;
    return false;
}

std::string FileAccessHistoryDAO::Impl::icon(const json& record, const IconFacts& facts)
{
    // The three root types are settled by the type alone and need no known sync root.
    switch (record["type"].get<int>()) {
    case QFSObject::SYNC_ROOT: return "sync";
    case QFSObject::SYNC_SHAREE_ROOT: return "sharee";
    case QFSObject::SYNC_SHARER_ROOT: return "sharer";
    default: break;
    }
    if (!facts.syncRoot)
        return "none";
    const std::string path = record["localPath"].get<std::string>();
    // The folder that contains the sync root. With the sync root at /home/u/Q/Sync, /home/u/Q is
    // "root", and /home/u/Q/Docs is "backup" if it is an include path. /home/u/Q/Docs/sub is
    // "none" even if it is listed, because its parent is not the root folder.
    const auto rootFolder = historyParent(facts.syncRoot->getLocalPath().string());
    if (util::pathEquals(path, rootFolder))
        return "root";
    if (util::pathEquals(historyParent(path), rootFolder) && isBackupIncludePath(facts, path))
        return "backup";
    return "none";
}

FileAccessHistoryDAO::Impl::IconFacts FileAccessHistoryDAO::Impl::refreshIconFacts()
{
    std::optional<QFSObject> root;
    {
        // Copied under the lock and looked up outside it, because getSyncRoot() may use the
        // database.
        std::lock_guard lock(factsMutex);
        root = syncRoot;
    }
    if (!root)
        root = svc<QFSDAO>()->getSyncRoot();
    json includes = shadow<MiscDAO>()->getValue("BackupIncludePaths");
    json before;
    IconFacts facts;
    bool rootFound = false;
    {
        std::lock_guard lock(factsMutex);
        // Another thread may have stored a root since the first lock. Then this is false and the
        // stored root stands, so one find is logged by one query only.
        rootFound = !syncRoot && root;
        if (rootFound)
            syncRoot = root;
        // Swapped in the same step, so of several queries running at once just one sees a given
        // change of the list and logs it.
        before = std::exchange(backupIncludePaths, includes);
        // A copy, so the rest of the query reads its facts without the lock and all its records
        // follow the same rules.
        facts = {syncRoot, backupIncludePaths};
    }
    // Null before the first query: nobody has an icon yet.
    if (before.is_null())
        return facts;
    // Without a root there were no "root" or "backup" icons, so the root folder and all the
    // include folders may look different now. Comparing with an empty array logs each of those
    // folders.
    if (rootFound) {
        changes.changed(historyParent(root->getLocalPath().string()).string());
        noteIncludesChanged(json::array(), includes);
    } else if (before != includes) {
        noteIncludesChanged(before, includes);
    }
    return facts;
}

// A folder that became or ceased to be a backup's may have another icon: the file managers ask again.
void FileAccessHistoryDAO::Impl::noteIncludesChanged(const json& before, const json& after)
{
    // Sets, because the comparison below needs sorted ranges without duplicates. Trailing slashes
    // go, so "/a/b/" and "/a/b" are no difference, while "/" itself is kept.
    const auto folders = [](const json& includes) {
        std::set<std::string> paths;
        for (const auto& include : includes.is_array() ? includes : json::array()) {
            if (!include.is_string())
                continue;
            std::string path = include.get<std::string>();
            while (path.size() > 1 && path.back() == '/')
                path.pop_back();
            paths.insert(path);
        }
        return paths;
    };
    const auto old = folders(before);
    const auto now = folders(after);
    std::vector<std::string> differ;
    // Folders in just one of the lists: from {A, B} to {B, C} it gives A and C, while B keeps its
    // icon and is not logged.
    std::set_symmetric_difference(old.begin(), old.end(), now.begin(), now.end(), std::back_inserter(differ));
    for (const auto& folder : differ)
        changes.changed(folder);
}

// Replaces the content of Paths with the paths of one request. The caller must have a transaction
// open and keep it until its query has read the last row, since all requests share this one table.
void FileAccessHistoryDAO::Impl::storePaths(const json& paths)
{
    if (!paths.is_array())
        throw std::runtime_error("Should be array of strings");
    connection().getStatement(pathsTableName + ".storePaths_delete", "DELETE FROM " + pathsTableName)->step();
    auto insert = connection().getStatement(pathsTableName + ".storePaths_insert",
                                            "INSERT OR IGNORE INTO " + pathsTableName + " VALUES (?)");
    for (const auto& element : paths) {
        if (!element.is_string())
            throw std::runtime_error("Not a string in array");
        std::string path = element.get<std::string>();
        // The tables are matched by equal text, so a folder sent as "/a/" has to become "/a". Sent
        // in both forms, it ends as one row: the column is unique and OR IGNORE drops the second.
        if (!path.empty() && (path.back() == '/' || path.back() == '\\'))
            path.pop_back();
        insert->bind_string(1, path);
        insert->step();
        // SQLite refuses new values on a statement that has been stepped and not reset.
        insert->reset();
    }
}

json FileAccessHistoryDAO::Impl::collectStatus(const SQLStatementPtr& statement, const IconFacts& facts)
{
    json records = json::array();
    while (statement->step() == SQLITE_ROW) {
        json record;
        rowToValue(record, statement);
        // In practice this reaches cache rows only, because history rows always count as files. A
        // folder that is deleted keeps that state whatever happens above it.
        if (record["stateInt"].get<int>() == QFSObject::uploaded && !record["isFile"].get<bool>())
            rollUp(record);
        record.erase("stateInt");
        record["icon"] = icon(record, facts);
        records.push_back(std::move(record));
    }
    return records;
}

void FileAccessHistoryDAO::Impl::getInfoFor1(json& result, const std::string& key, const json& request,
                                             const IconFacts& facts)
{
    // A request without the key is no error; the reply just lacks it.
    if (!request.contains(key))
        return;
    const json& member = request[key];
    json records;
    // One path is bound directly and needs neither the Paths table nor a transaction. An empty
    // array comes here too, and at(0) then throws.
    if (member.size() < 2) {
        const std::string path = member.at(0).get<std::string>();
        auto statement = connection().getStatement(tableName + ".getInfoFor1_select_Path_" + key, STATUS_SINGLE);
        statement->bind_string(1, path);
        records = collectStatus(statement, facts);
    } else {
        // The transaction holds the connection from the refill of Paths to the last row.
        auto transaction = connection().startTransaction();
        storePaths(member);
        auto statement = connection().getStatement(tableName + ".getInfoFor1_select_Paths_" + key, STATUS_TABLE);
        records = collectStatus(statement, facts);
        transaction.commit();
    }
    // When no path is known, the key is left out instead of being sent as an empty array.
    if (!records.empty())
        result[key] = std::move(records);
}

// Each row can only strike items, never add them, so an item survives only if all the selected
// paths allow it.
void FileAccessHistoryDAO::Impl::applyMenuRows(std::set<std::string>& items, const SQLStatementPtr& statement,
                                               const std::optional<util::FsIdentity>& identity)
{
    while (statement->step() == SQLITE_ROW) {
        // A null type means that the left join found no cache row for the path. Its kind is then
        // read from the disk, and its state counts as 0.
        const bool cached = statement->column_type(1) != SQLITE_NULL;
        const int type = cached ? statement->column_int(1)
                                : (historyIsFolder(statement->column_string(0), identity) ? QFSObject::DIR
                                                                                          : QFSObject::FILE);
        const int state = cached ? statement->column_int(2) : 0;
        const bool hasToken = !statement->column_string(3).empty();
        const bool isFile = historyIsFileType(type);
        // State 0, which an unknown path gets as well, rules out whatever needs a copy in the
        // cloud.
        if (state == 0)
            historyRemove(items, {"ShowOnSite", "ShowArchives", "ShowVersions", "GetSharedLink", "RestoreFromBackup",
                                  "SyncShareDirectory"});
        // Sharing stays for a folder in state SYNC that is not the sync root and has no share
        // token yet. One condition that fails is enough to strike it.
        if (!(state == QFSObject::SYNC && !isFile && type != QFSObject::SYNC_ROOT && !hasToken))
            historyRemove(items, {"SyncShareDirectory"});
        if (isFile)
            historyRemove(items, {"ShowArchives", "BackupThisFolder"});
        else
            historyRemove(items, {"ShowVersions"});
    }
}

void FileAccessHistoryDAO::getAll(std::string& body)
{
    auto statement = m_impl->connection().getStatement(
        "getAll", m_impl->tableName, std::string("SELECT ") + HISTORY_COLUMNS + " FROM {} a");
    // The query has no ORDER BY, so a client that wants the newest first sorts by lastStateChange.
    json files = json::array();
    while (statement->step() == SQLITE_ROW) {
        json record;
        m_impl->rowToValue(record, statement);
        record.erase("stateInt");
        files.push_back(std::move(record));
    }
    body = to_formatted_string(json{{"files", std::move(files)}});
}

void FileAccessHistoryDAO::getInfoFor(std::string& body, const std::string& request)
{
    // Taken once, before any statement of this request is open, and passed down to each record.
    const auto facts = m_impl->refreshIconFacts();
    const json parsed = historyParse(request);
    if (!parsed.is_object())
        throw std::runtime_error("Top level node should be object");
    json result = json::object();
    m_impl->getInfoFor1(result, "localPath", parsed, facts);
    body = to_formatted_string(result);
}

void FileAccessHistoryDAO::getChangesSince(std::string& body, const std::string& place)
{
    body = m_impl->changes.since(place).dump();
}

void FileAccessHistoryDAO::getMenuItemsFor(std::string& body, const std::string& request)
{
    // Starts from all that can be offered; the rows then take away what does not fit. Backup and
    // CreateBackupJob are not struck by any rule here, so they are in each answer.
    std::set<std::string> items = {"ShowOnSite",      "ShowArchives",      "ShowVersions",
                                   "Backup",          "CreateBackupJob",   "RestoreFromBackup",
                                   "SyncShareDirectory", "BackupThisFolder"};
    if (confSharedLinksSupport.getBool())
        items.insert("GetSharedLink");
    const json paths = historyParse(request);
    if (!paths.is_array() || paths.empty())
        throw std::runtime_error("Should be not empty array of strings");

    // Taken before the database: the user's look-up may wait on a directory service.
    const auto identity = jobFileIdentity();
    auto& db = m_impl->connection();
    if (paths.size() == 1) {
        const std::string path = paths.at(0).get<std::string>();
        auto statement = db.getStatement(m_impl->tableName + ".getMenuItemsFor_select_Path", MENU_SINGLE);
        statement->bind_string(1, path);
        m_impl->applyMenuRows(items, statement, identity);
    } else {
        // Keeps the refilled Paths table for this request until the rows have been read, as in
        // getInfoFor1().
        auto transaction = db.startTransaction();
        m_impl->storePaths(paths);
        auto statement = db.getStatement(m_impl->tableName + ".getMenuItemsFor_select_Paths", MENU_TABLE);
        m_impl->applyMenuRows(items, statement, identity);
        transaction.commit();
        // These make sense for a single object only. A selection of several paths can keep at most
        // Backup, CreateBackupJob, RestoreFromBackup and GetSharedLink.
        historyRemove(items, {"ShowOnSite", "ShowArchives", "ShowVersions", "SyncShareDirectory", "BackupThisFolder"});
    }
    // The set makes the ids come out in alphabetical order, not in the order of the list above.
    body = to_formatted_string(json(items));
}

} // namespace qv::db
