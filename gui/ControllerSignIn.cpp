// The Controller's run: its start from arguments, the sign-in, the first-run wizard, the daemon's
// end (a message, a restart after a growing delay up to a limit, or the end of the application)
// and the quit.
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <iterator>
#include <utility>

#include "Controller.h"
#include "CoreProcess.h"
#include "EventHandler.h"
#include "GeneralTab.h"
#include "MainItem.h"
#include "Osxextension.h"
#include "RestClient.h"
#include "Service.h"
#include "ServiceTab.h"
#include "Settings.h"
#include "SystemTray.h"
#include "WebHandler.h"
#include "Wizard.h"

// Why the daemon is being started again: the tray's line during the pause, and the key of the
// sign-in page's message once the restarts are given up.
struct RestartCause {
    const char* key;
    const char* trayText;
    const char* giveUpKey;
};

namespace {

// Daemon exit codes with a meaning of their own.
constexpr int EXIT_STOPPED_BY_EVENT = 10;
constexpr int EXIT_CANNOT_BIND = 11;
constexpr int EXIT_QUIT = -255;
// A daemon that fails after this many restarts in a row is not started again until the user
// signs in (the daemon's own supervisor gives up on its child at the same count).
constexpr int RESTART_LIMIT = 10;

struct Message {
    const char* key;
    const char* text;
};

// The texts go through translation when they are shown.
const Message MESSAGES[] = {
    {"AUTH_CODE_ALREADY_LOGGEDIN", QT_TRANSLATE_NOOP("Controller", "Already logged in")},
    {"AUTH_CODE_INVALID_PASSWORD", QT_TRANSLATE_NOOP("Controller", "Invalid password")},
    {"AUTH_CODE_TEMPORARILY_BLOCKED", QT_TRANSLATE_NOOP("Controller", "Account temporarily blocked")},
    {"AUTH_CODE_USER_NOT_FOUND", QT_TRANSLATE_NOOP("Controller", "Username doesn't exist")},
    {"AUTH_CODE_USER_SUSPENDED", QT_TRANSLATE_NOOP("Controller", "Account suspended.")},
    {"AUTH_CODE_USER_CANCELLED", QT_TRANSLATE_NOOP("Controller", "Account cancelled.")},
    {"NOT_SYNCHRONIZED_LOCAL_TIME_ERROR", QT_TRANSLATE_NOOP("Controller", "Local time is not synchronized")},
    {"ERROR_CONNECTION", QT_TRANSLATE_NOOP("Controller", "Connection error")},
    {"AUTH_ERROR_EMPTY_USERNAME", QT_TRANSLATE_NOOP("Controller", "Empty username")},
    {"ERROR_NO_FREE_SPACE_LEFT", QT_TRANSLATE_NOOP("Controller", "No free space left")},
    {"ERROR_CONFIGURATION", QT_TRANSLATE_NOOP("Controller", "Configuration error")},
    {"ERROR_PASSWORD_IS_NOT_SET", QT_TRANSLATE_NOOP("Controller", "Password is not set")},
    {"KEYRING_LOCKED",
     QT_TRANSLATE_NOOP("Controller",
                       "The keyring is locked. Unlock it to sign in with the remembered password, or type the "
                       "password.")},
    {"AUTH_ERROR_BAD_CREDENTIALS", QT_TRANSLATE_NOOP("Controller", "Bad credentials")},
    {"CANNOT_BIND_SOCKET", QT_TRANSLATE_NOOP("Controller", "Cannot bind socket")},
    {"STOPPED_BY_EVENT", QT_TRANSLATE_NOOP("Controller", "Please login again")},
    {"DAEMON_KEEPS_FAILING",
     QT_TRANSLATE_NOOP("Controller",
                       "The backup service keeps stopping unexpectedly and was not started again. "
                       "Sign in to start it again.")},
    {"PORT_IN_USE",
     QT_TRANSLATE_NOOP("Controller",
                       "Cannot bind socket: another program uses the port set as qvStartingPort, and the backup "
                       "service was not started again. Free the port or remove the setting, then sign in.")},
    {"DAEMON_CANNOT_START",
     QT_TRANSLATE_NOOP("Controller",
                       "The backup service's program cannot be run, and it was not started again. Install the "
                       "application again, then sign in.")},
};

const RestartCause RESTART_CAUSES[] = {
    {"PORT_IN_USE", QT_TRANSLATE_NOOP("Controller", "Port %1 is used by another program."), "PORT_IN_USE"},
    {"CANNOT_BIND_SOCKET", QT_TRANSLATE_NOOP("Controller", "Cannot bind socket."), "CANNOT_BIND_SOCKET"},
    {"DAEMON_CANNOT_START", QT_TRANSLATE_NOOP("Controller", "The backup service's program cannot be run."),
     "DAEMON_CANNOT_START"},
    {"DAEMON_DID_NOT_START", QT_TRANSLATE_NOOP("Controller", "The backup service did not start."),
     "DAEMON_KEEPS_FAILING"},
    {"DAEMON_STOPPED", QT_TRANSLATE_NOOP("Controller", "The backup service stopped unexpectedly."),
     "DAEMON_KEEPS_FAILING"},
};

const RestartCause& restartCause(const QString& key)
{
    for (const RestartCause& cause : RESTART_CAUSES)
        if (key == QLatin1String(cause.key))
            return cause;
    return RESTART_CAUSES[std::size(RESTART_CAUSES) - 1];
}

} // namespace

