// The Controller's construction, its wiring and the small handlers that copy the daemon's status
// into the back ends. Sign-in and the daemon's end: ControllerSignIn.cpp; web pages, file-manager
// commands and shares: ControllerPages.cpp; preferences: ControllerPreferences.cpp.
#include "Controller.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QProcess>
#include <QtQml>

#include "AdvancedTab.h"
#include "CoreProcess.h"
#include "EventHandler.h"
#include "GeneralTab.h"
#include "MainItem.h"
#include "Osxextension.h"
#include "Partner.h"
#include "ProgressTab.h"
#include "RestClient.h"
#include "ServiceTab.h"
#include "Settings.h"
#include "SystemTray.h"
#include "Update.h"
#include "WebHandler.h"
#include "Wizard.h"

namespace {

// A hidden window asks for the account usage on every this many ticks of 30 s (10 minutes).
constexpr quint64 HIDDEN_USAGE_TICKS = 20;
// Progress reports in a row whose sum of both counts did not grow, after which the remaining count
// is taken as known (about 15 s of reports).
constexpr int STEADY_PROGRESS_REPORTS = 3;

QString revision8()
{
    return Controller::sourceRevision().left(8);
}

// The Controller that pages reach as the QML singleton QuovaneQml.Controller: the one alive.
Controller* g_current = nullptr;

template <typename T>
T* registerBackend(const char* name)
{
    // The temporary byte array with the module name lives until this call returns, so the pointer
    // into it holds for the registration.
    qmlRegisterSingletonType<T>((QStringLiteral("QuovaneQml.") + QLatin1String(name)).toUtf8().constData(), 1, 0,
                                name, &T::qmlInstance);
    return T::instance();
}

} // namespace

// Sets up what needs no daemon: the back ends, their wiring and the timers. The objects that talk
// to the daemon come with init(), so a handler that may fire earlier has to test its pointer
// first.
Controller::Controller()
    : QObject(nullptr), quitApplication([] { QCoreApplication::quit(); }),
      startDetached([](const QString& program, const QStringList& arguments) {
          return QProcess::startDetached(program, arguments);
      })
{
    // Must come first: it fills the back-end pointers that the connect functions and the mainItem
    // lines below dereference.
    registerQmlBackends();
    connectSystemTray();
    connectPreferencesWindow();
    connectWebHandler();
    connectWizard();
    mainItem->setPlatformProperty();
    // Stands until the daemon reports its version; coreVersionArrived() then replaces the text.
    mainItem->setVersionProperty(QStringLiteral(QV_GUI_VERSION "/") + revision8());
    // An unset value counts as on: just the exact text "false" turns notifications off.
    mainItem->setNotificationsEnabled(Settings::read(QStringLiteral("qvNotifications")) != QLatin1String("false"));
    // Wired but not started here, like restartTimer and keyringTimer; lastSeenTimer is the one
    // that runs from construction on.
    connect(&exitTimer, &QTimer::timeout, this, &Controller::emergencyExit);
    lastSeenTimer.setInterval(8000);
    connect(&lastSeenTimer, &QTimer::timeout, this,
            [] { Settings::writeUILastSeen(QDateTime::currentMSecsSinceEpoch()); });
    lastSeenTimer.start();
    // One timeout for each start: a repeating timer would call restartCore() again after every
    // interval.
    restartTimer.setSingleShot(true);
    connect(&restartTimer, &QTimer::timeout, this, &Controller::restartCore);
    connect(&keyringTimer, &QTimer::timeout, this, &Controller::lookAtKeyring);
}

// The daemon child ends with its process object (a child of this object); the back ends are
// process-wide and stay.
Controller::~Controller()
{
    // A Controller made later has already taken g_current over. Clearing it without this test
    // would leave the pages with null while that one is alive.
    if (g_current == this)
        g_current = nullptr;
}

void Controller::registerQmlBackends()
{
    // A page asks the user for what only the Controller needs (the password of a share).
    g_current = this;
    // The type is registered once for the process, while g_current changes with each Controller.
    // The callback captures nothing and reads g_current when an engine asks, so a new engine gets
    // the current one.
    static const bool registered = [] {
        qmlRegisterSingletonType<Controller>("QuovaneQml.Controller", 1, 0, "Controller",
                                             [](QQmlEngine*, QJSEngine*) -> QObject* {
                                                 // Without this call the engine would take the object
                                                 // as its own and delete it at its end, while C++
                                                 // code still uses it.
                                                 QQmlEngine::setObjectOwnership(g_current, QQmlEngine::CppOwnership);
                                                 return g_current;
                                             });
        return true;
    }();
    Q_UNUSED(registered)
    progressTab = registerBackend<ProgressTab>("ProgressTab");
    generalTab = registerBackend<GeneralTab>("GeneralTab");
    advancedTab = registerBackend<AdvancedTab>("AdvancedTab");
    serviceTab = registerBackend<ServiceTab>("ServiceTab");
    systemTray = registerBackend<SystemTray>("SystemTray");
    webHandler = registerBackend<WebHandler>("WebHandler");
    wizard = registerBackend<Wizard>("Wizard");
    mainItem = registerBackend<MainItem>("MainItem");
}

