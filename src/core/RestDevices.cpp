#include <stdexcept>

#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/Log.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/ReplyNumbers.h"
#include "core/RestAccountShared.h"
#include "http/Message.h"
#include "utils/Error.h"
#include "utils/Uuid.h"

namespace qv::rest {

namespace {

constexpr std::uint64_t DEVICES_PAGE_SPAN = 1000;

// A route the heartbeat polls gets a few attempts only: the main loop must go on to its other
// listeners (and its watchdog report) while the service fails, and the next poll comes soon.
constexpr std::uint64_t POLLED_ROUTE_ATTEMPTS = 3;

nlohmann::json getPolled(const std::string& resource)
{
    return restCall(RestRequest().method("GET").resource(resource).attempts(POLLED_ROUTE_ATTEMPTS)).json;
}

std::int64_t deviceId()
{
    return svc<AccountInfo>()->getDeviceId();
}

void putDropped(const std::string& resource, const nlohmann::json& body, std::uint64_t attempts)
{
    restCall(RestRequest().method("PUT").resource(resource).body(body).attempts(attempts));
}

// A job id goes into the route's path: only the canonical identifier form may.
const std::string& checkedJobId(const std::string& jobId)
{
    if (!UUID(jobId).isWellFormed())
        QV_THROW(std::runtime_error(fmt::format("Invalid job id '{}'", jobId)));
    return jobId;
}

} // namespace

namespace DeviceActionTypes {
std::string toString(std::int32_t code)
{
    switch (code) {
    case StopBackup:
        return "StopBackup";
    case StartBackup:
        return "StartBackup";
    case BreakClientCache:
        return "BreakClientCache";
    case BreakClientDatabase:
        return "BreakClientDatabase";
    case BackupConfigModified:
        return "BackupConfigModified";
    case DeviceRemoved:
        return "DeviceRemoved";
    case StopSync:
        return "StopSync";
    case StartSync:
        return "StartSync";
    case DeviceConfigModified:
        return "DeviceConfigModified";
    case RestartClient:
        return "RestartClient";
    case EnableNetlog:
        return "EnableNetlog";
    case SubmitLog:
        return "SubmitLog";
    case Invoke:
        return "Invoke";
    default:
        return "Unknown";
    }
}
} // namespace DeviceActionTypes

SyncShare jsonToSyncShare(const nlohmann::json& json)
{
    SyncShare share;
    share.id = memberInteger<std::int64_t>(json, "id");
    share.sharedObjectId = memberInteger<std::int64_t>(json, "sharedObjectId");
    share.permissions = memberInteger<std::int32_t>(json, "permissions");
    share.state = SyncShare::State(memberInteger<std::int32_t>(json, "state"));
    share.shareeEmail = json.at("shareeEmail").get<std::string>();
    share.message = json.at("message").get<std::string>();
    share.xShareToken = json.at("xShareToken").get<std::string>();
    share.objectName = json.at("objectName").get<std::string>();
    share.updated = json.at("updated").get<std::string>();
    share.isOwner = json.at("isOwner").get<bool>();
    return share;
}

SyncEvent jsonToSyncEvent(const nlohmann::json& json)
{
    SyncEvent event;
    event.id = memberInteger<std::int64_t>(json, "id");
    event.objectId = memberInteger<std::int64_t>(json, "objectId");
    event.parentId = memberInteger<std::int64_t>(json, "parentId");
    event.xShareToken = json.value("xShareToken", std::string());
    event.type = SyncEvent::Type(memberInteger<std::int32_t>(json, "type"));
    return event;
}

nlohmann::json getDeviceById(std::int64_t id)
{
    return restGet(fmt::format("/devices/{}", id));
}

nlohmann::json getDeviceByHostName(const std::string& hostName)
{
    return restGet("/devices/" + http::urlEncode(hostName));
}

nlohmann::json getDevices()
{
    try {
        nlohmann::json devices;
        std::uint64_t first = 0;
        do {
            RestRequest request;
            request.method("GET").resource("/devices");
            request.headers()["Range"] = fmt::format("devices={}-{}", first, first + DEVICES_PAGE_SPAN);
            const RestReply reply = restCall(request);
            if (reply.json.is_null())
                QV_THROW(std::runtime_error("Get Devices return empty response"));
            if (devices.is_null())
                devices = reply.json;
            else
                devices.insert(devices.end(), reply.json.begin(), reply.json.end());
            first = nextPageStart(firstHeader(reply, "Content-Range"), "Get Devices", first);
        } while (first != 0);
        return devices;
    } catch (const std::exception& e) {
        QV_ERROR("Get Devices failed: {}", e.what());
        throw;
    }
}

nlohmann::json getAccountSubscriptionLimits()
{
    return restGet("/account/subscription/limits");
}

nlohmann::json getAccountUsage()
{
    return restGet("/account/usage");
}

nlohmann::json getAccountSubscription()
{
    return restGet("/account/subscription");
}

nlohmann::json getAccountInformation()
{
    return restGet("/account/information");
}

nlohmann::json getBackupConfig(std::int64_t id)
{
    return restGet(fmt::format("/devices/backupconfiguration/{}", id));
}

nlohmann::json getDeviceConfig(std::int64_t id)
{
    return restGet(fmt::format("/devices/deviceconfiguration/{}", id));
}

nlohmann::json postDevice(const nlohmann::json& deviceInfo)
{
    return restPost("/devices", deviceInfo);
}

nlohmann::json putBackupConfig(std::int64_t id, const nlohmann::json& configuration)
{
    return restPut(fmt::format("/devices/backupconfiguration/{}", id), configuration);
}

nlohmann::json putDeviceConfig(std::int64_t id, const nlohmann::json& configuration)
{
    return restPut(fmt::format("/devices/deviceconfiguration/{}", id), configuration);
}

void putJobReportsCurrent(const nlohmann::json& report)
{
    putDropped(fmt::format("/devices/reporting/current/{}", deviceId()), report, 1);
}

void putJobReport(const std::string& jobId, const nlohmann::json& report)
{
    restPut(fmt::format("/devices/reporting/{}/{}", deviceId(), checkedJobId(jobId)), report);
}

void putJobReportError(const std::string& jobId, const nlohmann::json& report)
{
    restPut(fmt::format("/devices/reporting/errors/{}/{}", deviceId(), checkedJobId(jobId)), report);
}

nlohmann::json getDevicesReportingLatest()
{
    try {
        return restGet(fmt::format("/devices/reporting/{}?filter=latest", deviceId()));
    } catch (...) {
        return nlohmann::json::object();
    }
}

nlohmann::json getDeviceActionEvents(std::int64_t id)
{
    try {
        return getPolled(fmt::format("/devices/events/actions/{}", id));
    } catch (const std::exception& e) {
        QV_ERROR("Get actions for device failed: {}", e.what());
    }
    return nullptr;
}

std::optional<SyncEvent> getDevicesEventsSyncLatest()
{
    try {
        const nlohmann::json reply = getPolled("/devices/events/sync/latest");
        if (reply.is_object())
            return jsonToSyncEvent(reply);
    } catch (const std::exception& e) {
        QV_ERROR("Get DevicesEventsSyncLatest failed: {}", e.what());
    }
    return std::nullopt;
}

std::vector<SyncEvent> getDevicesEventsSync(std::int64_t lastEventId)
{
    std::vector<SyncEvent> events;
    try {
        const nlohmann::json reply = restGet(fmt::format("/devices/events/sync/latest/{}", lastEventId));
        if (!reply.is_array())
            return events;
        for (const auto& element : reply)
            events.push_back(jsonToSyncEvent(element));
    } catch (const std::exception& e) {
        QV_ERROR("Get DevicesEventsSync failed: {}", e.what());
    }
    return events;
}

void forEachSyncShares(const std::function<void(const SyncShare&, const nlohmann::json&)>& callback)
{
    const nlohmann::json reply = restGet("/shares");
    // A refusal is no empty list: a caller must not read it as "no share left".
    if (!reply.is_array())
        QV_THROW(std::runtime_error("GET /shares answered no list"));
    for (const auto& element : reply) {
        try {
            callback(jsonToSyncShare(element), element);
        } catch (const std::exception& e) {
            QV_ERROR("Sync share info is corrupted: {}", e.what());
        }
    }
}

} // namespace qv::rest
