// WebHandler: the list of web-link transfers, the model behind the transfer window (QML singleton
// QuovaneQml.WebHandler 1.0). It takes each "cloudfs://" link from the shell, refuses a link that is
// not a sound transfer, settles the credentials (the link's own, the stored ones, or the login
// dialog), asks the window's choosers for the local folder or file and starts a WebHandlerItem, which
// becomes the first row. It also decides when the window hides and when the shell may quit an
// application that was started only for links (shutdownRequest).
// Between these steps a link waits here under a request number: the QML side sees the number and
// what it shows, never the link or a password. One instance, made on first use, never deleted; GUI
// thread only; nothing waits for a child.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

#include "CloudfsLink.h"

class QQmlEngine;
class QJSEngine;
class WebHandlerItem;

class WebHandler : public QAbstractListModel {
    Q_OBJECT
    // The rows not cleared away, for the window's empty state.
    Q_PROPERTY(int visibleCount READ visibleCount NOTIFY rowsChanged)

public:
    enum Role {
        VisibleRole = Qt::UserRole + 1,
        ObjectNameRole,
        DirectionRole,
        ProgressRole,
        ProgressTextRole,
        IsActiveRole,
        FailedRole,
        // Where the transfer puts its file (a download's folder) or takes it from (an upload's file).
        LocalPathRole,
    };

    // Links waiting for a dialog at once; more are refused.
    static constexpr int MAX_PENDING = 8;

    static WebHandler* instance();
    static QObject* qmlInstance(QQmlEngine* engine, QJSEngine* scriptEngine);

    void linkArrived(const QString& link);

    QHash<int, QByteArray> roleNames() const override;
    QVariant data(const QModelIndex& index, int role) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;

    int visibleTransfersCount() const;
    int visibleCount() const;
    // The transfer of a row; null for a row that does not exist.
    WebHandlerItem* item(int row) const;
    int pendingCount() const { return pending.size(); }

public Q_SLOTS:
    void openButtonClicked(int index);
    void clearInactiveTransfers();
    void shutdownWebHandler();
    // The user's answer to confirmShutdown.
    void shutdownConfirmed(bool yes);
    void shutdownIfNoVisibleTransfers();
    // The folder chooser for a download: the desktop's own, a new one for every link, so nothing
    // typed for an earlier link stays in it. The folder typed or picked answers
    // downloadDialogAccepted, a cancel fileDialogRejected.
    void openFolderChooser(int request, const QString& startPath, const QString& title);
    void downloadDialogAccepted(int request, const QString& folder);
    void uploadDialogAccepted(int request, const QString& file);
    void fileDialogRejected(int request);
    void credentialsAcquired(int request, const QString& username, const QString& password);
    void credentialsRejected(int request);

Q_SIGNALS:
    void raiseWindow();
    void hideWindow();
    void shutdownRequest();
    // A download needs its target folder; objectName is what will be downloaded.
    void chooseDownloadFolder(int request, const QString& startPath, const QString& objectName);
    // An upload needs its source file.
    void chooseUploadItem(int request, const QString& startPath);
    // The link needs the account's credentials, and none that fit are stored.
    void requestCredentials(int request, const QString& username);
    // Transfers still run: the window asks "Quit?" and answers with shutdownConfirmed.
    void confirmShutdown();
    // A link that cannot be used, with the reason for the user.
    void linkRefused(const QString& reason);
    void rowsChanged();

private:
    // A link between its arrival and its start.
    struct Pending {
        CloudfsLink link;
        QString username;
        QString password;
    };

    WebHandler();
    QString startPath();
    // Asks for credentials when the link needs the account's and none that fit are stored; false
    // when the link goes straight to its chooser.
    bool needsCredentialsDialog(int request);
    void askForLocalPath(int request);
    void startTransfer(const Pending& request, const QString& path);
    void refuse(const QString& reason);
    void transferStateChanged();
    void transferProgressChanged();
    void refreshUIData();

    QList<WebHandlerItem*> items;
    QHash<int, Pending> pending;
    int nextRequest = 1;
    QString lastPath;
};
