#include "NautilusQT/NetworkHelper.h"

#include <cstdio>
#include <cstring>

#include <glib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include "common/DaemonLink.h"

namespace qv::shellext {

const char* emblemForState(const QString& state)
{
    if (state == QLatin1String("uploaded") || state == QLatin1String("downloaded"))
        return "quovane-uptodate";
    if (state == QLatin1String("uploadQueue") || state == QLatin1String("uploading"))
        return "quovane-upload";
    if (state == QLatin1String("downloadQueue") || state == QLatin1String("downloading"))
        return "quovane-download";
    if (state == QLatin1String("uploadingError") || state == QLatin1String("downloadingError"))
        return "quovane-unsyncable";
    return "quovane-syncing";
}

} // namespace qv::shellext

namespace {

// A reply larger than this is not read: a folder's states take far less.
constexpr qint64 MAX_REPLY_BYTES = 16 * 1024 * 1024;
// Entries sent per refresh over all held folders; more are cut, not sent whole every 2 s.
constexpr int MAX_LISTED_ENTRIES = 10000;
// Emblems remembered over the folders browsed; past this the memory starts again, and the next
// reports fill it for the folder in sight.
constexpr int MAX_KNOWN_EMBLEMS = 5 * MAX_LISTED_ENTRIES;

// The Qt core application must outlive every Qt object of the extension and needs an argument
// count that stays valid for the life of the process.
int appArgc = 0;
char* appArgv[] = {nullptr};

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// "/a/b/" → "file:///a/b", percent-encoded as Nautilus names it.
QByteArray fileUriOf(const QString& path)
{
    QString bare = path;
    while (bare.size() > 1 && bare.endsWith(QLatin1Char('/')))
        bare.chop(1);
    const QByteArray local = QFile::encodeName(bare);
    char* uri = g_filename_to_uri(local.constData(), nullptr, nullptr);
    if (!uri)
        return {};
    QByteArray result(uri);
    g_free(uri);
    return result;
}

} // namespace

networkHelper* networkHelper::m_instance = nullptr;

struct networkHelper::Impl {
    std::unique_ptr<QCoreApplication> app;
    QTimer timer;
    int timerFired = 0;
    int portNumber = 0;
    int isDebug = 0;
    // Files Nautilus holds, by folder (cleaned path).
    QHash<QString, int> heldFiles;
    QNetworkAccessManager network;
    QPointer<QNetworkReply> statusReply;
    EmblemSink sink;
    PortSource portSource;
    // The emblem last handed on, by path without trailing "/".
    QHash<QString, const char*> emblems;
};

networkHelper* networkHelper::GetInstance()
{
    if (!m_instance)
        m_instance = new networkHelper();
    return m_instance;
}

networkHelper::networkHelper() : m_impl(std::make_unique<Impl>())
{
    // Another extension of the same process may already have made one; a second would abort.
    if (!QCoreApplication::instance())
        m_impl->app = std::make_unique<QCoreApplication>(appArgc, appArgv);
    say("Created networkHelper singleton...\n");
    connect(&m_impl->timer, &QTimer::timeout, this, &networkHelper::slotTimerAlarm);
    m_impl->timerFired = 0;
    m_impl->timer.start(REFRESH_MS);
}

networkHelper::~networkHelper() = default;

void networkHelper::setEmblemSink(EmblemSink sink)
{
    m_impl->sink = std::move(sink);
}

void networkHelper::setPortSource(PortSource source)
{
    m_impl->portSource = std::move(source);
}

const char* networkHelper::knownEmblem(const QString& path) const
{
    return m_impl->emblems.value(QDir::cleanPath(path), nullptr);
}

void networkHelper::setPortNumber(const QString& portText)
{
    int digits = 0;
    while (digits < portText.size() && portText[digits].isDigit() && portText[digits].unicode() < 128)
        ++digits;
    const auto port = qv::shellext::portFromText(portText.left(digits));
    if (!port || *port == m_impl->portNumber)
        return;
    m_impl->portNumber = *port;
    // A request still waiting on the old port would hold back the first one to the new port.
    if (m_impl->statusReply) {
        m_impl->statusReply->abort();
        m_impl->statusReply.clear();
    }
    if (m_impl->isDebug)
        qDebug() << "Port number now is: " << m_impl->portNumber;
}

void networkHelper::holdFolder(const QString& folder)
{
    const QString key = QDir::cleanPath(folder);
    if (++m_impl->heldFiles[key] == 1 && m_impl->isDebug)
        qDebug() << "Folder held: " << key;
}

void networkHelper::releaseFolder(const QString& folder)
{
    const auto held = m_impl->heldFiles.find(QDir::cleanPath(folder));
    if (held == m_impl->heldFiles.end() || --*held > 0)
        return;
    if (m_impl->isDebug)
        qDebug() << "Folder released: " << held.key();
    m_impl->heldFiles.erase(held);
}

