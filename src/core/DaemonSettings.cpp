/*
 * Gives each daemon setting its key, default and help text, and for some the accepted words or a
 * pair of closing numbers. Defaults written as text, such as "no" or "-1", and defaults written as
 * integers use different forms; the integer ones here all count seconds and carry the closing
 * pair. The one default that is not a constant is the status file, which depends on the
 * application's name.
 */
#include "core/DaemonSettings.h"

#include "core/SettingsManager.h"

namespace qv {

namespace {

using E = Setting::Enum;

// The status file of the NAS edition's monitoring, empty elsewhere.
std::string statusFileDefault()
{
    // The comparison is exact, including case; with a different application name the default is an
    // empty path.
    return svc<SettingsManager>()->getApplicationName() == "stowboxKessom"
               ? "/var/log/fronvel/.stowboxKessom.status"
               : "";
}

} // namespace

// Default jobs and encryption
Setting confDefaultEncryptionKeyType("DefaultEncryptionKeyType", "AUTO",
                                     "Crypto key type when backup configuration creation",
                                     E("SYSTEM").OR("PERSONAL").OR("NONE").OR("AUTO"));
// The accepted words differ from those of DefaultEncryptionKeyType: SERVICE and NO here, SYSTEM
// and NONE there. A value cannot simply be copied from one setting to the other.
Setting confEncryptionKeyType("EncryptionKeyType", "Auto", "Enforce crypto key type over account settings",
                              E("SERVICE").OR("PERSONAL").OR("NO").OR("Auto"));
Setting confCryptoAlgo("CryptoAlgo", "Auto", "Encryption algorithm", E("AES256").OR("DES-EDE3").OR("Auto"));
Setting confDefaultJobSchedule("DefaultJobSchedule", "Continuous", "Default backup job schedule",
                               E("Continuous").OR("Hourly").OR("Daily").OR("Weekly").OR("Monthly"));
// Holds one time or two joined by "/", as in "01:00/03:00", so code reading it must handle both
// forms.
Setting confDefaultJobScheduleTime("DefaultJobScheduleTime", "00:00",
                                   "Default backup job schedule time. Could be time range delimited by '/' "
                                   "for randomize time point in the range");
// The default is the text "-1", a marker for keeping archives without limit and not a number of
// days to calculate with.
Setting
    confDefaultArchivedMaxAge("DefaultArchivedMaxAge", "-1",
                              "Default backup job archives max age saving days. -1 is infinity saving time");
Setting confDefaultJobStartIfNotFinished("DefaultJobStartIfNotFinished", "no",
                                         "Start periodical backup job immediately if it not performed yet");
Setting confSyncDefaultJobEnabled("SyncDefaultJobEnabled", "yes", "Enable default Sync job when creation");
// Empty by default, and per its help text a default Sync job is created only once a directory is
// set here.
Setting confSyncDir(
    "SyncDir", "",
    "Default Sync directory. When set and directory exists or InitMode then default Sync job will be "
    "created if yet absent");
Setting confSyncStop("SyncStop", "no", "Suppress Sync start");
Setting confStandardPathsDownloads("StandardPathsDownloads", "", "Default Download path");

// File-system monitoring
Setting confFSRescanInterval("FSRescanInterval", 5, "Continuous file system re-scan interval in seconds", 1,
                             600);
// With the defaults, an event 10 seconds old is already past the Sync cutoff of 3 seconds but not
// yet past this one of 30.
Setting confFSCutoffInterval("FSCutoffInterval", 30,
                             "Handle file system events older than the value in seconds", 1, 600);
Setting confFSSyncCutoffInterval("FSSyncCutoffInterval", 3,
                                 "For Sync. Handle file system events older than the value in seconds", 1,
                                 600);
Setting confFSGenericWatcher("FSGenericWatcher", "no", "Use generic watcher");
Setting confFSLogEvents("FSLogEvents", "no", "Logging file system events with TRACE level");
Setting confFollowMountPoints("FollowMountPoints", "yes",
                              "Traversal of folders into depth across other mounted file-system");
// This is the Linux inotify limit, which the kernel counts per user, so watches held by the user's
// other programs use it up too.
Setting confFSWatchLimitFile("FSWatchLimitFile", "/proc/sys/fs/inotify/max_user_watches",
                             "The kernel file holding the limit of directory watches");
// The "self" path lists the mounts as this process sees them, which inside a container can differ
// from those of the host.
Setting confFSMountsFile("FSMountsFile", "/proc/self/mounts",
                         "The table of mounted file systems, read to tell folders on network file systems");

// Restore
Setting confRestoreRetryMinute("RestoreRetryMinute", 60,
                               "Seconds in a minute of the restore retry schedule. Lowered only to test retries",
                               1, 60);

// Backup retries
Setting confBackupRetryMinute("BackupRetryMinute", 60,
                              "Seconds in a minute of the backup retry schedule. Lowered only to test retries",
                              1, 60);

// Purge of old versions
Setting confPurgeInterval("PurgeInterval", 86400, "Seconds from the end of a purge of old versions to the next", 1,
                          30 * 86400);
// Counts from a configuration change, whereas PurgeInterval counts from the end of the previous
// purge: by default one minute against 86400 seconds, a full day.
Setting confPurgeDelay("PurgeDelay", 60, "Seconds from a backup configuration change to the next purge of old versions",
                       1, 3600);

// Logging, status and process control
Setting confLogRotate("LogRotate", "yes", "Rotate log file. If yes then MaxLogSize not used");
Setting confCreateLogSymlink("CreateLogSymlink", "yes",
                             "Create symlink to log file into /var/log if log located in another place");
// By the given syntax the sign, minutes and seconds are optional, but the hour is not.
Setting confFakeTimeShift("FakeTimeShift", "",
                          "Time shift for testing purposes. Syntax: [-]YYYY-MM-DD h[h][:mm][:ss]");
Setting confRichUi("RichUI", "no", "Generate info for rich UI");
Setting confExitOnIdle("ExitOnIdle", "no", "Start immediate jobs by scheduler and exit on finish activity");
Setting confFileMetadataCacheExpirationTime("FileMetadataCacheExpirationTime", "0",
                                            "Cache file metadata for seconds");
// Hands over the function itself and not its result, because the default has to be worked out from
// the settings manager's application name.
Setting confStatusFile("StatusFile", eval<std::string const&>::Function(statusFileDefault),
                       "Status file full name");
// The modes are listed twice, in the help text and in the enum, so a new mode must be added to
// both.
Setting confAutoRestart("AutoRestart", "no",
                        "Automatic graceful restart application every 24 hours\n"
                        "No - no auto restarting\n"
                        "Hard - restart not depend of current activity\n"
                        "Soft - restart when no current upload activity\n"
                        "Adaptive - restart when no upload activity in that interval\n"
                        "Use it only for hard troubles\n"
                        "with application stuck",
                        E("NO").OR("HARD").OR("SOFT").OR("ADAPTIVE"));
// The quoted key is the setting's outward name, so its spelling must stay as it is or existing
// configurations would no longer match it.
Setting confStopSupervizorOnStopBackuper("StopSupervizorOnStopBackuper", "No",
                                         "Stop supervizor process on stop backuper process");

} // namespace qv
