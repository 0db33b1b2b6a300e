/*
 * Runs a self-renewing poll cycle and turns what it brings into signals. The events timer asks for
 * a batch through sigRequestEvents, the batch comes back through sltGetRequestFinished, and only
 * then is the timer armed again. ProcessEvent splits errors, successes and commands over three
 * private methods, which pick the signal from the event's fields. m_running is the shared switch:
 * stop() clears it, also from inside error handling, and restartTimer() then leaves the cycle
 * ended until start(). A second, repeating timer runs beside this one and asks for status.
 */
#include "EventHandler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include "Settings.h"

namespace {

const QString MASK = QStringLiteral("***");

// Keys whose values are secrets or links wherever they stand in an event.
const char* const SECRET_KEYS[] = {"autologinToken", "xShareToken", "token", "password", "link"};

// Works on its own copy, so the caller's object is unchanged, and looks just at the object's own
// keys: values nested deeper need a further call, as loggableText makes for details. An absent key
// is not added, so the log still shows which fields the event had.
QJsonObject masked(QJsonObject object)
{
    for (const char* key : SECRET_KEYS)
        if (object.contains(key))
            object.insert(key, MASK);
    return object;
}

} // namespace

EventHandler::EventHandler() : QObject(nullptr), m_eventsTimer(this), m_infoTimer(this)
{
    // Single shot, because the next poll must wait for the previous batch: a repeating timer would
    // send requests on top of a slow answer.
    m_eventsTimer.setSingleShot(true);
    // Repeats by itself, so unlike the polling it does not depend on an answer. The first tick
    // comes 5 s after start().
    m_infoTimer.setInterval(5000);
    connect(&m_eventsTimer, &QTimer::timeout, this, [this] {
        m_eventsTimer.stop();
        Q_EMIT sigRequestEvents();
    });
    connect(&m_infoTimer, &QTimer::timeout, this, &EventHandler::sltOnRestInfoTimer);
}