QString Controller::loginFailureText(const QString& key)
{
    for (const Message& message : MESSAGES)
        if (key == QLatin1String(message.key))
            return tr(message.text);
    return key;
}

void Controller::primaryArguments(QStringList args)
{
    qDebug() << "Command line arguments:" << args.size() << "words";
    applyArguments(args);
}

void Controller::secondaryArguments(int instanceId, QByteArray message)
{
    const QJsonDocument document = QJsonDocument::fromJson(message);
    if (!document.isArray()) {
        qWarning() << instanceId << "Received unparsable message from secondary instance";
        return;
    }
    QStringList args;
    for (const QJsonValue& value : document.array())
        args << value.toString();
    // A link carries the transfer's credentials: the words are counted, not shown.
    qInfo() << "Instance" << instanceId << "sent" << args.size() << "words";
    applyArguments(args);
}

void Controller::applyArguments(const QStringList& args)
{
    if (args.size() == 2 && args.at(1).startsWith(QLatin1String("cloudfs://"))) {
        Q_EMIT receivedCloudfsLink(args.at(1));
        return;
    }
    if ((args.size() == 2 && args.at(1) == QLatin1String("restart")) || args.size() == 1)
        initiateLoginAndShowTrayIcon();
}

void Controller::initiateLoginAndShowTrayIcon()
{
    if (loginInitiated)
        return;
    // Set first: the daemon's start runs a nested event loop, in which another instance's
    // message may arrive.
    loginInitiated = true;
    Q_EMIT systemTray->showIcon();
    loadCredentials();
}

void Controller::connectWebHandler()
{
    connect(this, &Controller::receivedCloudfsLink, this, &Controller::processCloudfsLink);
    connect(webHandler, &WebHandler::shutdownRequest, this, [this] {
        qDebug() << "WebHandler shutdown request arrived" << (loginInitiated ? "true" : "false");
        if (loginInitiated)
            return;
        qDebug() << "quitting";
        Q_EMIT quit();
    });
}

void Controller::processCloudfsLink(QString link)
{
    qDebug() << "cloudfs:// link arrived";
    webHandler->linkArrived(link);
}

void Controller::loadCredentials()
{
    const QString userName = Settings::readUserName();
    const QString password = Settings::readUserPassword();
    if (coreProcess->isServiceMode()) {
        mainItem->setUserNameProperty(userName);
        mainItem->setUserPasswordProperty(password);
        attachToService();
        return;
    }
    if (!userName.isEmpty() && password.isEmpty() && Settings::isUserPasswordLocked()) {
        waitForUnlockedKeyring(userName);
        return;
    }
    if (!userName.isEmpty() || !password.isEmpty()) {
        qDebug() << "Credentials are non-empty. Attempt to autologin";
        mainItem->setUserNameProperty(userName);
        mainItem->setUserPasswordProperty(password);
        recentRestarts = 0;
        startCoreAndSignIn(SignIn::Remembered);
        return;
    }
    qDebug() << "Credentials are empty. Show login page";
    Q_EMIT wizard->raiseWindow();
}

