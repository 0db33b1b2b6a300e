// The settings of the runtime foundation, shared by the whole daemon: logging, process
// behaviour, network, cloud service, local database, files, backup folders, transfers and device
// identity. Process-wide objects built at static initialisation; read from any thread.
#pragma once

#include "core/Setting.h"

namespace qv {

// Logging and diagnostics
extern Setting confLogLevel;
extern Setting confNetLog;
extern Setting confMaxLogSize;
extern Setting confLogSqlite;
extern Setting confLogObjectDifferentiation;
extern Setting confLogHashes;
extern Setting confLogMemoryUsage;
extern Setting confOnlineLog;
extern Setting confAwsSdkLogLevel;

// Process behaviour
extern Setting confParallelTasks;
extern Setting confMonitorConfigChanges;
extern Setting confDumpable;
extern Setting confSetSid;
extern Setting confSoftShutdown;
extern Setting confParentPid;
extern Setting confHeartbeatTest;
extern Setting confSdkMode;

// Network
extern Setting confHttpProxy;
extern Setting confSocketTimeout;
extern Setting confInternalDns;
extern Setting confSslServerAuthentication;
extern Setting confSslUseOsCaCerts;
extern Setting confSslUseBuiltinCaCerts;
extern Setting confSslCaFile;
extern Setting confSslKeyLog;
extern Setting confFallbackDns;
extern Setting confFallbackDnsServers;

// Cloud service
extern Setting confServiceBackend;
extern Setting confApiKeyAlias;
extern Setting confAuth;
extern Setting confCloudReadOnly;
extern Setting confCampaignId;
extern Setting confFsRoot;

// Local database and file handling
extern Setting confPersistentCache;
extern Setting confSqliteJournalMode;
extern Setting confVetoFiles;
extern Setting confAllowInvalidUtf8Names;
extern Setting confRevertLastModifyTime;
extern Setting confQuickSearchDuplicates;
extern Setting confEmulateDownloadFiles;

// Backup folders and default jobs
extern Setting confDefaultDir;
extern Setting confDefaultJobDirsEnabled;
extern Setting confDefaultJobDirsParent;
extern Setting confDefaultJobDirs;
extern Setting confDefaultJobIgnoredDirs;
extern Setting confDefaultJobNames;
extern Setting confSmbConfFile;
extern Setting confSmbBrowsableOnly;
extern Setting confSmbIgnoredDirs;
extern Setting confSmbIngoredAliases;

// Transfers
extern Setting confUseAwsSdk;
extern Setting confAwsSdkConnectionTimeout;
extern Setting confAwsSdkRequestTimeout;
extern Setting confMultipartSinceSize;
extern Setting confMultipartPartSize;
extern Setting confUseCompression;
extern Setting confLzmaLevel;

// Versions, device identity and upgrades
extern Setting confAutoupgrade;
extern Setting confEnvTag;
extern Setting confForceHostname;
extern Setting confVersionFinal;
extern Setting confUiVersion;
extern Setting confGitPackage;
extern Setting confUpgradeUrlPrefix;
extern Setting confUpgradePublicKey;

} // namespace qv
