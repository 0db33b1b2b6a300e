/*
 * Takes a cloudfs link from its arrival to a running transfer and offers the transfers to QML as a
 * list model. A parsed link waits in pending under a request number while dialogs supply first the
 * credentials, if needed, and then a local path; each dialog answers with that number.
 * startTransfer then turns the request into a WebHandlerItem at the top of the list, whose signals
 * refresh the view. When a request is dropped or finished rows are cleared and no row is visible,
 * the shutdown path starts.
 */
#include "WebHandler.h"

#include <QDebug>

#include <algorithm>
#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QUrl>

#include "FolderChooser.h"
#include "Settings.h"
#include "WebHandlerItem.h"

namespace {

// A chooser answers with a "file:" URL; a local path stays as it is.
QString localPathOf(const QString& chosen)
{
    if (chosen.startsWith(QLatin1String("file:")))
        return QUrl(chosen).toLocalFile();
    return chosen;
}

} // namespace

WebHandler* WebHandler::instance()
{
    static WebHandler* handler = new WebHandler;
    return handler;
}

// The list outlives every engine: an engine must not delete it with itself.
QObject* WebHandler::qmlInstance(QQmlEngine*, QJSEngine*)
{
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

WebHandler::WebHandler() = default;

void WebHandler::linkArrived(const QString& text)
{
    // The link itself carries the account's access key: it is never logged.
    qInfo() << "Got cloudfs link";
    QString reason;
    const auto link = CloudfsLink::parse(text, &reason);
    if (!link)
        return refuse(reason);
    if (pending.size() >= MAX_PENDING)
        return refuse(tr("Too many links are waiting for an answer. Finish those first."));
    qInfo() << "cloudfs link:" << link->describe();
    // Each stored link gets a fresh number, so a late answer to a dropped request cannot hit a
    // newer one.
    const int request = nextRequest++;
    // Stored before any dialog is requested, since the answers look the request up by its number.
    pending.insert(request, Pending{*link, QString(), QString()});
    if (!needsCredentialsDialog(request))
        askForLocalPath(request);
}

void WebHandler::refuse(const QString& reason)
{
    // Both callers come here before anything is stored in pending, so there is nothing to take
    // back.
    qWarning() << "Refused a cloudfs link:" << reason;
    Q_EMIT linkRefused(reason);
    Q_EMIT raiseWindow();
}

bool WebHandler::needsCredentialsDialog(int request)
{
    // The operator would insert an empty entry for an unknown number, so the request must already
    // be stored. True means that a dialog was requested and credentialsAcquired will carry on;
    // false means that the path can be asked for now.
    Pending& entry = pending[request];
    // A link that needs the personal key goes on to the stored or typed credentials even if it
    // carries its own. Any other link with credentials is enough by itself, and the entry's
    // username and password stay empty.
    if (entry.link.needsPersonalKey())
        qInfo() << "Transfer requires personal key";
    else if (entry.link.carriesCredentials())
        return false;
    if (!entry.link.carriesCredentials())
        qInfo() << "Link acquired after autologin";
    const QString storedUser = Settings::readUserName();
    const QString storedPassword = Settings::readUserPassword();
    // The stored password serves only the account the link names; a link for another user, or an
    // empty stored password, leads to the dialog.
    if (entry.link.username == storedUser && !storedPassword.isEmpty()) {
        entry.username = storedUser;
        entry.password = storedPassword;
        return false;
    }
    Q_EMIT requestCredentials(request, entry.link.username);
    return true;
}

void WebHandler::credentialsAcquired(int request, const QString& username, const QString& password)
{
    const auto found = pending.find(request);
    if (found == pending.end())
        return;
    // The entry stays in pending, because the path has still to be chosen.
    found->username = username;
    found->password = password;
    askForLocalPath(request);
}

void WebHandler::credentialsRejected(int request)
{
    pending.remove(request);
    qInfo() << "credentials dialog rejected";
    shutdownIfNoVisibleTransfers();
}

QString WebHandler::startPath()
{
    // A remembered path in URL form is converted once and kept as a local path. Without a
    // remembered path the download location is the start.
    if (lastPath.startsWith(QLatin1String("file:/")))
        lastPath = QUrl(lastPath).toLocalFile();
    QString folder = lastPath;
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // A download folder that was never made (or one since removed) is no place to start in.
    return QUrl::fromLocalFile(FolderChooser::startFolder(folder)).toString();
}

void WebHandler::askForLocalPath(int request)
{
    // A copy, not a reference: a handler of the signals below may answer at once and remove the
    // entry.
    const CloudfsLink link = pending.value(request).link;
    if (link.isDownload())
        Q_EMIT chooseDownloadFolder(request, startPath(), link.objectname);
    else
        Q_EMIT chooseUploadItem(request, startPath());
}

void WebHandler::openFolderChooser(int request, const QString& startPath, const QString& title)
{
    // Every end answers the request once: one folder starts the transfer; anything else drops it.
    FolderChooser::open(title, startPath, this, [this, request](const QString& chosen) {
        if (!chosen.isEmpty())
            downloadDialogAccepted(request, chosen);
        else
            fileDialogRejected(request);
    });
}

void WebHandler::downloadDialogAccepted(int request, const QString& folder)
{
    const auto found = pending.find(request);
    if (found == pending.end())
        return;
    // Copied because erase ends the entry's life, and erased before the transfer starts, so a
    // second answer for the same request finds nothing.
    const Pending entry = *found;
    pending.erase(found);
    const QString path = localPathOf(folder);
    if (!path.isEmpty())
        lastPath = path;
    startTransfer(entry, path);
}

void WebHandler::uploadDialogAccepted(int request, const QString& file)
{
    const auto found = pending.find(request);
    if (found == pending.end())
        return;
    const Pending entry = *found;
    pending.erase(found);
    const QString path = localPathOf(file);
    const QFileInfo info(path);
    // Remembers the folder that holds the file: "/a/b.txt" leaves "/a". A chosen folder leaves the
    // remembered path as it was.
    if (info.isFile())
        lastPath = info.absolutePath();
    startTransfer(entry, path);
}

void WebHandler::fileDialogRejected(int request)
{
    pending.remove(request);
    qInfo() << "file dialog rejected";
    shutdownIfNoVisibleTransfers();
}

void WebHandler::startTransfer(const Pending& request, const QString& path)
{
    const QFileInfo info(path);
    // A download goes into an existing folder; an upload sends an existing file or folder.
    const bool usable = !path.isEmpty() && info.isAbsolute() && (request.link.isDownload() ? info.isDir() : info.exists());
    // The request has already left pending, so an unusable path ends it; the user is not asked
    // again.
    if (!usable) {
        qInfo() << "The chosen path cannot be used for the transfer";
        shutdownIfNoVisibleTransfers();
        return;
    }
    auto* item = new WebHandlerItem(request.link);
    connect(item, &WebHandlerItem::stateChanged, this, &WebHandler::transferStateChanged);
    connect(item, &WebHandlerItem::progressChanged, this, &WebHandler::transferProgressChanged);
    // The path and credentials are filled in before startCore sets the transfer going.
    item->localPath = path;
    item->username = request.username;
    item->password = request.password;
    item->initializingState();
    // The newest transfer becomes row 0 and the others move down by one. The list may change only
    // between the begin and end calls, or attached views lose track of their rows. startCore
    // follows the insertion, so that its signals refresh a list that already holds the item.
    beginInsertRows(QModelIndex(), 0, 0);
    items.prepend(item);
    endInsertRows();
    item->startCore(path);
    refreshUIData();
    Q_EMIT raiseWindow();
}

QHash<int, QByteArray> WebHandler::roleNames() const
{
    return {{VisibleRole, "whVisible"},   {ObjectNameRole, "whObjectName"},     {DirectionRole, "whDirection"},
            {ProgressRole, "whProgress"}, {ProgressTextRole, "whProgressText"}, {IsActiveRole, "whIsActive"},
            {FailedRole, "whFailed"},     {LocalPathRole, "whLocalPath"}};
}

QVariant WebHandler::data(const QModelIndex& index, int role) const
{
    const WebHandlerItem* row = index.isValid() && index.column() == 0 ? item(index.row()) : nullptr;
    if (!row)
        return QVariant();
    switch (role) {
    case VisibleRole:
        return row->visible;
    case ObjectNameRole:
        return row->objectName;
    case DirectionRole:
        return row->direction;
    case ProgressRole:
        return row->progress;
    case ProgressTextRole:
        return row->progressText;
    case IsActiveRole:
        return row->active;
    case FailedRole:
        return row->hasFailed();
    case LocalPathRole:
        // Converted for display only; the item keeps its path unchanged.
        return QDir::toNativeSeparators(row->localPath);
    default:
        return QVariant();
    }
}

int WebHandler::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : items.size();
}