// A locked keyring gives no password, and the daemon would refuse the sign-in without one: the
// page says why and takes a typed password, and once the keyring is unlocked the remembered one
// signs in by itself.
void Controller::waitForUnlockedKeyring(const QString& userName)
{
    qInfo() << "The keyring is locked; the remembered password waits for its unlock";
    mainItem->setUserNameProperty(userName);
    Q_EMIT wizard->raiseWindow();
    Q_EMIT wizard->loginFailedState(loginFailureText(QStringLiteral("KEYRING_LOCKED")));
    keyringTimer.start(keyringLookMs);
}

void Controller::lookAtKeyring()
{
    if (signingIn || coreProcess->quitting) {
        keyringTimer.stop();
        return;
    }
    if (Settings::isUserPasswordLocked())
        return;
    qInfo() << "The keyring is no longer locked";
    keyringTimer.stop();
    loadCredentials();
}

void Controller::attachToService()
{
    const quint16 port = Settings::servicePortSetting();
    restClient->port = port;
    qDebug() << "Running in Service Mode. Writing qvWebPort" << port;
    Settings::writeWebPort(port);
    systemTray->setLocalHomeItemVisible(true);
    Q_EMIT startEventHandler();
    coreProcess->startUpdateTimer();
}

// The user's sign-in: the daemon's restart count starts anew.
void Controller::loginClicked()
{
    qDebug() << "Login button clicked";
    recentRestarts = 0;
    startCoreAndSignIn(SignIn::ByUser);
}

// A planned restart that waits for the old daemon's end goes on: it signs in with the new one.
// The daemon's restart is no sign-in of the user's: the pages do not step aside for it (the
// preferences window stays open), and a failure still brings the sign-in page.
void Controller::startCoreAndSignIn(SignIn kind)
{
    // A Quit that came while the credentials were read (the keyring's wait runs the event loop).
    if (coreProcess->quitting)
        return;
    restartTimer.stop();
    signingIn = true;
    signInByUser = kind == SignIn::ByUser;
    if (kind != SignIn::Restart)
        Q_EMIT wizard->loggingInState();
    runCoreAndSignIn();
}

void Controller::runCoreAndSignIn()
{
    // The start under way signs in once its daemon has its port.
    if (coreProcess->isStarting())
        return;
    if (coreProcess->isRunning()) {
        readyForLogin();
    } else {
        Q_EMIT startCore();
        restClient->port = coreProcess->getPort();
        if (coreProcess->isRunning())
            restartDone();
        runWhatWaitedForStart();
        // A daemon that could not start has been reported (and handled) already; one that was
        // asked to stop during its start is on its way out.
        if (!coreProcess->isRunning() || !coreProcess->setToStart)
            return;
    }
    restClient->port = coreProcess->getPort();
    Q_EMIT startEventHandler();
    restartForChangedOptions();
}

// The daemon being started has no port yet, and the old one's is closed: a request to stop now
// would reach nobody, and the daemon would be killed after the wait for its end. What asks for
// the daemon's end waits for the start instead.
bool Controller::waitsForStart(std::function<void()> action)
{
    if (!coreProcess || !coreProcess->isStarting())
        return false;
    qInfo() << "The daemon is being started; the request waits for its port";
    afterStart.push_back(std::move(action));
    return true;
}

void Controller::runWhatWaitedForStart()
{
    const std::vector<std::function<void()>> actions = std::exchange(afterStart, {});
    for (const std::function<void()>& action : actions)
        action();
}

void Controller::readyForLogin()
{
    const QString userName = mainItem->getUserNameProperty();
    Q_EMIT login(userName, mainItem->getUserPasswordProperty());
    generalTab->setUsername(userName);
}

void Controller::loginSuccess()
{
    systemTray->setStatusText(QString());
    if (wizard->getRememberMeProperty()) {
        qDebug() << "Remember Me is checked. Saving credentials.";
        Settings::writeUserName(mainItem->getUserNameProperty());
        Settings::writeUserPassword(mainItem->getUserPasswordProperty());
    } else {
        qDebug() << "Remember Me is not checked.";
    }
    Q_EMIT retrieveJobs();
    restClient->requestSubscription();
    restClient->sltGetAccountUsage();
}

