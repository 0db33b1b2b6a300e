/*
 * Runs one upload or download described by a web link. handleCloudfs parses the link, redirects
 * messages to JSON error lines, installs the link's credentials if it has them, starts up by run
 * token or normal sign-in, and then transfers in the link's direction. The steps share state
 * through the settings manager, so their order matters: credentials must be in place before the
 * sign-in reads them. Failures inside the run travel as exceptions to handleCloudfs, which prints
 * them and returns 1.
 */
#include "cli/CliCloudfs.h"

#include <boost/signals2.hpp>
#include <nlohmann/json.hpp>

#include "cli/CliRuntime.h"
#include "cli/CliSettings.h"
#include "cli/CliTransfer.h"
#include "core/AccountInfo.h"
#include "core/Downloader.h"
#include "core/Lifecycle.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/Uploader.h"
#include "http/Message.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Error.h"
#include "utils/Time.h"
#include "utils/Uuid.h"

namespace qv::cli {

namespace {

constexpr std::time_t WEB_LINK_LIFETIME_SECONDS = 43200;
constexpr char WEB_LINK_TIME_FORMAT[] = "%Y%m%d%H%M%S";
constexpr int STARTUP_REFUSED = 2;

std::string paramOf(const http::ParamsType& params, const char* key)
{
    const auto found = params.find(key);
    return found == params.end() ? std::string() : found->second;
}

// From here on every message of the command, the start-up's included, is one JSON error line; a
// service that is unavailable at the start is a refused start-up.
void printErrorLines(const WebLink& web)
{
    // The direction word is captured by value, so the stored printer does not depend on the link
    // record, which is a local of handleCloudfs.
    setMessagePrinter([word = web.directionWord()](const std::string& text) {
        const nlohmann::json line{{"errorMessage", word + " failed. " + text}, {"result", "error"}};
        println("{}", compactJson(line));
    });
    rest::setBatchUnavailableHandler([](const std::string& message) {
        printMessage(message);
        // Ends the process from inside the handler, so control does not go back to the request
        // that failed.
        util::exit(util::exitCode(STARTUP_REFUSED));
    });
}

// The link's own credentials replace any others for this run; they need no settings file.
void useLinkCredentials(const WebLink& web)
{
    // Checked before any setting is touched, so an expired link leaves the stored account as it
    // was.
    if (isWebLinkExpired(web.expires, util::nowRealUTC()))
        QV_THROW(std::runtime_error("Link expired"));
    const auto passwordHash = decryptAccessKey(web.accesskey, web.expires);
    auto settings = svc<SettingsManager>();
    // A plain password left from another account must not stand beside the link's user name and
    // hash.
    settings->erase(KEY_PASSWORD);
    settings->put(KEY_USER_NAME, web.username);
    settings->put(KEY_HASHED_PASSWORD, passwordHash);
}

// A run token from the desktop application spares the sign-in; false when it cannot be used.
bool resumeWithToken(const std::string& token)
{
    if (token.empty())
        return false;
    try {
        // Any exception here counts as an unusable token, and the caller falls back to the normal
        // sign-in.
        svc<AccountInfo>()->setReentrantRunToken(token);
    } catch (...) {
        return false;
    }
    auto settings = svc<SettingsManager>();
    // A resumed run skips simpleInit, so batch mode, the temporary folder and the log are set up
    // here. The log is opened last, ahead of the first message written to it.
    settings->setRunArg(KEY_BATCH_MODE, "yes");
    settings->put(KEY_TMP_DIR, chooseTmpDir());
    initBatchLog();
    QV_INFO("Reentrant token accepted");
    return true;
}

// Reaches the console only when a printer is connected, which this command never does itself.
void publishRunToken()
{
    // Errors are swallowed because the token is only an extra: failing to get one must not change
    // the result of the transfer.
    try {
        batchPrint(nlohmann::json::array({"Reentrant run token", svc<AccountInfo>()->getReentrantRunToken()}));
    } catch (...) {
    }
}

void printProgressLine(const nlohmann::json& line)
{
    println("{}", compactJson(line));
}

QfsId webLinkObjectId(const WebLink& web)
{
    const QfsId id = UUID(web.objid).getLong();
    // Zero and negative ids are refused before any request for the object is made.
    if (id <= 0)
        QV_THROW(std::runtime_error("Invalid object id in the link"));
    return id;
}

void uploadFromWebLink(const WebLink& web, const boost::filesystem::path& localPath)
{
    const QfsId id = webLinkObjectId(web);
    auto folder = rest::getFileMetadata(id, web.xsharetoken, QFSObject());
    if (!folder)
        QV_THROW(std::runtime_error("Parent object not found"));
    // The folder's path comes from a request of its own and has to be set before the folder is
    // handed to the upload.
    folder->setTrunkPath(rest::getObjectPath(id, web.xsharetoken));
    // The scoped connection ends with this function, also when the upload throws, so no progress
    // line follows the final result line from this connection.
    const boost::signals2::scoped_connection lines = Uploader::whSignal.connect(&printProgressLine);
    uploadAndWait(localPath, *folder, true);
}

void downloadFromWebLink(const WebLink& web, const boost::filesystem::path& localPath)
{
    QFSObject object;
    // Unlike the upload, no metadata is asked for here: the download starts from the id, the local
    // path and the share token alone.
    object.setId(webLinkObjectId(web));
    object.setLocalPath(localPath);
    object.setXShareToken(web.xsharetoken);
    const boost::signals2::scoped_connection lines = Downloader::whSignal.connect(&printProgressLine);
    downloadAndWait(object);
}

void transferWebLink(const WebLink& web, const boost::filesystem::path& localPath)
{
    if (web.direction == "1")
        return uploadFromWebLink(web, localPath);
    if (web.direction == "0")
        return downloadFromWebLink(web, localPath);
    // Any value but "0" and "1" ends here, a missing one too. As directionWord calls these
    // "Upload", the error line then begins with "Upload failed."
    QV_THROW(std::runtime_error("Unknown direction"));
}

std::string linkText(const std::string& word)
{
    if (word != "-")
        return word;
    auto& settings = *svc<SettingsManager>();
    const auto link = settings.get(CLOUDFS_LINK_KEY);
    // The link is taken once: erasing it keeps its access key from staying in the settings for the
    // rest of the run.
    settings.erase(CLOUDFS_LINK_KEY);
    return link;
}

} // namespace

std::string WebLink::directionWord() const
{
    return direction == "0" ? "Download" : "Upload";
}

WebLink parseWebLink(const std::string& link)
{
    const auto params = http::parseURLparams(link);
    WebLink web;
    web.username = paramOf(params, "username");
    web.accesskey = paramOf(params, "accesskey");
    web.expires = paramOf(params, "expires");
    web.objid = paramOf(params, "objid");
    web.direction = paramOf(params, "direction");
    web.xsharetoken = paramOf(params, "xsharetoken");
    web.backend = paramOf(params, "backend");
    return web;
}

bool isWebLinkExpired(const std::string& expires, std::time_t nowUtc)
{
    // The limit itself still counts as valid: a link that expires at T is accepted at T + 43200
    // seconds and refused one second later.
    return util::fromFormattedString(expires, WEB_LINK_TIME_FORMAT) + WEB_LINK_LIFETIME_SECONDS < nowUtc;
}

std::string decryptAccessKey(const std::string& accessKey, const std::string& expires)
{
    // The "expires" text goes in exactly as the link spelled it; the same time written differently
    // would give another result.
    const crypto::EncProps props(false, crypto::AES_256_CBC, crypto::Vstring(confWebLinkKey.get()),
                                 crypto::Vstring(expires));
    return crypto::encrypt(crypto::unbase64(accessKey), props).toString();
}

int handleCloudfs(const std::string& link, const boost::filesystem::path& localPath, const std::string& token,
                  bool settingsFolderNamed)
{
    const WebLink web = parseWebLink(linkText(link));
    svc<SettingsManager>()->setRunArg("ServiceBackend", web.backend);
    // Installed ahead of the start-up, so that messages from reading the settings or signing in
    // come out as JSON too.
    printErrorLines(web);
    try {
        if (localPath.empty())
            QV_THROW(std::runtime_error("Local path required"));
        // The named settings folder says which service and which local folders to use; the link's
        // credentials still replace its account.
        if (web.carriesCredentials() && settingsFolderNamed && !readSettingsFile())
            return STARTUP_REFUSED;
        // Has to follow the reading of the settings file, so that the link's account is the one
        // written last.
        if (web.carriesCredentials())
            useLinkCredentials(web);
        // The normal sign-in runs only when the token was absent or not accepted.
        if (!resumeWithToken(token) && !simpleInit(!web.carriesCredentials()))
            return STARTUP_REFUSED;
        publishRunToken();
        transferWebLink(web, localPath);
        publishRunToken();
        println("{}", compactJson(nlohmann::json{{"result", "success"}}));
        return 0;
    } catch (const std::exception& e) {
        printMessage(rest::describeError(e));
        return 1;
    }
}

} // namespace qv::cli