// The tray outlives this Controller. As the Controller is the receiver or context of each
// connection, Qt drops them all when it is destroyed, and a later click cannot reach a dead
// object. A lambda connected without that context would lose this protection.
void Controller::connectSystemTray()
{
    connect(systemTray, &SystemTray::exitClicked, this, &Controller::exit);
    connect(systemTray, &SystemTray::openRuntimeClicked, this, &Controller::openRuntimeClicked);
    connect(systemTray, &SystemTray::supportPageClicked, this, &Controller::supportPageClicked);
    connect(systemTray, &SystemTray::openLocalHomeClicked, this, &Controller::openRootFolder);
    connect(systemTray, &SystemTray::openCloudHomeClicked, this, &Controller::openWebsite);
    connect(systemTray, &SystemTray::manageBackupsClicked, this,
            [this] { openDeviceIdDependentWebPage(QStringLiteral("managebackups")); });
    connect(systemTray, &SystemTray::viewActivityClicked, this,
            [this] { openDeviceIdDependentWebPage(QStringLiteral("viewactivity")); });
    connect(systemTray, &SystemTray::historicalReportClicked, this,
            [this] { openDeviceIdDependentWebPage(QStringLiteral("historicalreport")); });
    connect(systemTray, &SystemTray::accountUsageClicked, this, &Controller::openAccountUsage);
    connect(systemTray, &SystemTray::acceptShare, this, &Controller::openShares);
}

void Controller::connectPreferencesWindow()
{
    connect(serviceTab, &ServiceTab::stopCoreIfRunning, this, &Controller::stopCoreIfRunning);
    connect(serviceTab, &ServiceTab::startCoreIfStopped, this, &Controller::startCoreIfStopped);
    connect(serviceTab, &ServiceTab::serviceStarted, this, &Controller::attachToService);
    connect(generalTab, &GeneralTab::upgradeAccountClicked, this, &Controller::openAccountUsage);
    connect(generalTab, &GeneralTab::exitAndLogoutClicked, this, &Controller::exitAndLogout);
    // update is made in init(): a click before that does nothing.
    connect(generalTab, &GeneralTab::getUpdateClicked, this, [this] {
        if (update)
            openUrl(update->link());
    });
    connect(serviceTab, &ServiceTab::seePlansClicked, this, &Controller::openAccountUsage);
    connect(advancedTab, &AdvancedTab::openRuntimeFolderClicked, this, &Controller::openRuntimeClicked);
    connect(advancedTab, &AdvancedTab::openResourceUsageClicked, this,
            [this] { openDeviceIdDependentWebPage(QStringLiteral("resourceusage")); });
    connect(advancedTab, &AdvancedTab::collectLogsClicked, this, &Controller::openRootFolder);
    connect(advancedTab, &AdvancedTab::clearCacheClicked, this, &Controller::clearCache);
    connect(advancedTab, &AdvancedTab::toggleNotifications, this, &Controller::toggleNotifications);
    // osxExtension is empty until init(), so an earlier toggle is dropped. The handler itself
    // stores no setting.
    connect(advancedTab, &AdvancedTab::toggleShellExtension, this, [this](bool enabled) {
        if (!osxExtension)
            return;
        if (enabled)
            osxExtension->sltStartExtension();
        else
            osxExtension->sltStopExtension();
    });
    connect(advancedTab, &AdvancedTab::toggleAutoStart, this, &Controller::toggleAutoStart);
    connect(advancedTab, &AdvancedTab::toggleVerboseLogging, this, &Controller::toggleVerboseLogging);
    // Neutral values until the first answers reach capacityArrived() and subscriptionArrived().
    generalTab->setUsage(0, 0);
    generalTab->setSubscription(QString());
}

void Controller::connectWizard()
{
    connect(wizard, &Wizard::forgotPasswordLinkClicked, this, [] { openUrl(Partner::forgotPasswordUrl); });
    connect(wizard, &Wizard::loginClicked, this, &Controller::loginClicked);
    connect(wizard, &Wizard::cancelLoginClicked, this, &Controller::cancelLoginClicked);
    connect(wizard, &Wizard::launchClicked, this, &Controller::launchClicked);
    connect(wizard, &Wizard::registerLinkClicked, this, [] { openUrl(Partner::registerUrl); });
}

