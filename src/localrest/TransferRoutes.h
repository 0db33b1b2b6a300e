// POST /rest/restore and POST /rest/backup: one-time downloads and uploads of local paths outside
// any job. The request is checked on a listener thread (which blocks on the cloud folder calls of
// a backup) and answered 204; each path's outcome comes later, on the transfer engine's thread, as
// a "restore" or "backup" UI event. A daemon running as root for a desktop user acts only inside
// that user's home folder.
#pragma once

#include <boost/filesystem/path.hpp>

#include "localrest/BaseHandler.h"
#include "localrest/MetaHandler.h"

namespace qv::http {

class PostRestore : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

class PostBackup : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

// Throws a 403 failure when the path lies outside what the desktop user may reach: it is looked up
// with that user's own rights, so a path the user may not look up is refused whether or not
// anything stands there. A path not absolute is a 400 failure.
void checkReachableByDesktopUser(const boost::filesystem::path& path);

// What a job does with its folder: a backup reads it, a restore writes into it, a sync does both.
enum class FolderUse { Read, Write, ReadWrite };

// The one look at a job's folder that the job routes decide by; it is never looked at again before
// the job is made. True for an absolute path that names a folder. A daemon that runs as root for a
// desktop user looks with that user's own rights (groups and access lists too) and throws a 403
// failure when the user may not use the folder as the job will, or may not look; a folder the user
// can see is missing or not a folder is false, which the job's step reports.
bool lookAtJobFolder(const boost::filesystem::path& path, FolderUse use);

} // namespace qv::http
