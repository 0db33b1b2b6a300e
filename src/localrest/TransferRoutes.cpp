#include "localrest/TransferRoutes.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/Downloader.h"
#include "core/Log.h"
#include "core/QFSObjectSource.h"
#include "core/Uploader.h"
#include "localrest/LocalServerSettings.h"
#include "localrest/RouteTask.h"
#include "utils/Error.h"
#include "utils/FileDescriptor.h"
#include "utils/FsIdentity.h"
#include "utils/PathUtil.h"

namespace qv::http {

namespace {

namespace fs = boost::filesystem;

// The desktop user a root daemon serves (WebUIAllowedUser, a name or a uid): the home folder its
// transfers stay in and the identity they use the user's paths with.
struct DesktopUser {
    fs::path home;
    std::optional<util::FsIdentity> identity;
};

// Nothing when the daemon runs as that user itself or no such user is set.
std::optional<DesktopUser> transferDesktopUser()
{
    const std::string user = confWebUIAllowedUser.get();
    if (::geteuid() != 0 || user.empty())
        return std::nullopt;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    uid_t uid = 0;
    const auto [ptr, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
    if (ec == std::errc() && ptr == user.data() + user.size())
        ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    else
        ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A user that cannot be looked up reaches nothing.
    if (!found || !found->pw_dir)
        return DesktopUser{"/nonexistent-user-home", std::nullopt};
    return DesktopUser{fs::path(found->pw_dir), util::lookUpFsIdentity(user)};
}

// The identity a transfer uses the user's paths with: the checked paths may be swapped for links
// before the transfer opens them, and the user's own rights then lead nowhere the user could not go.
std::optional<util::FsIdentity> transferIdentity()
{
    const auto user = transferDesktopUser();
    if (!user)
        return std::nullopt;
    if (!user->identity)
        throw JSONFailure("The desktop user is unknown", reply::forbidden);
    return user->identity;
}

std::vector<std::string> transferPaths(const nlohmann::json& body)
{
    const auto& list = body.at("localPaths");
    if (!list.is_array())
        throw JSONFailure("localPaths must be an array", reply::bad_request);
    return list.get<std::vector<std::string>>();
}

void transferOutcome(const char* sourceType, const std::string& path, const std::exception_ptr& error)
{
    nlohmann::json event{{"localPath", path}, {"sourceType", sourceType}};
    if (error) {
        event["type"] = "error";
        event["errorMessage"] = exceptionPtrWhat(error);
    } else {
        event["type"] = "success";
    }
    BaseHandler::pushEvent(BaseHandler::nextEventId(), event);
}

void restoreComplete(const QFSObject& object, const Downloader::Ptr& downloader)
{
    runRouteTask("restoreComplete", [&] {
        const auto path = object.getLocalPath().string();
        const auto error = downloader->getError();
        transferOutcome("restore", path, error);
        if (error)
            QV_ERROR("Restore {} by user's request failed", path);
        else
            QV_INFO("Finished restore {} by user's request", path);
    });
}

void backupComplete(const std::string& path, const Uploader::Ptr& uploader)
{
    runRouteTask("backupComplete", [&] {
        const auto error = uploader->getError();
        transferOutcome("backup", path, error);
        if (error)
            QV_ERROR("Backup {} by user's request failed", path);
        else
            QV_INFO("Finished backup {} by user's request", path);
    });
}

// The path the kernel reached when it opened the descriptor; none for one that no path names.
std::optional<fs::path> openedPath(int fd)
{
    std::array<char, PATH_MAX> target{};
    const auto link = fmt::format("/proc/self/fd/{}", fd);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || std::size_t(length) >= target.size() || target[0] != '/')
        return std::nullopt;
    return fs::path(std::string(target.data(), std::size_t(length)));
}

// Where the path leads for the identity: the part that exists resolved by the kernel with the
// identity's own rights, the part that does not exist yet kept as written. None when the identity
// may not look the path up (a folder on the way it may not enter, a file where a folder should
// be, a loop of links) or when the missing part climbs out of a missing folder with "..": the
// answer is the same whatever stands where the user may not look.
std::optional<fs::path> resolvedFor(const fs::path& path, const std::optional<util::FsIdentity>& identity)
{
    fs::path existing = path;
    fs::path missing;
    // Each round takes one name off the end, so the rounds end.
    while (true) {
        int error = 0;
        util::FileDescriptor opened(-1);
        {
            const util::FsIdentityScope asUser(identity);
            opened = util::FileDescriptor(::open(existing.c_str(), O_PATH | O_CLOEXEC));
            error = errno;
        }
        if (opened) {
            const auto real = openedPath(opened.get());
            if (!real)
                return std::nullopt;
            return missing.empty() ? *real : *real / missing;
        }
        if (error != ENOENT || !existing.has_relative_path())
            return std::nullopt;
        const auto name = existing.filename();
        if (name == "..")
            return std::nullopt;
        if (name != ".")
            missing = missing.empty() ? name : name / missing;
        existing = existing.parent_path();
    }
}

// One look at a job's folder with the identity's rights: 0 when it is a folder the identity may
// use as the job will, otherwise the error of the look.
int jobFolderError(const fs::path& path, FolderUse use, const std::optional<util::FsIdentity>& identity)
{
    const int mode = use == FolderUse::Read    ? R_OK | X_OK
                     : use == FolderUse::Write ? W_OK | X_OK
                                               : R_OK | W_OK | X_OK;
    const util::FsIdentityScope asUser(identity);
    const util::FileDescriptor folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return errno;
    // The system call itself, on the folder just opened: with AT_EACCESS the kernel checks the
    // thread's file-system identity, where the C library may instead compare the mode bits with
    // the effective user, root here. A daemon running as the user itself leaves that to the job.
    if (identity && ::syscall(SYS_faccessat2, folder.get(), "", mode, AT_EACCESS | AT_EMPTY_PATH) != 0)
        return errno;
    return 0;
}

} // namespace

void checkReachableByDesktopUser(const fs::path& path)
{
    if (!path.is_absolute())
        throw JSONFailure(fmt::format("{} is not an absolute path", path.string()), reply::bad_request);
    const auto user = transferDesktopUser();
    if (!user)
        return;
    if (!user->identity)
        throw JSONFailure("The desktop user is unknown", reply::forbidden);
    const auto resolved = resolvedFor(path, user->identity);
    const auto home = resolvedFor(user->home, user->identity);
    if (!resolved || !home || !util::hasParentOrEquals(*resolved, *home))
        throw JSONFailure(fmt::format("{} is outside the user's folders", path.string()), reply::forbidden);
}

bool lookAtJobFolder(const fs::path& path, FolderUse use)
{
    if (path.empty() || !path.is_absolute())
        return false;
    const auto user = transferDesktopUser();
    if (user && !user->identity)
        throw JSONFailure("The desktop user is unknown", reply::forbidden);
    const auto identity = user ? user->identity : std::nullopt;
    const int error = jobFolderError(path, use, identity);
    if (error == 0)
        return true;
    // Nothing a job could use stands there, as far as the user may see; the job's step says so.
    if (!identity || error == ENOENT || error == ENOTDIR)
        return false;
    const char* what = use == FolderUse::Read    ? "read"
                       : use == FolderUse::Write ? "write into"
                                                 : "read and write into";
    throw JSONFailure(fmt::format("{} is not a folder the user may {}", path.string(), what),
                      reply::forbidden);
}

MetaHandler PostRestore::createMetaHandler()
{
    return plainRoute<PostRestore>("Restore specified objects one time",
                                   "{\n\t\"localPaths\": [\"c:\\\\path1\", ... , \"c:\\\\pathN\"],\n"
                                   "\t\"keepOriginal\": true\n}\n");
}

void PostRestore::onHandle()
{
    checkLoggedIn();
    checkJsonConentType();
    const auto body = nlohmann::json::parse(getRequest().body);
    const auto paths = transferPaths(body);
    const bool keepOriginal = body.at("keepOriginal").get<bool>();
    for (const auto& path : paths)
        checkReachableByDesktopUser(path);
    const auto identity = transferIdentity();
    for (const auto& path : paths) {
        // A local path maps to the same path below the device's backup folder.
        QFSObject object = svc<AccountInfo>()->getDeviceRoot();
        object.setId(0);
        object.setLocalPath(path);
        object.setTrunkPath(object.getTrunkPathBased(path));
        QV_INFO("Started restore \"{}\" (Keep Original :{}) by user request", path, keepOriginal);
        const auto downloader = Downloader::create();
        downloader->setKeepOriginalDefault(keepOriginal);
        downloader->setFileIdentity(identity);
        downloader->signalFinished.connect([object](const Downloader::Ptr& done) { restoreComplete(object, done); });
        downloader->download(object);
    }
    getReply().status = reply::no_content;
}

MetaHandler PostBackup::createMetaHandler()
{
    return plainRoute<PostBackup>("Backup specified objects one time",
                                  "{\n\t\"localPaths\": [\"c:\\\\path1\", ... , \"c:\\\\pathN\"]\n}\n");
}

void PostBackup::onHandle()
{
    checkLoggedIn();
    checkJsonConentType();
    const auto paths = transferPaths(nlohmann::json::parse(getRequest().body));
    for (const auto& path : paths)
        checkReachableByDesktopUser(path);
    const auto identity = transferIdentity();
    for (const auto& path : paths) {
        QV_INFO("Started backup \"{}\" by user's request", path);
        const auto uploader = Uploader::create();
        uploader->setFileIdentity(identity);
        uploader->signalComplete.connect([path](const Uploader::Ptr& done) { backupComplete(path, done); });
        const auto folder =
            svc<QFSObjectSource>()->createDirectoryAndParents(fs::path(path).parent_path(), false, nullptr);
        if (!folder)
            throw std::runtime_error(fmt::format("Cannot create the cloud folder of {}", path));
        uploader->recursiveUpload(path, *folder);
    }
    getReply().status = reply::no_content;
}

} // namespace qv::http