// Second stage of construction, to be called once. All five objects are made before anything is
// connected, since the connect functions take raw pointers from them. A second call would also
// connect aboutToQuit again, and beforeQuit() would run twice.
void Controller::init()
{
    eventHandler = std::make_unique<EventHandler>();
    restClient = std::make_unique<RestClient>();
    osxExtension = std::make_unique<Osxextension>();
    coreProcess = std::make_unique<CoreProcess>(this);
    update = std::make_unique<Update>(nullptr);
    connectDaemonClient();
    connectStatusHandlers();
    accountUsageTimer.setTimerType(Qt::CoarseTimer);
    accountUsageTimer.setInterval(30000);
    // With the client as context the connection ends when the client is destroyed, and the tick,
    // which uses it, is no longer called.
    connect(&accountUsageTimer, &QTimer::timeout, restClient.get(), [this] { accountUsageTick(); });
    // The timer starts after 1 s and fires 30 s later, so the first tick comes about 31 s after
    // init().
    QTimer::singleShot(1000, this, [this] { accountUsageTimer.start(); });
    // An unset value starts the extension too. This is read once; later changes arrive through
    // toggleShellExtension.
    if (Settings::read(QStringLiteral("qvFinderExtension")) != QLatin1String("false"))
        osxExtension->sltStartExtension();
}

void Controller::connectDaemonClient()
{
    EventHandler* events = eventHandler.get();
    RestClient* rest = restClient.get();
    CoreProcess* core = coreProcess.get();
    // The Controller gives its orders as signals of its own, so code that emits startCore, login
    // or stopCore needs no pointer to the object that acts. Before init() such a signal has no
    // receiver here and is lost.
    connect(this, &Controller::startCore, core, &CoreProcess::start);
    connect(this, &Controller::startEventHandler, events, &EventHandler::start);
    connect(this, &Controller::stopEventHandler, events, &EventHandler::stop);
    // The event loop: the EventHandler asks, the RestClient fetches, and sigEvents brings the
    // answer back. The Controller hears the same answer after the EventHandler, as slots run in
    // the order they were connected; swapping the lines would swap that.
    connect(events, &EventHandler::sigRequestEvents, rest, &RestClient::sltGetEvents);
    connect(rest, &RestClient::sigEvents, events, &EventHandler::sltGetRequestFinished);
    connect(rest, &RestClient::sigEvents, this, &Controller::commandEvents);
    connect(events, &EventHandler::sigReadyForLogin, this, &Controller::readyForLogin);
    connect(events, &EventHandler::sigLoginFailed, this, &Controller::loginFailed);
    connect(events, &EventHandler::sigConnectionFailed, this, &Controller::connectionFailed);
    // The service is within reach again: what the tray said about it no longer holds.
    connect(events, &EventHandler::sigConnectionSuccess, this, [this] { systemTray->setStatusText(QString()); });
    connect(events, &EventHandler::sigLoginSuccess, this, &Controller::loginSuccess);
    // Both outcomes of the device check lead to the same function, and the flag tells it whether
    // the device is new.
    connect(events, &EventHandler::sigNewDevice, this, [this] { startWizardIfRequired(true); });
    connect(events, &EventHandler::sigOldDevice, this, [this] { startWizardIfRequired(false); });
    connect(events, &EventHandler::sigSyncShareAdded, this, &Controller::syncShareAdded);
    // The signal carries just a path, so the whole list is asked for again through getSyncShares;
    // lists come in at sharesListRetrieved().
    connect(events, &EventHandler::sigSyncShareAccepted, this, [this](const QString& localPath) {
        qDebug() << "Sync share accepted:" << localPath;
        Q_EMIT getSyncShares();
    });
    connect(rest, &RestClient::sigSyncShares, this, &Controller::sharesListRetrieved);
    connect(events, &EventHandler::sigSyncShareRevoked, this, [](const QString& localPath) {
        qDebug() << "Sync share revoked:" << localPath;
        unsetFolderIcon(localPath);
    });
    connect(this, &Controller::login, rest, &RestClient::sltLogin);
    connect(this, &Controller::logout, rest, &RestClient::sltLogout);
    connect(this, &Controller::retrieveJobs, rest, &RestClient::sltRetrieveJobs);
    connect(rest, &RestClient::sigRetrieveJobs, this, &Controller::jobsRetrieved);
    // One sigRequestInfo sets off three calls, in this order: info, automatic sign-in, backup
    // progress.
    connect(events, &EventHandler::sigRequestInfo, rest, &RestClient::sltGetInfo);
    connect(events, &EventHandler::sigRequestInfo, rest, &RestClient::sltAutoLogin);
    connect(events, &EventHandler::sigRequestInfo, rest, &RestClient::sltGetBackupsProgress);
    connect(events, &EventHandler::sigRequestAccountUsage, rest, &RestClient::sltGetAccountUsage);
    connect(this, &Controller::createDefaultJobs, rest, &RestClient::sltCreateDefaultJobs);
    connect(this, &Controller::getSyncShares, rest, &RestClient::sltGetSyncShares);
    connect(this, &Controller::stopCoreAndExit, rest, &RestClient::sltStopCoreAndExit);
    connect(this, &Controller::stopCore, rest, &RestClient::sltStopCore);
    // Connected in init(), so an application that quits before that does not run beforeQuit().
    connect(qApp, &QCoreApplication::aboutToQuit, this, &Controller::beforeQuit);
    connect(core, &CoreProcess::sigStopped, this, &Controller::handleCoreStop);
    // A graceful end is asked of the daemon through the RestClient, with the same slot that serves
    // the stopCore signal.
    connect(core, &CoreProcess::sigGracefullyShutdown, this, [this] { restClient->sltStopCore(); });
    connectRightClickMenuEvents();
}

