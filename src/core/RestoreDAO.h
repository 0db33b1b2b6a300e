// The restore state store: table RestoredObjects2, one row per cloud object that a running restore
// job has listed (pending, done, or waiting for a retry until downloadTime, with its attempt count
// and the modification time a restored file was written with). Service (svc<db::RestoreDAO>);
// called from the restore tasks' index and scan threads and from download completions, for several
// jobs at once. Every call blocks on the database; SQLite errors are thrown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreModule.h"
#include "core/QFSObject.h"

namespace qv::db {

class DAOService;
class QFSDAO;

class RestoreDAO {
public:
    using TimePoint = QFSObject::TimePoint;

    RestoreDAO();
    // The mirror's temporary table of downloads under way is read by getNext and getNextByParent.
    RestoreDAO(std::shared_ptr<DAOService> service, std::shared_ptr<QFSDAO> mirror);
    RestoreDAO(const RestoreDAO&) = delete;
    RestoreDAO& operator=(const RestoreDAO&) = delete;
    virtual ~RestoreDAO();

    // Replaces the whole row: the retry time goes back to 0 and the attempt to 1.
    void store(const std::string& jobId, const QFSObject& object);
    // Stores each row as store does, all in one transaction: none of them or all.
    void storeAll(const std::string& jobId, const std::vector<QFSObject>& objects);
    // The pending object that never failed first, then by retry time; skips downloads under way.
    std::pair<std::optional<QFSObject>, TimePoint> getNext(const std::string& jobId);
    std::optional<QFSObject> getNextByParent(const std::string& jobId, const QFSObject& folder);
    std::optional<QFSObject> getById(const std::string& jobId, std::int64_t id);
    // The modification time recorded when the object was restored; none while it is not done.
    std::optional<TimePoint> findLocalFileLastModified(const std::string& jobId, const QFSObject& object);
    // The number of the next try; 0 without a row.
    std::int64_t getAttempts(const std::string& jobId, const QFSObject& object);
    // Sets the object aside until its next try: the given delay (5 minutes when none) after the first
    // and second failure, 10 minutes after the third to sixth, 30 after later ones. The schedule
    // counts in minutes of `minute` length, shorter only where tests wait for a retry.
    void markTempUnavailabale(const std::string& jobId, const QFSObject& object,
                              std::optional<std::chrono::microseconds> delay,
                              std::chrono::seconds minute = std::chrono::minutes(1));
    void clearAllTempUnavailabaleFlag(const std::string& jobId);
    void restoreComplete(const std::string& jobId);

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::db
