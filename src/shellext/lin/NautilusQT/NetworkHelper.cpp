#include "NautilusQT/NetworkHelper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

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

#include "NautilusQT/FolderListings.h"
#include "NautilusQT/KnownEmblems.h"
#include "NautilusQT/ShownFolders.h"
#include "common/DaemonLink.h"
#include "common/StateChanges.h"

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
// The fewest paths a state request carries after requests went unanswered within the period.
constexpr int MIN_REQUEST_PATHS = 100;
// Files of a probed folder looked up in Nautilus before the folder counts as one it holds no file
// of: the file it asked about last, and the first entries of the folder.
constexpr int MAX_PROBE_LOOKUPS = 16;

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
    // The port of the daemon answered last; kept while no port is known.
    int lastDaemonPort = 0;
    int isDebug = 0;
    // The folders a view shows, by cleaned path.
    qv::shellext::ShownFolders shown;
    qv::shellext::FolderListings listings;
    QNetworkAccessManager network;
    QPointer<QNetworkReply> changesReply;
    QPointer<QNetworkReply> statusReply;
    qv::shellext::StateChangeLog changes;
    // The entries of the state request in flight, or of the last one prepared.
    QStringList asking;
    // How many paths the next state request may carry: halved after a request that went
    // unanswered within the period (a daemon too busy for a large one would otherwise be asked the
    // same large request for good), grown back by a quarter after each answer.
    int requestPaths = qv::shellext::PathsRequest::MAX_PATHS;
    EmblemSink sink;
    PortSource portSource;
    Probe probe;
    qv::shellext::KnownEmblems emblems;

    // Has Nautilus look at a file of the folder again; a folder Nautilus holds no file of that
    // could be looked at is shown by no view.
    void probeFolder(const qv::shellext::ShownFolders::Probe& quiet)
    {
        if (!quiet.file.isEmpty() && lookAgainAt(quiet.file))
            return;
        for (const QString& entry : listings.entriesOf(quiet.folder).mid(0, MAX_PROBE_LOOKUPS))
            if (lookAgainAt(entry))
                return;
        shown.notShown(quiet.folder);
    }

    bool lookAgainAt(const QString& path)
    {
        const QByteArray uri = fileUriOf(path);
        if (uri.isEmpty())
            return false;
        // Nautilus may ask about the file before the probe returns.
        emblems.lookAgain(QDir::cleanPath(path));
        return probe(uri.constData());
    }

    void apply(const qv::shellext::StateChanges& changed)
    {
        if (changed.all)
            shown.changedAll();
        for (const QString& path : changed.paths)
            shown.changed(path);
        for (const QString& folder : changed.below)
            shown.changedBelow(folder);
    }

    // Hands the emblem on when it differs from what Nautilus was last given.
    void handOn(const QString& path, const char* emblem)
    {
        const auto* known = emblems.find(path);
        const char* before = known ? known->emblem : nullptr;
        if (before == emblem || (before && emblem && std::strcmp(before, emblem) == 0)) {
            if (!known)
                remember(path, nullptr, false);
            return;
        }
        const QByteArray uri = fileUriOf(path);
        if (uri.isEmpty())
            return;
        remember(path, emblem, true);
        sink(uri.constData(), emblem);
    }

    void remember(const QString& path, const char* emblem, bool lookedAgain)
    {
        if (emblems.set(path, emblem, lookedAgain))
            return;
        // Files came and went while the folder was held: its records of files gone make room.
        const QString folder = QFileInfo(path).path();
        emblems.keepOnly(folder, listings.entriesOf(folder));
        emblems.set(path, emblem, lookedAgain);
    }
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

void networkHelper::setProbe(Probe probe)
{
    m_impl->probe = std::move(probe);
}

const char* networkHelper::knownEmblem(const QString& path) const
{
    const auto* known = m_impl->emblems.find(QDir::cleanPath(path));
    return known ? known->emblem : nullptr;
}

void networkHelper::setPortNumber(const QString& portText)
{
    int digits = 0;
    while (digits < portText.size() && portText[digits].isDigit() && portText[digits].unicode() < 128)
        ++digits;
    // No port in the settings: the desktop application erased it, and no daemon is known to listen.
    const auto port =
        portText.isEmpty() ? std::optional<int>(0) : qv::shellext::portFromText(portText.left(digits));
    if (!port || *port == m_impl->portNumber)
        return;
    // Another daemon: what it holds may differ from what the last one answered.
    if (*port != 0 && m_impl->lastDaemonPort != 0 && *port != m_impl->lastDaemonPort)
        m_impl->shown.changedAll();
    if (*port != 0)
        m_impl->lastDaemonPort = *port;
    m_impl->portNumber = *port;
    // A request still waiting on the old port would hold back the first one to the new port.
    for (QPointer<QNetworkReply>* inFlight : {&m_impl->changesReply, &m_impl->statusReply}) {
        if (QNetworkReply* reply = *inFlight) {
            inFlight->clear();
            if (!reply->isFinished())
                reply->abort();
        }
    }
    // What the daemon before could answer in time says nothing of this one.
    m_impl->requestPaths = qv::shellext::PathsRequest::MAX_PATHS;
    if (m_impl->isDebug)
        qDebug() << "Port number now is: " << m_impl->portNumber;
}

