#include "common/DaemonLink.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>

namespace qv::shellext {

QString readSetting(const QString& iniPath, const QString& key, const QString& fallback)
{
    const QSettings settings(iniPath, QSettings::IniFormat);
    return settings.value(key, fallback).toString();
}

bool switchOnUnlessFalse(const QString& iniPath, const QString& key)
{
    return readSetting(iniPath, key) != QLatin1String("false");
}

std::optional<int> portFromText(const QString& text)
{
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    const int port = text.toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

QNetworkReply* postJson(QNetworkAccessManager& manager, int port, const QString& route,
                        const QByteArray& body, int timeoutMs)
{
    // The daemon listens on the loopback interface only: a proxy of the desktop session must not
    // carry these requests elsewhere.
    manager.setProxy(QNetworkProxy::NoProxy);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("localhost"));
    url.setPort(port);
    url.setPath(route);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(timeoutMs);
    return manager.post(request, body);
}

} // namespace qv::shellext
