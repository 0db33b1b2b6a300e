#include "localrest/StatusRoutes.h"

#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/CoreSettings.h"
#include "core/EndpointsManager.h"
#include "core/Processes.h"
#include "core/SettingsManager.h"
#include "daemon/RealTimeReportSet.h"
#include "localrest/AppStatus.h"
#include "utils/Constants.h"
#include "utils/TextUtil.h"
#include "utils/Version.h"

#ifndef QV_GIT_COMMIT
#define QV_GIT_COMMIT "unknown"
#endif

namespace qv::http {

MetaHandler GetJobs::createMetaHandler()
{
    return plainRoute<GetJobs>("Return jobs list");
}

void GetJobs::onHandle()
{
    getReply().content = to_formatted_string(report::getLocalReport());
}

MetaHandler InfoGet::createMetaHandler()
{
    return plainRoute<InfoGet>("Return application status");
}

void InfoGet::onHandle()
{
    const AppStatus status = getAppStatus();
    const std::string user = svc<SettingsManager>()->get(KEY_USER_NAME);
    const auto endpoints = getEndpointsInfo(user);
    auto& account = *svc<AccountInfo>();
    nlohmann::json info{
        {"user", user},
        {"serviceBackend", endpoints.backend},
        {"kessomUrl", endpoints.webUrl},
        {"version", svc<ClientInfo>()->getVersionExt()},
        {"buildTag", QV_BUILD_TAG},
        {"envTag", confEnvTag.get()},
        {"devicename", account.getHostName()},
        {"deviceId", account.getDeviceId()},
        {"authStatus", status.authStatus},
        {"authMessage", status.authMessage},
        {"isAuthenticated", status.isAuthenticated},
        {"pid", std::uint32_t(platform::getpid())},
        {"gitCommit", QV_GIT_COMMIT},
        {"gitCommitPackage", confGitPackage.get()},
        {"appStatus", status.appStatus},
        {"errorMessage", status.errorMessage},
    };
    if (status.isAuthenticated) {
        const auto& stats = account.getStats();
        info["capacity"] = stats.capacity.load();
        info["maxFileLength"] = stats.maxFileLength.load();
        info["accountUsedSize"] = stats.accountUsedSize.load();
        info["activeSize"] = stats.activeSize.load();
        info["archivedSize"] = stats.archivedSize.load();
        info["versionSize"] = stats.versionSize.load();
        info["trashSize"] = stats.trashSize.load();
    }
    getReply().content = to_formatted_string(info);
}

} // namespace qv::http
