// One folder's direct entries, read through one open handle of the folder: the names come in
// batches of the C library's directory buffer, and an entry's facts cost one stat relative to the
// folder instead of a walk of the entry's whole path from the root. A reader belongs to one thread
// at a time; it blocks on the file system and never throws.
#pragma once

#include <boost/system/error_code.hpp>

#include "core/CoreModule.h"
#include "utils/FileUtil.h"

struct stat;

namespace qv::util {

// The facts of a stat result (links followed), and of a stat that failed with `error`: a missing
// path or a path through a file is not found, any other failure a status error.
FileFacts fileFactsOf(const struct stat& facts);
FileFacts fileFactsOfError(int error);

class FolderReader {
public:
    explicit FolderReader(const Path& folder);
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;
    ~FolderReader();

    // Set when the folder could not be opened or a read failed; no entry comes after that.
    const boost::system::error_code& error() const;
    // The next entry's name, "." and ".." left out; nullptr at the end and after an error. The
    // name stays valid until the next call.
    const char* next();
    // What fileFacts(path) answers, where path is the folder joined with `name`. With the
    // metadata cache on, or when the folder could not be opened, fileFacts(path) itself answers.
    FileFacts facts(const char* name, const Path& path) const;

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::util
