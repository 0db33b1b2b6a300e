// Where the Controller's actions end: signed-in pages of the service's web site, plain links, local
// folders, the daemon's one-time backup, restore and share requests for the file managers'
// commands, and a local folder for every share of the sync folder.
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "Controller.h"
#include "EventHandler.h"
#include "MainItem.h"
#include "Osxextension.h"
#include "Partner.h"
#include "RestClient.h"
#include "RestJson.h"
#include "Settings.h"
#include "SystemTray.h"

namespace {

// Bounds on what one answer of the daemon may make this application do.
constexpr int MAX_TOKEN_MEMBERS = 16;
// Counts every share of the list, placed or not: the 10001st ends the loop of sharesListRetrieved,
// so an offer after it is not noticed either.
constexpr int MAX_SHARES = 10000;
// Holds for the object ids of a share request as well as for local paths.
constexpr int MAX_COMMAND_PATHS = 1000;
// Bounds the questions queued across events, not the ids inside one of them.
constexpr int MAX_PENDING_PASSWORDS = 8;
// Applies to ids that come as text; an id that comes as a number is bounded by qint64.
constexpr int MAX_LINK_ID = 128;

QString encoded(const QString& value)
{
    return Controller::percentEncoded(value);
}

// The texts of a JSON array's text members, at most MAX_COMMAND_PATHS of them.
QStringList textMembers(const QJsonArray& array)
{
    // Numbers, nulls, nested values and empty texts are skipped without counting towards the
    // limit, so 3 numbers followed by 1000 paths still give 1000 paths.
    QStringList result;
    for (const QJsonValue& value : array) {
        if (result.size() == MAX_COMMAND_PATHS)
            break;
        if (value.isString() && !value.toString().isEmpty())
            result << value.toString();
    }
    return result;
}

QByteArray requestBody(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A link id as the daemon reports it (a number or a text); only letters, digits, "-" and "_".
QString linkIdOf(const QJsonValue& value)
{
    qint64 number = 0;
    // A number becomes its decimal digits, 42 giving "42"; a negative one, or one that
    // truncatedNumber refuses, gives the empty text that sharedLinkCreated takes as unusable.
    if (value.isDouble())
        return Rest::truncatedNumber(value, number) && number >= 0 ? QString::number(number) : QString();
    // A missing member, null, or any other type that is not text reads as an empty text here and
    // is refused by the next check.
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > MAX_LINK_ID)
        return QString();
    // isLetterOrNumber also accepts letters of other alphabets, hence the extra bound of 128:
    // "aB-9_" passes, while "é" or "a/b" makes the whole id empty.
    for (const QChar c : text)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('_'))
            return QString();
    return text;
}

} // namespace

