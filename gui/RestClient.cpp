/*
 * Talks HTTP to a daemon on this machine and turns its JSON replies into signals. A slot builds a
 * path, passes it through send or sendChecked to the HttpClient, and a callback parses the text,
 * updates shared state and emits. The state is filled in steps: the info reply supplies the
 * capacity and device name, the name picks currentDevice from the device list, and the
 * configuration, restore and reset calls need that device's id. Three single-shot timers drive the
 * repeated attempts for the name, the GUID and the reset.
 */
#include "RestClient.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <memory>

#include "Partner.h"
#include "RestJob.h"
#include "RestJson.h"
#include "Settings.h"

namespace {

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Text that is not a JSON array gives an empty array, so callers cannot tell a failed or malformed
// reply from an empty list.
QJsonArray arrayFromText(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

} // namespace

RestClient::RestClient()
    : QObject(nullptr), httpClient(new HttpClient(this)), m_guidRetry(new QTimer(this)),
      m_resetRetry(new QTimer(this)), m_nameRetry(new QTimer(this))
{
    // Single-shot, because scheduleRetry starts the timer again for each further attempt; a
    // repeating timer would send the same attempt over and over.
    m_nameRetry->setSingleShot(true);
    m_guidRetry->setSingleShot(true);
    m_resetRetry->setSingleShot(true);
    // Registered by type so that signals carrying these values can be delivered through queued
    // connections, which copy their arguments.
    qRegisterMetaType<Rest::Event>();
    qRegisterMetaType<QVector<Rest::Event>>();
    qRegisterMetaType<Rest::Job::ProgressReport>();
}

RestClient::~RestClient()
{
    httpClient->deleteLater();
}

QString RestClient::constructUrl(const QString& path) const
{
    return QStringLiteral("http://%1:%2%3").arg(QStringLiteral("127.0.0.1"), QString::number(port), path);
}

// Reduces the network error to a flag for callers that need no more than success or failure. The
// text is passed on either way, so a callback that ignores ok has to cope with the text of a
// failed request.
void RestClient::send(qint32 method, const QString& path, const QByteArray& body,
                      std::function<void(bool ok, QString text)> finished)
{
    sendChecked(method, path, body,
                [finished = std::move(finished)](QNetworkReply::NetworkError error, QString text) {
                    finished(error == QNetworkReply::NoError, text);
                });
}

// Joins the HttpClient's separate error and text callbacks into one call. Both share a heap-held
// error code, which starts as NoError and outlives this function; onError overwrites it, and
// onText then reads it and calls finished. This depends on the text callback also running after an
// error: finished is called from nowhere else.
void RestClient::sendChecked(qint32 method, const QString& path, const QByteArray& body,
                             std::function<void(QNetworkReply::NetworkError error, QString text)> finished)
{
    // The queue calls the error callback before the success callback of the same request.
    auto error = std::make_shared<QNetworkReply::NetworkError>(QNetworkReply::NoError);
    auto onError = [error](HttpClient::Error failure) { *error = failure.code; };
    auto onText = [error, finished = std::move(finished)](QString text) { finished(*error, text); };
    const QString url = constructUrl(path);
    // The method codes are 1 for POST, 2 for DELETE and 3 for PUT; any other value, by custom 0,
    // is a GET. The body is dropped for DELETE and GET.
    switch (method) {
    case 1:
        httpClient->sendPostRequest(url, body, onText, onError);
        return;
    case 2:
        httpClient->sendDeleteRequest(url, onText, onError);
        return;
    case 3:
        httpClient->sendPutRequest(url, body, onText, onError);
        return;
    default:
        httpClient->sendGetRequest(url, onText, onError);
        return;
    }
}

// Keeps the reply for getAutoLoginParameters. An empty or unreadable one leaves the object from an
// earlier call in place, and no signal tells when the answer has arrived.
void RestClient::sltAutoLogin()
{
    send(0, "/rest/autologin", {}, [this](bool, QString text) {
        const QJsonObject object = Rest::objectFromText(text);
        if (!object.isEmpty())
            autoLoginObject = object;
    });
}

// Only the user name is logged, never the password. The outcome reaches the log alone; no signal
// reports it to the caller.
void RestClient::sltLogin(QString userName, QString userPassword)
{
    const QJsonObject body{{"user", userName}, {"pass", userPassword}, {"rememberMe", false}};
    qDebug() << "attempt to login with" << userName;
    send(1, "/rest/user", compact(body), [](bool ok, QString) {
        if (!ok)
            qWarning() << "POST /rest/user failed";
        qDebug() << "POST /rest/user finished";
    });
}

void RestClient::sltOAuthLogin(QString refreshToken)
{
    const QJsonObject body{{"refresh_token", refreshToken}, {"channel", "Ozu"}};
    // The refresh token is a secret: the line says only that one is used.
    qDebug() << "attempt to login with a refresh token";
    send(1, "/rest/oauth", compact(body), [](bool ok, QString) {
        if (!ok)
            qWarning() << "POST /rest/oauth failed";
        qDebug() << "POST /rest/oauth finished";
    });
}

void RestClient::sltLogout()
{
    send(2, "/rest/user", {}, [](bool ok, QString) {
        if (!ok)
            qWarning() << "DELETE rest/user failed";
        qDebug() << "DELETE rest/user finished. Logged out";
    });
}

void RestClient::sltStopCore()
{
    send(2, "/rest/process", {}, [](bool ok, QString) {
        if (!ok)
            qWarning() << "DELETE rest/process failed";
        qDebug() << "DELETE rest/process finished. Core stopped.";
    });
}

// Unlike sltStopCore, success also erases the stored web port, so a later start does not look for
// the stopped daemon there. The callback itself does not end the application.
void RestClient::sltStopCoreAndExit()
{
    send(2, "/rest/process", {}, [](bool ok, QString) {
        // A daemon that did not stop still listens on the stored port.
        if (!ok) {
            qWarning() << "DELETE rest/process failed; the daemon's port is kept";
            return;
        }
        qDebug() << "DELETE rest/process finished. exiting the application";
        Settings::eraseWebPort();
    });
}

// The application quits only after the daemon has accepted the link. On failure it keeps running,
// so the link is not lost with the process.
void RestClient::sltSendCloudfsLink(QString link)
{
    const QJsonObject body{{"type", "cloudfs"}, {"message", link}};
    // The link carries the transfer's credentials, so it is not logged.
    qDebug() << "attempt to send message: a cloudfs link";
    send(1, "/rest/event", compact(body), [](bool ok, QString) {
        if (!ok) {
            qWarning() << "cloudfs link not sent";
            return;
        }
        qDebug() << "cloudfs link sent";
        QCoreApplication::quit();
    });
}

void RestClient::sltGetBackupsProgress()
{
    send(0, "/rest/jobs", {}, [this](bool, QString text) { backupsProgressRequestFinished(text); });
}

// Adds up the counts of the backup jobs; jobs of other types are skipped. For two backups at 10
// done, 90 left and 30 done, 20 left it emits sigBackupsProgress(40, 110). A single backup in the
// "preparing" state holds back the totals of them all, as its own counts would not be settled yet.
void RestClient::backupsProgressRequestFinished(const QString& text)
{
    const QJsonArray jobs = arrayFromText(text);
    if (jobs.isEmpty()) {
        Q_EMIT sigNoBackupsProgress();
        return;
    }
    qint64 transferred = 0;
    qint64 remaining = 0;
    bool found = false;
    bool preparing = false;
    for (const QJsonValue& element : jobs) {
        const Rest::Job job(element.toObject());
        if (job.jobType != QLatin1String("backup"))
            continue;
        const Rest::Job::ProgressReport report = job.progressReport();
        found = true;
        // Each count is at most 2^53; the sums saturate rather than overflow on a hostile list.
        transferred = std::min(Rest::MAX_WHOLE, transferred + report.transferred);
        remaining = std::min(Rest::MAX_WHOLE, remaining + report.remaining);
        if (report.status.toLower() == QLatin1String("preparing"))
            preparing = true;
    }
    if (!preparing)
        Q_EMIT sigBackupsProgress(transferred, remaining);
    // A list with jobs but no backup among them gets here with preparing false, so
    // sigBackupsProgress(0, 0) has already gone out and this signal follows it. Receivers see the
    // two in that order.
    if (!found)
        Q_EMIT sigNoBackupsProgress();
}

void RestClient::sltJobReportEvent(Rest::Event event)
{
    qDebug().noquote() << "job report event:" << event.toJsonString();
}

// The query asks for the events to be deleted as they are read, so handlers of sigEvents should
// not count on seeing the same event twice. The signal goes out for a failed request as well, with
// whatever eventsFromReply makes of its text.
void RestClient::sltGetEvents()
{
    send(0, "/rest/events?delete=true", {},
         [this](bool, QString text) { Q_EMIT sigEvents(Rest::eventsFromReply(text)); });
}

namespace {

// A byte count: a JSON number with its fraction dropped, in [0, 2^53].
bool byteCount(const QJsonValue& value, quint64& out)
{
    qint64 number = 0;
    if (!Rest::truncatedNumber(value, number) || number < 0)
        return false;
    out = quint64(number);
    return true;
}

} // namespace

void RestClient::sltGetInfo()
{
    send(0, "/rest/info", {}, [this](bool, QString text) { sltGetInfoFinished(text); });
}

// An empty or unreadable reply changes nothing and emits nothing. Otherwise each field is handled
// on its own, so a partial reply still delivers the parts it holds.
void RestClient::sltGetInfoFinished(HttpClient::Response text)
{
    const QJsonObject object = Rest::objectFromText(text);
    if (object.isEmpty())
        return;
    const QJsonValue status = object.value("appStatus");
    if (status == QJsonValue("check"))
        Q_EMIT sigCheck();
    else if (status == QJsonValue("sync"))
        Q_EMIT sigSync();
    else if (status == QJsonValue("error"))
        Q_EMIT sigError(QString());
    // Both keys must be present, though only the capacity is read; the used size comes from
    // sltGetAccountUsage. A capacity that is no valid byte count leaves the earlier value
    // standing, without a signal.
    if (object.contains("accountUsedSize") && object.contains("capacity")) {
        quint64 bytes = 0;
        if (byteCount(object.value("capacity"), bytes))
            capacity = bytes;
    } else {
        Q_EMIT sigNoCapacityInfo();
    }
    if (object.contains("user"))
        Q_EMIT sigUserInfo(Rest::textOf(object.value("user")));
    if (object.contains("devicename")) {
        const QString name = Rest::textOf(object.value("devicename"));
        // Emitted before the member is assigned, so a directly connected slot that reads
        // deviceName from this object still finds the old name there.
        Q_EMIT sigDeviceName(name);
        deviceName = name;
    }
    if (object.contains("version") && object.contains("gitCommit"))
        Q_EMIT sigCoreVersion(Rest::textOf(object.value("version")), Rest::textOf(object.value("gitCommit")));
    if (object.contains("envTag"))
        Q_EMIT sigEnvTag(Rest::textOf(object.value("envTag")));
}

void RestClient::sltGetAccountUsage()
{
    qDebug() << "backend/account/usage";
    send(0, "/backend/account/usage", {}, [this](bool, QString text) { sltGetAccountUsageFinished(text); });
}

// Needs the capacity from an earlier sltGetInfoFinished; 0 means it is not known yet. With a
// capacity of 1000 and an activeSize of 250 it emits sigCapacityInfo(250, 1000). A reply without
// activeSize ends with no signal, whereas an unusable value emits sigNoCapacityInfo.
void RestClient::sltGetAccountUsageFinished(HttpClient::Response text)
{
    qDebug() << "backend/account/usage"
             << "finished";
    const QJsonObject object = Rest::objectFromText(text);
    if (!object.contains("activeSize"))
        return;
    quint64 used = 0;
    if (capacity == 0 || !byteCount(object.value("activeSize"), used)) {
        Q_EMIT sigNoCapacityInfo();
        return;
    }
    Q_EMIT sigCapacityInfo(used, capacity);
}

void RestClient::sltGetUpgradeInfo(QString apiKey, QString envTag)
{
    qDebug() << "/backend/client/upgrades/";
    // Both are single path segments: a tag holding "/", "?" or "%" must not reach another route.
    auto segment = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    // The encoding turns a tag "a/b" into "a%2Fb", which stays one path segment.
    send(0, "/backend/client/upgrades/" + segment(apiKey) + "/" + segment(envTag), {}, [this](bool ok, QString text) {
        // A failed query is no answer: the next status report asks again.
        if (!ok) {
            qDebug() << "/backend/client/upgrades/"
                     << "failed";
            return;
        }
        sltGetUpgradeInfoFinished(text);
    });
}

void RestClient::sltGetUpgradeInfoFinished(HttpClient::Response text)
{
    qDebug() << "/backend/client/upgrades/"
             << "finished";
    // The service answers "no upgrade" with an empty object; a text that is no object is no answer.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    // Both fields are needed to offer an upgrade; an object holding just one of them is reported
    // as no upgrade.
    if (object.contains("version") && object.contains("packageUrl"))
        Q_EMIT sigUpgradeInfo(
            std::make_pair(Rest::textOf(object.value("version")), Rest::textOf(object.value("packageUrl"))));
    else
        Q_EMIT sigUpgradeInfo(std::nullopt);
}

void RestClient::requestSubscription()
{
    send(0, "/backend/account/subscription", {}, [this](bool, QString text) {
        qDebug().noquote() << text;
        const QJsonObject object = Rest::objectFromText(text);
        if (object.isEmpty())
            return;
        const Rest::Subscription received(object);
        qDebug() << received.subscriptionName << received.subscriptionDescriptor;
        // Stored before the signal, so that slots reading the member see the same subscription as
        // the one they are handed.
        subscription = received;
        Q_EMIT sigSubscription(received);
    });
}

// The text is forwarded unparsed and without the success flag, so receivers must be ready for one
// that holds no account data.
void RestClient::sltGetAccountInformation()
{
    send(0, "/backend/account/information", {}, [this](bool, QString text) {
        // Holds the account's e-mail address: debug lines reach the log only when verbose.
        qDebug().noquote() << text;
        Q_EMIT sigAccountInformation(text);
    });
}

void RestClient::sltGetSyncShares()
{
    send(0, "/backend/shares", {}, [this](bool, QString text) {
        qDebug() << "/backend/shares finished";
        qDebug().noquote() << text;
        const QJsonArray array = arrayFromText(text);
        // An empty list and a reply that is no JSON array both end here, without a signal.
        if (array.isEmpty())
            return;
        QList<Rest::Share> shares;
        for (const QJsonValue& element : array)
            shares.append(Rest::Share(element.toObject()));
        Q_EMIT sigSyncShares(shares);
    });
}

// Looks for jobs of type "syncRestore" and reports the path of the last one listed. A failed
// request looks the same as a device with no such job: both emit sigRetrieveJobs(false, "").
void RestClient::sltRetrieveJobs()
{
    qDebug() << "Retrieving jobs for device";
    send(0, "/rest/jobs", {}, [this](bool, QString text) {
        qDebug() << "Jobs retrieved";
        const QJsonArray jobs = arrayFromText(text);
        qDebug().noquote() << QJsonDocument(jobs).toJson(QJsonDocument::Compact);
        bool present = false;
        QString path;
        for (const QJsonValue& element : jobs) {
            const QJsonObject job = element.toObject();
            if (job.value("jobType") != QJsonValue("syncRestore"))
                continue;
            qDebug() << "syncRestore job found.";
            present = true;
            // Missing levels do no harm: toObject() and toArray() give empty containers for a
            // wrong type, and first() on an empty QJsonArray gives an undefined value.
            path = Rest::textOf(
                job.value("rule").toObject().value("drs").toArray().first().toObject().value("path"));
            qDebug() << "syncRestore local path." << path;
        }
        if (present) {
            qDebug() << " Sync job is present. Path:" << path;
            Q_EMIT sigRetrieveJobs(true, path);
        } else {
            qDebug() << " No sync job";
            Q_EMIT sigRetrieveJobs(false, QString());
        }
    });
}

void RestClient::sltCreateDefaultJobs(QString path)
{
    // An absolute second part replaces the first: "/home/u" and "Data" give "/home/u/Data", but
    // "/home/u" and "/srv/data" give "/srv/data". An absolute root folder name would therefore
    // override the caller's path.
    auto join = [](const QString& first, const QString& second) {
        return QDir::isAbsolutePath(second) ? second : QDir::cleanPath(first + "/" + second);
    };
    const QString root = join(path, Partner::rootFolderName);
    const QString sync = join(root, Partner::syncFolderName);
    const QString backup = join(root, Partner::defaultJobName);
    bool foldersMade = true;
    // mkpath also creates missing parents, so the root folder needs no call of its own, and it
    // succeeds when the folder already exists.
    for (const QString& folder : {sync, backup}) {
        if (!QDir().mkpath(folder)) {
            qWarning() << "Cannot create the folder" << folder;
            foldersMade = false;
        }
    }
    const QJsonObject body{{"syncFolderName", Partner::syncFolderName},
                           {"localSyncPath", QDir::toNativeSeparators(sync)},
                           {"backupJobName", Partner::defaultJobName},
                           {"localBackupPath", QDir::toNativeSeparators(backup)}};
    // Stored before the daemon has answered, and kept even if the request or the creation of a
    // folder fails.
    Settings::setSyncDir(sync);
    qDebug().noquote() << "attempt to create default jobs" << compact(body);
    // The request is sent even when a folder could not be created, but success is reported only if
    // both folders and the request worked.
    send(3, "/rest/defaultjobs", compact(body), [this, foldersMade](bool ok, QString text) {
        if (!ok)
            qWarning().noquote() << "PUT /rest/defaultjobs failed:" << text;
        Q_EMIT sigCreateDefaultJobsFinished(ok && foldersMade);
    });
}

// Adds one restore job by reading the current device's configuration, appending to its job list
// and writing the whole back. The deviceName parameter hides the member of that name: it names the
// computer whose backup is restored, "Desk" giving "/My Computers/Desk/", while the job is stored
// under currentDevice. An unknown current device returns with no signal; later failures emit an
// empty id, success the new job's id.
void RestClient::sltCreateRestore(QString localPath, QString deviceName)
{
    if (!deviceKnown())
        return;
    if (!QDir().mkpath(localPath)) {
        qWarning() << "Cannot create the restore folder" << localPath;
        Q_EMIT sigCreateRestoreFinished(QString());
        return;
    }
    const QString cloudPath = "/My Computers/" + deviceName + "/";
    // Computed once and captured, so that the read and the write address the same device even if
    // currentDevice changes between them.
    const QString path = deviceConfigurationPath();
    // Uses sendChecked because "not found" must be told apart from other errors, which the plain
    // flag of send cannot do.
    sendChecked(
        0, path, {},
        [this, path, localPath, deviceName, cloudPath](QNetworkReply::NetworkError error, QString text) {
            // A configuration that could not be read is not rewritten: the jobs it holds would be lost.
            // Only a device that has none yet starts from an empty job list.
            const bool none = error == QNetworkReply::ContentNotFoundError;
            const QJsonObject configuration = none ? QJsonObject() : Rest::objectFromText(text);
            if ((error != QNetworkReply::NoError && !none) || (!none && configuration.isEmpty())) {
                qWarning() << "Cannot read the device configuration; no restore job is added";
                Q_EMIT sigCreateRestoreFinished(QString());
                return;
            }
            currentDevice.fromJsonObject(configuration);
            qDebug() << "attempt to create restore" << deviceName << localPath << cloudPath;
            const QJsonObject job{
                {"schedule", 7},
                {"enabled", true},
                {"iDirection", 2},
                {"overwriteDirective", 1},
                {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                {"name", deviceName},
                {"strTargetPath", localPath},
                {"drs",
                 QJsonArray{QJsonObject{{"verb", 1}, {"predicate", 5}, {"length", 0}, {"path", cloudPath}},
                            QJsonObject{{"verb", 5}, {"predicate", 0}, {"length", 0}}}},
            };
            // The service's whole job list is replaced by what is written: keep the jobs it holds.
            QJsonArray jobs = configuration.value("drss").toArray();
            jobs.append(job);
            // The casts choose QJsonValue's double form, which holds whole numbers exactly up to
            // 2^53.
            const QJsonObject document{{"generation", double(currentDevice.generation)},
                                       {"gHostID", double(currentDevice.deviceId)},
                                       {"nativeImplementation", true},
                                       {"strHostName", currentDevice.deviceName},
                                       {"drss", jobs}};
            qDebug() << document;
            const QString jobId = job.value("id").toString();
            send(3, path, QJsonDocument(document).toJson(QJsonDocument::Indented),
                 [this, jobId](bool ok, QString reply) {
                     qDebug() << "put deviceconfiguration finished";
                     qDebug().noquote() << reply;
                     // The new job is the one with our id, wherever the service lists it.
                     const QJsonArray stored = Rest::objectFromText(reply).value("drss").toArray();
                     // A successful PUT is not enough: the reply must list the job with the id
                     // made above, otherwise the caller gets an empty id.
                     const bool kept =
                         std::any_of(stored.begin(), stored.end(), [&jobId](const QJsonValue& value) {
                             return value.toObject().value("id") == QJsonValue(jobId);
                         });
                     if (!ok || !kept)
                         qWarning() << "The service did not store the restore job";
                     Q_EMIT sigCreateRestoreFinished(ok && kept ? jobId : QString());
                 });
        });
}

void RestClient::sltGetCBDevices()
{
    send(0, "/backend/devices", {}, [this](bool, QString text) { sltGetCBDevicesFinished(text); });
}

// A new device list starts the name lookup afresh: the pending retry, which carries the older
// list, is stopped and the attempt count goes back to 1.
void RestClient::sltGetCBDevicesFinished(HttpClient::Response devices)
{
    m_nameRetry->stop();
    devicesFinished(devices, 1);
}

// The list can be matched only against a known device name. Without one, the name is asked for
// first and the function calls itself again with the same list text, which is not fetched anew. If
// the name stays unknown until scheduleRetry gives up, sigCBDevices is not emitted for this list.
void RestClient::devicesFinished(const QString& devices, int attempt)
{
    if (deviceName.isEmpty()) {
        send(0, "/rest/info", {}, [this, devices, attempt](bool, QString text) {
            const QJsonObject object = Rest::objectFromText(text);
            if (object.contains("devicename"))
                deviceName = Rest::textOf(object.value("devicename"));
            if (!deviceName.isEmpty()) {
                devicesFinished(devices, attempt);
                return;
            }
            scheduleRetry(*m_nameRetry, attempt, "Device name request",
                          [this, devices](int next) { devicesFinished(devices, next); });
        });
        return;
    }
    qDebug().noquote() << devices;
    QStringList result;
    const QJsonArray array = arrayFromText(devices);
    if (!array.isEmpty())
        qDebug() << "Found devices:";
    for (const QJsonValue& element : array) {
        const QJsonObject object = element.toObject();
        if (object.isEmpty())
            continue;
        const Rest::Device device(object);
        qDebug() << device.deviceName << device.deviceId;
        if (device.deviceName == deviceName) {
            qDebug() << deviceName << "identified as current device";
            currentDevice = device;
        }
        // Lower-cased so that the comparison ignores case. A device qualifies by its name prefix
        // alone, or by vendor and model together.
        const QString lowerName = device.deviceName.toLower();
        if (lowerName.startsWith("ozu") || lowerName.startsWith("myvorn-") ||
            (device.vendor.toLower() == "yq" && device.model.toLower() == "ozu"))
            result.append(device.deviceName);
    }
    // Id 0 marks a currentDevice that was never identified. A device found by an earlier call is
    // kept when this list does not contain it, and then nothing is logged.
    if (currentDevice.deviceId == 0)
        qCritical().noquote() << "Device " + deviceName + " is not found in account devices";
    Q_EMIT sigCBDevices(result);
}

void RestClient::sltGetDeviceConfiguration()
{
    if (!deviceKnown())
        return;
    send(0, deviceConfigurationPath(), {}, [this](bool, QString text) {
        const QJsonObject object = Rest::objectFromText(text);
        if (!object.isEmpty())
            currentDevice.fromJsonObject(object);
    });
}

// Doubles the base for each try after the first, up to one minute. With a base of 1000 ms, retry 1
// waits 1000, retry 3 waits 4000, and retry 7 reaches 64000, which is cut to 60000. The loop stops
// once the limit is reached, so a large retry number cannot overflow the delay.
int RestClient::retryDelay(int retry, int baseMs)
{
    qint64 delay = baseMs;
    for (int i = 1; i < retry && delay < 60000; ++i)
        delay *= 2;
    return int(std::min<qint64>(delay, 60000));
}

// The attempt argument counts the tries already made, the one that just failed included; next
// receives the number of the coming try. Giving up only writes a warning, so whoever waits for the
// result hears nothing.
void RestClient::scheduleRetry(QTimer& timer, int attempt, const char* what, std::function<void(int)> next)
{
    if (attempt >= MAX_TRIES) {
        qWarning() << what << "gave no answer after" << attempt << "tries; giving up";
        return;
    }
    // Drops the callback of the previous round. Without this the connections would pile up, and
    // one timeout would start every earlier attempt again.
    timer.disconnect();
    connect(&timer, &QTimer::timeout, this, [next, attempt] { next(attempt + 1); });
    timer.start(retryDelay(attempt, retryBaseMs));
}

// Guards the calls that put the device id into their path; with id 0 they would address no real
// device.
bool RestClient::deviceKnown() const
{
    if (currentDevice.deviceId != 0)
        return true;
    qCritical().noquote() << "Device " + deviceName + " is not found in account devices";
    return false;
}

QString RestClient::deviceConfigurationPath() const
{
    return "/backend/devices/deviceconfiguration/" + QString::number(currentDevice.deviceId);
}

// Stops a retry still pending for an earlier request, so that its timer does not go on asking for
// the former name.
void RestClient::requestDeviceGuid(QString name)
{
    m_guidRetry->stop();
    sendDeviceGuidRequest(name, 1);
}

void RestClient::sendDeviceGuidRequest(const QString& name, int attempt)
{
    const QString path = "/backend/devices/" + QString::fromLatin1(QUrl::toPercentEncoding(name));
    send(0, path, {}, [this, name, attempt](bool, QString text) {
        qDebug().noquote() << "device reply:" << text;
        const QJsonObject object = Rest::objectFromText(text);
        if (!object.isEmpty()) {
            const Rest::Device device(object);
            qDebug() << device.deviceName << device.deviceId;
            if (device.deviceName == name) {
                qDebug() << name << "identified as current device";
                currentDevice = device;
                // Sent even when the GUID is still empty, and the request is then repeated.
                // Receivers may thus get this signal several times for one request, first without
                // a GUID and later with one.
                Q_EMIT sigDeviceGuid(device.deviceName, device.deviceGuid, device.runAsServiceAvailable);
                if (!device.deviceGuid.isEmpty())
                    return;
            }
        }
        // Reached by an unreadable reply, a device of another name and a matching device without a
        // GUID; the three share one attempt count.
        scheduleRetry(*m_guidRetry, attempt, "Device GUID request",
                      [this, name](int next) { sendDeviceGuidRequest(name, next); });
    });
}

void RestClient::sltResetDeviceConfiguration()
{
    resetDeviceConfiguration([this](HttpClient::Response) { Q_EMIT sigResetDeviceConfigurationFinished(); });
}

// The callback runs only once the service has confirmed the reset, so callers must not rely on it
// being called. Starting anew stops the pending retry of an earlier reset, whose callback is then
// dropped with it.
void RestClient::resetDeviceConfiguration(std::function<void(HttpClient::Response)> finished)
{
    m_resetRetry->stop();
    resetPass(std::move(finished), 1);
}

// Each pass reads the configuration again before writing, so that the empty one is built from the
// device's present state and not from that of the last try. An unknown device or an unreadable
// configuration ends the pass without a retry; only a write whose reply lacks "drss" is repeated.
void RestClient::resetPass(std::function<void(HttpClient::Response)> finished, int attempt)
{
    if (!deviceKnown())
        return;
    const QString path = deviceConfigurationPath();
    send(0, path, {}, [this, path, finished, attempt](bool, QString text) {
        const QJsonObject object = Rest::objectFromText(text);
        if (object.isEmpty())
            return;
        currentDevice.fromJsonObject(object);
        qDebug() << "resetting device" << currentDevice.deviceName << currentDevice.deviceId
                 << currentDevice.generation;
        send(3, path, currentDevice.getEmptyDeviceConfiguration().toUtf8(),
             [this, finished, attempt](bool, QString reply) {
                 if (Rest::objectFromText(reply).contains("drss")) {
                     finished(reply);
                     return;
                 }
                 scheduleRetry(*m_resetRetry, attempt, "Device configuration reset",
                               [this, finished](int next) { resetPass(finished, next); });
             });
    });
}

// Builds the web login address from the object stored by sltAutoLogin, and returns an empty string
// while there is none. A token with a session uses just its session and date; otherwise all its
// fields but "user" become parameters. For example, {"b": "2 3", "a": "1", "user": "x"} ends in
// "?a=1&b=2%203".
QString RestClient::getAutoLoginParameters() const
{
    if (autoLoginObject.isEmpty())
        return QString();
    // toString() gives an empty string for a JSON value that is not a string, so a number in the
    // token would appear as an empty parameter.
    auto encoded = [](const QJsonValue& value) {
        return QString::fromLatin1(QUrl::toPercentEncoding(value.toString()));
    };
    QString address = Partner::baseUrl + "/account/autologin.aspx?";
    const QJsonObject token = autoLoginObject.value("autologinToken").toObject();
    if (token.contains("session"))
        return address + "session=" + encoded(token.value("session")) +
               "&date=" + encoded(token.value("date"));
    QStringList pairs;
    for (const QString& key : token.keys()) { // sorted
        if (key != QLatin1String("user"))
            pairs.append(key + "=" + encoded(token.value(key)));
    }
    return address + pairs.join('&');
}

// Accepts https addresses without user data whose host is the service's domain, a subdomain of it,
// or the host of the base address. Strict parsing refuses malformed text instead of repairing it.
bool RestClient::isServiceAddress(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return false;
    // The dot put before the domain keeps the match on a label boundary: for "example.org",
    // "img.example.org" passes and "myexample.org" does not.
    const QString domain = Partner::defaultWebDomain.toLower();
    if (host == domain || host.endsWith("." + domain))
        return true;
    return host == QUrl(Partner::baseUrl).host().toLower();
}

namespace {

// A picture from the network: its announced size is checked before any pixel is decoded.
QImage decodePicture(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Read from the image header. A format that does not announce its size gives an invalid one
    // and is refused, and a null image is returned.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > RestClient::MAX_USERPIC_SIDE ||
        size.height() > RestClient::MAX_USERPIC_SIDE)
        return QImage();
    return reader.read();
}

} // namespace

// Fetches from the given address directly, not through the daemon. A refused address or an
// undecodable picture still emits sigUserpic with a null image, so receivers must check for that.
void RestClient::sltGetUserpic(QString strUrl)
{
    if (!isServiceAddress(strUrl)) {
        qWarning() << "user picture refused: not an https address of the service";
        Q_EMIT sigUserpic(QImage());
        return;
    }
    httpClient->sendGetRawRequest(strUrl, MAX_USERPIC_BYTES,
                                  [this](QByteArray bytes) { Q_EMIT sigUserpic(decodePicture(bytes)); });
}

void RestClient::sltGetRestoreEvent()
{
    send(0, "/backend/devices/events/restore", {}, [](bool, QString) {});
}

void RestClient::sltGetActiveRestores()
{
    send(0, "/rest/jobs", {}, [this](bool, QString text) { sltGetActiveRestoresFinished(text); });
}

// Reports the first restore job whose status is not in the inactive list, or two empty strings
// when there is none. The comparison is case-sensitive, so a status spelt in another case counts
// as active.
void RestClient::sltGetActiveRestoresFinished(HttpClient::Response text)
{
    static const QStringList inactive = {"finished", "disabled", "failed", "empty", "stopped", "scheduled"};
    qDebug().noquote() << text;
    bool found = false;
    for (const QJsonValue& element : arrayFromText(text)) {
        const Rest::Job job(element.toObject());
        if (job.jobType != QLatin1String("restore"))
            continue;
        const Rest::Job::ProgressReport report = job.progressReport();
        qDebug() << "restore job status:" << report.status;
        if (inactive.contains(report.status)) {
            qDebug() << "found inactive restore job:" << job.jobId;
            continue;
        }
        // The loop goes on after the first hit only to log the remaining inactive jobs; without
        // this check a second active restore would emit the signal again.
        if (found)
            continue;
        found = true;
        Q_EMIT sigActiveRestores(report.jobId, report.targetPath);
    }
    if (!found)
        Q_EMIT sigActiveRestores(QString(), QString());
}

void RestClient::sltGetRestoreProgress(QString restoreId)
{
    send(0, "/rest/jobs", {},
         [this, restoreId](bool, QString text) { sltGetRestoreProgressFinished(restoreId, text); });
}

// Turns the state of the job with the given id into one signal. If no restore job has that id,
// nothing is emitted.
void RestClient::sltGetRestoreProgressFinished(QString restoreId, HttpClient::Response text)
{
    static const QStringList inactive = {"disabled", "failed", "empty", "stopped"};
    const QJsonArray jobs = arrayFromText(text);
    if (jobs.isEmpty())
        qDebug() << "no jobs found";
    for (const QJsonValue& element : jobs) {
        if (element.toObject().value("jobType") != QJsonValue("restore")) {
            qDebug() << "no restore jobs found";
            continue;
        }
        const Rest::Job job(element.toObject());
        if (job.jobId != restoreId) {
            qDebug().noquote() << "assumed job is not active:" << job.getDebugString();
            continue;
        }
        qDebug() << "picked up active job:";
        qDebug().noquote() << job.getDebugString();
        const Rest::Job::ProgressReport report = job.progressReport();
        // Tested before the status, so while the connection is down even a finished restore is
        // reported as disconnected; its real state shows at a later query with the connection
        // back.
        if (!connectionAvailable) {
            qDebug() << "restore is reconnecting";
            Q_EMIT sigDisconnected();
        } else if (report.status == QLatin1String("scanning")) {
            qDebug() << "restore is scanning";
            Q_EMIT sigRestoreScanning(report);
        } else if (report.status == QLatin1String("finished")) {
            qDebug() << "restore finished";
            Q_EMIT sigRestoreFinished(report);
        } else if (report.status == QLatin1String("preparing")) {
            qDebug() << "restore is preparing";
            // These states emit nothing, so a caller that polls sees silence, not an end signal,
            // for a failed or stopped restore.
            Q_EMIT sigRestorePreparing(report);
        } else if (inactive.contains(report.status)) {
            qDebug() << "inactive restore status:" << report.status;
        } else if (report.totalSize == 0) {
            // With no total size yet there is nothing to measure progress against, so a starting
            // job is shown as scanning. The named states are tested earlier, so a finished restore
            // of size 0 still counts as finished.
            qDebug() << "restore is starting" << inactive << report.status;
            Q_EMIT sigRestoreScanning(report);
        } else {
            qDebug() << "restore is active" << inactive << report.status;
            Q_EMIT sigRestoreProgress(report);
        }
    }
}

#include "moc_RestClient.cpp"
