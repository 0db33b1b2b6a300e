#include "dolphin/FileViewQvPlugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <KFileItem>
#include <QAction>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QtGlobal>

#include "common/DaemonLink.h"
#include "dolphin/PluginIdentity.h"

namespace {

using qv::shellext::portFromText;
using qv::shellext::readSetting;
using qv::shellext::switchOnUnlessFalse;

constexpr char MARKER_FILE[] = ".pluginfile";
constexpr char NO_ANSWER_YET[] = "None";
// A reply larger than this is not read: the daemon answers a folder's states in far less.
constexpr qint64 MAX_REPLY_BYTES = 16 * 1024 * 1024;
// The map holds what Dolphin asked about plus what the daemon sent back; a daemon cannot grow it
// without bound.
constexpr int MAX_STATUS_ENTRIES = 100000;

// Worker and GUI threads both write lines; each line goes out whole.
std::mutex outputMutex;

void writeLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::lock_guard lock(outputMutex);
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Command {
    const char* text;
    const char* menuId;
    void (FileViewQvPlugin::*slot)();
};

const std::array<Command, 7> COMMANDS = {
    {{"Show on site", "ShowOnSite", &FileViewQvPlugin::showOnSite},
     {"Show versions", "ShowVersions", &FileViewQvPlugin::showVersions},
     {"Show archives", "ShowArchives", &FileViewQvPlugin::showArchives},
     {"Get shared link", "GetSharedLink", &FileViewQvPlugin::getSharedLink},
     {"Backup this", "Backup", &FileViewQvPlugin::backUpThis},
     {"Backup job", "CreateBackupJob", &FileViewQvPlugin::backUpJob},
     {"Restore", "RestoreFromBackup", &FileViewQvPlugin::restore}}};

QByteArray compact(const QJsonDocument& document)
{
    return document.toJson(QJsonDocument::Compact);
}

// Reads a finished reply whole, or nothing when it failed or is too large.
QByteArray replyText(QNetworkReply& reply)
{
    if (reply.error() != QNetworkReply::NoError || reply.bytesAvailable() > MAX_REPLY_BYTES)
        return {};
    return reply.readAll();
}

void ensureHomeMarker()
{
    const QByteArray path =
        QFile::encodeName(QDir::homePath() + QLatin1Char('/') + QLatin1String(MARKER_FILE));
    // O_NOFOLLOW: a link planted in the home folder must not make the plugin create a file elsewhere.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning("Could not create file");
        return;
    }
    ::close(fd);
}

} // namespace

struct FileViewQvPlugin::Impl {
    std::unique_ptr<QMenu> submenu = std::make_unique<QMenu>();
    QAction* topAction = nullptr;
    std::array<QAction*, COMMANDS.size()> actions{};
    KFileItemList selection;
    QTimer refresh;
    QNetworkAccessManager network;
    QPointer<QNetworkReply> statusReply;
    std::atomic<bool> debug{false};

    // Guards the current folder and the status map, which Dolphin's worker thread reads and fills.
    // A standard mutex, so that ThreadSanitizer sees it.
    mutable std::mutex mutex;
    QString currentFolder;
    // The port text last written out by the refresh (GUI thread only).
    QString loggedPort;
    QMap<QString, QString> statuses;
    // Where among the items of the folder, by path, the next request goes on (GUI thread only): a
    // folder larger than one request is asked about in turn.
    int resumeAt = 0;

    QString settingsPath() const
    {
        return qv::shellext::desktopSettingsPath(
            QDir::homePath(), qv::shellext::readIdentity(qv::shellext::identityFilePath()));
    }

    // Lines naming the user's paths, and lines for every shown item (Dolphin asks for thousands
    // after each refresh), go out only with the debug switch on.
    void writeDebugLine(const QString& line) const
    {
        if (debug)
            writeLine(line);
    }

    QStringList selectedPaths() const
    {
        QStringList paths;
        for (const KFileItem& item : selection)
            paths << item.localPath();
        return paths;
    }
};

FileViewQvPlugin::FileViewQvPlugin(QObject* parent, const QList<QVariant>& args)
    : KVersionControlPlugin(parent), m_impl(std::make_unique<Impl>())
{
    const QIcon icon = QIcon::fromTheme(getAppName());
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        auto* action = new QAction(icon, QString::fromLatin1(COMMANDS[i].text), this);
        connect(action, &QAction::triggered, this, COMMANDS[i].slot);
        m_impl->actions[i] = action;
        m_impl->submenu->addAction(action);
    }
    m_impl->topAction = new QAction(icon, getAppName(), this);
    m_impl->topAction->setMenu(m_impl->submenu.get());
    ensureHomeMarker();
    connect(&m_impl->refresh, &QTimer::timeout, this, &FileViewQvPlugin::updateStatuses);
    m_impl->refresh.start(REFRESH_MS);
}

FileViewQvPlugin::~FileViewQvPlugin()
{
    if (m_impl->statusReply)
        m_impl->statusReply->abort();
}

QString FileViewQvPlugin::fileName() const
{
    return QString::fromLatin1(MARKER_FILE);
}

