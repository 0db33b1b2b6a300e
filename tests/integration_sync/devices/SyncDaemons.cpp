/*
 * Helpers for integration tests that run a sync daemon as a real process against a cloud emulator
 * and then compare what the sides hold. A test registers an account, builds a SyncDaemon with that
 * account's email, waits for its scan line in the log, changes files or cloud objects, and
 * inspects the result. The inspectors read four sources: the emulator's object tree, its log of
 * received calls, the local folder, and the daemon's own database and log. They return snapshots
 * of a moving system, so a caller may have to ask again until the answer settles. Functions with a
 * since argument look at the emulator's calls from that mark on, which keeps earlier traffic out
 * of the result.
 */
#include "integration_sync/devices/SyncDaemons.h"

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"

namespace qv::test {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char FEED_AFTER[] = "/devices/events/sync/latest/";
// The trailing slash lets this serve both as a prefix to test paths against and as the stem to
// which an object id is appended.
constexpr char STATE_CHANGE[] = "/files/metadata/state/";
// A type at or above this value is treated as a file, anything below it as a folder.
constexpr int CLOUD_FILE_TYPE = 200;
constexpr int STATE_SYNC = 125;

std::map<std::string, std::string> withDefaults(const std::string& email,
                                                const std::map<std::string, std::string>& settings)
{
    std::map<std::string, std::string> all{{"UserName", email},
                                           {"Password", SYNC_DEVICE_PASSWORD},
                                           {"LogObjectDifferentiation", "yes"},
                                           {"LogLevel", "TRACE"},
                                           {"FSRescanInterval", "1"}};
    // Assigning through the index makes the caller's settings win over the defaults; insert()
    // would keep the default for a key already present.
    for (const auto& [key, value] : settings)
        all[key] = value;
    return all;
}

} // namespace

