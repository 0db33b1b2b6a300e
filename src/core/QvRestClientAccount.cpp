/*
 * Turns the cloud's file metadata endpoints into typed calls: each function builds a request, adds
 * share tokens where needed, sends it through restCall and reads the reply. Replies describing
 * objects pass through jsonToQFSObject, which checks the name and derives local and cloud paths
 * from the parent given by the caller, so a wrong parent yields wrong paths. The find functions
 * throw on failure, while their get counterparts log it and return nothing. State changes share
 * one process-wide count of refusals, which can end the process once the local mirror has drifted
 * too far from the cloud.
 */
#include "core/QvRestClientAccount.h"

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "core/ReplyNumbers.h"
#include "core/RestAccountShared.h"
#include "http/Message.h"
#include "utils/Error.h"
#include "utils/Time.h"

namespace qv::rest {

namespace {

// A state change refused this many times means the mirror no longer matches the cloud.
constexpr int REFUSED_STATES_BEFORE_RESTART = 51;
// Shared by the threads of all jobs, hence atomic. A successful state change does not lower it, so
// refusals add up over the life of the process.
std::atomic<int> refusedStateChanges{0};

std::string objectName(const QFSObject& object)
{
    return object.getTrunkPath().filename().string();
}

// The root is "/" whatever its name. A child "docs" of the trunk root becomes "/docs", below a
// parent with no cloud path it is just "docs", and elsewhere the parent's own path is extended.
QFSObject::Path cloudPathOf(const QFSObject& parent, const std::string& name, bool isRoot)
{
    if (isRoot)
        return "/";
    if (parent.getType() != QFSObject::TRUNK_ROOT) {
        if (parent.getTrunkPath().empty())
            return name;
        return parent.getTrunkPathBased(name);
    }
    return QFSObject::Path("/") / name;
}

// The reset has to come first, because nothing after the exit call would run.
void restartForOutdatedDatabase()
{
    svc<db::DAOService>()->reset();
    QV_INFO("Local DB outdated. Restarting to re-populate local DB");
    util::exit(util::normalExit);
}

} // namespace

// The name becomes one component of a local path, so it must not climb or add levels ("..",
// "a/b"), and a NUL would cut the path short in system calls. An empty name would point at the
// folder itself.
bool isSafeObjectName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Missing ids, type, state, name, size or times throw; only the share token and share owner flag
// have defaults. A caller reading a list therefore has to expect one bad entry to raise an
// exception.
QFSObject jsonToQFSObject(const nlohmann::json& json, const QFSObject& parent)
{
    QFSObject object;
    object.setId(memberInteger<QfsId>(json, "objectId"));
    object.setParentId(memberInteger<QfsId>(json, "parentId"));
    object.setType(QFSObject::Type(memberInteger<std::int32_t>(json, "type")));
    object.setState(QFSObject::State(memberInteger<std::int32_t>(json, "state")));
    // The cloud marks a root by making it its own parent, for example objectId 7 with parentId 7.
    // This must be read before the parent id is replaced by 0 further down.
    const bool isRoot = object.getId() == object.getParentId();
    const std::string rawName = json.at("name").get<std::string>();
    // A root may be nameless; any name it has still becomes a component of its local path.
    if (!(isRoot && rawName.empty()) && !isSafeObjectName(rawName))
        QV_THROW(UnsafeNameError(
            fmt::format("Cloud object {} named \"{}\" has an unsafe name", object.getId(), shownText(rawName)),
            object.isFile()));
    const std::string name = object.getTrunkPathBased(rawName).filename().string();

    // The parent supplies the local side too. A root keeps its name here although its cloud path
    // is plain "/".
    object.setLocalPath(parent.getLocalPathBased(name));
    object.setTrunkPath(cloudPathOf(parent, name, isRoot));
    if (isRoot)
        object.setParentId(0);
    object.setSize(memberInteger<std::uint64_t>(json, "size"));
    object.setLastModified(json.at("lastModified").get<QFSObject::TimePoint>());
    object.setLastChanged(json.at("lastChanged").get<QFSObject::TimePoint>());
    object.setUploaded(json.at("uploaded").get<QFSObject::TimePoint>());
    object.setXShareToken(json.value("xShareToken", std::string()));
    object.setShareOwner(json.value("shareOwner", false));
    return object;
}

template <> QFSObject jsonToQfsObjectEntry<QFSObject>(const nlohmann::json& json, const QFSObject& parent)
{
    return jsonToQFSObject(json, parent);
}

// Hands the entry on untouched for callers that want the raw JSON: no paths are built and the name
// is not checked.
template <> nlohmann::json jsonToQfsObjectEntry<nlohmann::json>(const nlohmann::json& json, const QFSObject&)
{
    return json;
}

namespace {

constexpr std::int32_t NOT_FOUND = 404;

// Keeps "not there" apart from "could not tell": a 404 gives nullopt, while any other status
// outside 200-299, or a body that is not an object, throws.
std::optional<QFSObject> metadataReply(const RestRequest& request, const QFSObject& parent)
{
    const RestReply reply = restCall(request);
    if (reply.status == NOT_FOUND)
        return std::nullopt;
    if (reply.status < 200 || reply.status > 299 || !reply.json.is_object())
        QV_THROW(std::runtime_error(fmt::format("{} answered {}", request.resource(), reply.status)));
    return jsonToQFSObject(reply.json, parent);
}

} // namespace

std::optional<QFSObject> findFileMetadata(QfsId id, const XShareToken& xShareToken, const QFSObject& parent)
{
    RestRequest request;
    request.method("GET").resource(fmt::format("/files/metadata/{}", id));
    addShareHeader(request, xShareToken);
    return metadataReply(request, parent);
}

std::optional<QFSObject> findFileMetadataByParentShareToken(QfsId id, const QFSObject& parent)
{
    RestRequest request;
    request.method("GET").resource(fmt::format("/files/metadata/{}", id));
    if (!parent.getXShareToken().empty()) {
        // The token and the parentId query go together; without a token the plain request is sent.
        request.headers()["X-Parent-Share-Token"] = parent.getXShareToken();
        request.resource() += fmt::format("?parentId={}", parent.getId());
    }
    return metadataReply(request, parent);
}

// Empty means either not found or failed, so a caller must not conclude from it that the object
// was deleted. Use findFileMetadata where that difference matters.
std::optional<QFSObject> getFileMetadata(QfsId id, const XShareToken& xShareToken, const QFSObject& parent)
{
    try {
        if (auto object = findFileMetadata(id, xShareToken, parent))
            return object;
        QV_ERROR("Get File Metadata failed: object {} not found", id);
    } catch (const std::exception& e) {
        QV_ERROR("Get File Metadata failed: {}", e.what());
    }
    return std::nullopt;
}

std::optional<QFSObject> getFileMetadataByParentShareToken(QfsId id, const QFSObject& parent)
{
    try {
        if (auto object = findFileMetadataByParentShareToken(id, parent))
            return object;
        QV_ERROR("Get File Metadata by Id failed: object {} not found", id);
    } catch (const std::exception& e) {
        QV_ERROR("Get File Metadata by Id failed: {}", e.what());
    }
    return std::nullopt;
}

// Returns the chain of objects along the path. If an element cannot be read, the error is logged
// and those before it are still returned, so the result may be shorter than the path.
std::vector<QFSObject> getFileMetadata(const QFSObject::Path& cloudPath,
                                       std::optional<std::time_t> lastModified)
{
    std::vector<QFSObject> objects;
    try {
        RestRequest request;
        request.method("GET")
            .resource("/files/metadata/ids?path=" + http::urlEncode(cloudPath.generic_string()))
            .attempts(1);
        if (lastModified)
            request.headers()["X-Last-Modified-ISO"] = util::toIsoString(*lastModified);
        const RestReply reply = restCall(request);
        if (!reply.json.is_array())
            return objects;
        QFSObject parent;
        // Each element is the parent of the next, so the order of the reply matters: the paths of
        // the second are built from the first, and so on down.
        for (const auto& element : reply.json) {
            objects.push_back(jsonToQFSObject(element, parent));
            parent = objects.back();
        }
    } catch (const std::exception& e) {
        QV_ERROR("Get File Metadata by path failed: {}", e.what());
    }
    return objects;
}

std::string getObjectPath(QfsId id, const XShareToken& xShareToken)
{
    RestRequest request;
    request.method("GET").resource(fmt::format("/files/metadata/path/{}", id));
    addShareHeader(request, xShareToken);
    return restCall(request).json.at("objectPath").get<std::string>();
}

nlohmann::json getObjectSize(const QFSObject& object)
{
    RestRequest request;
    request.method("GET").resource(fmt::format("/files/metadata/size/{}", object.getId()));
    addShareHeader(request, object.getXShareToken());
    return restCall(request).json;
}

// The new name is taken from the object's cloud path, which must therefore already hold it.
void putFileMetadataName(const QFSObject& object)
{
    RestRequest request;
    request.method("PUT")
        .resource(fmt::format("/files/metadata/name/{}", object.getId()))
        .body({{"name", objectName(object)}});
    addShareHeader(request, object.getXShareToken());
    if (restCall(request).status == 404)
        QV_THROW(std::runtime_error("Object not found in cloud"));
}

void putFileMetadataParent(const QFSObject& object)
{
    RestRequest request;
    request.method("PUT")
        .resource(fmt::format("/files/metadata/parent/{}", object.getId()))
        .body({{"parentId", object.getParentId()}});
    addShareHeader(request, object.getXShareToken());
    if (restCall(request).status == 404)
        QV_THROW(std::runtime_error("Object not found in the cloud"));
}

// Sends the state already set in the object. QFSObjectSource::changeObjectState stores the object
// in the mirror only after this returns, so a throw here leaves the mirror's row as it was.
void putFileMetadataState(const QFSObject& object)
{
    RestRequest request;
    request.method("PUT")
        .resource(fmt::format("/files/metadata/state/{}", object.getId()))
        .body({{"newState", std::int32_t(object.getState())}});
    addShareHeader(request, object.getXShareToken());
    if (restCall(request).status != 404)
        return;
    // The old value is compared, so refusals 1 to 51 (old values 0 to 50) throw and the 52nd
    // resets the database and exits. In SDK mode the count is not touched and the process is never
    // ended from here.
    if (confSdkMode.getBool() || refusedStateChanges++ < REFUSED_STATES_BEFORE_RESTART)
        QV_THROW(std::runtime_error("Object not found in cloud"));
    restartForOutdatedDatabase();
}

CreateResponse readCreateResponse(const RestReply& reply)
{
    CreateResponse response;
    const nlohmann::json locations = reply.findHeader("Location");
    if (locations.is_array()) {
        for (const auto& location : locations) {
            // The id is the last path segment: "/files/42" and "42" both give 42. With several
            // Location values the last one wins, and a segment that does not start with a number
            // makes stoll throw.
            const std::string value = location.get<std::string>();
            const auto slash = value.rfind('/');
            response.objectId = std::stoll(slash == std::string::npos ? value : value.substr(slash + 1));
        }
    }
    response.xShareToken = firstHeader(reply, "X-Share-Token");
    if (reply.json.is_object()) {
        CommitCreateResponse commit;
        if (reply.json.contains("uploaded"))
            commit.uploaded = reply.json.at("uploaded").get<QFSObject::TimePoint>();
        // Set for any object body, even one without "uploaded".
        response.commit = commit;
    }
    return response;
}

// Running out of space is reported through overLimit, not thrown, whether it arrives as a 507
// reply or as an HttpError that isOverLimitRefusal recognises. A 404 throws, and other
// unsuccessful statuses return a response with neither an id nor overLimit set.
CreateResponse postFilesCopy(const CopyInfo& info)
{
    nlohmann::json body{{"objectId", info.objectId}, {"parentId", info.parentId}, {"name", info.name}};
    if (!info.xShareToken.empty())
        body["xShareToken"] = info.xShareToken;
    RestRequest request;
    request.method("POST").resource("/files/copy").body(body);
    addHeaderIfSet(request, "X-Parent-Share-Token", info.parentShareToken);
    try {
        const RestReply reply = restCall(request);
        if (isSuccess(reply))
            return readCreateResponse(reply);
        CreateResponse response;
        if (reply.status == 507)
            response.overLimit = true;
        if (reply.status == 404)
            QV_THROW(std::runtime_error("Parent object not found"));
        return response;
    } catch (const http::HttpError& e) {
        if (!isOverLimitRefusal(e))
            throw;
    }
    CreateResponse response;
    response.overLimit = true;
    return response;
}

void emptyTrash()
{
    restCall(RestRequest().method("DELETE").resource("/files/trash"));
}

// The password is sent only when there is one. The link is read from the Location header, and its
// absence is treated as failure.
std::string postLinks(const std::vector<QfsId>& objectIds, const std::string& password)
{
    nlohmann::json body{{"objectIds", objectIds}, {"passwordProtected", !password.empty()}};
    if (!password.empty())
        body["password"] = password;
    const RestReply reply = restCall(RestRequest().method("POST").resource("/links").body(body));
    const std::string location = firstHeader(reply, "Location");
    if (location.empty())
        QV_THROW(std::runtime_error("Unknown location"));
    return location;
}

} // namespace qv::rest
