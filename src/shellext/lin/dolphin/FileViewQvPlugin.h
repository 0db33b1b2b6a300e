// The Dolphin version-control plugin: shows the daemon's backup state of every shown item and
// offers the daemon's context-menu commands.
//
// Each refresh reads the daemon's log of state changes and asks about the states of what may have
// changed only (ItemStates says which items), and Dolphin hears of an answer only when it changed
// a state: a shown folder whose files do not change costs a small request per period.
//
// Threads: Dolphin calls beginRetrieval, itemVersion and endRetrieval from a worker thread; they
// only read and fill the item states under their mutex and never touch the network. Everything
// else (the refresh timer, every request and reply, the actions) runs on Dolphin's GUI thread. The
// context-menu query waits for the daemon at most MENU_WAIT_MS and then offers an empty submenu; a
// daemon that is down or slow costs one failed request per period, never a wait.
#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <Dolphin/KVersionControlPlugin>

class FileViewQvPlugin : public KVersionControlPlugin {
    Q_OBJECT
public:
    static constexpr int REFRESH_MS = 3000;
    static constexpr int MENU_WAIT_MS = 2000;

    FileViewQvPlugin(QObject* parent, const QList<QVariant>& args);
    ~FileViewQvPlugin() override;

    QString fileName() const override;
    QString localRepositoryRoot(const QString& directory) const override;
    bool beginRetrieval(const QString& directory) override;
    void endRetrieval() override;
    ItemVersion itemVersion(const KFileItem& item) const override;
    QList<QAction*> versionControlActions(const KFileItemList& items) const override;
    QList<QAction*> outOfVersionControlActions(const KFileItemList& items) const override;

public Q_SLOTS:
    void showOnSite();
    void showVersions();
    void showArchives();
    void getSharedLink();
    void backUpThis();
    void backUpJob();
    void restore();
    void menuRequestFinished();
    void changesRead();
    void statusRequestFinished();
    void postMenuRequest(const QByteArray& body);
    void postStatusRequest(const QByteArray& body);
    void updateStatuses();

public:
    // The desktop settings file; empty when the plugin identity file gives no usable names.
    QString getINIpath() const;
    // The identity's application name, lower-cased: the top action's text and icon name.
    QString getAppName() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
