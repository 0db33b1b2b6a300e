// The network log that the cloud service switches on for a week (device action "EnableNetlog").
// The end time survives restarts in VarDir/"ServiceTemporaryNetlogUntil"; every start re-arms the
// log until then. Called on the main thread; the switch-off runs on a worker queue at the end time.
// Never throws; blocks on small file I/O.
#pragma once

#include <boost/filesystem/path.hpp>

namespace qv {

// true: the log runs from now for 168 hours; false: re-arm it from the file at start.
void configureServiceTemporaryNetlog(bool enable);

boost::filesystem::path serviceTemporaryNetlogFile();

} // namespace qv
