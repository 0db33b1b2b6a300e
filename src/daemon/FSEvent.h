// One pending change in a watched folder: a plain record the file-system monitor keeps, one per
// path, until it has settled. Copied freely between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "daemon/BackupSet.h"
#include "daemon/FileWatcher.h"
#include "utils/Time.h"

namespace qv {

// A file the watcher knows must go up while its change settles: one of its job's waiting files
// from then until its upload is queued (the upload counts it from there) or its event is dropped.
// The copies of its event share it; the last one to go gives the count back.
class WaitingUpload {
public:
    WaitingUpload(BackupSet::Ptr job, std::uint64_t size);
    WaitingUpload(const WaitingUpload&) = delete;
    WaitingUpload& operator=(const WaitingUpload&) = delete;
    ~WaitingUpload();

    // The job's waiting files lose it: its upload is queued.
    void handOver();

private:
    BackupSet::Ptr m_job;
    std::uint64_t m_size = 0;
    std::atomic<bool> m_counted{true};
};

struct FSEvent {
    boost::filesystem::path path;
    FileAction action = FileAction::Add;
    // When it was taken in, or the entry's write time for events made by a walk or put back.
    TimePoint time;
    // A file's size in bytes, or the number of eligible entries directly inside a directory.
    std::uint64_t size = 0;
    BackupSet::Ptr job;
    // The full old path of a move, else empty.
    boost::filesystem::path oldName;
    // Failed processing attempts; the event is given up after a few.
    std::uint32_t attempts = 0;
    // Times this change was given up or its upload failed: each later try waits longer.
    std::uint32_t rounds = 0;
    // Set while the change is a file that must go up.
    std::shared_ptr<WaitingUpload> waiting = nullptr;
    // Where the change stands among the monitor's changes, given in the order the watcher reports
    // them (0: the store gives the next one). Times are whole seconds: of the changes of one second
    // the lower number happened first. An event put back keeps its number.
    std::uint64_t sequence = 0;

    // "FS event {action} path {path} time {time} size {size}".
    std::string text() const;
};

} // namespace qv