void networkHelper::holdFolder(const QString& folder)
{
    // A folder new in the refresh is listed at once, so that its first request has the listing.
    if (m_impl->shown.hold(QDir::cleanPath(folder)))
        m_impl->listings.follow(heldFolders());
}

void networkHelper::releaseFolder(const QString& folder)
{
    const QString cleaned = QDir::cleanPath(folder);
    m_impl->shown.release(cleaned);
    if (!m_impl->shown.held(cleaned))
        m_impl->emblems.forget(cleaned);
}

void networkHelper::fileAsked(const QString& file, bool isFolder)
{
    const QString cleaned = QDir::cleanPath(file);
    const bool known = m_impl->emblems.find(cleaned) != nullptr;
    const bool owed = m_impl->emblems.asked(cleaned);
    m_impl->shown.asked(cleaned, isFolder, known);
    if (known && !owed)
        m_impl->shown.changed(cleaned);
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
    return m_impl->shown.folders();
}

QByteArray networkHelper::prepareJson()
{
    qv::shellext::PathsRequest request(m_impl->requestPaths);
    QStringList& asking = m_impl->asking;
    asking.clear();
    m_impl->shown.nextRequest([this](const QString& folder) { return m_impl->listings.entriesOf(folder); },
                              [&request, &asking](const QString& entry) {
                                  if (!request.add(entry))
                                      return false;
                                  asking << entry;
                                  return true;
                              });
    return request.paths() > 0 ? request.body() : QByteArray();
}

qint64 networkHelper::entriesListed() const
{
    return m_impl->listings.entriesListed();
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

void networkHelper::changesRead(QNetworkReply* reply)
{
    reply->deleteLater();
    // One aborted for another port.
    if (reply != m_impl->changesReply)
        return;
    m_impl->changesReply.clear();
    const int status = qv::shellext::httpStatus(*reply);
    // No answer (no daemon, or a slow one): nothing is known to have changed.
    if (status != 0 && reply->bytesAvailable() <= MAX_REPLY_BYTES)
        m_impl->apply(m_impl->changes.read(status, reply->readAll()));
    if (m_impl->portNumber == 0 || m_impl->statusReply)
        return;
    const QByteArray body = prepareJson();
    if (!body.isEmpty())
        postStatusRequest(body);
}

void networkHelper::statusRequestFinished(QNetworkReply* reply)
{
    say("In statusRequestFinished...\n");
    reply->deleteLater();
    const QStringList asked = std::exchange(m_impl->asking, {});
    if (reply->error() != QNetworkReply::NoError) {
        if (m_impl->isDebug)
            qDebug() << "Reply status error" << reply->errorString();
        // What it asked about goes with the coming requests, fewer at a time.
        m_impl->shown.askAgain(asked);
        m_impl->requestPaths = std::max(MIN_REQUEST_PATHS, m_impl->requestPaths / 2);
        return;
    }
    m_impl->requestPaths = std::min(qv::shellext::PathsRequest::MAX_PATHS,
                                    m_impl->requestPaths + std::max(1, m_impl->requestPaths / 4));
    if (reply->bytesAvailable() > MAX_REPLY_BYTES)
        return;
    const QByteArray text = reply->readAll();
    if (text.isEmpty() || !m_impl->sink)
        return;
    // The emblem of each path answered, the last record of a path counting.
    QHash<QString, const char*> answered;
    const QJsonArray records =
        QJsonDocument::fromJson(text).object().value(QLatin1String("localPath")).toArray();
    for (const QJsonValue& value : records) {
        const QJsonObject record = value.toObject();
        const QString path = record.value(QLatin1String("localPath")).toString();
        const QString state = record.value(QLatin1String("state")).toString();
        if (path.startsWith(QLatin1Char('/')) && !state.isEmpty())
            answered.insert(QDir::cleanPath(path), qv::shellext::emblemForState(state));
    }
    // A path asked about and not answered has no state (any more).
    for (const QString& entry : asked)
        answered.insert(QDir::cleanPath(entry), answered.value(QDir::cleanPath(entry), nullptr));
    for (auto path = answered.cbegin(); path != answered.cend(); ++path) {
        // A late answer for a folder no view shows since must not touch it: its files would be
        // looked up and asked about again.
        if (m_impl->shown.shown(QFileInfo(path.key()).path()))
            m_impl->handOn(path.key(), path.value());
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
    // Without Nautilus to look at files again (no module), the holds alone say what is shown.
    if (m_impl->probe)
        for (const auto& quiet : m_impl->shown.nextRefresh())
            m_impl->probeFolder(quiet);
    m_impl->listings.follow(heldFolders());
    ++m_impl->timerFired;
    if (m_impl->isDebug)
        qDebug() << "Timer fired " << m_impl->timerFired << "times";
    // Without a port nothing goes out; a request in flight keeps the entries for the next one;
    // nothing shown, nothing to ask about. The states are asked about once the log said what may
    // have changed.
    if (m_impl->portNumber == 0 || m_impl->changesReply || m_impl->statusReply || heldFolders().isEmpty())
        return;
    m_impl->changesReply = qv::shellext::get(m_impl->network, m_impl->portNumber,
                                             QString::fromLatin1(qv::shellext::CHANGES_ROUTE),
                                             m_impl->changes.query(), REFRESH_MS);
    QNetworkReply* reply = m_impl->changesReply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { changesRead(reply); });
}