void writeFile(const fs::path& file, const std::string& text)
{
    // Binary mode keeps the bytes exactly as given, and truncation drops the rest of a longer
    // earlier version.
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

bool holds(const fs::path& file, const std::string& text)
{
    // The type test comes first, so a missing file or a folder gives false without an attempt to
    // read it.
    return fs::is_regular_file(file) && fileText(file) == text;
}

std::string newAccount(const std::string& name)
{
    const auto email = name + "@example.com";
    // The account gets the same password that withDefaults puts into the daemon's settings, so a
    // SyncDaemon built with the returned email has matching credentials.
    emulator().control("POST", "/accounts", {{"email", email}, {"password", SYNC_DEVICE_PASSWORD}});
    return email;
}

int announced(std::int64_t since, const std::string& name)
{
    int count = 0;
    for (const auto& call : callsOf(since, "POST", "/files")) {
        const auto body = call.value("json", nlohmann::json());
        // A call without a JSON body yields null here, and the checks run left to right, so the
        // name is looked up only in an object that has the key.
        count +=
            body.is_object() && body.contains("qfsObject") && body["qfsObject"].value("name", "") == name;
    }
    return count;
}

// Applies the same filter as announced() but describes the matching calls, one line per call, for
// use in failure messages. No match gives an empty string.
std::string announcements(std::int64_t since, const std::string& name)
{
    std::string lines;
    for (const auto& call : callsOf(since, "POST", "/files")) {
        const auto body = call.value("json", nlohmann::json());
        if (!body.is_object() || !body.contains("qfsObject") || body["qfsObject"].value("name", "") != name)
            continue;
        const auto& object = body["qfsObject"];
        lines += fmt::format("{} parent {} size {} modified {} from {}\n", call.at("seq").get<std::int64_t>(),
                             object.value("parentId", nlohmann::json()).dump(), object.value("size", nlohmann::json()).dump(),
                             object.value("lastModified", ""), call.value("headers", nlohmann::json()).dump());
    }
    return lines;
}

// Returns the state of the first child with this name, or 0 if there is none. With several
// children of one name the emulator's order decides, so use twoOfOneName to detect that case.
int syncChildState(const std::string& email, std::int64_t folder, const std::string& name)
{
    for (const auto& child :
         emulator().control("GET", fmt::format("/accounts/{}/children/{}", email, folder)))
        if (child.at("name") == name)
            return child.at("state").get<int>();
    return 0;
}

std::int64_t syncChildId(const std::string& email, std::int64_t folder, const std::string& name)
{
    for (const auto& child :
         emulator().control("GET", fmt::format("/accounts/{}/children/{}", email, folder)))
        if (child.at("name") == name)
            return child.at("objectId").get<std::int64_t>();
    return 0;
}

std::int64_t syncRootId(const std::string& email)
{
    return emulator().control("GET", "/accounts/" + email).at("syncId").get<std::int64_t>();
}

// Maps relative paths to states, with a trailing slash marking folders: a folder docs holding
// a.txt gives "docs/" and "docs/a.txt". Objects in STATE_VERSION are left out together with
// anything below them. Entries that share a path collapse into one, the later one winning.
std::map<std::string, int> cloudTree(const std::string& email, std::int64_t folder)
{
    std::map<std::string, int> tree;
    for (const auto& child :
         emulator().control("GET", fmt::format("/accounts/{}/children/{}?all=1", email, folder))) {
        const auto name = child.at("name").get<std::string>();
        const int state = child.at("state").get<int>();
        if (state == STATE_VERSION)
            continue;
        if (child.at("type").get<int>() >= CLOUD_FILE_TYPE) {
            tree[name] = state;
            continue;
        }
        tree[name + "/"] = state;
        for (const auto& [below, belowState] : cloudTree(email, child.at("objectId").get<std::int64_t>()))
            tree[name + "/" + below] = belowState;
    }
    return tree;
}

// Lists paths that two or more children in STATE_SYNC share within one folder, one per line, and
// an empty string if there are none. Files and folders count together because the bare name is the
// key. Folders in another state are not entered.
std::string twoOfOneName(const std::string& email, std::int64_t folder)
{
    std::map<std::string, int> active;
    std::string found;
    for (const auto& child :
         emulator().control("GET", fmt::format("/accounts/{}/children/{}?all=1", email, folder))) {
        if (child.at("state").get<int>() != STATE_SYNC)
            continue;
        const auto name = child.at("name").get<std::string>();
        // Testing for exactly 2 reports a name once, at its second holder; a third or fourth adds
        // nothing.
        if (++active[name] == 2)
            found += name + "\n";
        if (child.at("type").get<int>() >= CLOUD_FILE_TYPE)
            continue;
        const auto below = twoOfOneName(email, child.at("objectId").get<std::int64_t>());
        // Puts this folder's name before each line from below. For "a\nbc\n" the first round takes
        // "a\n" and moves start to 2, the second takes "bc\n", and the search from 5 finds no
        // newline and ends the loop.
        for (std::size_t start = 0, end; (end = below.find('\n', start)) != std::string::npos; start = end + 1)
            found += name + "/" + below.substr(start, end - start + 1);
    }
    return found;
}

std::string archivingCalls(std::int64_t since)
{
    std::string found;
    for (const auto& call : emulator().callsSince(since)) {
        // rfind with position 0 can match only at the start, so this is a prefix test that does
        // not search the rest of the path.
        if (call.at("method") != "PUT" || call.at("path").get<std::string>().rfind(STATE_CHANGE, 0) != 0)
            continue;
        const auto body = call.value("json", nlohmann::json());
        const int state = body.is_object() ? body.value("newState", 0) : 0;
        if (state == STATE_ARCHIVED || state == STATE_PURGED)
            found += fmt::format("{} {}\n", call.at("path").get<std::string>(), state);
    }
    return found;
}

bool archiveAnswered(std::int64_t since, std::int64_t objectId)
{
    for (const auto& call : callsOf(since, "PUT", fmt::format("{}{}", STATE_CHANGE, objectId))) {
        const auto body = call.value("json", nlohmann::json());
        // The status is compared as JSON, so a call with no status yet gives null, which is
        // unequal to 200 and does not count as answered.
        if (call.value("status", nlohmann::json()) == 200 && body.is_object() &&
            body.value("newState", 0) == STATE_ARCHIVED)
            return true;
    }
    return false;
}

bool polledAfterEvent(std::int64_t since)
{
    for (const auto& call : emulator().callsSince(since))
        if (call.at("method") == "GET" && call.at("path").get<std::string>().rfind(FEED_AFTER, 0) == 0)
            return true;
    return false;
}

// Counts regular files directly in the folder. status() follows symbolic links, so a link to a
// file counts too. A folder that cannot be opened gives 0, and an error on the way ends the count
// early.
int countFiles(const fs::path& folder)
{
    boost::system::error_code error;
    int count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += fs::is_regular_file(it->status());
    return count;
}

int countFilesBelow(const fs::path& folder)
{
    boost::system::error_code error;
    int count = 0;
    // Unlike countFiles, this descends into subfolders and uses symlink_status, so a symbolic link
    // is not counted even if it points to a file.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += fs::is_regular_file(it->symlink_status());
    return count;
}

std::map<std::string, std::string> folderTree(const fs::path& folder)
{
    std::map<std::string, std::string> tree;
    boost::system::error_code error;
    // The daemon may move an entry away while it is read: lexical names and an error code, never a
    // look-up that throws. The callers ask again until the tree settles.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto relative = it->path().lexically_relative(folder).generic_string();
        boost::system::error_code gone;
        const auto status = it->symlink_status(gone);
        // Folders get a trailing slash and empty text, regular files their content. Anything else,
        // such as a symbolic link or an entry whose status cannot be read, is kept as "?" so that
        // it still shows up in a comparison.
        if (fs::is_directory(status))
            tree[relative + "/"] = "";
        else
            tree[relative] = fs::is_regular_file(status) ? fileText(it->path()) : "?";
    }
    return tree;
}

