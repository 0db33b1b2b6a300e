/*
 * Turns signals of the daemon into events on UiEventsQueue and into changes of the application
 * status. The lifecycle listeners for plain success and for errors take computeAppStatus() before
 * their update and compare it afterwards, so an appStatus event follows only a real difference.
 * Job status changes and transfers meet in one process-wide counter, which tells just the moves
 * between idle and busy. connectCoreListeners() attaches the slots once and chooses the set by
 * confRichUi. Without it no job or transfer slot is connected, so the counter stays at zero.
 */
#include "localrest/CoreListeners.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/DaemonSettings.h"
#include "core/Log.h"
#include "localrest/AppStatus.h"
#include "localrest/FileAccessHistoryDAO.h"
#include "localrest/JobFacts.h"
#include "localrest/UiEventsQueue.h"
#include "utils/Time.h"

namespace qv::http {

namespace {

// The job status code of Running.
constexpr int LISTENER_RUNNING_STATUS = 4;

// Running jobs and transfers under way, added together. Each start needs one matching end, else
// the sum never returns to zero and the idle event stays out.
std::atomic<int> activityCounter{0};

bool listenerIsSignIn(const std::string& step)
{
    return step == "authenticate" || step == "login";
}

bool listenerIsServiceHealth(const std::string& step)
{
    return step == "cloudFreeSpace" || step == "connection";
}

void listenerPush(const nlohmann::json& event)
{
    // The push does not ask accumulates(); a listener that wants to spare the work tests that
    // itself before it builds the event.
    auto& queue = UiEventsQueue::instance();
    queue.push(queue.nextId(), event);
}

void listenerRefreshStatus(const std::string& before)
{
    // An update that leaves the computed status as it was pushes nothing.
    if (computeAppStatus() != before)
        pushAppStatusEvent();
}

// One appStatus event when the daemon becomes busy (first running job or transfer) and one when it
// becomes idle; the counter moves under the queue's mutex so that simultaneous ends count once.
void listenerCountActivity(int change)
{
    // Held over the count, the test and the push, so that the order of the pushed status events is
    // the order in which the counter moved.
    std::lock_guard lock(UiEventsQueue::instance().mutex());
    const int before = activityCounter.fetch_add(change);
    const int after = before + change;
    // From 0 to 1 or from 1 to 0 exactly one side is zero and the event goes out; from 1 to 2
    // neither is, so nothing happens. The counter has moved by now even if the queue does not
    // accumulate, which keeps starts and ends balanced.
    if (UiEventsQueue::instance().accumulates() && (before == 0) != (after == 0))
        pushAppStatusEvent();
}

// The signals' raisers must never see a listener's failure.
template <typename Body>
void listenerGuarded(const Body& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        QV_ERROR("{}", e.what());
    }
}

} // namespace

void coreLifecycleEventSuccessListener(const std::string& step, const std::string& details)
{
    listenerGuarded([&] {
        // The details key is left out, not sent empty, when the step brings none.
        nlohmann::json event{{"type", "success"}, {"sourceType", step}};
        if (!details.empty())
            event["details"] = details;
        // Pushed ahead of the status update, so this listener queues the success before the
        // appStatus event it may cause.
        listenerPush(event);
        const auto before = computeAppStatus();
        // For a sign-in step the details are handed to the status as well. A step of neither group
        // leaves the status alone.
        if (listenerIsSignIn(step))
            appStatusSignedIn(details);
        else if (listenerIsServiceHealth(step))
            appStatusErrorCleared();
        listenerRefreshStatus(before);
    });
}

void coreLifecycleEventSuccessListenerJson(const std::string& step, const nlohmann::json& details)
{
    // Just queues the event, with the details as nested JSON; the status is not touched here,
    // whatever the step.
    listenerGuarded([&] {
        auto& queue = UiEventsQueue::instance();
        const auto id = queue.nextId();
        queue.push(id, nlohmann::json{{"type", "success"}, {"sourceType", step}, {"details", details}});
    });
}

void coreLifecycleEventErrorListener(const std::string& step, const std::string& message, const std::string& key)
{
    // The accumulates() test spares only the event. The status is updated in either case, so it is
    // right for a client that asks later.
    listenerGuarded([&] {
        if (UiEventsQueue::instance().accumulates())
            listenerPush({{"type", "error"}, {"sourceType", step}, {"errorMessage", message}, {"errorKey", key}});
        const auto before = computeAppStatus();
        if (listenerIsSignIn(step))
            appStatusSignInFailed(message, key);
        else if (listenerIsServiceHealth(step))
            appStatusErrorRaised(message);
        listenerRefreshStatus(before);
    });
}

