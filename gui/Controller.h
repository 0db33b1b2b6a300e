// Controller: the desktop application's one central object. `main` constructs it before the pages
// load (the QML back ends are registered and wired then), calls init() once they are loaded (the
// daemon-side objects are made and wired then) and hands it the process arguments with
// primaryArguments(). It signs the user in, starts the daemon again after a growing delay when it
// ends unexpectedly, turns the file managers' commands into web pages and daemon requests, keeps a
// folder for every share of the sync folder and carries out the preferences' switches.
// GUI thread only; every handler runs from the event loop. Starting the daemon blocks the thread
// for as long as CoreProcess::start waits for its port (its nested event loop runs the user's
// clicks meanwhile: what would stop the daemon, or act on its end, waits for the start's end);
// nothing else here blocks. While it runs, it writes the time in qvUILastSeen every 8 s.
// Secrets: the autologin URL, its token and the share password are never logged.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "RestShare.h"
#include "RestSubscription.h"

class AdvancedTab;
class CoreProcess;
class EventHandler;
class GeneralTab;
class MainItem;
class Osxextension;
class ProgressTab;
class RestClient;
class ServiceTab;
class SystemTray;
class Update;
class WebHandler;
class Wizard;

namespace Rest {
class Event;
}

struct RestartCause;

class Controller : public QObject {
    Q_OBJECT

public:
    Controller();
    ~Controller() override;

    // Makes and wires the daemon client, the daemon supervisor and the upgrade state.
    void init();

    // The daemon-side objects; null before init().
    EventHandler* events() const { return eventHandler.get(); }
    RestClient* rest() const { return restClient.get(); }
    CoreProcess* core() const { return coreProcess.get(); }
    Update* updater() const { return update.get(); }

    // The build's source revision (40 hexadecimal digits; "unknown" outside a git tree).
    static QString sourceRevision();
    // counting: the jobs still find files, so the remaining count is not known yet.
    static QString getBackupsProgressString(qint64 transferred, qint64 remaining, bool counting);
    // The user's text for a sign-in failure key; a key without one is shown as it came.
    static QString loginFailureText(const QString& key);
    // The UTF-8 bytes with every byte outside RFC 3986's unreserved characters as %XX.
    static QString percentEncoded(const QString& value);
    // The signed-in web page for a page selector ("tab=..."). Never logged: it holds the token.
    QString autologinUrl(const QString& selector) const;
    // Opens a web page or a local folder with the desktop's handler. Logs no query.
    static void openUrl(const QString& url);
    // The local folder of a share's cloud path below the sync folder; empty when there is no sync
    // folder or the path would leave it (".", ".." or a link on the way).
    static QString shareFolder(const QString& syncDir, const QString& objectPath);
    // The daemon's own database folder: <settings>/var/lib/<application>-Core.
    static QString databaseFolder();
    // The database files of a folder (*.db, *.db-journal, *.db-wal, *.db-shm), no sub-folders.
    static QStringList databaseFiles(const QString& folder);
    // The restarts made in a row since the user signed in; none after a quiet run.
    int restartsInARow() const;
    // The pause before the next start of a daemon that ended unexpectedly.
    int restartDelayMs() const;
    // The pause of the planned restart; -1 when none is planned.
    int pendingRestartMs() const { return restartTimer.isActive() ? restartTimer.interval() : -1; }

    // Settings of this object that tests change: the restart unit (10 s), the quiet run after
    // which the restart count starts again (900 s), the pause before the cache is cleared, the
    // folder of the installed desktop entry that start-at-log-in copies and the pause between two
    // looks at a locked keyring.
    int restartUnitMs = 10000;
    qint64 quietRunMs = 900000;
    int clearCacheDelayMs = 1000;
    QString desktopEntryFolder = QStringLiteral("/usr/share/applications");
    int keyringLookMs = 2000;
    // How the application ends and how it starts its next instance; tests record instead.
    std::function<void()> quitApplication;
    std::function<bool(const QString& program, const QStringList& arguments)> startDetached;

public Q_SLOTS:
    void primaryArguments(QStringList args);
    void secondaryArguments(int instanceId, QByteArray message);
    void processCloudfsLink(QString link);
    // The answer to sharePasswordRequested: the password, or cancelled.
    void answerSharePassword(bool accepted, QString password);

Q_SIGNALS:
    void startCore();
    void startEventHandler();
    void stopEventHandler();
    void login(QString userName, QString userPassword);
    void logout();
    void retrieveJobs();
    void createDefaultJobs(QString path);
    void stopCoreAndExit();
    void stopCore();
    void showLocalHome();
    void getSyncShares();
    void receivedCloudfsLink(QString link);
    void quit();
    // A password-protected share waits for its password (answerSharePassword).
    void sharePasswordRequested();
    // A shared link was made and copied to the clipboard.
    void sharedLinkReady(QString url);
    // The daemon's unexpected end: its next start comes after the pause (ms); -1 when it is not
    // started again, the restarts being given up.
    void restartPlanned(int delayMs);

private Q_SLOTS:
    void loginClicked();
    void cancelLoginClicked();
    void launchClicked();
    void openRuntimeClicked();
    void supportPageClicked();
    void clearCache();
    void exit();
    void exitAndLogout();
    void emergencyExit();
    void beforeQuit();
    void readyForLogin();
    void loginSuccess();
    void loginFailed(QString msg);
    void connectionFailed(QString key);
    void handleCoreStop(int exitCode, QString message);
    void jobsRetrieved(bool syncPresent, QString syncPath);
    void startWizardIfRequired(bool newDevice);
    void sharesListRetrieved(QList<Rest::Share> shareList);
    void openShares();
    void syncShareAdded(QString username, QString message);
    void openWebsite();
    void openAccountUsage();
    void openRootFolder();
    void attachToService();
    void accountUsageTick();

private:
    void registerQmlBackends();
    void connectSystemTray();
    void connectPreferencesWindow();
    void connectWebHandler();
    void connectWizard();
    void connectDaemonClient();
    void connectStatusHandlers();
    void connectRightClickMenuEvents();
    void initiateLoginAndShowTrayIcon();
    void loadCredentials();
    void waitForUnlockedKeyring(const QString& userName);
    // One look of the wait for the keyring's unlock: the remembered credentials once it is open.
    void lookAtKeyring();
    void applyArguments(const QStringList& args);
    // Who signs in: the user's click on Sign in, the start with remembered credentials, or the
    // start of a daemon again after its unexpected end.
    enum class SignIn { ByUser, Remembered, Restart };
    void startCoreAndSignIn(SignIn kind);
    // Starts the daemon unless it runs, and signs in through it.
    void runCoreAndSignIn();
    void restartCore();
    // The daemon's end as handleCoreStop reports it, once no start is under way: a message, the
    // quit, or the next start after the pause.
    void daemonEnded(int exitCode, const QString& message, bool duringStart);
    void planRestart(const RestartCause& cause);
    // The tray's line: the cause, and the start after the pause.
    void showRestart(int delayMs);
    static QString endCause(int exitCode, const QString& message, bool duringStart);
    // The tray's progress line of a daemon that is gone goes with it.
    void forgetProgress();
    void restartDone();
    // Drops the planned start of the daemon, after an unexpected end or for changed options.
    void cancelRestart();
    void restartCoreForNewOptions();
    // Starts the daemon again when it runs with other options than the settings now ask for.
    void restartForChangedOptions();
    // Keeps the action for the end of the daemon's start under way, if there is one; whether it
    // was kept.
    bool waitsForStart(std::function<void()> action);
    void runWhatWaitedForStart();
    void cancelOptionsRestart();
    void quitApp();

