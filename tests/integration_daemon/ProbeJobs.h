// The jobs the probe build of the program holds, so that tests can address them in device actions.
#pragma once

namespace qv::test {

inline constexpr char PROBE_BACKUP_JOB_ID[] = "5d0c9a1e-7b42-4c2b-9a3e-0000000000b1";
inline constexpr char PROBE_BACKUP_JOB_NAME[] = "probe backup";
inline constexpr char PROBE_RESTORE_JOB_ID[] = "5d0c9a1e-7b42-4c2b-9a3e-0000000000d2";
inline constexpr char PROBE_RESTORE_JOB_NAME[] = "probe restore";

} // namespace qv::test
