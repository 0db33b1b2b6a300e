/*
 * Defines the daemon's settings as global objects, each with its configuration key, a default and
 * a description, and in places a set of words, a numeric range or a list separator. Other code
 * reads them through get(), as ClientInfo.cpp does. The objects are built during static
 * initialisation, in the order written here, so a platform function called directly for a default
 * must not depend on settings or on globals of other source files.
 */
#include "core/CoreSettings.h"

#include "core/Platform.h"

namespace qv {

using E = Setting::Enum;

// Logging and diagnostics
Setting confLogLevel("LogLevel", "INFO", "Logging level", E("ERROR").OR("WARNING").OR("INFO").OR("TRACE"));
Setting confNetLog("NetLog", "no", "Logging network conversation", E("yes").OR("no").OR("Full"));
// The two numbers after the description are the lowest and highest value; std::nullopt leaves that
// side open. Here the default is also the minimum, and there is no maximum.
Setting confMaxLogSize("MaxLogSize", 1, "Maximum log file size in MBytes", 1, std::nullopt);
Setting confLogSqlite("LogSqlite", "no", "Trace local DB calls", E("No").OR("All").OR("Mod"));
Setting confLogObjectDifferentiation("LogObjectDifferentiation", "no",
                                     "Logging file differentiation with TRACE level");
Setting confLogHashes("LogHashes", "no", "Log hashes on upload");
Setting confLogMemoryUsage("LogMemoryUsage", "no",
                           "Always log memory usage (yes) or then device close to out of memory only (no)");
Setting confOnlineLog("OnlineLog", "off", "Continuous log submission");
Setting confAwsSdkLogLevel("AwsSdkLogLevel", "OFF", "AWS SDK Logging level",
                           E("OFF").OR("ERROR").OR("WARNING").OR("INFO").OR("DEBUG").OR("TRACE"));

// Process behaviour
Setting confParallelTasks("ParallelTasks", 10, "Number of parallel threads for backups and restores", 1, 10);
Setting confMonitorConfigChanges("MonitorConfigChanges", "no",
                                 "Monitor changes in config file and reload if needed",
                                 E("no").OR("yes").OR("GenericWatcher"));
// A core dump holds the process's memory, including credentials in use at the time.
Setting confDumpable("Dumpable", "no", "Generate core dump on crash");
// A new session has no controlling terminal, so closing the terminal that started the process does
// not hang it up.
Setting confSetSid("SetSid", "yes", "Create a new session of process");
Setting confSoftShutdown("SoftShutdown", "no", "Synchronous shutdown mode in test purposes");
// There is no default and no bound, since a process id is known only at the start.
Setting confParentPid("ParentPid", std::nullopt, "Check alive of parent process", std::nullopt, std::nullopt);
Setting confHeartbeatTest("HeartbeatTest", "off", "Emit 3 heartbeats only");
Setting confSdkMode("SdkMode", "no", "SdkMode");

// Network
Setting confHttpProxy("HttpProxy", platform::httpProxyDefault(),
                      "Proxy should support HTTP Connect method\n"
                      "Format: [http://][user:password@]proxyhost[:port]\n"
                      "By default get from http_proxy environment variable or empty");
// In seconds, unlike the AWS SDK timeouts below, which are in milliseconds: 30 here is 30 s, 5000
// there is 5 s.
Setting confSocketTimeout("SocketTimeout", 30, "Socket connect, send and receive timeout in seconds", 1, 300);
// This replaces the system resolver altogether, whereas FallbackDns uses the built-in client only
// after the system resolver has failed.
Setting confInternalDns("InternalDns", "no", "Use only internal DNS client");
Setting confSslServerAuthentication("SslServerAuthentication", "yes",
                                    "Authorize server by rfc2818 before request");
// The operating system's certificates, the built-in ones and the extra CA file are separate
// sources of trust, each with its own setting; by default the built-in ones are on and the
// system's are off.
Setting confSslUseOsCaCerts("SslUseOsCaCerts", "no", "Use OS provided CA certificates");
Setting confSslUseBuiltinCaCerts("SslUseBuiltinCaCerts", "yes", "Use builtin CA certificates");
Setting confSslCaFile("SslCaFile", "", "CA file trusted besides the built-in certificates");
// Logged TLS keys let recorded traffic be decrypted, so this switch is needed in addition to the
// environment variable.
Setting confSslKeyLog("SslKeyLog", "no", "Allow writing TLS keys to the file named by SSLKEYLOGFILE");
Setting confFallbackDns("FallbackDns", "yes", "Use the built-in DNS client when the system resolver fails");
// One string that holds the whole list; a port may follow an address after a colon, and none of
// the defaults has one.
Setting confFallbackDnsServers("FallbackDnsServers", "1.1.1.1;1.0.0.1;8.8.8.8;8.8.4.4",
                               "address[:port] list, separated by ';', of the built-in DNS client's servers");

// Cloud service
Setting confServiceBackend("ServiceBackend", "LIVE", "Select default service backend. For testing only",
                           E("LIVE").OR("DEV").OR("QA").OR("STG"));
// Hands over the platform function itself, not its result as HttpProxy does, so the default is not
// computed in this expression.
Setting confApiKeyAlias("ApiKeyAlias", eval<std::string const&>::Function(platform::apiKeyAliasDefault),
                        "Alias for Api key");
Setting confAuth("Auth", "PASSWORD", "Authentication channel", E("PASSWORD").OR("HMAC").OR("Ozu"));
Setting confCloudReadOnly("CloudReadOnly", eval<std::string const&>::Function(platform::cloudReadOnlyDefault),
                          "Read-only account mode");
Setting confCampaignId("CampaignId", eval<std::string const&>::Function(platform::campaignIdDefault),
                       "New account campaign Id");
// Job paths are relative to this root: with /share, the job path /photos means /share/photos, and
// with the default the two are the same.
Setting confFsRoot("FsRoot", "/", "All jobs will construct paths as if it's file system root");

// Local database and file handling
Setting confPersistentCache("PersistentCache",
                            eval<std::string const&>::Function(platform::persistentCacheDefault),
                            "Save metadata cache on local drive");
// A write-ahead log commits with one sync of one file, where a rollback journal makes, syncs and
// deletes a file per transaction: the many small transactions of uploads wait far less. Every
// commit is still synced before it returns (the database service sets synchronous FULL).
Setting confSqliteJournalMode("SqliteJournalMode", "WAL", "PRAGMA journal_mode",
                              E("DELETE").OR("TRUNCATE").OR("PERSIST").OR("MEMORY").OR("WAL").OR("OFF"));
// The patterns are separated by '/', as in Samba's option of that name, so no ';' separator is
// passed here.
Setting confVetoFiles("VetoFiles", "", "File name patterns to exclude when processing. Delimited by / ");
Setting confAllowInvalidUtf8Names("AllowInvalidUtf8Names", "yes",
                                  "Allow to backup badly encoded files and folders names");
Setting confRevertLastModifyTime("RevertLastModifyTime", "no",
                                 "Revert files LastModifyTime during backup as it is in the cloud");
// Such a match rests on names and times alone; the contents are not compared.
Setting confQuickSearchDuplicates("QuickSearchDuplicates", "no",
                                  "Quick search duplicates by file name, parent name and last modify time");
// With yes the restored files are empty, so the result shows the structure and not the data.
Setting confEmulateDownloadFiles("EmulateDownloadFiles", "no",
                                 "Restore directory structure and create zero size files");

// Backup folders and default jobs
Setting confDefaultDir("DefaultDir", platform::homeDirDefault(),
                       "Default directory for directory chooser and default job when other is not set");
// Decides whether a job made for a detected default folder starts enabled.
Setting confDefaultJobDirsEnabled("DefaultJobDirsEnabled", "no",
                                  "Enable all default backup jobs when creation");
// While this is set, ClientInfo detects the backup folders on every question, because new
// subfolders do not show in the Samba file's time.
Setting confDefaultJobDirsParent(
    "DefaultJobDirsParent", "",
    "All sub-directories of this directory will be taken as default job directories. Relative to FsRoot");
// The last argument is the separator that splits the value into a list: "a;b" names the folders a
// and b.
Setting confDefaultJobDirs("DefaultJobDirs", "", "List of default job directories. Relative to FsRoot", ";");
Setting confDefaultJobIgnoredDirs("DefaultJobIgnoredDirs", "",
                                  "List of ignored dirs in the DefaultJobDirsParent", ";");
Setting confDefaultJobNames("DefaultJobNames", "", "Names of default jobs", ";");
// The last write time of this file tells ClientInfo whether the shares must be detected again.
Setting confSmbConfFile("SmbConfFile", eval<std::string const&>::Function(platform::smbConfFileDefault),
                        "Samba configuration file path");
Setting confSmbBrowsableOnly("SmbBrowsableOnly", "no", "Only browsable shares will be used for backups");
Setting confSmbIgnoredDirs("SmbIgnoredDirs", "/etc/dfsroot", "List of ignored samba share paths", ";");
// Compared with share names, while SmbIgnoredDirs is about share paths; the default lists five
// names.
Setting confSmbIngoredAliases("SmbIngoredAliases", "usbcopy;usbhdd;eSATAHDD;snapshot;nsync",
                              "List of ignored samba share aliases", ";");

// Transfers
Setting confUseAwsSdk("UseAwsSdk", "true", "Use AWS SDK for uploads");
Setting confAwsSdkConnectionTimeout("AwsSdkConnectionTimeout", 5000, "AWS SDK connection timeout ms", 1,
                                    std::nullopt);
Setting
    confAwsSdkRequestTimeout("AwsSdkRequestTimeout", 5000,
                             "AWS SDK request timeout ms. See "
                             "https://docs.aws.amazon.com/sdk-for-cpp/v1/developer-guide/client-config.html",
                             1, std::nullopt);
// With a plain host name, a bucket called b is reached at b.s3.amazonaws.com; with an https URL
// the bucket goes into the path instead.
Setting confS3Endpoint("S3Endpoint", "s3.amazonaws.com",
                       "Object storage: a host name (the bucket becomes its first label) or an https URL "
                       "(path-style addresses, as local stores need)");
// The region is part of what signature 4 signs, so it must match the bucket's region or the store
// rejects the request.
Setting confS3Region("S3Region", "us-east-1", "Object storage region of AWS signature 4");
Setting confMultipartSinceSize("MultipartSinceSize", 10, "S3 use multipart upload since file size in MBytes",
                               0, std::nullopt);
// S3 refuses parts below 5 MB except for the last one, hence the minimum.
Setting confMultipartPartSize("MultipartPartSize", 10, "S3 multipart upload part size in MBytes", 5,
                              std::nullopt);
Setting confUseCompression("UseCompression", "yes", "Use compression for files");
// Level 0 is the fastest and needs the least memory; higher levels trade both for smaller output.
Setting confLzmaLevel("LzmaLevel", 0, "LZMA compression level", 0, 9);

// Versions, device identity and upgrades
Setting confAutoupgrade("Autoupgrade", "yes", "Enable auto-upgrade feature");
Setting confEnvTag("EnvTag", eval<std::string const&>::Function(platform::envTagDefault),
                   "Autoupgrade environment tag");
// ClientInfo::detectHostName returns this unchanged, ahead of the system's name.
Setting confForceHostname("ForceHostname", "", "Force to set host name (device name)");
// Used by ClientInfo::getVersionFinal only while uiVersion is empty; it then replaces the built-in
// version.
Setting confVersionFinal("versionFinal", "", "Package version for autoupgrade and NAS package descriptor");
Setting confUiVersion("uiVersion", "", "UI version");
Setting confGitPackage("GitPackage", "", "GIT commit of package source code");
// The closing slash matters when prefixes are compared: without it, a sibling folder such as
// linux-test would match as well.
Setting confUpgradeUrlPrefix("UpgradeUrlPrefix", "https://quovane-distribution.s3.amazonaws.com/linux/",
                             "Upgrade bundles are downloaded only from https URLs beginning with this prefix");
// The public half of the release signing key; its private half never leaves the release process.
Setting confUpgradePublicKey(
    "UpgradePublicKey",
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEkcjQuxltWwa0OXQHZy0Ehn52w+CGElrEmNA7g5M36+A5ksr3iE0mz6Llzf3N+GFvJ0sxxpw/"
    "HdQFmg8WTpjaHA==",
    "Public key (DER, Base64) that must have signed an upgrade bundle");

} // namespace qv