int WebHandler::columnCount(const QModelIndex&) const
{
    return 1;
}

WebHandlerItem* WebHandler::item(int row) const
{
    // Null for a row out of range; data and openButtonClicked rely on this instead of checking the
    // bounds themselves.
    return row >= 0 && row < items.size() ? items.at(row) : nullptr;
}

int WebHandler::visibleCount() const
{
    return int(std::count_if(items.begin(), items.end(), [](const WebHandlerItem* row) { return row->visible; }));
}

int WebHandler::visibleTransfersCount() const
{
    const int count = visibleCount();
    qDebug() << "visible transfer count" << count;
    return count;
}

void WebHandler::openButtonClicked(int index)
{
    qDebug() << "Open " << index;
    WebHandlerItem* row = item(index);
    if (!row)
        return;
    // One button with two meanings: it cancels a running transfer and opens the folder of one that
    // has ended.
    if (row->active)
        row->cancelTransfer();
    else
        row->openContainingFolder();
}

void WebHandler::clearInactiveTransfers()
{
    // Rows are hidden, not removed, so the row numbers hold. With three visible rows and one of
    // them active, one stays visible and the window remains; with none active the count is 0 and
    // the shutdown starts.
    for (WebHandlerItem* row : qAsConst(items)) {
        if (!row->active)
            row->visible = false;
    }
    refreshUIData();
    if (visibleTransfersCount() == 0)
        shutdownWebHandler();
}