void Controller::connectStatusHandlers()
{
    RestClient* rest = restClient.get();
    connect(rest, &RestClient::sigDeviceName, this, &Controller::deviceNameArrived);
    // The signal is overloaded, and without qOverload its address would be ambiguous. The overload
    // chosen here also carries whether the service is available.
    connect(rest, qOverload<QString, QString, bool>(&RestClient::sigDeviceGuid), this,
            &Controller::deviceGuidArrived);
    // Once the default jobs are made, showLocalHome reveals the tray's item through the connection
    // below, and the list of shares is fetched anew.
    connect(rest, &RestClient::sigCreateDefaultJobsFinished, this, [this] {
        Q_EMIT showLocalHome();
        Q_EMIT getSyncShares();
    });
    connect(this, &Controller::showLocalHome, this, [this] { systemTray->setLocalHomeItemVisible(true); });
    connect(rest, &RestClient::sigCoreVersion, this, &Controller::coreVersionArrived);
    connect(rest, &RestClient::sigCapacityInfo, this, &Controller::capacityArrived);
    connect(rest, &RestClient::sigNoCapacityInfo, this, [this] { generalTab->setUsage(0, 0); });
    connect(rest, &RestClient::sigUserInfo, this, &Controller::userInfoArrived);
    // Update asks the service for its offer with each environment tag until an answer came.
    update->attach(rest);
    connect(update.get(), &Update::sigChecked, this, &Controller::updateChecked);
    connect(rest, &RestClient::sigBackupsProgress, this, &Controller::backupsProgressArrived);
    connect(rest, &RestClient::sigNoBackupsProgress, this, [this] { systemTray->setProgressItemVisible(false); });
    connect(rest, &RestClient::sigSubscription, this, &Controller::subscriptionArrived);
    connect(rest->http(), &HttpClient::sigRequestQueueIsTooLong, this, &Controller::requestQueueTooLong);
}

void Controller::deviceNameArrived(const QString& name)
{
    mainItem->setDeviceNameProperty(name);
    // The guid is asked for by name, so an empty name cannot help. Once a guid is known, further
    // name reports just refresh the text above.
    if (name.isEmpty() || !restClient->getCurrentDeviceGuid().isEmpty())
        return;
    qDebug() << "requesting device configuration";
    restClient->requestDeviceGuid(name);
}

// RestClient asks again by itself, paced and bounded, while this machine is not identified.
void Controller::deviceGuidArrived(const QString&, const QString& guid, bool serviceAvailable)
{
    // Without a guid the menu items and the Service tab keep their state; they are not switched
    // off.
    if (guid.isEmpty())
        return;
    systemTray->setActionsMenuItemEnabled(true);
    serviceTab->setAvailable(serviceAvailable);
}

void Controller::coreVersionArrived(const QString& version, const QString& revision)
{
    // Version "1.2" and revision "77" with a source revision of "0123456789" give "1.2 / 01234567
    // (77)".
    mainItem->setVersionProperty(version + QStringLiteral(" / ") + revision8() + QStringLiteral(" (") + revision +
                                 QLatin1Char(')'));
}