namespace {

// These limits end a walk of a very deep or large tree quietly, leaving a partial result. The
// object limit is tested on entering a folder, so one folder's children can still take the total
// past it.
constexpr std::size_t CLOUD_WALK_DEPTH = 32;
constexpr std::size_t CLOUD_WALK_OBJECTS = 20000;

// Collects active objects whose name is unique in their folder into tree and the paths of the
// others into duplicates. Both are appended to, so the caller should pass them in empty for a
// fresh result.
void walkActive(const std::string& email, std::int64_t folder, const std::string& prefix, std::size_t depth,
                std::map<std::string, std::int64_t>& tree, std::vector<std::string>& duplicates)
{
    if (depth >= CLOUD_WALK_DEPTH || tree.size() >= CLOUD_WALK_OBJECTS)
        return;
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, std::int64_t>> folders;
    const auto children = emulator().control("GET", fmt::format("/accounts/{}/children/{}", email, folder));
    // Names are counted in a pass of their own, so the first holder of a shared name is already
    // known as a duplicate when the second pass reaches it.
    for (const auto& child : children)
        if (isActiveState(child.at("state").get<int>()))
            ++seen[child.at("name").get<std::string>()];
    for (const auto& child : children) {
        const auto name = child.at("name").get<std::string>();
        if (!isActiveState(child.at("state").get<int>()))
            continue;
        const bool file = child.at("type").get<int>() >= CLOUD_FILE_TYPE;
        const auto path = prefix + name + (file ? "" : "/");
        // No holder of a shared name enters the tree, and a folder among them is not walked, since
        // its path would be ambiguous. The search keeps two files of one name from listing the
        // same path twice.
        if (seen[name] > 1) {
            if (std::find(duplicates.begin(), duplicates.end(), path) == duplicates.end())
                duplicates.push_back(path);
            continue;
        }
        // Folders get -1, which keeps them distinct from an empty file with size 0.
        tree[path] = file ? child.at("size").get<std::int64_t>() : -1;
        if (!file)
            folders.emplace_back(path, child.at("objectId").get<std::int64_t>());
    }
    for (const auto& [path, id] : folders)
        walkActive(email, id, path, depth + 1, tree, duplicates);
}

// A text field of the emulator's answer; empty when it is missing or not text.
std::string textOf(const nlohmann::json& object, const char* key)
{
    // value() with a string default would throw on a null or a number, so the field is looked up
    // and its type checked first.
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Appends objects of any state, a folder before its contents. belowActive stays true while all
// folders between the start folder and the object are active; the start folder itself is taken as
// active.
void walkAll(const std::string& email, std::int64_t folder, const std::string& prefix, bool belowActive,
             const std::string& coveredSince, std::size_t depth, std::vector<CloudObject>& objects)
{
    if (depth >= CLOUD_WALK_DEPTH || objects.size() >= CLOUD_WALK_OBJECTS)
        return;
    const auto children =
        emulator().control("GET", fmt::format("/accounts/{}/children/{}?all=1", email, folder));
    for (const auto& child : children) {
        CloudObject object;
        object.id = child.at("objectId").get<std::int64_t>();
        object.folder = child.at("type").get<int>() < CLOUD_FILE_TYPE;
        object.path = prefix + child.at("name").get<std::string>() + (object.folder ? "/" : "");
        object.state = child.at("state").get<int>();
        object.size = child.at("size").get<std::int64_t>();
        object.pending = child.value("pending", false);
        object.belowActive = belowActive;
        object.uploaded = textOf(child, "uploaded");
        object.coveredSince = coveredSince;
        objects.push_back(object);
        if (!object.folder)
            continue;
        auto covered = coveredSince;
        // An inactive folder passes its change time down, and the greatest one on the way wins.
        // The comparison is on text, so it finds the latest time only if the timestamps sort as
        // strings. The folder's own entry keeps the value from above, as it was stored before this
        // step.
        if (!isActiveState(object.state))
            covered = std::max(covered, textOf(child, "lastChanged"));
        walkAll(email, object.id, object.path, belowActive && isActiveState(object.state), covered, depth + 1,
                objects);
    }
}

// SQLite passes lengths, not terminated strings, so only the shared length is compared and a tie
// goes to the shorter text: "/a" against "/a/b" gives 2 - 4 = -2, which sorts "/a" first.
int comparePaths(void*, int leftSize, const void* left, int rightSize, const void* right)
{
    const int common = std::memcmp(left, right, std::size_t(std::min(leftSize, rightSize)));
    return common != 0 ? common : leftSize - rightSize;
}

} // namespace

// The query in mirrorPathsHeldTwice repeats these three states as literals, so a change here has
// to be made there as well.
bool isActiveState(int state)
{
    return state == 100 || state == 110 || state == 125;
}

std::vector<CloudObject> cloudObjects(const std::string& email, std::int64_t folder)
{
    std::vector<CloudObject> objects;
    walkAll(email, folder, "", true, {}, 0, objects);
    return objects;
}

// Returns one line per local path that several active rows of the daemon's database share.
// Failures to open or read are returned as lines too, so a test that expects an empty list cannot
// pass on an unreadable database.
std::vector<std::string> mirrorPathsHeldTwice(const DaemonHome& home, const fs::path& folder)
{
    sqlite3* db = nullptr;
    const auto file = database(home);
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // The message belongs to the connection and must be copied before the close. SQLite hands
        // out a handle even when opening fails, except when memory runs out, so it has to be
        // closed here as well.
        const std::string error = db ? sqlite3_errmsg(db) : "no memory";
        sqlite3_close(db);
        return {fmt::format("the database {} does not open: {}", file.string(), error)};
    }
    // The daemon may hold a lock on the file; reads then retry for up to 5000 milliseconds before
    // failing as busy.
    sqlite3_busy_timeout(db, 5000);
    // The mirror's paths compare byte for byte here; the daemon's own order does not matter.
    sqlite3_create_collation(db, "PATH", SQLITE_UTF8, nullptr, comparePaths);
    // Matches the folder itself and what lies below it. The added slash keeps siblings out: for
    // "/x/Sync" the first 8 characters of "/x/Sync2/a" are "/x/Sync2", not "/x/Sync/". Using
    // substr instead of LIKE means that % and _ in a folder name are not wildcards.
    const char* query = "SELECT localPath, group_concat(id || ':' || state, ' ') FROM QFSDATA "
                        "WHERE state IN (100, 110, 125) AND (localPath = ?1 OR substr(localPath, 1, length(?1) + 1) = ?1 || '/') "
                        "GROUP BY localPath HAVING count(*) > 1 ORDER BY localPath";
    std::vector<std::string> found;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK) {
        found.push_back(fmt::format("the mirror of {} cannot be read: {}", file.string(), sqlite3_errmsg(db)));
        sqlite3_close(db);
        return found;
    }
    sqlite3_bind_text(statement, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW)
        found.push_back(fmt::format("{} (rows {})", reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                                    reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))));
    // The loop ends on any result other than a row; only SQLITE_DONE means that all rows were
    // seen.
    if (step != SQLITE_DONE)
        found.push_back(fmt::format("the mirror of {} was read only in part: {}", file.string(), sqlite3_errmsg(db)));
    // The statement must go first, because sqlite3_close refuses to close a connection that still
    // has one.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
}