void WebHandler::shutdownIfNoVisibleTransfers()
{
    if (visibleTransfersCount() == 0)
        shutdownWebHandler();
}

void WebHandler::shutdownWebHandler()
{
    // Looks at all rows, hidden ones included. If one is active, nothing is stopped yet: the
    // answer to confirmShutdown has to come back through shutdownConfirmed.
    const bool running = std::any_of(items.begin(), items.end(), [](const WebHandlerItem* row) { return row->active; });
    if (running) {
        Q_EMIT confirmShutdown();
        return;
    }
    shutdownConfirmed(true);
}

void WebHandler::shutdownConfirmed(bool yes)
{
    if (!yes) {
        qInfo() << "Cancelling shutdown";
        return;
    }
    qInfo() << "Proceed with shutdown";
    // The request to shut down comes last, after the waiting links are dropped and the active
    // transfers are told to cancel. A dialog that answers later finds no entry and has no effect.
    Q_EMIT hideWindow();
    // Links still waiting for a dialog go with the window.
    pending.clear();
    for (WebHandlerItem* row : qAsConst(items)) {
        if (row->active)
            row->cancelTransfer();
    }
    Q_EMIT shutdownRequest();
}

void WebHandler::transferStateChanged()
{
    qDebug() << "wh state changed";
    refreshUIData();
}

void WebHandler::transferProgressChanged()
{
    refreshUIData();
}

void WebHandler::refreshUIData()
{
    // An empty list has no first or last index to report. Otherwise the range spans the whole
    // list, rows 0 to 2 for three items, and naming no roles makes views read each role again.
    if (items.isEmpty())
        return;
    Q_EMIT dataChanged(index(0, 0), index(items.size() - 1, 0));
    Q_EMIT rowsChanged();
}

#include "moc_WebHandler.cpp"