void jobSetStatusChangedListener(JobStatus::JobStatus newStatus, JobStatus::JobStatus oldStatus, JobSet&)
{
    // The new status is tested first: a change from 2 to 4 adds one, from 4 to 5 takes one away,
    // and from 2 to 5 leaves the counter alone.
    if (static_cast<int>(newStatus) == LISTENER_RUNNING_STATUS)
        listenerCountActivity(1);
    else if (static_cast<int>(oldStatus) == LISTENER_RUNNING_STATUS)
        listenerCountActivity(-1);
}

void fileUploadListener(bool started, const boost::filesystem::path&)
{
    // Shares the counter with the jobs: a job that starts and then uploads one file goes 0, 1, 2,
    // and back over 1 to 0, which makes one busy and one idle event.
    listenerCountActivity(started ? 1 : -1);
}

void fileDownloadListener(bool started, const boost::filesystem::path&)
{
    listenerCountActivity(started ? 1 : -1);
}

void jobReportListener(const nlohmann::json& report)
{
    listenerGuarded([&] {
        if (UiEventsQueue::instance().accumulates())
            listenerPush({{"type", "jobReport"}, {"report", report}});
    });
}

void qfsObjectChangedListener(const JobSetPtr& job, const QFSObject& object, QFSObject::Event event,
                              const std::string& details)
{
    listenerGuarded([&] {
        // Tested before the job is described and the JSON is built, since this runs on the raising
        // thread for each object change.
        if (!UiEventsQueue::instance().accumulates())
            return;
        const auto description = describeJob(job);
        listenerPush({{"type", "fileChanged"},
                      {"file",
                       {{"lastStateChange", static_cast<std::int64_t>(util::nowLocalTime())},
                        {"job", description.name},
                        {"jobType", description.type},
                        {"localPath", object.getLocalPath().string()},
                        {"cloudPath", object.getTrunkPath().string()},
                        {"state", QFSObject::eventToString(event)},
                        {"details", details},
                        {"isFile", object.isFile()}}}});
    });
}

void connectCoreListeners()
{
    static std::once_flag connected;
    // A second connection would run each slot twice per signal, which would double the events and
    // the activity count.
    std::call_once(connected, [] {
        lifecycleEventSuccess.connect(&coreLifecycleEventSuccessListener);
        lifecycleEventSuccessJson.connect(&coreLifecycleEventSuccessListenerJson);
        lifecycleEventError.connect(&coreLifecycleEventErrorListener);
        // Read once, here: a later change of the setting does not alter the connections already
        // made.
        if (!confRichUi.getBool()) {
            // No history then, but the file managers still follow the states through its log.
            signalQfsObjectChanged.connect(
                [](JobSetPtr, const QFSObject& object, QFSObjectEvent, const std::string&) {
                    listenerGuarded([&] { svc<db::FileAccessHistoryDAO>()->noteChanged(object); });
                });
            signalDirectoryRemoved.connect([](JobSetPtr, const QFSObject& directory, bool) {
                listenerGuarded([&] { svc<db::FileAccessHistoryDAO>()->noteRemovedDirectory(directory); });
            });
            return;
        }
        signalJobSetStatusChanged.connect(&jobSetStatusChangedListener);
        signalFileUpload.connect(&fileUploadListener);
        signalFileDownload.connect(&fileDownloadListener);
        report::onJobReport.connect(&jobReportListener);
        signalQfsObjectChanged.connect(
            [](JobSetPtr job, const QFSObject& object, QFSObjectEvent event, const std::string& details) {
                // A slot of its own with its own guard, so a failing database write does not keep
                // the change from the events queue.
                listenerGuarded([&] { svc<db::FileAccessHistoryDAO>()->store(job, object, event, details); });
            });
        signalDirectoryRemoved.connect([](JobSetPtr job, const QFSObject& directory, bool purged) {
            listenerGuarded([&] { svc<db::FileAccessHistoryDAO>()->removeDirectory(job, directory, purged); });
        });
        signalQfsObjectChanged.connect(
            [](JobSetPtr job, const QFSObject& object, QFSObjectEvent event, const std::string& details) {
                qfsObjectChangedListener(job, object, event, details);
            });
    });
}

} // namespace qv::http
