// One pending change in a watched folder: a plain record the file-system monitor keeps, one per
// path, until it has settled. Copied freely between threads.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "daemon/BackupSet.h"
#include "daemon/FileWatcher.h"
#include "utils/Time.h"

namespace qv {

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

    // "FS event {action} path {path} time {time} size {size}".
    std::string text() const;
};

} // namespace qv
