// Shared by the sync folder's real-daemon suites: accounts of their own, devices that run the real
// program with a sync folder, and what the emulator holds of the account's sync tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

// A poll that found nothing waits 35 s before the next; then the change comes down.
inline constexpr auto SYNC_WAIT = std::chrono::seconds(45);
inline constexpr char SYNC_DEVICE_PASSWORD[] = "Sync pw 7-secret";
// Object states the service records for what a device deleted: archived, and purged.
inline constexpr int STATE_ARCHIVED = 175;
inline constexpr int STATE_PURGED = 850;
// A file's older content, once a newer one was uploaded under its name.
inline constexpr int STATE_VERSION = 300;

void writeFile(const boost::filesystem::path& file, const std::string& text);
bool holds(const boost::filesystem::path& file, const std::string& text);
// A new account for one test: its sync feed holds only that test's events.
std::string newAccount(const std::string& name);
// The files announced to the cloud (POST /files) since `since`, by name.
int announced(std::int64_t since, const std::string& name);
// Those announcements, one line each (sequence, parent, size, modification time, device), for a
// failure message.
std::string announcements(std::int64_t since, const std::string& name);
// The state of the named object in the folder, 0 when there is none.
int syncChildState(const std::string& email, std::int64_t folder, const std::string& name);
// The id of the named object in the folder, 0 when there is none.
std::int64_t syncChildId(const std::string& email, std::int64_t folder, const std::string& name);
std::int64_t syncRootId(const std::string& email);
// Cloud path below the folder (folders end in "/") → state, for the whole subtree, purged objects
// included and older versions left out.
std::map<std::string, int> cloudTree(const std::string& email, std::int64_t folder);
// The paths below the folder that more than one active object holds (one line each), empty when
// every active name is one object's.
std::string twoOfOneName(const std::string& email, std::int64_t folder);
// The state changes the devices asked for since `since` that archive or purge an object.
std::string archivingCalls(std::int64_t since);
// The cloud has answered a device's archiving of the object since `since`. The archived state
// itself may last a moment only: a device that keeps an edit in a deleted folder makes the folder
// current again as soon as the delete reaches it.
bool archiveAnswered(std::int64_t since, std::int64_t objectId);
bool polledAfterEvent(std::int64_t since);
int countFiles(const boost::filesystem::path& folder);
// Every regular file below the folder, relative to it.
int countFilesBelow(const boost::filesystem::path& folder);
// Relative path → content below the folder: folders end in "/" with an empty content, what is
// neither a folder nor a regular file reads "?".
std::map<std::string, std::string> folderTree(const boost::filesystem::path& folder);
// Relative path → size of what the cloud holds active below the folder, each folder above active
// too (folders end in "/", size -1). A second active object of one name in one folder is left out
// and its path added to `duplicates`. The walk stops at a depth and a count no test reaches.
std::map<std::string, std::int64_t> activeCloudSizes(const std::string& email, std::int64_t folder,
                                                     std::vector<std::string>& duplicates);
// One object of the cloud's sync tree, whatever its state: active, a version, archived or purged.
struct CloudObject {
    std::int64_t id = 0;
    // Below the folder walked; a folder ends in "/".
    std::string path;
    bool folder = false;
    int state = 0;
    std::int64_t size = 0;
    // Still being uploaded: its content is not in the cloud yet.
    bool pending = false;
    // Every folder above it, up to the folder walked, is active.
    bool belowActive = true;
    // When it went up, and (below a folder that is not active) the latest time a folder above it
    // changed its state: the service's times, whole seconds, as ISO text that sorts as time does.
    std::string uploaded;
    std::string coveredSince;
};
bool isActiveState(int state);
// Every object below the folder, versions, archived and purged ones included, walked through
// folders of every state. The walk stops at a depth and a count no test reaches.
std::vector<CloudObject> cloudObjects(const std::string& email, std::int64_t folder);
// The local paths below `folder` that more than one active row of the device's mirror names (one
// line each, with the rows' ids), read from its database without writing to it.
std::vector<std::string> mirrorPathsHeldTwice(const DaemonHome& home, const boost::filesystem::path& folder);
// The last `lines` lines of the daemon's log that speak of the sync folder or warn, for a failure
// message.
std::string syncLogTail(const DaemonHome& home, std::size_t lines);
// The device's local database: the one database file in its variable-data folder.
boost::filesystem::path database(const DaemonHome& home);

// One device: a daemon signed in to `email` whose default sync job keeps `folder`.
struct SyncDaemon {
    SyncDaemon(const std::string& name, const std::string& email,
               const std::map<std::string, std::string>& settings = {}, bool start = true);
    ~SyncDaemon();

    void launch();
    void stop();
    bool running() const { return daemon != nullptr; }
    // The sync job has scanned the folder since the last launch: the first run is over and changes
    // made here go up.
    bool waitUntilSyncing(std::chrono::seconds limit = std::chrono::seconds(120)) const;
    std::string log() const { return home.log(); }

    DaemonHome home;
    boost::filesystem::path folder;
    std::unique_ptr<Process> daemon;
    // How often the daemon was launched; its log keeps every run's lines.
    int launches = 0;
};

} // namespace qv::test
