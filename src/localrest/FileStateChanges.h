// The changes of the file states that POST /rest/files answers, kept as a log that each file
// manager reads from where it stopped (GET /rest/filechanges): an open folder whose files do not
// change then costs one small request per refresh instead of all its paths again. An entry names a
// path whose state may differ now, a folder everything below which may differ, or everything (the
// database was made anew). A change at a path may also change the state of the folders above it
// (their states roll up): a reader asks about those too.
//
// A place in the log is "<run>.<number>": the run tells this daemon's log from an earlier one's.
// The log is bounded; a reader whose place is not one of this run, or fell out of the log, or is
// followed by more changes than one answer holds, is told to ask about everything it shows again.
// An entry is made after the database holds the change, so that a reader that asks about the
// states after reading the log never misses it.
//
// Any thread; every call holds the log's mutex briefly and never across anything else.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/CoreModule.h"

namespace qv::db {

class FileStateChanges {
public:
    // What the log holds at most: entries, and bytes of their paths with the bookkeeping of each.
    static constexpr std::size_t maxEntries = 100000;
    static constexpr std::size_t maxBytes = 16 * 1024 * 1024;
    static constexpr std::size_t entryBytes = 64;
    // Paths (and folders) in one answer at most; past them the answer says "all".
    static constexpr std::size_t maxAnswered = 10000;

    FileStateChanges();
    ~FileStateChanges();
    FileStateChanges(const FileStateChanges&) = delete;
    FileStateChanges& operator=(const FileStateChanges&) = delete;

    void changed(const std::string& path);
    void changedBelow(const std::string& folder);
    void changedAll();

    // The changes after the place: {"next": place, "all": true} when the reader must ask about
    // everything again (an empty or unknown place among them), else {"next": place, "localPath":
    // [paths], "below": [folders]}, each path once.
    nlohmann::json since(const std::string& place) const;

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::db