QString EventHandler::loggableText(const Rest::Event& event)
{
    // Text that does not parse as a JSON object gives an empty object here, so the result is then
    // {} and not the raw text.
    QJsonObject object = masked(QJsonDocument::fromJson(event.toJsonString().toUtf8()).object());
    // A refresh token travels in "details"; a web link (with its credentials) in details' "message".
    if (event.type == Rest::Event::Success && event.sourceType == "authRefreshToken" &&
        object.contains("details"))
        object.insert("details", MASK);
    // Details may also be plain text, which has no keys to mask. A refresh token's details have
    // just become a string above, so they skip this block.
    if (object.value("details").isObject()) {
        QJsonObject details = masked(object.value("details").toObject());
        if (event.type == Rest::Event::Cloudfs && details.contains("message"))
            details.insert("message", MASK);
        // The details were taken out as a copy, so the masked ones must be put back.
        object.insert("details", details);
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The first poll comes after pollInterval, not at once. A call while already running restarts both
// waits and emits both states again.
void EventHandler::start()
{
    qDebug() << "Starting event handler";
    m_running = true;
    // The error state stays raised until an authenticate success or reEmitSetErrorState() lowers
    // it.
    Q_EMIT emitSetErrorState(true);
    Q_EMIT emitSetSyncState(true);
    m_eventsTimer.start(pollInterval);
    m_infoTimer.start();
}

void EventHandler::stop()
{
    qDebug() << "Stopping event handling";
    m_running = false;
    m_eventsTimer.stop();
    m_infoTimer.stop();
}

// Arms the next poll. After a sigRequestEvents the cycle goes on only once this runs, so an owner
// whose request brings no batch has to call it itself. After stop() it does nothing, which keeps a
// late answer from reviving the polling.
void EventHandler::restartTimer()
{
    if (m_running)
        m_eventsTimer.start(pollInterval);
}

void EventHandler::reEmitSetErrorState()
{
    Q_EMIT emitSetErrorState(false);
}

void EventHandler::sltOnRestInfoTimer()
{
    Q_EMIT sigRequestInfo();
}

// An empty batch simply arms the next poll. If an event calls stop(), the events after it are
// still dispatched, but restartTimer() then arms nothing.
void EventHandler::sltGetRequestFinished(QVector<Rest::Event> events)
{
    for (const Rest::Event& event : events)
        ProcessEvent(event);
    restartTimer();
}

void EventHandler::ProcessEvent(const Rest::Event& event)
{
    if (event.type != Rest::Event::FileChanged)
        qDebug().noquote() << "EVENT:" << loggableText(event);
    switch (event.type) {
    case Rest::Event::Error:
        processError(event);
        return;
    case Rest::Event::Success:
        qDebug().noquote() << loggableText(event);
        processSuccess(event);
        return;
    default:
        processCommand(event);
        return;
    }
}

// The source decides first, then the key. A combination not listed emits nothing, such as
// addRestoreJob with a key other than ERROR_JOB_CONFLICT.
void EventHandler::processError(const Rest::Event& event)
{
    const QString& source = event.sourceType;
    const QString& key = event.errorKey;
    // Holds key by reference, so it must not outlive this call. The signals go out before stop(),
    // so a directly connected slot still sees isRunning() as true.
    auto loginFailed = [this, &key](bool stopPolling) {
        Q_EMIT sigLoginFailed(key);
        Q_EMIT sigError();
        if (stopPolling)
            stop();
    };
    if (source == "authenticate") {
        // Waiting is no failure: polling has to go on, or a later authenticate event could not
        // arrive.
        if (key == "AUTH_WAITING_FOR_AUTHENTICATION") {
            qDebug() << "Ignoring" << key;
            return;
        }
        loginFailed(true);
    } else if (source == "jobRetrieve") {
        loginFailed(true);
    } else if (source == "restore" || source == "share" || source == "showVersions") {
        Q_EMIT sigError(key);
    } else if (source == "connection") {
        qDebug() << "connection error";
        Q_EMIT sigConnectionFailed(key);
        Q_EMIT sigError();
    } else if (source == "cloudFreeSpace") {
        Q_EMIT sigError();
    } else if (source == "login") {
        // A failed login leaves the polling on, unlike authenticate. For the validation failure
        // sigLoginFailed carries the message text in place of the key, so receivers must cope with
        // both.
        if (key == "AUTH_CODE_OAUTH_VALIDATION_FAILED")
            Q_EMIT sigLoginFailed(event.errorMessage);
        else if (key == "AUTH_CODE_ALREADY_LOGGEDIN")
            qDebug() << "Ignoring" << key;
        else
            Q_EMIT sigLoginFailed(key);
    } else if (source == "appStart") {
        qDebug() << "startup fatal error";
        Q_EMIT sigLoginFailed(key);
        // Stopped before sigStopCore goes out, so no further poll is armed while the core shuts
        // down.
        stop();
        Q_EMIT sigStopCore();
    } else if (source == "addRestoreJob" && key == "ERROR_JOB_CONFLICT") {
        qDebug() << "Retrying createRestoreJob";
        Q_EMIT sigCreateRestoreError();
    }
}

void EventHandler::processSuccess(const Rest::Event& event)
{
    const QString& source = event.sourceType;
    if (source == "authenticate") {
        Q_EMIT emitSetErrorState(false);
    } else if (source == "jobRetrieve") {
        Q_EMIT sigLoginSuccess();
    } else if (source == "appStart") {
        Q_EMIT sigAppStart();
    } else if (source == "connection") {
        Q_EMIT sigConnectionSuccess();
    } else if (source == "readyForLogin") {
        Q_EMIT sigReadyForLogin();
    } else if (source == "syncShareAdded") {
        qDebug() << "Sync Share added event" << event.sharerEmail << event.message;
        Q_EMIT sigSyncShareAdded(event.sharerEmail, event.message);
    } else if (source == "syncShareRevoked") {
        qDebug() << "Sync Share revoked event";
        Q_EMIT sigSyncShareRevoked(event.details);
    } else if (source == "syncShareAccepted") {
        qDebug() << "Sync Share accepted event";
        Q_EMIT sigSyncShareAccepted(event.details);
    } else if (source == "authRefreshToken") {
        // An empty token is not passed on; the same holds for an empty job id below.
        if (!event.details.isEmpty())
            Q_EMIT sigRefreshToken(event.details);
    } else if (source == "addRestoreJob") {
        if (!event.details.isEmpty())
            Q_EMIT sigCreateRestoreFinished(event.details);
    } else if (source == "deviceCreated") {
        Q_EMIT sigNewDevice();
    } else if (source == "deviceCreate") {
        // No signal yet: the flag waits for the next generationBackupconfiguration event, which
        // may come in a later batch.
        m_deviceJustCreated = true;
    } else if (source == "generationBackupconfiguration") {
        // For example, deviceCreate followed by a generation of "7" emits sigNewDevice; another
        // "7" after that emits sigOldDevice, because the flag is cleared after one use. A
        // generation of "0" means a new device even without the flag.
        if (event.details == "0" || m_deviceJustCreated)
            Q_EMIT sigNewDevice();
        else
            Q_EMIT sigOldDevice();
        m_deviceJustCreated = false;
    }
}

void EventHandler::processCommand(const Rest::Event& event)
{
    // This switch only logs; the one below acts.
    switch (event.type) {
    case Rest::Event::Show:
    case Rest::Event::ShowVersions:
    case Rest::Event::Share:
    case Rest::Event::SyncShare:
    case Rest::Event::Backup:
    case Rest::Event::BackupJob:
    case Rest::Event::Restore:
    case Rest::Event::Cloudfs:
    case Rest::Event::CreateBackup:
    case Rest::Event::AddToBackup:
        qDebug().noquote() << loggableText(event);
        break;
    default:
        break;
    }
    // The check keeps first() from being called on an empty list. Of several paths only the first
    // is passed on.
    const QString firstLocalPath =
        event.localPaths.isEmpty() ? QString() : event.localPaths.first().toString();
    switch (event.type) {
    case Rest::Event::Show:
        // The second argument tells the receiver which view is wanted: "archived" or "show" here,
        // "versions" from ShowVersions.
        if (event.cloudPath.isEmpty())
            qDebug() << "No cloud path specified";
        else
            Q_EMIT sigShowOnSite(event.cloudPath, event.showArchived ? "archived" : "show", event.objectId,
                                 event.xShareToken);
        return;
    case Rest::Event::ShowVersions:
        if (event.cloudPath.isEmpty())
            qDebug() << "No cloud path specified";
        else
            Q_EMIT sigShowOnSite(event.cloudPath, "versions", event.objectId, event.xShareToken);
        return;
    case Rest::Event::Share:
        if (event.objectIds.isEmpty())
            qDebug() << "No object ids specified";
        else
            Q_EMIT sigGetSharedLink(event.cloudPath, event.objectIds.first());
        return;
    case Rest::Event::SyncShare:
        if (event.localPath.isEmpty())
            qDebug() << "No local path specified";
        else
            Q_EMIT sigCreateSyncShare(event.localPath, event.objectGuid);
        return;
    case Rest::Event::Backup:
        qDebug() << "Event type: Backup. Not implemented yet";
        return;
    case Rest::Event::Restore:
        qDebug() << "Event type: Restore. Not implemented yet";
        return;
    case Rest::Event::FileChanged:
        // The state is compared in lower case, so "Downloaded" matches too. The signal goes out
        // for each matching event, as no earlier one is remembered here.
        if (Settings::isCBClient() && event.file.filled && event.file.state.toLower() == "downloaded")
            Q_EMIT sigFirstFileDownloaded(event.file.localPath);
        return;
    case Rest::Event::Cloudfs:
        Q_EMIT sigCloudfsLinkArrived(event.message);
        return;
    case Rest::Event::JobReport:
        Q_EMIT sigJobReport(event);
        return;
    case Rest::Event::BackupJob:
    case Rest::Event::CreateBackup:
    case Rest::Event::AddToBackup:
        if (event.localPaths.isEmpty()) {
            qDebug() << "No local path specified";
        } else if (event.type == Rest::Event::BackupJob) {
            Q_EMIT sigCreateBackupJob(firstLocalPath);
        } else if (event.type == Rest::Event::CreateBackup) {
            Q_EMIT sigCreateBackup(firstLocalPath);
        } else {
            Q_EMIT sigAddToBackup(firstLocalPath);
        }
        return;
    default:
        return;
    }
}

#include "moc_EventHandler.cpp"
