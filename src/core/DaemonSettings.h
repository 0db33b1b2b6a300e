// The settings of the working daemon: default jobs, encryption choices, file-system monitoring,
// logging set-up, status output and automatic restarts. Process-wide objects built at static
// initialisation; read from any thread.
#pragma once

#include "core/Setting.h"

namespace qv {

// Default jobs and encryption
extern Setting confDefaultEncryptionKeyType;
extern Setting confEncryptionKeyType;
extern Setting confCryptoAlgo;
extern Setting confDefaultJobSchedule;
extern Setting confDefaultJobScheduleTime;
extern Setting confDefaultArchivedMaxAge;
extern Setting confDefaultJobStartIfNotFinished;
extern Setting confSyncDefaultJobEnabled;
extern Setting confSyncDir;
extern Setting confSyncStop;
extern Setting confStandardPathsDownloads;

// File-system monitoring
extern Setting confFSRescanInterval;
extern Setting confFSCutoffInterval;
extern Setting confFSSyncCutoffInterval;
extern Setting confFSGenericWatcher;
extern Setting confFSLogEvents;
extern Setting confFollowMountPoints;
extern Setting confFSWatchLimitFile;
extern Setting confFSMountsFile;

// Restore
extern Setting confRestoreRetryMinute;
extern Setting confBackupRetryMinute;

// Purge of old versions
extern Setting confPurgeInterval;
extern Setting confPurgeDelay;

// Logging, status and process control
extern Setting confLogRotate;
extern Setting confCreateLogSymlink;
extern Setting confFakeTimeShift;
extern Setting confRichUi;
extern Setting confExitOnIdle;
extern Setting confFileMetadataCacheExpirationTime;
extern Setting confStatusFile;
extern Setting confAutoRestart;
extern Setting confStopSupervizorOnStopBackuper;

} // namespace qv
