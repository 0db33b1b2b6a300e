#include "RestClient.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <memory>

#include "RestJob.h"
#include "RestJson.h"
#include "Settings.h"

namespace {

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonArray arrayFromText(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

} // namespace

RestClient::RestClient() : QObject(nullptr), httpClient(new HttpClient(this))
{
    qRegisterMetaType<Rest::Event>();
    qRegisterMetaType<QVector<Rest::Event>>();
}

RestClient::~RestClient()
{
    httpClient->deleteLater();
}

QString RestClient::constructUrl(const QString& path) const
{
    return QStringLiteral("http://%1:%2%3").arg(QStringLiteral("127.0.0.1"), QString::number(port), path);
}

void RestClient::send(qint32 method, const QString& path, const QByteArray& body,
                      std::function<void(bool ok, QString text)> finished)
{
    // The queue calls the error callback before the success callback of the same request.
    auto failed = std::make_shared<bool>(false);
    auto onError = [failed](HttpClient::Error) { *failed = true; };
    auto onText = [failed, finished = std::move(finished)](QString text) { finished(!*failed, text); };
    const QString url = constructUrl(path);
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

void RestClient::sltAutoLogin()
{
    send(0, "/rest/autologin", {}, [this](bool, QString text) {
        const QJsonObject object = Rest::objectFromText(text);
        if (!object.isEmpty())
            autoLoginObject = object;
    });
}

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
    if (!found)
        Q_EMIT sigNoBackupsProgress();
}

void RestClient::sltJobReportEvent(Rest::Event event)
{
    qDebug().noquote() << "job report event:" << event.toJsonString();
}

void RestClient::sltGetEvents()
{
    send(0, "/rest/events?delete=true", {},
         [this](bool, QString text) { Q_EMIT sigEvents(Rest::eventsFromReply(text)); });
}

#include "moc_RestClient.cpp"