std::map<std::string, std::int64_t> activeCloudSizes(const std::string& email, std::int64_t folder,
                                                     std::vector<std::string>& duplicates)
{
    std::map<std::string, std::int64_t> tree;
    walkActive(email, folder, "", 0, tree, duplicates);
    return tree;
}

// Filters first and cuts afterwards, so the limit counts matching lines: with 5 matches and a
// limit of 3, output starts at the third match. Searching for "ync" finds both "Sync" and "sync".
std::string syncLogTail(const DaemonHome& home, std::size_t lines)
{
    std::vector<std::string> kept;
    std::istringstream log(home.log());
    for (std::string line; std::getline(log, line);)
        if (line.find("ync") != std::string::npos || line.find("WARN") != std::string::npos ||
            line.find("ERROR") != std::string::npos)
            kept.push_back(line);
    std::string tail;
    for (auto it = kept.size() > lines ? kept.end() - long(lines) : kept.begin(); it != kept.end(); ++it)
        tail += *it + "\n";
    return tail;
}

// Returns the first entry with the extension .db, or an empty path if there is none. Side files
// such as x.db-wal do not match, as their extension is .db-wal.
fs::path database(const DaemonHome& home)
{
    for (const auto& entry : fs::directory_iterator(home.varDir()))
        if (entry.path().extension() == ".db")
            return entry.path();
    return {};
}

