// The file-system identity the jobs use the user's files with. A daemon that runs as root for a
// desktop user (service mode: WebUIAllowedUser names the user) does every job's work on the job's
// folders and files with that user's rights, so that whatever the user writes into a job (through
// the job routes, the backend proxy or the web site, at any time) reaches nothing the user could
// not reach: the backup scan and the upload's reads, the restore's writes and folder creation, the
// sync folder's scan and its restorer. A folder the user may not read is then simply inaccessible
// to the job, which reports it.
//
// The daemon's own files keep root's rights: the database, the log, the settings and the work
// files the uploader and downloader keep in TmpDir. The identity is per thread
// (utils/FsIdentity.h), so the jobs take it only around the file calls on the user's paths
// themselves (util::FsIdentityScope with jobFileIdentity()), never around a database, log or
// network call and never while a thread is started, and the scope gives the thread back as it was
// however the call ends. The purge of old versions touches no local file and needs none.
//
// Any thread. The user is looked up at most once a minute, through the system's user database,
// which may ask a directory service over the network (LDAP or SSSD through NSS) and then waits
// as long as that service does; between look-ups the identity is answered from memory. No lock is
// held during the look-up, but a caller that holds one of its own waits with it: take the
// identity before such a lock.
#pragma once

#include <optional>

#include "utils/FsIdentity.h"

namespace qv {

// None when the daemon does not run as root or serves no desktop user. For a user that cannot be
// looked up, an identity that reaches only what every local user may reach.
std::optional<util::FsIdentity> jobFileIdentity();

} // namespace qv