void Controller::capacityArrived(qulonglong used, qulonglong capacity)
{
    if (used == lastUsedSize && capacity == lastCapacity)
        return;
    lastUsedSize = used;
    lastCapacity = capacity;
    generalTab->setUsage(used, capacity);
}

void Controller::userInfoArrived(const QString& user)
{
    generalTab->setUsername(user);
    // User info may arrive again and again, but its follow-up requests go out once, until the flag
    // is cleared. Asking for the usage here spares the General tab the wait for the next tick of
    // accountUsageTimer.
    if (userDetailsRequested)
        return;
    userDetailsRequested = true;
    restClient->requestSubscription();
    restClient->sltGetAccountUsage();
}

// The remaining count grows while the jobs still find files (a scan, a folder of new files): it
// is no count of what is left until the sum of both counts has stopped growing for a few reports,
// and the texts say that the counting goes on until then. They change when either count or that
// state changed since the last report.
void Controller::backupsProgressArrived(qlonglong transferred, qlonglong remaining)
{
    // Each count is at most 2^53: the sums cannot overflow. The first report has nothing to grow
    // from: it is taken as it is.
    if (!progressReported)
        steadyProgressReports = STEADY_PROGRESS_REPORTS;
    else if (transferred + remaining > lastTransferred + lastRemaining)
        steadyProgressReports = 0;
    else if (steadyProgressReports < STEADY_PROGRESS_REPORTS)
        ++steadyProgressReports;
    progressReported = true;
    // Reports of 10 done and 5 left, then 12 and 8, show both cases. The first is taken as steady
    // and names the 5. The second raises the sum from 15 to 20, which resets the steady count to
    // 0, so the text says it is still counting. After 14 and 6, 16 and 4, 18 and 2 the sum has
    // stayed at 20 three times and the remaining 2 is named. Nothing remaining is finished,
    // whatever the sum did.
    const bool counting = remaining != 0 && steadyProgressReports < STEADY_PROGRESS_REPORTS;
    // The counting flag belongs in this test: when the same counts come again, the third steady
    // report changes no number but has to change the text.
    if (transferred == lastTransferred && remaining == lastRemaining && counting == progressCounting)
        return;
    // Stored after the comparisons above, which need the previous counts. The early return may
    // skip this because both counts are then equal to the stored ones.
    lastTransferred = transferred;
    lastRemaining = remaining;
    progressCounting = counting;
    const QString text = getBackupsProgressString(transferred, remaining, counting);
    systemTray->setBackupsProgressProperty(text);
    progressTab->setText(text);
}

void Controller::forgetProgress()
{
    // This flag makes the next report count as a first one. With zeroed counts alone, its sum
    // would look like growth from 0 and the text would say that the counting goes on.
    progressReported = false;
    steadyProgressReports = 0;
    progressCounting = false;
    lastTransferred = 0;
    lastRemaining = 0;
    systemTray->setProgressItemVisible(false);
}

QString Controller::getBackupsProgressString(qint64 transferred, qint64 remaining, bool counting)
{
    // Tested before the counting flag, so a finished backup is reported as such even if a caller
    // passes counting as true.
    if (remaining == 0)
        return tr("All backups completed. Transferred %1 items").arg(transferred);
    if (counting)
        return tr("%1 Transferred , still counting").arg(transferred);
    // Chained arg() calls work here because a number brings in no "%" that the second call could
    // take for a place marker.
    return tr("%1 Transferred , Remaining %2").arg(transferred).arg(remaining);
}

void Controller::subscriptionArrived(const Rest::Subscription& subscription)
{
    // An account without a plan has neither text: no lone "/" before "Account".
    QStringList parts{subscription.subscriptionName, subscription.subscriptionDescriptor};
    // Parts "Pro" and "2 TB" give "Pro/2 TB", one part alone stands without a slash, and none at
    // all gives the translated "Free".
    parts.removeAll(QString());
    generalTab->setSubscription(parts.isEmpty() ? tr("Free") : parts.join(QLatin1Char('/')));
}

void Controller::accountUsageTick()
{
    // A visible window asks on each tick, a hidden one when the tick number is a multiple of 20.
    // The number runs on while the window is visible, so one hidden after tick 25 next asks at
    // tick 40, that is after 15 ticks and not 20.
    if (usageTicks % HIDDEN_USAGE_TICKS == 0 || mainItem->getWindowVisibleProperty())
        restClient->sltGetAccountUsage();
    else
        qDebug() << "skipping getAccountUsage()";
    // Counts skipped ticks too; otherwise a hidden window would stay at the same number and not
    // ask again until it is shown.
    ++usageTicks;
}

#include "moc_Controller.cpp"