    // Status handlers of the daemon's answers.
    void deviceNameArrived(const QString& name);
    void deviceGuidArrived(const QString& name, const QString& guid, bool serviceAvailable);
    void coreVersionArrived(const QString& version, const QString& revision);
    void capacityArrived(qulonglong used, qulonglong capacity);
    void userInfoArrived(const QString& user);
    void backupsProgressArrived(qlonglong transferred, qlonglong remaining);
    void subscriptionArrived(const Rest::Subscription& subscription);
    void requestQueueTooLong();

    // Web pages and the file managers' commands.
    void openDeviceIdDependentWebPage(const QString& page);
    void openPage(const QString& selector);
    void commandEvents(const QVector<Rest::Event>& events);
    void backupPaths(const QStringList& paths);
    void restorePaths(const QStringList& paths);
    void askSharePassword(const QStringList& objectIds);
    void sharedLinkCreated(const QString& linkId);

    // Preferences.
    void clearDatabaseAndRestart();
    void toggleNotifications(bool enabled);
    void toggleAutoStart(bool enabled);
    void toggleVerboseLogging(bool enabled);
    void stopCoreIfRunning();
    void startCoreIfStopped();
    void updateChecked(bool newer, const QString& version);

    std::unique_ptr<EventHandler> eventHandler;
    std::unique_ptr<RestClient> restClient;
    std::unique_ptr<CoreProcess> coreProcess;
    std::unique_ptr<Osxextension> osxExtension;
    quint64 lastCapacity = 0;
    quint64 lastUsedSize = 0;
    qint64 lastTransferred = 0;
    qint64 lastRemaining = 0;
    // Whether a progress report came, how many in a row did not grow, and whether the texts say
    // that the counting goes on.
    bool progressReported = false;
    int steadyProgressReports = 0;
    bool progressCounting = false;
    MainItem* mainItem = nullptr;
    ProgressTab* progressTab = nullptr;
    AdvancedTab* advancedTab = nullptr;
    GeneralTab* generalTab = nullptr;
    ServiceTab* serviceTab = nullptr;
    SystemTray* systemTray = nullptr;
    Wizard* wizard = nullptr;
    std::unique_ptr<Update> update;
    WebHandler* webHandler = nullptr;
    QTimer exitTimer;
    bool quitRequested = false;
    QTimer keyringTimer;
    QTimer lastSeenTimer;
    QTimer accountUsageTimer;
    bool loginInitiated = false;
    // From the sign-in's start until the page learns how it ended (a device, or a failure).
    bool signingIn = false;
    // Whether that sign-in came from the user's click on the sign-in page.
    bool signInByUser = false;

    // The daemon restart after an unexpected end: one pending start, its count of recent starts
    // (up to the restart limit) and when the last one was made.
    QTimer restartTimer;
    int recentRestarts = 0;
    qint64 lastRestartMs = 0;
    // Why the planned start is made, as the tray says it.
    QString restartCauseText;
    // A report of the daemon's end waits for the end of the start under way.
    bool endAwaitsStart = false;
    // The restart for changed options: the wait for the old daemon's end (CoreProcess ends a daemon
    // that stopped working meanwhile).
    QMetaObject::Connection optionsRestart;
    // What the user asked for while a daemon was being started, in order.
    std::vector<std::function<void()>> afterStart;
    // Account-usage ticks and whether the user's details were asked for once.
    quint64 usageTicks = 0;
    bool userDetailsRequested = false;
    bool killInProgress = false;
    // Object ids of password-protected shares that wait for their password, oldest first.
    QList<QStringList> pendingSharePasswords;
};
