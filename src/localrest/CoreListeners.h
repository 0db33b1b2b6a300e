// The listeners that turn the daemon's process-wide signals (lifecycle steps, job status,
// transfers, job reports, file states) into UI events and keep the application status current.
// They run on the thread that raises the signal; failures inside them are logged, never thrown
// back into the uploader, monitor or downloader that raised it.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/QFSObject.h"
#include "core/Signals.h"

namespace qv::http {

void coreLifecycleEventSuccessListener(const std::string& step, const std::string& details);
void coreLifecycleEventSuccessListenerJson(const std::string& step, const nlohmann::json& details);
void coreLifecycleEventErrorListener(const std::string& step, const std::string& message, const std::string& key);
void jobSetStatusChangedListener(JobStatus::JobStatus newStatus, JobStatus::JobStatus oldStatus, JobSet& job);
void fileUploadListener(bool started, const boost::filesystem::path& path);
void fileDownloadListener(bool started, const boost::filesystem::path& path);
void jobReportListener(const nlohmann::json& report);
void qfsObjectChangedListener(const JobSetPtr& job, const QFSObject& object, QFSObject::Event event,
                              const std::string& details);

// Connects the listeners (and the file-access history's slots) to the signals, once per process:
// the lifecycle listeners always, the others only with RichUI on.
void connectCoreListeners();

} // namespace qv::http