void Controller::loginFailed(QString msg)
{
    cancelRestart();
    signingIn = false;
    systemTray->setStatusText(QString());
    forgetProgress();
    Q_EMIT wizard->loginFailedState(loginFailureText(msg));
    eventHandler->stop();
    coreProcess->intendedToBeStarted(false);
    coreProcess->stop();
}

// The service out of reach while signing in: the daemon stays and tries again, and once it gets
// through, the sign-in goes on by itself. The user who clicked Sign in is told on the page instead
// of waiting in silence (a click there asks again at once); a sign-in the application made by
// itself, with remembered credentials, needs nothing from the user: the tray shows the state.
void Controller::connectionFailed(QString key)
{
    if (!signingIn)
        return;
    QString text = loginFailureText(key);
    if (text == key)
        text = loginFailureText(QStringLiteral("ERROR_CONNECTION"));
    if (!signInByUser) {
        systemTray->setStatusText(text);
        return;
    }
    Q_EMIT wizard->loginFailedState(text);
}

void Controller::cancelLoginClicked()
{
    qDebug() << "Login button clicked, while login in progress. Cancel login";
    if (waitsForStart([this] { cancelLoginClicked(); }))
        return;
    cancelRestart();
    signingIn = false;
    systemTray->setStatusText(QString());
    Q_EMIT logout();
    Q_EMIT stopCore();
    coreProcess->intendedToBeStarted(false);
    coreProcess->awaitEnd();
    Q_EMIT stopEventHandler();
}

void Controller::startWizardIfRequired(bool newDevice)
{
    signingIn = false;
    systemTray->setStatusText(QString());
    if (!newDevice) {
        Q_EMIT wizard->oldDeviceLogin();
        systemTray->setLocalHomeItemVisible(true);
        return;
    }
    Q_EMIT wizard->newDeviceLogin();
    wizard->setFolderPathProperty(
        QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::HomeLocation)));
}

void Controller::launchClicked()
{
    const QString path = wizard->getFolderPathProperty();
    qDebug() << "Launch clicked, creating default jobs in path" << path;
    Q_EMIT createDefaultJobs(path);
    Q_EMIT wizard->oldDeviceLogin();
}

void Controller::jobsRetrieved(bool syncPresent, QString syncPath)
{
    if (!syncPresent)
        return;
    Settings::setSyncDir(syncPath);
    Q_EMIT getSyncShares();
}

// CoreProcess reports a daemon that is gone on every tick while it should run; one restart is
// planned for all those reports, after a pause that grows with the restarts of the recent past;
// after too many restarts in a row the user is told why and the daemon stays stopped (the daemon's
// own supervisor does the same with its child). A daemon that ends during its start ends that
// start: its report waits until the start has returned, so that the restart it plans is never
// made inside the start's wait, where it would find a start under way and be dropped.
void Controller::handleCoreStop(int exitCode, QString message)
{
    qDebug() << "Exit Code:" << exitCode << "Message:" << message;
    // The ticks repeat the report while the start still waits: one of them is kept.
    if (endAwaitsStart)
        return;
    endAwaitsStart = waitsForStart([this, exitCode, message] {
        endAwaitsStart = false;
        daemonEnded(exitCode, message, true);
    });
    if (!endAwaitsStart)
        daemonEnded(exitCode, message, false);
}

void Controller::daemonEnded(int exitCode, const QString& message, bool duringStart)
{
    eventHandler->stop();
    switch (exitCode) {
    case EXIT_STOPPED_BY_EVENT:
        loginFailed(QStringLiteral("STOPPED_BY_EVENT"));
        return;
    case EXIT_QUIT:
        quitApp();
        return;
    default:
        break;
    }
    if (coreProcess->quitting || restartTimer.isActive())
        return;
    coreProcess->intendedToBeStarted(false);
    forgetProgress();
    const RestartCause& cause = restartCause(endCause(exitCode, message, duringStart));
    if (restartsInARow() >= RESTART_LIMIT) {
        qWarning() << "The daemon failed" << restartsInARow() + 1 << "times in a row (" << cause.key
                   << "); it is not started again until the user signs in";
        loginFailed(QLatin1String(cause.giveUpKey));
        Q_EMIT restartPlanned(-1);
        return;
    }
    qInfo() << "The daemon ended with" << exitCode << "; it is started again in" << restartDelayMs() << "ms";
    planRestart(cause);
}

