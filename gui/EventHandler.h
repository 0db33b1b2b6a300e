// EventHandler: polls the daemon's UI events queue (one poll outstanding, the next 1000 ms after
// the previous batch was dispatched), turns each event into Qt signals by its type, source and
// error key, and paces the slower status queries every 5 s. Events of a batch are dispatched in
// the numeric order of their ids (RestClient sorts them). GUI thread only; nothing blocks.
// Its log lines never carry a token or a link: the "EVENT:" line shows such values masked.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include "RestEvent.h"

class EventHandler : public QObject {
    Q_OBJECT

public:
    EventHandler();

    void ProcessEvent(const Rest::Event& event);
    void restartTimer();
    void reEmitSetErrorState();
    bool isRunning() const { return m_running; }
    // The event's JSON text with tokens and links masked, for the log.
    static QString loggableText(const Rest::Event& event);

    // Milliseconds between polls and between status queries; tests shorten them.
    int pollInterval = 1000;

public Q_SLOTS:
    void start();
    void stop();
    void sltGetRequestFinished(QVector<Rest::Event> events);

private Q_SLOTS:
    void sltOnRestInfoTimer();

Q_SIGNALS:
    void sigRequestEvents();
    void sigRequestInfo();
    void sigRequestAccountUsage();
    void sigReadyForLogin();
    void sigLoginFailed(QString errorKey);
    void sigLoginSuccess();
    void sigNewDevice();
    void sigOldDevice();
    void sigSyncShareAdded(QString username, QString message);
    void sigSyncShareAccepted(QString localPath);
    void sigSyncShareRevoked(QString localPath);
    void sigCreateBackupJob(QString localPath);
    void sigCreateBackup(QString localPath);
    void sigAddToBackup(QString localPath);
    void sigShowOnSite(QString cloudPath, QString showArchived, QString objectId, QString xShareToken);
    void sigGetSharedLink(QString cloudPath, QString objectId);
    void sigCreateSyncShare(QString localPath, QString guid);
    void sigConnectionFailed(QString errorKey);
    void sigConnectionSuccess();
    void sigRefreshToken(QString token);
    void sigFirstFileDownloaded(QString localPath);
    void sigError(QString msg = QString());
    void sigAppStart();
    void sigStopCore();
    void sigCloudfsLinkArrived(QString link);
    void sigCreateRestoreFinished(QString jobId);
    void sigCreateRestoreError();
    void sigJobReport(Rest::Event event);
    void emitSetSyncState(bool state);
    void emitSetErrorState(bool state);
    void sigSync();
    void sigIdle();
    void sigCheck();
    void sigOpenUrl(QString url);

private:
    void processError(const Rest::Event& event);
    void processSuccess(const Rest::Event& event);
    void processCommand(const Rest::Event& event);

    QTimer m_eventsTimer;
    QTimer m_infoTimer;
    bool m_running = false;
    // The daemon made this device in its current run: the first configuration's generation that
    // follows belongs to a new device, whatever number the service gave it.
    bool m_deviceJustCreated = false;
};
