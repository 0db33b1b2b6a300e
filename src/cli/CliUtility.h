// The `cli` commands beside the cloud tree: share, scan, encpwd, hash, and getdeviceinfo.
// Run on the main thread; share and scan block on the cloud service, hash and encpwd on standard
// input. Each returns the command's exit code.
#pragma once

#include <functional>
#include <string>

#include "cli/CliArgs.h"

namespace qv::cli {

// Creates a shared link for a cloud object (protected when the password is not empty) and prints
// its web address.
int sharedLink(const std::string& cloudPath, const std::string& password);

// The daemon installs the scan of every due backup job here; cli sits below the daemon core.
using ScanRunner = std::function<int()>;
void setScanRunner(ScanRunner runner);
int scanAllBackups();

int encpwd(const CliArgs& args);
int hash(const CliArgs& args);
int getdeviceinfo();

} // namespace qv::cli
