// RestClient: the desktop application's one client of the daemon's local REST API and its
// /backend/ proxy. Every operation queues one request on the serial HTTP queue and returns at once;
// its result arrives later as a signal, stored state or a log line. Failures reach the reply steps
// as failures (the queue's error callback marks them), so a failed stop keeps the stored port and a
// failed link hand-over does not quit. Nothing here logs a token, a link or a password. GUI thread.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <functional>
#include <optional>
#include <utility>

#include "HttpClient.h"
#include "RestDevice.h"
#include "RestEvent.h"
#include "RestJob.h"
#include "RestShare.h"
#include "RestSubscription.h"

class RestClient : public QObject {
    Q_OBJECT

public:
    RestClient();
    ~RestClient() override;

    QString constructUrl(const QString& path) const;
    void setConnectionAvailable(bool available) { connectionAvailable = available; }
    QJsonObject getAutoLoginObject() const { return autoLoginObject; }
    // The web site's autologin address made of the last autologin token; empty before one arrived.
    // It signs the user in: never log it.
    QString getAutoLoginParameters() const;
    QString getCurrentDeviceGuid() const { return currentDevice.deviceGuid; }
    qint64 getCurrentDeviceId() const { return currentDevice.deviceId; }
    HttpClient* http() const { return httpClient; }

    // Identifies this machine among the account's devices by name; retried while it does not.
    void requestDeviceGuid(QString name);
    // Stores the empty device configuration, retrying while the service refuses it; finished gets
    // the accepting reply.
    void resetDeviceConfiguration(std::function<void(HttpClient::Response)> finished);

    // The pause before the n-th retry (n from 1): the base doubling up to 60 s.
    static int retryDelay(int retry, int baseMs = 1000);
    // Requests a retrying operation sends at most, the first included.
    static constexpr int MAX_TRIES = 10;
    // The first pause between tries; tests shorten it.
    int retryBaseMs = 1000;

    // Whether a user picture may be fetched from this address: https on the service's own hosts
    // (the web site's host, the service's domain and its subdomains).
    static bool isServiceAddress(const QString& address);
    // The largest picture fetched, in bytes and in pixels per side.
    static constexpr qint64 MAX_USERPIC_BYTES = 4 * 1024 * 1024;
    static constexpr int MAX_USERPIC_SIDE = 4096;

    quint16 port = 0;

public Q_SLOTS:
    void sltAutoLogin();
    void sltLogin(QString userName, QString userPassword);
    void sltOAuthLogin(QString refreshToken);
    void sltStopCore();
    void sltLogout();
    void sltStopCoreAndExit();
    void sltSendCloudfsLink(QString link);
    void sltGetBackupsProgress();
    void sltJobReportEvent(Rest::Event event);
    void sltGetEvents();
    void sltResetDeviceConfiguration();
    void sltGetInfo();
    void sltGetAccountUsage();
    void sltGetUpgradeInfo(QString apiKey, QString envTag);
    void sltGetAccountInformation();
    void sltGetSyncShares();
    void sltRetrieveJobs();
    void sltCreateDefaultJobs(QString path);
    // Adds a restore job of another computer's backup into localPath to this device's configuration,
    // next to the restore and sync jobs it holds; sigCreateRestoreFinished carries the new job's id,
    // empty when the folder could not be made, the configuration could not be read (nothing is
    // written then) or the service did not store the document.
    void sltCreateRestore(QString localPath, QString deviceName);
    void sltGetCBDevices();
    void sltGetCBDevicesFinished(HttpClient::Response devices);
    void sltGetDeviceConfiguration();
    // Fetches the picture at strUrl (only from the service's own https hosts, see isServiceAddress);
    // sigUserpic carries it, a null image when it was refused, failed or is no picture.
    void sltGetUserpic(QString strUrl);
    void sltGetActiveRestores();
    void sltGetActiveRestoresFinished(HttpClient::Response text);
    void sltGetRestoreProgress(QString restoreId);
    void sltGetRestoreProgressFinished(QString restoreId, HttpClient::Response text);
    void sltGetRestoreEvent();

public:
    void requestSubscription();

private Q_SLOTS:
    void sltGetInfoFinished(HttpClient::Response text);
    void sltGetAccountUsageFinished(HttpClient::Response text);
    void sltGetUpgradeInfoFinished(HttpClient::Response text);

Q_SIGNALS:
    void sigBackupsProgress(qlonglong transferredItems, qlonglong remainingItems);
    void sigNoBackupsProgress();
    void sigEvents(QVector<Rest::Event> events);
    void sigDeviceGuid(QString deviceName, QString deviceGuid, bool runAsServiceAvailable = false);
    void sigResetDeviceConfigurationFinished();
    void sigSync();
    void sigCheck();
    void sigUserInfo(QString str);
    void sigEnvTag(QString str);
    void sigDeviceName(QString str);
    void sigCoreVersion(QString version, QString gitCommit);
    void sigError(QString text);
    void sigCapacityInfo(qulonglong used, qulonglong capacity);
    void sigNoCapacityInfo();
    void sigUpgradeInfo(std::optional<std::pair<QString, QString>> info);
    void sigSubscription(Rest::Subscription subscription);
    void sigAccountInformation(QString accountInfo);
    void sigSyncShares(QList<Rest::Share> shareList);
    void sigRetrieveJobs(bool syncPresent, QString syncPath);
    // Whether the folders were made and the daemon took the jobs.
    void sigCreateDefaultJobsFinished(bool ok);
    void sigCreateRestoreFinished(QString id);
    void sigCBDevices(QStringList devices);
    void sigUserpic(QImage userpic);
    // The first restore job that is still at work; two empty texts when there is none.
    void sigActiveRestores(QString reportId, QString localPath);
    void sigRestoreProgress(Rest::Job::ProgressReport report);
    void sigRestoreFinished(Rest::Job::ProgressReport report);
    void sigRestoreScanning(Rest::Job::ProgressReport report);
    void sigRestorePreparing(Rest::Job::ProgressReport report);
    // A followed restore while the connection is marked unavailable.
    void sigDisconnected();

private:
    // Sends a request whose reply step learns whether it failed (transport error or error status).
    void send(qint32 method, const QString& path, const QByteArray& body,
              std::function<void(bool ok, QString text)> finished);
    // The same, with the queue's error code (NoError after success).
    void sendChecked(qint32 method, const QString& path, const QByteArray& body,
                     std::function<void(QNetworkReply::NetworkError error, QString text)> finished);
    void backupsProgressRequestFinished(const QString& text);
    void sendDeviceGuidRequest(const QString& name, int attempt);
    // The device list waits for this machine's name: status requests, paced and bounded like the
    // other retries.
    void devicesFinished(const QString& devices, int attempt);
    void resetPass(std::function<void(HttpClient::Response)> finished, int attempt);
    // Runs the next try after its pause, or logs and gives up after the last one. One pending try
    // per operation: a new start replaces it.
    void scheduleRetry(QTimer& timer, int attempt, const char* what, std::function<void(int)> next);
    bool deviceKnown() const;
    QString deviceConfigurationPath() const;

    QJsonObject autoLoginObject;
    HttpClient* httpClient;
    Rest::Device currentDevice;
    Rest::Subscription subscription;
    quint64 capacity = 0;
    QString deviceName;
    bool connectionAvailable = true;
    QTimer* m_guidRetry;
    QTimer* m_resetRetry;
    QTimer* m_nameRetry;
};
