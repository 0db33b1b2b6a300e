// `cli cloudfs`: one transfer that the service's web site started through a "cloudfs" link, with
// one JSON object per output line for the desktop application. Runs on the main thread and blocks
// until the transfer ends; progress lines come from the transfer engine's worker threads.
#pragma once

#include <ctime>
#include <string>

#include <boost/filesystem/path.hpp>

namespace qv::cli {

// The query keys of a web link that the command reads; a missing key is empty.
struct WebLink {
    std::string username;
    std::string accesskey;
    std::string expires;
    std::string objid;
    std::string direction;
    std::string xsharetoken;
    std::string backend;

    bool carriesCredentials() const { return !username.empty() && !accesskey.empty() && !expires.empty(); }
    // "Download" for direction "0", "Upload" for any other.
    std::string directionWord() const;
};

WebLink parseWebLink(const std::string& link);
// A link may be used until 12 hours after its "expires" time (UTC, "%Y%m%d%H%M%S"); an
// unreadable time counts as expired.
bool isWebLinkExpired(const std::string& expires, std::time_t nowUtc);
// The password hash that the access key carries, encrypted with the `WebLinkKey` setting and the
// "expires" text as salt.
std::string decryptAccessKey(const std::string& accessKey, const std::string& expires);

// The run argument that carries the link when the command line names it "-": set from the
// slave-mode standard-input line, so that the link's access key stays out of the process list.
inline constexpr char CLOUDFS_LINK_KEY[] = "CloudfsLink";

// 0 done, 1 failed, 2 the start-up (credentials or sign-in) was refused. `link` "-" takes the
// link from the run argument CLOUDFS_LINK_KEY.
// A settings folder named with -c is read even when the link carries its own credentials.
int handleCloudfs(const std::string& link, const boost::filesystem::path& localPath, const std::string& token,
                  bool settingsFolderNamed);

} // namespace qv::cli
