#include "dolphin/FileViewQvPlugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include <KFileItem>
#include <QAction>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QtGlobal>

#include "common/DaemonLink.h"
#include "common/StateChanges.h"
#include "dolphin/ItemStates.h"
#include "dolphin/PluginIdentity.h"

namespace {

using qv::shellext::portFromText;
using qv::shellext::readSetting;
using qv::shellext::switchOnUnlessFalse;

constexpr char MARKER_FILE[] = ".pluginfile";
// A reply larger than this is not read: the daemon answers a folder's states in far less.
constexpr qint64 MAX_REPLY_BYTES = 16 * 1024 * 1024;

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
    QPointer<QNetworkReply> changesReply;
    QPointer<QNetworkReply> statusReply;
    std::atomic<bool> debug{false};
    qv::shellext::ItemStates states;
    // The rest is the GUI thread's: the port text last written out by the refresh, the place in
    // the daemon's log of changes, the paths of the state request in flight.
    QString loggedPort;
    int lastDaemonPort = 0;
    qv::shellext::StateChangeLog changes;
    QStringList asking;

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

    // The port for state requests: none while the switch is off or the settings name none.
    std::optional<int> statePort()
    {
        const QString ini = settingsPath();
        if (!switchOnUnlessFalse(ini, QStringLiteral("qvFinderExtension")))
            return std::nullopt;
        const QString portText = readSetting(ini, QStringLiteral("qvWebPort"));
        // Every refresh reads the port; it is written out when it changed.
        if (portText != loggedPort)
            writeLine(QStringLiteral("Got port number: ") + portText);
        else
            writeDebugLine(QStringLiteral("Got port number: ") + portText);
        loggedPort = portText;
        const auto port = portFromText(portText);
        // Another daemon: what it holds may differ from what the last one answered.
        if (port && lastDaemonPort && *port != lastDaemonPort)
            states.apply({true, {}, {}});
        if (port)
            lastDaemonPort = *port;
        return port;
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
    for (QNetworkReply* reply : {m_impl->changesReply.data(), m_impl->statusReply.data()})
        if (reply)
            reply->abort();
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
    const auto asked =
        m_impl->states.asked(folder, path, item.time(KFileItem::ModificationTime).toMSecsSinceEpoch());
    if (asked.otherFolder)
        writeLine(QStringLiteral("Cleared status list"));
    if (asked.added) {
        m_impl->writeDebugLine(QStringLiteral("Added") + path);
        return UnversionedVersion;
    }
    m_impl->writeDebugLine(QStringLiteral("Will set status"));
    if (asked.state == QLatin1String("uploaded") || asked.state == QLatin1String("downloaded"))
        return NormalVersion;
    if (asked.state == QLatin1String(qv::shellext::ItemStates::NO_STATE))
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

void FileViewQvPlugin::changesRead()
{
    QNetworkReply* reply = m_impl->changesReply;
    if (!reply)
        return;
    m_impl->changesReply.clear();
    reply->deleteLater();
    const int status = qv::shellext::httpStatus(*reply);
    // No answer (no daemon, or a slow one): nothing is known to have changed.
    if (status != 0 && reply->bytesAvailable() <= MAX_REPLY_BYTES)
        m_impl->states.apply(m_impl->changes.read(status, reply->readAll()));
    qv::shellext::PathsRequest request;
    m_impl->asking =
        m_impl->states.nextRequest([&request](const QString& path) { return request.add(path); });
    if (request.paths() > 0)
        postStatusRequest(request.body());
}

void FileViewQvPlugin::statusRequestFinished()
{
    QNetworkReply* reply = m_impl->statusReply;
    if (!reply)
        return;
    m_impl->statusReply.clear();
    const QStringList asked = std::exchange(m_impl->asking, {});
    if (reply->error() != QNetworkReply::NoError) {
        reply->deleteLater();
        // What it asked about goes with the next request.
        m_impl->states.failed(asked);
        return;
    }
    const QByteArray text = replyText(*reply);
    reply->deleteLater();
    m_impl->writeDebugLine(QStringLiteral("Request reply: ") + QString::fromUtf8(text));
    const QJsonArray records =
        QJsonDocument::fromJson(text).object().value(QLatin1String("localPath")).toArray();
    QHash<QString, QString> states;
    for (const QJsonValue& value : records) {
        const QJsonObject record = value.toObject();
        const QString path = record.value(QLatin1String("localPath")).toString();
        const QString state = record.value(QLatin1String("state")).toString();
        if (path.isEmpty() || state.isEmpty() || states.size() >= qv::shellext::ItemStates::MAX_ENTRIES)
            continue;
        m_impl->writeDebugLine(QStringLiteral("Update statuses:  ") + state + QStringLiteral("  for ") +
                               path);
        states.insert(path, state);
    }
    // Dolphin asks about every item again after the signal: only a changed state is worth it.
    if (m_impl->states.answered(asked, states))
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
    // One request at a time: a slow daemon is asked again only once it answered or timed out.
    if (m_impl->statusReply)
        return;
    const auto port = m_impl->statePort();
    m_impl->writeDebugLine(QStringLiteral("Body of reques: ") + QString::fromUtf8(body));
    if (!port) {
        m_impl->states.failed(std::exchange(m_impl->asking, {}));
        return;
    }
    m_impl->statusReply =
        qv::shellext::postJson(m_impl->network, *port, QStringLiteral("/rest/files"), body, REFRESH_MS);
    connect(m_impl->statusReply, &QNetworkReply::finished, this, &FileViewQvPlugin::statusRequestFinished);
}

void FileViewQvPlugin::updateStatuses()
{
    m_impl->debug = readSetting(getINIpath(), QStringLiteral("isDebug")) == QLatin1String("true");
    // A request in flight keeps the turn for the next one; nothing shown, nothing to ask.
    if (m_impl->changesReply || m_impl->statusReply || m_impl->states.empty())
        return;
    const auto port = m_impl->statePort();
    if (!port)
        return;
    // The states are asked about once the log said what may have changed.
    m_impl->changesReply =
        qv::shellext::get(m_impl->network, *port, QString::fromLatin1(qv::shellext::CHANGES_ROUTE),
                          m_impl->changes.query(), REFRESH_MS);
    connect(m_impl->changesReply, &QNetworkReply::finished, this, &FileViewQvPlugin::changesRead);
}

QString FileViewQvPlugin::getINIpath() const
{
    return m_impl->settingsPath();
}

QString FileViewQvPlugin::getAppName() const
{
    return qv::shellext::readIdentity(qv::shellext::identityFilePath()).name.toLower();
}
