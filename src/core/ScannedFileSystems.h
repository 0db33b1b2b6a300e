// The file system each include path lay on when its job last scanned it: the mount point that held
// it then, kept in the local database (the misc table) so that a daemon started while a drive is
// away knows it too. An include path whose recorded mount point is no longer mounted (a drive
// taken away, a bind mount undone) is out of reach: what stands at its path now is another file
// system's folder (a mount point's own, with what a system leaves there), and nothing the job
// backed up from the drive is taken for deleted. A file system mounted at that place again, the
// drive with another device number after a restart as much as another drive, is in reach.
// Any thread; each call reads the mount table and blocks on the database.
#pragma once

#include "core/QFSObject.h"

namespace qv::scanned {

using Path = QFSObject::Path;

// Records the mount point that holds the include path now, for its scan to take the path; false,
// with nothing recorded, when the path is out of reach.
bool noteScanned(const Path& includePath);
// Whether the include path's recorded file system is no longer mounted. False when nothing is
// recorded or the mount table cannot be read.
bool outOfReach(const Path& includePath);
// The same for the recorded include path nearest above the path (or the path itself).
bool holderOutOfReach(const Path& path);

} // namespace qv::scanned
