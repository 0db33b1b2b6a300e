// The device's host name across runs: the start-up check that moves the device's cloud records
// to a new host name (VarDir/"lasthostname" holds the name of the last start), and the periodic
// check that restarts the daemon when the name changes while it runs. Main thread; both block on
// the network and on small file I/O.
#pragma once

namespace qv {

// Throws a runtime error "Error in /devices request: ..." when the cloud records cannot be moved.
void checkHostNameChanges();

// Ends the daemon (exit code 0, a restart) when the current host name differs, ignoring case,
// from the account's.
void checkHostname();

} // namespace qv
