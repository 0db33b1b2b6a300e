/*
 * Reads settings from an INI file and builds the HTTP requests to the daemon on this machine.
 * postJson and get both go through requestTo, so they share its proxy, host and timeout rules, and
 * they return before the answer is there; the reply is the caller's to delete. PathsRequest
 * gathers paths until a count or size limit is met and then yields a JSON body.
 */
#include "common/DaemonLink.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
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

// Only the exact text "false" switches off; "False" or "0" leave it on.
bool switchOnUnlessFalse(const QString& iniPath, const QString& key)
{
    return readSetting(iniPath, key) != QLatin1String("false");
}

std::optional<int> portFromText(const QString& text)
{
    // Five characters at most keep toInt from overflowing. The digit check refuses the sign or
    // leading space that toInt would accept, and the range check stops values such as 70000.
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

namespace {

QNetworkRequest requestTo(QNetworkAccessManager& manager, int port, const QString& route,
                          const QString& query, int timeoutMs)
{
    // The daemon listens on the loopback interface only: a proxy of the desktop session must not
    // carry these requests elsewhere.
    manager.setProxy(QNetworkProxy::NoProxy);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("localhost"));
    url.setPort(port);
    url.setPath(route);
    // Strict mode expects a query that is already percent-encoded.
    if (!query.isEmpty())
        url.setQuery(query, QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    return request;
}

} // namespace

QNetworkReply* postJson(QNetworkAccessManager& manager, int port, const QString& route,
                        const QByteArray& body, int timeoutMs)
{
    QNetworkRequest request = requestTo(manager, port, route, {}, timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return manager.post(request, body);
}

QNetworkReply* get(QNetworkAccessManager& manager, int port, const QString& route, const QString& query,
                   int timeoutMs)
{
    return manager.get(requestTo(manager, port, route, query, timeoutMs));
}

// Gives 0 when no HTTP answer came, as the attribute is then unset.
int httpStatus(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

namespace {

constexpr char BODY_START[] = "{\"localPath\":[";
constexpr char BODY_END[] = "]}";

} // namespace

PathsRequest::PathsRequest(int maxPaths) : m_maxPaths(std::clamp(maxPaths, 1, MAX_PATHS)) {}

bool PathsRequest::add(const QString& path)
{
    // The path as a JSON string, escaped as Qt escapes it.
    const QByteArray array = QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact);
    // Cuts the brackets off the one-element array and keeps the quotes.
    const QByteArray text = array.mid(1, array.size() - 2);
    // The comma is counted for the first path too, so the sum is never too low: "/a" as the only
    // path counts 21 bytes for a body of 20.
    const qsizetype bytes = qsizetype(sizeof BODY_START - 1) + m_listed.size() + 1 + text.size() +
                            qsizetype(sizeof BODY_END - 1);
    // A refusal changes nothing, so the body stays valid and the path can go into another request.
    if (m_paths >= m_maxPaths || bytes > MAX_BYTES)
        return false;
    if (m_paths++ > 0)
        m_listed += ',';
    m_listed += text;
    return true;
}

QByteArray PathsRequest::body() const
{
    return BODY_START + m_listed + BODY_END;
}

} // namespace qv::shellext