// The tray says why the service is gone and when it comes back, until the new daemon has its port.
void Controller::planRestart(const RestartCause& cause)
{
    const int delay = restartDelayMs();
    restartCauseText = tr(cause.trayText);
    if (restartCauseText.contains(QLatin1String("%1")))
        restartCauseText = restartCauseText.arg(coreProcess->requestedPort());
    showRestart(delay);
    restartTimer.start(delay);
    Q_EMIT restartPlanned(delay);
}

// The cause's key: the daemon's own message when it gave one, else whether it ended in its start.
QString Controller::endCause(int exitCode, const QString& message, bool duringStart)
{
    if (!message.isEmpty())
        return message;
    if (exitCode == EXIT_CANNOT_BIND)
        return QStringLiteral("CANNOT_BIND_SOCKET");
    return QLatin1String(duringStart ? "DAEMON_DID_NOT_START" : "DAEMON_STOPPED");
}

int Controller::restartsInARow() const
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    return now - lastRestartMs > quietRunMs ? 0 : recentRestarts;
}

int Controller::restartDelayMs() const
{
    return restartUnitMs * restartsInARow();
}

void Controller::restartCore()
{
    recentRestarts = restartsInARow() + 1;
    lastRestartMs = QDateTime::currentMSecsSinceEpoch();
    showRestart(0);
    startCoreAndSignIn(SignIn::Restart);
}

void Controller::showRestart(int delayMs)
{
    const QString when = delayMs > 0 ? tr("It is started again in %1 s.").arg((delayMs + 999) / 1000)
                                     : tr("It is being started again.");
    systemTray->setStatusText(restartCauseText + QLatin1Char(' ') + when);
}

// The daemon started again has its port: the tray's line about its end no longer holds.
void Controller::restartDone()
{
    if (restartCauseText.isEmpty())
        return;
    if (systemTray->getStatusText().startsWith(restartCauseText))
        systemTray->setStatusText(QString());
    restartCauseText.clear();
}

void Controller::cancelRestart()
{
    restartTimer.stop();
    cancelOptionsRestart();
}

// One quit for the run: the daemon's end is reported on every tick until the event loop ends, and
// the forced quit must not follow one that was already made.
void Controller::quitApp()
{
    exitTimer.stop();
    if (quitRequested)
        return;
    quitRequested = true;
    if (quitApplication)
        quitApplication();
}

void Controller::exit()
{
    cancelRestart();
    wizard->setApplicationQuittingProperty(true);
    coreProcess->quitting = true;
    // The wait for the daemon shows in the tray: the application does not seem to ignore the Quit.
    if (waitsForStart([this] { exit(); })) {
        systemTray->setStatusText(tr("Quitting: the backup service is still starting."));
        return;
    }
    if (coreProcess->isRunning()) {
        systemTray->setStatusText(tr("Quitting: the backup service is stopping."));
        // The application ends when CoreProcess reports the daemon gone: it waits for the daemon's
        // orderly end and ends a daemon that stopped working. The timer is the last resort.
        exitTimer.setSingleShot(true);
        exitTimer.start(Settings::getCoreExitTimeout());
        coreProcess->intendedToBeStarted(false);
        Q_EMIT stopCoreAndExit();
        coreProcess->awaitEnd();
        return;
    }
    Settings::eraseWebPort();
    quitApp();
}

void Controller::emergencyExit()
{
    qDebug() << "Core process exit timeout." << QString::number(exitTimer.interval()) + QStringLiteral("ms.")
             << "Terminating forcefully";
    Settings::eraseWebPort();
    quitApp();
}

void Controller::exitAndLogout()
{
    // The password's keyring entry is found by the user name: the password goes first.
    Settings::eraseUserPassword();
    Settings::eraseUserName();
    if (Service::status() > Service::Stopped)
        serviceTab->stopService();
    exit();
}

void Controller::beforeQuit()
{
    qDebug() << "application is aboutToQuit";
    if (osxExtension)
        osxExtension->sltStopExtension();
}

// More than a hundred requests waiting for the daemon: it no longer answers. Its end then reaches
// handleCoreStop, which starts a new one.
void Controller::requestQueueTooLong()
{
    if (killInProgress)
        return;
    killInProgress = true;
    qDebug() << "Http requests queue is too long. Restarting Core";
    coreProcess->kill();
    killInProgress = false;
}