QString FileViewQvPlugin::localRepositoryRoot(const QString& directory) const
{
    // The home marker covers the whole home tree, so Dolphin may open any folder below it first.
    // The walk goes by text, so a folder that is gone still finds the marker above it.
    QString dir = QDir::cleanPath(directory);
    if (!dir.startsWith(QLatin1Char('/')))
        return {};
    for (;;) {
        const QString marker =
            (dir == QLatin1String("/") ? QString() : dir) + QLatin1Char('/') + QLatin1String(MARKER_FILE);
        if (QFileInfo(marker).isFile())
            return dir;
        if (dir == QLatin1String("/"))
            return {};
        dir = QFileInfo(dir).path();
    }
}

bool FileViewQvPlugin::beginRetrieval(const QString& directory)
{
    return true;
}

void FileViewQvPlugin::endRetrieval() {}

KVersionControlPlugin::ItemVersion FileViewQvPlugin::itemVersion(const KFileItem& item) const
{
    m_impl->writeDebugLine(QStringLiteral("Update item versions"));
    const QString path = item.localPath();
    // The folder is resolved before the lock: it may touch the disk.
    const QString folder = QFileInfo(path).canonicalPath();
    std::lock_guard lock(m_impl->mutex);
    if (folder != m_impl->currentFolder) {
        m_impl->currentFolder = folder;
        m_impl->statuses.clear();
        writeLine(QStringLiteral("Cleared status list"));
    }
    const auto found = m_impl->statuses.constFind(path);
    if (found == m_impl->statuses.constEnd()) {
        if (m_impl->statuses.size() < MAX_STATUS_ENTRIES)
            m_impl->statuses.insert(path, QString::fromLatin1(NO_ANSWER_YET));
        m_impl->writeDebugLine(QStringLiteral("Added") + path);
        return UnversionedVersion;
    }
    m_impl->writeDebugLine(QStringLiteral("Will set status"));
    if (*found == QLatin1String("uploaded") || *found == QLatin1String("downloaded"))
        return NormalVersion;
    if (*found == QLatin1String(NO_ANSWER_YET))
        return UnversionedVersion;
    return UpdateRequiredVersion;
}

QList<QAction*> FileViewQvPlugin::versionControlActions(const KFileItemList& items) const
{
    m_impl->selection = items;
    const QByteArray body = compact(QJsonDocument(QJsonArray::fromStringList(m_impl->selectedPaths())));
    m_impl->writeDebugLine(QStringLiteral("Update menu body: ") + QString::fromUtf8(body));
    const QString portText = readSetting(getINIpath(), QStringLiteral("qvWebPort"));
    writeLine(QStringLiteral("Got port number: ") + portText);
    m_impl->submenu->clear();
    const auto port = portFromText(portText);
    if (!port)
        return {m_impl->topAction};

    QNetworkReply* reply =
        qv::shellext::postJson(m_impl->network, *port, QStringLiteral("/rest/menuitems"), body, MENU_WAIT_MS);
    QEventLoop wait;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &wait, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    limit.start(MENU_WAIT_MS);
    // User input waits: a click must not re-enter the menu code while the daemon answers.
    if (!reply->isFinished())
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    if (!reply->isFinished())
        reply->abort();
    const QByteArray text = replyText(*reply);
    reply->deleteLater();
    m_impl->writeDebugLine(QString::fromUtf8(text));

    const QJsonArray ids = QJsonDocument::fromJson(text).array();
    for (const QJsonValue& id : ids) {
        const QString name = id.toString();
        writeLine(QStringLiteral("Update menus:  ") + name);
        for (std::size_t i = 0; i < COMMANDS.size(); ++i)
            if (name == QLatin1String(COMMANDS[i].menuId))
                m_impl->submenu->addAction(m_impl->actions[i]);
    }
    return {m_impl->topAction};
}

QList<QAction*> FileViewQvPlugin::outOfVersionControlActions(const KFileItemList& items) const
{
    return {};
}

namespace {

QJsonArray firstOf(const QStringList& paths)
{
    return paths.isEmpty() ? QJsonArray() : QJsonArray{paths.front()};
}

} // namespace

void FileViewQvPlugin::showOnSite()
{
    const QJsonArray first = firstOf(m_impl->selectedPaths());
    if (first.isEmpty())
        return;
    postMenuRequest(compact(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("show")},
                                                      {QStringLiteral("localPath"), first.first()},
                                                      {QStringLiteral("showArchived"), false}})));
}

void FileViewQvPlugin::showVersions()
{
    const QJsonArray first = firstOf(m_impl->selectedPaths());
    if (first.isEmpty())
        return;
    postMenuRequest(
        compact(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("showVersions")},
                                          {QStringLiteral("localPath"), first.first()}})));
}

void FileViewQvPlugin::showArchives() {}

namespace {

QByteArray pathListEvent(const char* type, const QStringList& paths)
{
    return compact(
        QJsonDocument(QJsonObject{{QStringLiteral("type"), QString::fromLatin1(type)},
                                  {QStringLiteral("localPaths"), QJsonArray::fromStringList(paths)}}));
}

} // namespace