// A space becomes %20 and not "+", and text outside ASCII is encoded byte by byte: "a b&é" gives
// "a%20b%26%C3%A9". The result holds ASCII only, so the conversion from Latin-1 loses nothing.
QString Controller::percentEncoded(const QString& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// The selector goes into the address as it stands, because it may hold several parameters joined
// by "&"; callers must pass each value in it through encoded() first. Without a daemon client the
// token is empty and the address carries the user name alone.
QString Controller::autologinUrl(const QString& selector) const
{
    QStringList parameters;
    const QJsonObject object = restClient ? restClient->getAutoLoginObject() : QJsonObject();
    const QJsonObject token = object.value(QStringLiteral("autologinToken")).toObject();
    int members = 0;
    // QJsonObject iterates in key order, and prepending reverses it while hmacsession is appended.
    // Keys a, hmacsession, z thus end as z, a, hmacsession, with user put in front after the loop.
    // A skipped "user" member still counts towards the limit.
    for (auto it = token.begin(); it != token.end() && members < MAX_TOKEN_MEMBERS; ++it, ++members) {
        if (it.key() == QLatin1String("user"))
            continue;
        const QString entry = encoded(it.key()) + QLatin1Char('=') + encoded(it.value().toString());
        if (it.key() == QLatin1String("hmacsession"))
            parameters.append(entry);
        else
            parameters.prepend(entry);
    }
    // The token's own user member was left out above, so the name appears once: the stored one, or
    // the one held by the main page while none is stored.
    QString user = Settings::readUserName();
    if (user.isEmpty())
        user = mainItem->getUserNameProperty();
    parameters.prepend(QStringLiteral("user=") + encoded(user));
    return Partner::baseUrl + QStringLiteral("/account/autologin.aspx?") + selector + QLatin1Char('&') +
           parameters.join(QLatin1Char('&'));
}

// The query of a page may hold a signed-in token or a share token: the log gets the page only.
void Controller::openUrl(const QString& url)
{
    // The complete address is what gets opened; only the text for the log is shortened.
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString shown = parsed.isLocalFile()
                              ? parsed.toLocalFile()
                              : parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
                                    .toString();
    qDebug() << "Trying to open URL:" << shown;
    QDesktopServices::openUrl(parsed);
}

void Controller::openPage(const QString& selector)
{
    openUrl(autologinUrl(selector));
}

void Controller::openWebsite()
{
    openPage(QStringLiteral("tab=1"));
}

void Controller::openAccountUsage()
{
    openPage(QStringLiteral("tab=4"));
}

void Controller::openShares()
{
    openPage(QStringLiteral("tab=listshares"));
}

// The page name is encoded, so it can't add parameters of its own to the selector. Before init()
// the device id is sent as 0.
void Controller::openDeviceIdDependentWebPage(const QString& page)
{
    const qint64 deviceId = restClient ? restClient->getCurrentDeviceId() : 0;
    openPage(QStringLiteral("tab=") + encoded(page) + QStringLiteral("&deviceid=") +
             encoded(QString::number(deviceId)));
}

void Controller::supportPageClicked()
{
    openUrl(Partner::supportUrl);
}

void Controller::openRuntimeClicked()
{
    // fromLocalFile takes the path literally, so a "#" or "?" in a folder name stays part of the
    // path instead of starting a fragment or query.
    QDesktopServices::openUrl(QUrl::fromLocalFile(Settings::getSettingsPath()));
}

void Controller::openRootFolder()
{
    const QString syncDir = Settings::getSyncDir();
    if (syncDir.isEmpty()) {
        qWarning() << "SyncDir is not set";
        return;
    }
    QDir folder(syncDir);
    // Opens the folder that contains the sync folder, /data for /data/Sync. If that parent does
    // not exist, cdUp leaves the path as it was and the sync folder itself is opened.
    folder.cdUp();
    const QUrl url = QUrl::fromLocalFile(folder.absolutePath());
    qDebug() << "Opening Home Dir:" << url;
    QDesktopServices::openUrl(url);
}

// Needs the event handler and the daemon client to exist already. Each handler turns one file
// manager command into a page selector, encodes every value that came with the command and leaves
// the sign-in part to openPage.
void Controller::connectRightClickMenuEvents()
{
    EventHandler* events = eventHandler.get();
    // Asked at the time of each command and not at connection time, so a device id that becomes
    // known later is used. The handlers capture this lambda by value because they outlive the
    // present call.
    auto deviceId = [this] { return encoded(QString::number(restClient->getCurrentDeviceId())); };
    auto backupJobPage = [this, deviceId](const QString& localPath) {
        openPage(QStringLiteral("tab=createbackupjob&deviceid=") + deviceId() + QStringLiteral("&path=") +
                 encoded(localPath));
    };
    connect(events, &EventHandler::sigCreateBackupJob, this, backupJobPage);
    connect(events, &EventHandler::sigCreateBackup, this, backupJobPage);
    connect(events, &EventHandler::sigAddToBackup, this, [this, deviceId](const QString& localPath) {
        openPage(QStringLiteral("tab=addtobackup&deviceid=") + deviceId() + QStringLiteral("&path=") +
                 encoded(localPath));
    });
    connect(events, &EventHandler::sigShowOnSite, this,
            [this](const QString& cloudPath, const QString& mode, const QString& objectId, const QString& token) {
                QString selector = QStringLiteral("tab=showonsite&path=") + encoded(cloudPath) +
                                   QStringLiteral("&mode=") + encoded(mode) + QStringLiteral("&objectid=") +
                                   encoded(objectId);
                // The share token parameter is left out altogether when there is none, rather than
                // sent empty.
                if (!token.isEmpty())
                    selector += QStringLiteral("&xShareToken=") + encoded(token);
                openPage(selector);
            });
    connect(events, &EventHandler::sigGetSharedLink, this, [this](const QString& cloudPath, const QString& objectId) {
        openPage(QStringLiteral("tab=showonsite&path=") + encoded(cloudPath) +
                 QStringLiteral("&mode=sharedlink&objectid=") + encoded(objectId));
    });
    connect(events, &EventHandler::sigCreateSyncShare, this, [this](const QString& localPath, const QString& guid) {
        // cleanPath drops a trailing slash first; without it fileName() of "/data/Sync/Photos/"
        // would be empty instead of "Photos".
        const QString name = QFileInfo(QDir::cleanPath(localPath)).fileName();
        openPage(QStringLiteral("tab=syncshare&objectname=") + encoded(name) + QStringLiteral("&objectguid=") +
                 encoded(guid));
    });
}

// The commands that end in a request to the daemon rather than in a page, and the outcome of a
// share. EventHandler leaves these events alone; their own JSON text tells what they ask.
void Controller::commandEvents(const QVector<Rest::Event>& events)
{
    for (const Rest::Event& event : events) {
        // Text that is not a JSON object yields an empty object, hence an empty type that matches
        // no branch, and the event is passed over. The type is compared in lower case, so "Backup"
        // and "backup" act alike; the source type must match exactly.
        const QJsonObject object = QJsonDocument::fromJson(event.toJsonString().toUtf8()).object();
        const QString type = object.value(QStringLiteral("type")).toString().toLower();
        if (type == QLatin1String("backup"))
            backupPaths(textMembers(event.localPaths));
        else if (type == QLatin1String("restore"))
            restorePaths(textMembers(event.localPaths));
        else if (type == QLatin1String("sharepassword"))
            askSharePassword(event.objectIds);
        else if (type == QLatin1String("success") && event.sourceType == QLatin1String("share"))
            sharedLinkCreated(linkIdOf(object.value(QStringLiteral("linkId"))));
    }
}

// An empty list sends nothing, which also covers an event whose paths were all dropped by
// textMembers. The log gets the number of paths, not the paths, and the answer is only noted
// there.
void Controller::backupPaths(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    qDebug() << "Backing up" << paths.size() << "paths now";
    const QJsonObject body{{QStringLiteral("localPaths"), QJsonArray::fromStringList(paths)}};
    restClient->http()->sendPostRequest(restClient->constructUrl(QStringLiteral("/rest/backup")), requestBody(body),
                                        [](const QString&) { qDebug() << "POST /rest/backup finished"; });
}

void Controller::restorePaths(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    qDebug() << "Restoring" << paths.size() << "paths now";
    // Differs from the backup request by keepOriginal, which is set for every restore started from
    // here.
    const QJsonObject body{{QStringLiteral("localPaths"), QJsonArray::fromStringList(paths)},
                           {QStringLiteral("keepOriginal"), true}};
    restClient->http()->sendPostRequest(restClient->constructUrl(QStringLiteral("/rest/restore")), requestBody(body),
                                        [](const QString&) { qDebug() << "POST /rest/restore finished"; });
}

// Queues one entry per command and asks for one password at a time: the signal goes out only when
// the queue was empty, and answerSharePassword asks for the next entry.
void Controller::askSharePassword(const QStringList& objectIds)
{
    // Cloud object ids are positive whole numbers; anything else names no object.
    QStringList ids;
    for (const QString& id : objectIds) {
        bool ok = false;
        // toLongLong gives 0 for text that is no number or overflows, so "abc", "0" and "-5" are
        // all left out while the valid ids beside them are kept.
        if (id.toLongLong(&ok) > 0 && ok && ids.size() < MAX_COMMAND_PATHS)
            ids << id;
    }
    if (ids.isEmpty()) {
        qDebug() << "No object ids specified";
        return;
    }
    // Checked before appending, so the queue stops at 8 entries, counting the one whose question
    // is open now.
    if (pendingSharePasswords.size() == MAX_PENDING_PASSWORDS) {
        qWarning() << "Too many shares wait for their password; this one is dropped";
        return;
    }
    pendingSharePasswords.append(ids);
    if (pendingSharePasswords.size() == 1)
        Q_EMIT sharePasswordRequested();
}

// Each answer belongs to the oldest entry, so exactly one must be given per
// sharePasswordRequested, a cancel included. An answer with nothing waiting is ignored.
void Controller::answerSharePassword(bool accepted, QString password)
{
    if (pendingSharePasswords.isEmpty())
        return;
    // Taken out before the outcome is looked at: a cancelled share is forgotten, and the queue
    // moves on in both cases.
    const QStringList ids = pendingSharePasswords.takeFirst();
    if (accepted && restClient) {
        QJsonArray array;
        // The ids go out as JSON numbers; askSharePassword kept only those that convert, so none
        // turns into 0 here.
        for (const QString& id : ids)
            array.append(id.toLongLong());
        const QJsonObject body{{QStringLiteral("objectIds"), array}, {QStringLiteral("password"), password}};
        qDebug() << "Sharing" << ids.size() << "objects with a password";
        restClient->http()->sendPostRequest(restClient->constructUrl(QStringLiteral("/rest/share")), requestBody(body),
                                            [](const QString&) { qDebug() << "POST /rest/share finished"; });
    }
    // askSharePassword stayed silent for entries added behind the first one; this signal is what
    // gets them asked.
    if (!pendingSharePasswords.isEmpty())
        Q_EMIT sharePasswordRequested();
}

void Controller::sharedLinkCreated(const QString& linkId)
{
    if (linkId.isEmpty()) {
        qWarning() << "A share was made, but its link id is not usable";
        return;
    }
    // The id sits in the query, which openUrl keeps out of the log.
    const QString url = Partner::baseUrl + QStringLiteral("/links.aspx?t=") + encoded(linkId);
    // The clipboard is filled before the signal, so a receiver that tells the user about the
    // copied link speaks of something already done.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(url);
    Q_EMIT sharedLinkReady(url);
    openUrl(url);
}

void Controller::syncShareAdded(QString username, QString message)
{
    qDebug() << "Processing Sync Share added event" << username << message;
    systemTray->setAcceptShareItemVisible(true);
    Q_EMIT systemTray->showAcceptShareMessage(username, message);
}

// The first part of the cloud path stands for the sync folder itself and is replaced by syncDir:
// with /data/Sync, "/Sync/Photos/2020" gives /data/Sync/Photos/2020, and "/Sync" alone gives
// /data/Sync. The function only computes and looks; it creates nothing.
QString Controller::shareFolder(const QString& syncDir, const QString& objectPath)
{
    if (syncDir.isEmpty() || !QDir::isAbsolutePath(syncDir))
        return QString();
    QStringList parts = objectPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return QString();
    // Runs before the first part is dropped, so a ".." there is refused too. A null character is
    // refused because the system's file calls would end the path at it.
    for (const QString& part : parts)
        if (part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QChar(0)))
            return QString();
    parts.removeFirst();
    const QString root = QDir::cleanPath(syncDir);
    const QString folder = QDir::cleanPath(root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    // The closing slash keeps a sibling such as /data/Sync2 from passing as a folder below
    // /data/Sync. A root of "/" already ends with one and must not get a second.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (folder != root && !folder.startsWith(prefix))
        return QString();
    // A link below the sync folder would carry the new folders elsewhere.
    QString walked = root;
    // Tests every level below the root, since a link in the middle redirects all that follows. The
    // root itself is not tested, so the sync folder may be a link. Levels that do not exist yet
    // are no links and pass.
    for (const QString& part : parts) {
        walked += QLatin1Char('/') + part;
        if (QFileInfo(walked).isSymLink())
            return QString();
    }
    return folder;
}

// Serves two purposes in one pass: it notices offers from other users and places a folder for each
// share. Without a sync folder the loop still runs, for the offers alone.
void Controller::sharesListRetrieved(QList<Rest::Share> shareList)
{
    const QString syncDir = Settings::getSyncDir();
    if (syncDir.isEmpty())
        qDebug() << "No sync folder is known: no share folder is made";
    bool pendingOffer = false;
    int seen = 0;
    for (const Rest::Share& share : shareList) {
        if (++seen > MAX_SHARES) {
            qWarning() << "Only the first" << MAX_SHARES << "shares are placed";
            break;
        }
        if (!share.isOwner && share.state == 1)
            pendingOffer = true;
        if (syncDir.isEmpty())
            continue;
        const QString folder = shareFolder(syncDir, share.objectPath);
        if (folder.isEmpty()) {
            qWarning() << "A share's path does not lie inside the sync folder; no folder is made for it";
            continue;
        }
        // mkpath also makes the missing folders above it, so the shares may come in any order.
        if (!QFileInfo::exists(folder))
            QDir().mkpath(folder);
        // Set on every retrieval, for existing folders too, so the icon follows a share whose
        // ownership differs from last time.
        const QString icon = QCoreApplication::applicationDirPath() + QStringLiteral("/icons/") +
                             (share.isOwner ? QStringLiteral("sharerFolder.ico") : QStringLiteral("shareeFolder.ico"));
        setFolderIcon(folder, icon);
    }
    // Only ever shows the tray item; a list without an offer leaves it as it is.
    if (pendingOffer)
        systemTray->setAcceptShareItemVisible(true);
}
