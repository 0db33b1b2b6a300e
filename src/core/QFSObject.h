// One object of the cloud file tree as the daemon knows it: a plain value type. Its type, state
// and event codes are shared with the local database and both REST APIs, so they never change.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

namespace qv {

// State events of one object as published to the local clients; the process-wide signals name
// this type before the record is known, so it lives outside the class (QFSObject::Event).
enum QFSObjectEvent : int {
    ignored = 0,
    uploadQueue,
    uploading,
    uploaded,
    uploadingError,
    downloadQueue,
    downloading,
    downloaded,
    downloadingError,
    deleted,
    deletedPurged,
    uploadPreparation,
    downloadPreparation,
};

class QFSObject {
public:
    using Path = boost::filesystem::path;
    using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

    enum Type : std::int32_t {
        TRUNK_ROOT = 0,
        DIR = 100,
        SYNC_ROOT = 125,
        SYNC_SHARER_ROOT = 126,
        SYNC_SHAREE_ROOT = 127,
        FILE = 200,
        ENC_FILE = 300,
        TRASH_ROOT = 400,
        SCHED_ROOT = 700,
        HOST = 800,
    };

    enum State : std::int32_t {
        INCOMPLETE = 0,
        COMPLETE = 100,
        SUPER_COMPLETE = 110,
        SYNC = 125,
        LOCAL_DELETED = 175,
        VERSION = 300,
        TRASH = 700,
        DEL_TRASH = 800,
        LOCAL_DELETED_PURGED = 850,
    };

    using Event = QFSObjectEvent;
    using enum QFSObjectEvent;

    const Path& getTrunkPath() const { return m_trunkPath; }
    void setTrunkPath(const Path& value) { m_trunkPath = value.generic_path(); }
    const Path& getLocalPath() const { return m_localPath; }
    void setLocalPath(const Path& value) { m_localPath = value; }
    std::int64_t getId() const { return m_id; }
    void setId(std::int64_t value) { m_id = value; }
    std::int64_t getParentId() const { return m_parentId; }
    void setParentId(std::int64_t value) { m_parentId = value; }
    Type getType() const { return m_type; }
    void setType(Type value) { m_type = value; }
    State getState() const { return m_state; }
    void setState(State value) { m_state = value; }
    TimePoint getUploaded() const { return m_uploaded; }
    void setUploaded(TimePoint value) { m_uploaded = value; }
    TimePoint getLastModified() const { return m_lastModified; }
    void setLastModified(TimePoint value) { m_lastModified = value; }
    TimePoint getLastChanged() const { return m_lastChanged; }
    void setLastChanged(TimePoint value) { m_lastChanged = value; }
    std::uint64_t getSize() const { return m_size; }
    void setSize(std::uint64_t value) { m_size = value; }
    void setLeaf(bool value) { m_leaf = value; }
    bool isWaitForUpload() const { return m_waitForUpload; }
    void setWaitForUpload(bool value) { m_waitForUpload = value; }
    bool isWaitForDownload() const { return m_waitForDownload; }
    void setWaitForDownload(bool value) { m_waitForDownload = value; }
    const std::string& getXShareToken() const { return m_xShareToken; }
    void setXShareToken(const std::string& value) { m_xShareToken = value; }
    bool isShareOwner() const { return m_shareOwner; }
    void setShareOwner(bool value) { m_shareOwner = value; }

    bool isFile() const { return m_type >= 200 && m_type < 400; }
    bool isLeaf() const { return m_leaf || isFile(); }
    bool isActual() const { return m_state == COMPLETE || m_state == SUPER_COMPLETE || m_state == SYNC; }
    bool isActualizable() const { return static_cast<std::int32_t>(m_state) < 800; }
    bool isSync() const { return m_state == SYNC; }

    // The cloud path of a child; bytes of the name that are not valid UTF-8 become "(#N)".
    Path getTrunkPathBased(const std::string& name) const;
    Path getLocalPathBased(const std::string& name) const;

    static std::string typeToString(Type type);
    static std::string stateToString(State state);
    static const char* eventToString(Event event);
    std::string toString() const;

private:
    Path m_trunkPath;
    Path m_localPath;
    std::int64_t m_id = 0;
    std::int64_t m_parentId = 0;
    Type m_type = TRUNK_ROOT;
    State m_state = INCOMPLETE;
    TimePoint m_uploaded{};
    TimePoint m_lastModified{};
    TimePoint m_lastChanged{};
    std::uint64_t m_size = 0;
    bool m_leaf = false;
    bool m_waitForUpload = false;
    bool m_waitForDownload = false;
    std::string m_xShareToken;
    bool m_shareOwner = false;
};

} // namespace qv