void FileViewQvPlugin::getSharedLink()
{
    postMenuRequest(pathListEvent("share", m_impl->selectedPaths()));
}

void FileViewQvPlugin::backUpThis()
{
    postMenuRequest(pathListEvent("backup", m_impl->selectedPaths()));
}

void FileViewQvPlugin::backUpJob()
{
    postMenuRequest(pathListEvent("backupJob", m_impl->selectedPaths()));
}

void FileViewQvPlugin::restore()
{
    postMenuRequest(pathListEvent("restore", m_impl->selectedPaths()));
}

void FileViewQvPlugin::menuRequestFinished()
{
    // The outcome reaches the user through the desktop application.
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()))
        reply->deleteLater();
}

void FileViewQvPlugin::statusRequestFinished()
{
    QNetworkReply* reply = m_impl->statusReply;
    if (!reply)
        return;
    m_impl->statusReply.clear();
    const QByteArray text = replyText(*reply);
    reply->deleteLater();
    m_impl->writeDebugLine(QStringLiteral("Request reply: ") + QString::fromUtf8(text));
    const QJsonArray records =
        QJsonDocument::fromJson(text).object().value(QLatin1String("localPath")).toArray();
    {
        std::lock_guard lock(m_impl->mutex);
        for (const QJsonValue& value : records) {
            const QJsonObject record = value.toObject();
            const QString path = record.value(QLatin1String("localPath")).toString();
            const QString state = record.value(QLatin1String("state")).toString();
            if (path.isEmpty() || state.isEmpty())
                continue;
            if (m_impl->statuses.size() >= MAX_STATUS_ENTRIES && !m_impl->statuses.contains(path))
                continue;
            m_impl->writeDebugLine(QStringLiteral("Update statuses:  ") + state + QStringLiteral("  for ") +
                                  path);
            m_impl->statuses.insert(path, state);
        }
    }
    Q_EMIT itemVersionsChanged();
}

void FileViewQvPlugin::postMenuRequest(const QByteArray& body)
{
    const QString ini = getINIpath();
    if (!switchOnUnlessFalse(ini, QStringLiteral("qvShellExtension")))
        return;
    const QString portText = readSetting(ini, QStringLiteral("qvWebPort"));
    writeLine(QStringLiteral("Got port number: ") + portText);
    m_impl->writeDebugLine(QString::fromUtf8(body));
    const auto port = portFromText(portText);
    if (!port)
        return;
    QNetworkReply* reply =
        qv::shellext::postJson(m_impl->network, *port, QStringLiteral("/rest/event"), body, REFRESH_MS);
    connect(reply, &QNetworkReply::finished, this, &FileViewQvPlugin::menuRequestFinished);
    writeLine(QStringLiteral("Reply object: 0x") + QString::number(reinterpret_cast<quintptr>(reply), 16));
}

void FileViewQvPlugin::postStatusRequest(const QByteArray& body)
{
    const QString ini = getINIpath();
    if (!switchOnUnlessFalse(ini, QStringLiteral("qvFinderExtension")))
        return;
    // One request at a time: a slow daemon is asked again only once it answered or timed out.
    if (m_impl->statusReply)
        return;
    const QString portText = readSetting(ini, QStringLiteral("qvWebPort"));
    // Every refresh reads the port; it is written out when it changed.
    if (portText != m_impl->loggedPort)
        writeLine(QStringLiteral("Got port number: ") + portText);
    else
        m_impl->writeDebugLine(QStringLiteral("Got port number: ") + portText);
    m_impl->loggedPort = portText;
    m_impl->writeDebugLine(QStringLiteral("Body of reques: ") + QString::fromUtf8(body));
    const auto port = portFromText(portText);
    if (!port)
        return;
    m_impl->statusReply =
        qv::shellext::postJson(m_impl->network, *port, QStringLiteral("/rest/files"), body, REFRESH_MS);
    connect(m_impl->statusReply, &QNetworkReply::finished, this, &FileViewQvPlugin::statusRequestFinished);
}

void FileViewQvPlugin::updateStatuses()
{
    m_impl->debug = readSetting(getINIpath(), QStringLiteral("isDebug")) == QLatin1String("true");
    // A request in flight keeps the turn for the next one.
    if (m_impl->statusReply)
        return;
    QStringList paths;
    {
        std::lock_guard lock(m_impl->mutex);
        paths = m_impl->statuses.keys();
    }
    // By path from where the request before stopped, round to it.
    const int count = static_cast<int>(paths.size());
    const int start = m_impl->resumeAt < count ? m_impl->resumeAt : 0;
    qv::shellext::PathsRequest request;
    int taken = 0;
    while (taken < count && request.add(paths[(start + taken) % count]))
        ++taken;
    m_impl->resumeAt = count > 0 ? (start + taken) % count : 0;
    // Nothing shown, nothing to ask.
    if (request.paths() > 0)
        postStatusRequest(request.body());
}

QString FileViewQvPlugin::getINIpath() const
{
    return m_impl->settingsPath();
}

QString FileViewQvPlugin::getAppName() const
{
    return qv::shellext::readIdentity(qv::shellext::identityFilePath()).name.toLower();
}
