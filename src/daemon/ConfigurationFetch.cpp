/*
 * Talks to the service about job configurations and turns its answers into results the job
 * services can act on. Failures of a fetch or a submission end in a log line here, so callers
 * decide by the returned value or the changed flag alone.
 */
#include "daemon/ConfigurationFetch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "daemon/RealTimeReportSet.h"
#include "http/Message.h"
#include "utils/Error.h"

namespace qv {

ConfigurationFetch fetchJobConfiguration(const char* kind, std::int64_t deviceId, const char* failure,
                                         nlohmann::json& document)
{
    try {
        const auto reply =
            rest::restCall(rest::RestRequest().method("GET").resource(fmt::format("/devices/{}/{}", kind, deviceId)));
        // Status 404 gives None, and so does a 200 whose body is a list; a 500 matches neither
        // test, is logged and gives Failed.
        if (reply.status == 404 || (reply.status >= 200 && reply.status <= 299 && !reply.json.is_object()))
            return ConfigurationFetch::None;
        if (reply.status >= 200 && reply.status <= 299) {
            // The caller's document is written only on this path; after None or Failed it holds
            // what it held before.
            document = reply.json;
            return ConfigurationFetch::Document;
        }
        QV_ERROR(fmt::runtime(failure), fmt::format("HTTP status {}", reply.status));
    } catch (...) {
        QV_ERROR(fmt::runtime(failure), currentExceptionWhat());
    }
    return ConfigurationFetch::Failed;
}

void handleSubmissionFailure(const char* kind, std::atomic<bool>& serviceChanged)
{
    try {
        // Throws the exception being handled again to sort it by type; called outside a catch
        // block, this would terminate the process.
        throw;
    } catch (const http::HttpError& e) {
        const int status = e.reply().status;
        if (status >= 400 && status <= 499) {
            serviceChanged = true;
            QV_ERROR("Put {} configuration conflict or error. Using service side configuration. {}", kind, e.what());
            return;
        }
        QV_ERROR("Put {} configuration failed: {}", kind, e.what());
    } catch (...) {
        QV_ERROR("Put {} configuration failed: {}", kind, currentExceptionWhat());
    }
}

void restoreLastRuns(const std::vector<JobSet::Ptr>& jobs)
{
    for (const auto& job : jobs) {
        const auto latest = report::getLatestHba(job);
        // A job without a report keeps the start time and status it has.
        if (!latest.is_object())
            continue;
        if (latest.contains("timeStamp"))
            job->setLastStartCompleteTime(latest.at("timeStamp").get<TimePoint>());
        job->setLastStartCompleteStatus(JobStatus::fromString(latest.value("status", std::string())));
    }
}

} // namespace qv