void networkHelper::setIsDebug(int debug)
{
    m_impl->isDebug = debug;
}

int networkHelper::portNumber() const
{
    return m_impl->portNumber;
}

QStringList networkHelper::heldFolders() const
{
    QStringList folders = m_impl->heldFiles.keys();
    folders.sort();
    return folders;
}

QByteArray networkHelper::prepareJson() const
{
    QJsonArray paths;
    for (const QString& held : heldFolders()) {
        // "." and ".." are no entries of the folder; links are left out like the original listing.
        const QDir folder(held);
        const QFileInfoList entries = folder.entryInfoList(
            QDir::Dirs | QDir::Files | QDir::Drives | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
            QDir::Size | QDir::Reversed);
        for (const QFileInfo& entry : entries) {
            if (paths.size() >= MAX_LISTED_ENTRIES)
                break;
            QString path = entry.absoluteFilePath();
            if (!entry.isFile())
                path += QLatin1Char('/');
            paths.append(path);
        }
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("localPath"), paths}}).toJson(QJsonDocument::Compact);
}

void networkHelper::postStatusRequest(const QByteArray& body)
{
    if (m_impl->isDebug)
        qDebug() << "In postStatusRequest! ...\n"
                 << "Request port is: " << m_impl->portNumber;
    // One request at a time; each ends by itself within the period.
    if (m_impl->statusReply || m_impl->portNumber == 0)
        return;
    m_impl->statusReply = qv::shellext::postJson(m_impl->network, m_impl->portNumber,
                                                 QStringLiteral("/rest/files"), body, REFRESH_MS);
    QNetworkReply* reply = m_impl->statusReply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { statusRequestFinished(reply); });
}

void networkHelper::postMenuCommand(const QByteArray& body)
{
    if (m_impl->isDebug)
        qDebug() << "In postMenuCommand! ...\n"
                 << "Request port is: " << m_impl->portNumber;
    if (m_impl->portNumber == 0)
        return;
    QNetworkReply* reply = qv::shellext::postJson(m_impl->network, m_impl->portNumber,
                                                  QStringLiteral("/rest/event"), body, REFRESH_MS);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { menuRequestFinished(reply); });
}

void networkHelper::statusRequestFinished(QNetworkReply* reply)
{
    say("In statusRequestFinished...\n");
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        if (m_impl->isDebug)
            qDebug() << "Reply status error" << reply->errorString();
        return;
    }
    if (reply->bytesAvailable() > MAX_REPLY_BYTES)
        return;
    const QByteArray text = reply->readAll();
    if (text.isEmpty() || !m_impl->sink)
        return;
    const QJsonArray records =
        QJsonDocument::fromJson(text).object().value(QLatin1String("localPath")).toArray();
    for (const QJsonValue& value : records) {
        const QJsonObject record = value.toObject();
        const QString path = record.value(QLatin1String("localPath")).toString();
        const QString state = record.value(QLatin1String("state")).toString();
        if (!path.startsWith(QLatin1Char('/')) || state.isEmpty())
            continue;
        // A late answer for a folder Nautilus released since must not touch it: its files would be
        // looked up and asked about again, and the folder held for good.
        if (!m_impl->heldFiles.contains(QFileInfo(QDir::cleanPath(path)).path()))
            continue;
        const char* emblem = qv::shellext::emblemForState(state);
        const QString key = QDir::cleanPath(path);
        const char* known = m_impl->emblems.value(key, nullptr);
        if (known && std::strcmp(known, emblem) == 0)
            continue;
        const QByteArray uri = fileUriOf(path);
        if (uri.isEmpty())
            continue;
        if (!known && m_impl->emblems.size() >= MAX_KNOWN_EMBLEMS)
            m_impl->emblems.clear();
        m_impl->emblems.insert(key, emblem);
        m_impl->sink(uri.constData(), emblem);
    }
}

void networkHelper::menuRequestFinished(QNetworkReply* reply)
{
    say("In menuCommandRequestFinished...\n");
    reply->deleteLater();
    if (m_impl->isDebug && reply->error() != QNetworkReply::NoError)
        qDebug() << "Reply menu command status error" << reply->errorString();
}

void networkHelper::slotTimerAlarm()
{
    if (m_impl->portSource)
        setPortNumber(m_impl->portSource());
    // An empty folder has nothing to ask about.
    const QByteArray body = prepareJson();
    if (QJsonDocument::fromJson(body).object().value(QLatin1String("localPath")).toArray().size() > 0)
        postStatusRequest(body);
    ++m_impl->timerFired;
    if (m_impl->isDebug)
        qDebug() << "Timer fired " << m_impl->timerFired << "times";
}
