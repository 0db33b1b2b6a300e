// The jobs the probe build of the program holds, so that tests can address them in device actions.
#pragma once

namespace qv::test {

inline constexpr char PROBE_BACKUP_JOB_ID[] = "5d0c9a1e-7b42-4c2b-9a3e-0000000000b1";
inline constexpr char PROBE_BACKUP_JOB_NAME[] = "probe backup";
inline constexpr char PROBE_RESTORE_JOB_ID[] = "5d0c9a1e-7b42-4c2b-9a3e-0000000000d2";
inline constexpr char PROBE_RESTORE_JOB_NAME[] = "probe restore";

// A JSON file in VarDir that the probe's backup service applies on its next heartbeat pass:
// {"mirror": [objects], "backupIncludePaths": [paths], "events": [objects with "event" and
// "details"], "uploads": [paths whose upload starts and ends]}. Objects carry "localPath", "cloudPath" and
// optionally "id", "parentId", "type", "state", "lastModified" (seconds) and "xShareToken". The events are
// raised with the probe backup job.
inline constexpr char PROBE_FILE_STATE_SEED[] = "probe-file-states.json";

// A file in VarDir that holds the local server's accept loop while it exists, at the point its
// text names: "beforeAccept" (the next accept waits) or "beforePeerLookup" (an accepted connection
// waits before its owner is looked up). The probe logs "Probe server holds <point>" when it stops
// there, and waits at most a minute.
inline constexpr char PROBE_ACCEPT_HOLD[] = "probe-accept-hold";

} // namespace qv::test
