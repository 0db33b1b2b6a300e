// The daemon upgrades itself: it asks the service for the newest client of its product and
// environment, downloads the installer bundle and its detached signature from the distribution
// prefix over https, checks the signature against the release key, runs the installer with the
// account's credentials in its environment and ends the process when the installer succeeds. A
// failed version is retried a limited number of times, counted in the local database. Runs on the
// caller's thread and blocks it for the download and up to 10 minutes of installation.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

// Runs the check (unless `Autoupgrade` is off and the call is not forced) and, after a
// successful installation, ends the process with code 0. Never throws.
void upgradeClientIfNeeded(bool force);

// Installs the bundle at this URL (only while `Autoupgrade` is on); ends the process with code 0
// on success. Never throws; the attempt record is neither read nor written.
void upgradeClient(const std::string& url);

// How long an installer may run before it is ended; 10 minutes unless a test shortens it.
void setInstallerTimeLimit(std::chrono::milliseconds limit);

namespace rest {
// The newest client of this product for the environment tag: {"version", "url"}, or an object
// without "url" when there is nothing to install.
nlohmann::json getClientUpgrades(const std::string& envTag);
} // namespace rest

} // namespace qv