// The folder has to exist and be written to the settings as SyncDir before the launch, so that the
// daemon finds both when it starts. With start false the test can prepare files first and call
// launch() itself.
SyncDaemon::SyncDaemon(const std::string& name, const std::string& email,
                       const std::map<std::string, std::string>& settings, bool start)
    : home(name, withDefaults(email, settings)),
      // Outside the temporary folder, which backups leave out.
      folder(fs::current_path() / fs::unique_path("sync-" + name + "-%%%%-%%%%") / "Sync")
{
    fs::create_directories(folder);
    home.writeSettings({{"SyncDir", folder.string()}});
    if (start)
        launch();
}

SyncDaemon::~SyncDaemon()
{
    // The process object is released before its folder is deleted. The error code keeps a failed
    // removal from throwing out of the destructor. Removing the parent also takes away the
    // randomly named folder around Sync.
    daemon.reset();
    boost::system::error_code ignored;
    fs::remove_all(folder.parent_path(), ignored);
}

// Can be called again after stop(): home and folder stay the same, so the new process starts on
// what the previous one left behind.
void SyncDaemon::launch()
{
    ++launches;
    daemon = std::make_unique<Process>(home, std::vector<std::string>{"-b", "-c", home.configDir().string()});
}

bool SyncDaemon::waitUntilSyncing(std::chrono::seconds limit) const
{
    // The launch count is passed along with the text, so the wait after a restart is not the same
    // request as the wait after the first start.
    return home.waitForLog("Backup job 'Sync Job' scan complete", launches, limit);
}

// Needs a launched daemon, so launch() must come before another stop(). The expected exit code is
// 128 plus the signal number, 128 + 15 = 143 on Linux. Any other outcome within 60 seconds ends
// the test case with the daemon's log as the message.
void SyncDaemon::stop()
{
    ::kill(daemon->pid(), SIGTERM);
    BOOST_REQUIRE_MESSAGE(daemon->waitForExit(60s) == 128 + SIGTERM, home.log());
    daemon.reset();
}

} // namespace qv::test
