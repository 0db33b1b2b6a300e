// The Controller's run: its start from arguments and instance messages, the sign-in against a
// stand-in daemon and the fake local REST server, the fifteen failure messages, the planned
// restarts and the quit, the backups-progress texts, and the clearing of the local database. The
// daemon's unexpected ends: ControllerRestartTest.cpp.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>

#include "AdvancedTab.h"
#include "ControllerFixture.h"
#include "CoreProcess.h"
#include "EventHandler.h"
#include "GeneralTab.h"
#include "FakeRestServer.h"
#include "GuiTestMain.h"
#include "MainItem.h"
#include "ProgressTab.h"
#include "RestClient.h"
#include "RestEvent.h"
#include "Settings.h"
#include "SystemTray.h"
#include "WebHandler.h"
#include "Wizard.h"

using ctrltest::FakeDaemon;
using ctrltest::Harness;
using ctrltest::deliver;
using ctrltest::errorEvent;
using ctrltest::json;
using ctrltest::storeCredentials;
using ctrltest::successEvent;
using ctrltest::trayStatus;

class ControllerFlowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ctrltest::installStubDaemon(); }
    void init()
    {
        ctrltest::resetWorld();
        qputenv("QV_CTRL_STUB", "run");
    }

    void argumentsDecideTheRun()
    {
        struct Row {
            QStringList args;
            int icons;
            int links;
        };
        const Row rows[] = {
            {{"Quovane"}, 1, 0},
            {{"Quovane", "restart"}, 1, 0},
            {{"Quovane", "other"}, 0, 0},
            {{"Quovane", "restart", "x"}, 0, 0},
            {{"Quovane", "a", "b", "c"}, 0, 0},
            {{"Quovane", "cloudfs://host/link?x=1"}, 0, 1},
            {{"Quovane", "Cloudfs://host/link"}, 0, 0},
            {{}, 0, 0},
        };
        for (const Row& row : rows) {
            Harness h;
            QSignalSpy icons(SystemTray::instance(), &SystemTray::showIcon);
            QSignalSpy raised(Wizard::instance(), &Wizard::raiseWindow);
            QSignalSpy links(&h.controller, &Controller::receivedCloudfsLink);
            h.controller.primaryArguments(row.args);
            // A second launch without arguments changes nothing once the run has begun.
            if (row.icons)
                h.controller.primaryArguments({"Quovane"});
            const QString what = row.args.join(' ');
            QVERIFY2(icons.count() == row.icons, qPrintable(what));
            // Without stored credentials the sign-in page is raised, no daemon started.
            QVERIFY2(raised.count() == row.icons, qPrintable(what));
            QVERIFY2(links.count() == row.links, qPrintable(what));
            QVERIFY(!h.controller.core()->isRunning());
            if (row.links)
                QCOMPARE(links.first().first().toString(), row.args.at(1));
        }
    }

    // A link goes to the transfer list; the list's shutdown request ends a run that exists only
    // for links, not a signed-in run.
    void linksAndTheirShutdown()
    {
        for (const bool signedInRun : {false, true}) {
            Harness h;
            WebHandler* links = WebHandler::instance();
            QSignalSpy refused(links, &WebHandler::linkRefused);
            QSignalSpy credentials(links, &WebHandler::requestCredentials);
            QSignalSpy folder(links, &WebHandler::chooseDownloadFolder);
            QSignalSpy quits(&h.controller, &Controller::quit);
            if (signedInRun)
                h.controller.primaryArguments({"Quovane"});
            h.controller.primaryArguments({"Quovane", "cloudfs://nothing-to-fetch"});
            QCOMPARE(refused.count() + credentials.count() + folder.count(), 1);
            Q_EMIT links->shutdownRequest();
            QCOMPARE(quits.count(), signedInRun ? 0 : 1);
        }
    }

    void instanceMessagesAreJsonArrays()
    {
        struct Row {
            QByteArray message;
            int icons;
            int links;
        };
        const Row rows[] = {
            {"[\"/usr/bin/Quovane\"]", 1, 0},
            {"[\"/usr/bin/Quovane\",\"restart\"]", 1, 0},
            {"[\"/usr/bin/Quovane\",\"cloudfs://host/l\"]", 0, 1},
            {"[\"/usr/bin/Quovane\",5]", 0, 0},
            {"{\"0\":\"/usr/bin/Quovane\"}", 0, 0},
            {"/usr/bin/Quovane", 0, 0},
            {"", 0, 0},
        };
        for (const Row& row : rows) {
            Harness h;
            QSignalSpy icons(SystemTray::instance(), &SystemTray::showIcon);
            QSignalSpy links(&h.controller, &Controller::receivedCloudfsLink);
            h.controller.secondaryArguments(7, row.message);
            QVERIFY2(icons.count() == row.icons, row.message.constData());
            QVERIFY2(links.count() == row.links, row.message.constData());
        }
    }

    // Stored credentials sign in at start: the daemon is started, its port used, the
    // credentials sent when it is ready, and the jobs, subscription and usage read on success.
    // Quit asks the daemon to stop; its end then ends the application.
    void signInWithStoredCredentials()
    {
        FakeDaemon daemon;
        daemon.batches << json({{"1", successEvent("readyForLogin")}});
        daemon.afterLogin = json({{"2", successEvent("authenticate")}, {"3", successEvent("jobRetrieve")}});
        storeCredentials();
        Harness h;
        QSignalSpy loggingIn(Wizard::instance(), &Wizard::loggingInState);
        h.controller.primaryArguments({"Quovane"});
        QVERIFY(h.controller.core()->isRunning());
        QCOMPARE(loggingIn.count(), 1);
        QCOMPARE(h.controller.rest()->port, daemon.server.port());
        QCOMPARE(MainItem::instance()->getUserNameProperty(), QString("user@example.com"));
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("POST").contains("/rest/user"), qvtest::CHILD_LIMIT_MS);
        const QJsonObject body = QJsonDocument::fromJson(daemon.bodyOf("POST", "/rest/user")).object();
        QCOMPARE(body.value("user").toString(), QString("user@example.com"));
        QCOMPARE(body.value("pass").toString(), QString("PASSWORD-1"));
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("GET").contains("/rest/jobs"), qvtest::CHILD_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("GET").contains("/backend/account/subscription"),
                                 qvtest::CHILD_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("GET").contains("/backend/account/usage"),
                                 qvtest::CHILD_LIMIT_MS);
        QCOMPARE(Settings::readUserPassword(), QString("PASSWORD-1"));

        Q_EMIT SystemTray::instance()->exitClicked();
        QVERIFY(Wizard::instance()->getApplicationQuittingProperty());
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("DELETE").contains("/rest/process"), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(h.quits, 0);
        // The stand-in does not end on the request; its end, when it comes, ends the run (-255).
        h.controller.core()->stop();
        QTRY_COMPARE_WITH_TIMEOUT(h.quits, 1, qvtest::CHILD_LIMIT_MS);
    }

    // The service out of reach while signing in: the daemon stays to try again. The user who
    // clicked Sign in sees the error on the sign-in page (the button stops spinning); the start's
    // own sign-in with remembered credentials raises no window: the tray's tooltip and menu say
    // it, until the sign-in gets through. Once signed in, a lost connection shows no sign-in
    // failure.
    void connectionErrorWhileSigningInIsShown()
    {
        struct Row {
            QString key;
            QString text;
            bool byUser;
        };
        const Row rows[] = {
            {"ERROR_CONNECTION", "Connection error", true},
            {"SERVICE_MAINTENANCE_ERROR", "Connection error", true},
            {"ERROR_CONNECTION", "Connection error", false},
            {"SERVICE_MAINTENANCE_ERROR", "Connection error", false},
        };
        for (const Row& row : rows) {
            const QString what = row.key + (row.byUser ? " by the user" : " at start");
            ctrltest::resetWorld();
            SystemTray::instance()->setProperty("statusText", QString());
            FakeDaemon daemon;
            daemon.afterLogin = json({{"2", successEvent("authenticate")}});
            Harness h;
            if (row.byUser) {
                MainItem::instance()->setUserNameProperty("user@example.com");
                MainItem::instance()->setUserPasswordProperty("PASSWORD-1");
            } else {
                storeCredentials();
            }
            QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
            QSignalSpy raised(Wizard::instance(), &Wizard::raiseWindow);
            if (row.byUser)
                Q_EMIT Wizard::instance()->loginClicked();
            else
                h.controller.primaryArguments({"Quovane"});
            QVERIFY(h.controller.core()->isRunning());
            deliver(h.controller, errorEvent("connection", row.key));
            QVERIFY(h.controller.core()->isRunning());
            QVERIFY(h.controller.events()->isRunning());
            if (row.byUser) {
                QVERIFY2(failed.count() == 1, qPrintable(what));
                QCOMPARE(failed.first().first().toString(), row.text);
                QCOMPARE(trayStatus(), QString());
            } else {
                QVERIFY2(failed.count() == 0 && raised.count() == 0, qPrintable(what));
                QCOMPARE(trayStatus(), row.text);
            }

            // The daemon got through: the tray's state goes, and it signs in by itself.
            deliver(h.controller, successEvent("connection"));
            QCOMPARE(trayStatus(), QString());
            deliver(h.controller, successEvent("readyForLogin"));
            QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("POST").contains("/rest/user"), qvtest::CHILD_LIMIT_MS);
            deliver(h.controller, successEvent("authenticate"));
            deliver(h.controller, {{"type", "success"}, {"sourceType", "generationBackupconfiguration"}, {"details", "4"}});
            deliver(h.controller, errorEvent("connection", row.key));
            QVERIFY2(failed.count() == (row.byUser ? 1 : 0), qPrintable(what));
            QCOMPARE(trayStatus(), QString());
            h.controller.core()->stop();
        }
    }

    void rememberMeOffKeepsWhatWasStored()
    {
        FakeDaemon daemon;
        Harness h;
        Wizard::instance()->setProperty("rememberMeProperty", false);
        MainItem::instance()->setUserNameProperty("typed@example.com");
        MainItem::instance()->setUserPasswordProperty("TYPED-2");
        deliver(h.controller, successEvent("jobRetrieve"));
        QVERIFY(Settings::readUserName().isEmpty());
        Wizard::instance()->setProperty("rememberMeProperty", true);
        deliver(h.controller, successEvent("jobRetrieve"));
        QCOMPARE(Settings::readUserName(), QString("typed@example.com"));
        QCOMPARE(Settings::readUserPassword(), QString("TYPED-2"));
    }

    // The steps after the daemon's answers: a new device goes to the folder page with the home
    // folder proposed, Launch creates the default jobs there, the jobs' sync folder is kept and
    // its shares asked for; a known device only shows the local home item.
    void wizardAndJobs()
    {
        FakeDaemon daemon;
        daemon.server.setHandler([](const FakeRequest& request) -> std::optional<FakeReply> {
            if (request.path == "/rest/jobs")
                return FakeReply{200, "[{\"jobType\":\"syncRestore\",\"rule\":{\"drs\":[{\"path\":\"/home/u/Sync\"}]}}]"};
            return FakeReply{204, {}};
        });
        Harness h;
        h.controller.rest()->port = daemon.server.port();
        Wizard* wizard = Wizard::instance();
        QSignalSpy newDevice(wizard, &Wizard::newDeviceLogin);
        QSignalSpy oldDevice(wizard, &Wizard::oldDeviceLogin);
        deliver(h.controller, {{"type", "success"}, {"sourceType", "generationBackupconfiguration"}, {"details", "0"}});
        QCOMPARE(newDevice.count(), 1);
        QCOMPARE(wizard->getFolderPathProperty(), QDir::toNativeSeparators(qvtest::home()));
        QVERIFY(!SystemTray::instance()->getLocalHomeItemVisible());
        Q_EMIT wizard->launchClicked();
        QCOMPARE(oldDevice.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("PUT").contains("/rest/defaultjobs"), qvtest::CHILD_LIMIT_MS);
        // The jobs made: the local home item shows and the shares are asked for.
        QTRY_VERIFY_WITH_TIMEOUT(SystemTray::instance()->getLocalHomeItemVisible(), qvtest::CHILD_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("GET").contains("/backend/shares"), qvtest::CHILD_LIMIT_MS);

        SystemTray::instance()->setLocalHomeItemVisible(false);
        deliver(h.controller, {{"type", "success"}, {"sourceType", "generationBackupconfiguration"}, {"details", "4"}});
        QCOMPARE(oldDevice.count(), 2);
        QVERIFY(SystemTray::instance()->getLocalHomeItemVisible());

        daemon.server.requests.clear();
        deliver(h.controller, successEvent("jobRetrieve"));
        QTRY_COMPARE_WITH_TIMEOUT(Settings::getSyncDir(), QString("/home/u/Sync"), qvtest::CHILD_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("GET").contains("/backend/shares"), qvtest::CHILD_LIMIT_MS);
    }

    // Cancelling a sign-in signs out, stops the daemon for good and the polling; log-out and
    // exit forgets the stored credentials.
    void cancelAndLogOut()
    {
        FakeDaemon daemon;
        storeCredentials();
        Harness h;
        h.controller.primaryArguments({"Quovane"});
        QVERIFY(h.controller.core()->isRunning());
        QVERIFY(h.controller.events()->isRunning());
        Q_EMIT Wizard::instance()->cancelLoginClicked();
        QVERIFY(!h.controller.events()->isRunning());
        QVERIFY(!h.controller.core()->setToStart);
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("DELETE").contains("/rest/user"), qvtest::CHILD_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("DELETE").contains("/rest/process"), qvtest::CHILD_LIMIT_MS);
        h.controller.core()->stop();

        Q_EMIT GeneralTab::instance()->exitAndLogoutClicked();
        QVERIFY(Settings::readUserName().isEmpty());
        QVERIFY(Settings::readUserPassword().isEmpty());
        QCOMPARE(h.quits, 1);
    }

    // One exit, one quit: the daemon's end is reported on every tick until the event loop ends, and
    // a daemon that ended after the stop request leaves no forced quit behind.
    void exitQuitsOnce_data()
    {
        QTest::addColumn<bool>("daemonEndsAfterTheRequest");
        QTest::newRow("daemon already gone") << false;
        QTest::newRow("daemon ends after the request") << true;
    }

    void exitQuitsOnce()
    {
        QFETCH(bool, daemonEndsAfterTheRequest);
        FakeDaemon daemon;
        Settings::writeUserName("user@example.com");
        Harness h;
        h.controller.primaryArguments({"Quovane"});
        CoreProcess* core = h.controller.core();
        QVERIFY(core->isRunning());
        if (!daemonEndsAfterTheRequest)
            core->stop();
        Q_EMIT SystemTray::instance()->exitClicked();
        if (daemonEndsAfterTheRequest) {
            QCOMPARE(h.quits, 0);
            QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("DELETE").contains("/rest/process"),
                                     qvtest::CHILD_LIMIT_MS);
            core->stop();
        }
        QTRY_COMPARE_WITH_TIMEOUT(h.quits, 1, qvtest::CHILD_LIMIT_MS);
        QSignalSpy reports(core, &CoreProcess::sigStopped);
        // Ticks past the old forced quit's 5 s: no second quit follows.
        QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= 7, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(h.quits, 1);
    }

    // A daemon that no longer answers (the request queue overflows) is ended once and started
    // again.
    void overflowingQueueRestartsTheDaemon()
    {
        FakeDaemon daemon;
        Settings::writeUserName("user@example.com");
        Harness h;
        h.controller.core()->stallLimit = 200;
        h.controller.primaryArguments({"Quovane"});
        const qint64 first = h.controller.core()->getPid();
        QVERIFY(first > 0);
        QSignalSpy starts(&h.controller, &Controller::startCore);
        Q_EMIT h.controller.rest()->http()->sigRequestQueueIsTooLong();
        QTRY_COMPARE_WITH_TIMEOUT(starts.count(), 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY(h.controller.core()->isRunning());
        QVERIFY(h.controller.core()->getPid() != first);
    }

    // The verbose-logging box reaches a running daemon at once: it is asked to stop and, once it
    // has ended, started again with the new options and signed in, without the sign-in page and
    // without counting as a failure. A change back and forth while the restart waits needs no
    // restart of its own; a daemon that does not end, showing no sign of work, is ended after the
    // stall limit.
    void verboseBoxRestartsTheDaemon()
    {
        FakeDaemon daemon;
        daemon.batches << json({{"1", successEvent("readyForLogin")}});
        storeCredentials();
        Harness h;
        h.controller.primaryArguments({"Quovane"});
        CoreProcess* core = h.controller.core();
        QVERIFY(core->isRunning());
        QVERIFY(core->startedVerbose());
        QTRY_COMPARE_WITH_TIMEOUT(daemon.paths("POST").count("/rest/user"), 1, qvtest::CHILD_LIMIT_MS);
        QSignalSpy loggingIn(Wizard::instance(), &Wizard::loggingInState);
        QSignalSpy starts(&h.controller, &Controller::startCore);
        AdvancedTab* tab = AdvancedTab::instance();

        // The stand-in ends once the test has seen the stop request, as the daemon would.
        const qint64 first = core->getPid();
        Q_EMIT tab->toggleVerboseLogging(false);
        Q_EMIT tab->toggleVerboseLogging(true);
        Q_EMIT tab->toggleVerboseLogging(false);
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("DELETE").contains("/rest/process"), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(starts.count(), 0);
        QCOMPARE(::kill(pid_t(first), SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(starts.count(), 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY(core->isRunning());
        QVERIFY(core->getPid() != first);
        QCOMPARE(core->startedVerbose(), false);
        daemon.batches << json({{"2", successEvent("readyForLogin")}});
        QTRY_COMPARE_WITH_TIMEOUT(daemon.paths("POST").count("/rest/user"), 2, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(daemon.paths("DELETE").count("/rest/process"), 1);
        QCOMPARE(loggingIn.count(), 0);
        QCOMPARE(h.controller.restartsInARow(), 0);
        QCOMPARE(h.controller.pendingRestartMs(), -1);

        // The box as the daemon runs already: nothing to do. Then a daemon that does not end.
        Q_EMIT tab->toggleVerboseLogging(false);
        const qint64 second = core->getPid();
        core->stallLimit = 1500;
        Q_EMIT tab->toggleVerboseLogging(true);
        QTRY_COMPARE_WITH_TIMEOUT(starts.count(), 2, qvtest::CHILD_LIMIT_MS);
        QVERIFY(core->isRunning());
        QVERIFY(core->getPid() != second);
        QVERIFY(core->startedVerbose());
        QCOMPARE(daemon.paths("DELETE").count("/rest/process"), 2);
        QCOMPARE(loggingIn.count(), 0);
        core->stop();
    }

    // A daemon whose orderly end takes longer than the old guard of 5 s (its log growing all along)
    // is awaited, not killed: it ends by itself, and the daemon started with the box's setting
    // follows, without the sign-in page.
    void verboseBoxAwaitsADaemonThatEndsSlowly()
    {
        FakeDaemon daemon;
        daemon.batches << json({{"1", successEvent("readyForLogin")}});
        storeCredentials();
        QTemporaryDir record;
        qputenv("QV_CTRL_STUB", "slowend");
        qputenv("QV_CTRL_RECORD", QFile::encodeName(record.path()));
        Harness h;
        h.controller.primaryArguments({"Quovane"});
        CoreProcess* core = h.controller.core();
        QVERIFY(core->isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(daemon.paths("POST").count("/rest/user"), 1, qvtest::CHILD_LIMIT_MS);
        QSignalSpy loggingIn(Wizard::instance(), &Wizard::loggingInState);
        QSignalSpy starts(&h.controller, &Controller::startCore);

        const qint64 first = core->getPid();
        Q_EMIT AdvancedTab::instance()->toggleVerboseLogging(false);
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("DELETE").contains("/rest/process"), qvtest::CHILD_LIMIT_MS);
        // The stop reaches the daemon, which takes 7 s to end.
        QCOMPARE(::kill(pid_t(first), SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(starts.count(), 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY2(QFile::exists(record.filePath("ended")), "the daemon was ended in its orderly end");
        QVERIFY(core->isRunning());
        QVERIFY(core->getPid() != first);
        QCOMPARE(core->startedVerbose(), false);
        QCOMPARE(loggingIn.count(), 0);
        core->stop();
        qputenv("QV_CTRL_STUB", "run");
    }

    void quitAwaitsTheDaemonsEnd_data()
    {
        QTest::addColumn<bool>("working");
        // Its orderly end takes 7 s, longer than the old guard: the application waits for it.
        QTest::newRow("daemon ends slowly") << true;
        // It does not end and shows no sign of work: it is ended after the stall limit.
        QTest::newRow("daemon stalls") << false;
    }

    // Quit asks the daemon to stop and ends the application once the daemon is gone: a daemon
    // that works towards its end is awaited, one that shows no sign of work is ended; either way
    // the port is erased.
    void quitAwaitsTheDaemonsEnd()
    {
        QFETCH(bool, working);
        FakeDaemon daemon;
        Settings::writeUserName("user@example.com");
        QTemporaryDir record;
        qputenv("QV_CTRL_STUB", working ? "slowend" : "run");
        qputenv("QV_CTRL_RECORD", QFile::encodeName(record.path()));
        Harness h;
        CoreProcess* core = h.controller.core();
        core->stallLimit = working ? Settings::getCoreStallTimeout() : 1500;
        h.controller.primaryArguments({"Quovane"});
        QVERIFY(core->isRunning());
        const qint64 pid = core->getPid();
        QCOMPARE(Settings::readWebPort(), int(daemon.server.port()));
        Q_EMIT SystemTray::instance()->exitClicked();
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("DELETE").contains("/rest/process"), qvtest::CHILD_LIMIT_MS);
        if (working)
            QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(h.quits, 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY(!core->isRunning());
        QCOMPARE(QFile::exists(record.filePath("ended")), working);
        QVERIFY(!Settings::contains("qvWebPort"));
        qputenv("QV_CTRL_STUB", "run");
    }

    void failureMessages()
    {
        const QList<QPair<QString, QString>> rows = {
            {"AUTH_CODE_ALREADY_LOGGEDIN", "Already logged in"},
            {"AUTH_CODE_INVALID_PASSWORD", "Invalid password"},
            {"AUTH_CODE_TEMPORARILY_BLOCKED", "Account temporarily blocked"},
            {"AUTH_CODE_USER_NOT_FOUND", "Username doesn't exist"},
            {"AUTH_CODE_USER_SUSPENDED", "Account suspended."},
            {"AUTH_CODE_USER_CANCELLED", "Account cancelled."},
            {"NOT_SYNCHRONIZED_LOCAL_TIME_ERROR", "Local time is not synchronized"},
            {"ERROR_CONNECTION", "Connection error"},
            {"AUTH_ERROR_EMPTY_USERNAME", "Empty username"},
            {"ERROR_NO_FREE_SPACE_LEFT", "No free space left"},
            {"ERROR_CONFIGURATION", "Configuration error"},
            {"ERROR_PASSWORD_IS_NOT_SET", "Password is not set"},
            {"AUTH_ERROR_BAD_CREDENTIALS", "Bad credentials"},
            {"CANNOT_BIND_SOCKET", "Cannot bind socket"},
            {"STOPPED_BY_EVENT", "Please login again"},
            // A key without a text is shown as it came.
            {"SOME_NEW_KEY", "SOME_NEW_KEY"},
            {"error_connection", "error_connection"},
        };
        Harness h;
        h.controller.events()->start();
        h.controller.core()->intendedToBeStarted(true);
        for (const auto& row : rows) {
            QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
            deliver(h.controller, errorEvent("authenticate", row.first));
            QVERIFY2(failed.count() == 1, qPrintable(row.first));
            QCOMPARE(failed.first().first().toString(), row.second);
            QCOMPARE(Controller::loginFailureText(row.first), row.second);
            // The failure stops the polling and keeps the daemon from being started again.
            QVERIFY(!h.controller.events()->isRunning());
            QVERIFY(!h.controller.core()->setToStart);
            h.controller.events()->start();
            h.controller.core()->intendedToBeStarted(true);
        }
    }

    void backupsProgressTexts()
    {
        using Report = QPair<qlonglong, qlonglong>;
        struct Row {
            QList<Report> reports;
            int refreshes;
            QString last;
        };
        const Row rows[] = {
            {{{5, 0}}, 1, "All backups completed. Transferred 5 items"},
            {{{5, 7}}, 1, "5 Transferred , Remaining 7"},
            {{{3, 3}, {3, 3}}, 1, "3 Transferred , Remaining 3"},
            // The sum grows: the jobs still find files; the count is shown once it stopped growing.
            {{{3, 3}, {3, 4}}, 2, "3 Transferred , still counting"},
            {{{3, 3}, {3, 4}, {3, 4}, {3, 4}}, 2, "3 Transferred , still counting"},
            {{{3, 3}, {3, 4}, {3, 4}, {3, 4}, {3, 4}}, 3, "3 Transferred , Remaining 4"},
            {{{60, 40}, {100, 80}, {130, 66}}, 3, "130 Transferred , still counting"},
            {{{60, 40}, {100, 80}, {130, 66}, {140, 56}, {150, 46}, {160, 36}}, 6, "160 Transferred , Remaining 36"},
            {{{3, 5}, {3, 5}}, 1, "3 Transferred , Remaining 5"},
            {{{4, 2}, {5, 2}, {5, 0}}, 3, "All backups completed. Transferred 5 items"},
            {{{0, 0}}, 0, ""},
        };
        for (const Row& row : rows) {
            ctrltest::resetWorld();
            Harness h;
            QSignalSpy changed(ProgressTab::instance(), &ProgressTab::dataChanged);
            for (const Report& report : row.reports)
                Q_EMIT h.controller.rest()->sigBackupsProgress(report.first, report.second);
            QCOMPARE(changed.count(), row.refreshes);
            QCOMPARE(ProgressTab::instance()->getText(), row.last);
            if (row.refreshes > 0)
                QCOMPARE(SystemTray::instance()->getBackupsProgressProperty(), row.last);
            QCOMPARE(SystemTray::instance()->getProgressItemVisible(), row.refreshes > 0);
            Q_EMIT h.controller.rest()->sigNoBackupsProgress();
            QVERIFY(!SystemTray::instance()->getProgressItemVisible());
        }
    }

    // Only the database files of the daemon's own database folder go, and only once the daemon
    // is gone, which is asked to stop first (behind whatever request it still has to answer);
    // then the application starts again with "restart".
    void clearingTheLocalDatabase()
    {
        for (const bool daemonRuns : {false, true}) {
            FakeDaemon daemon;
            const QString folder = Controller::databaseFolder();
            QDir(folder).removeRecursively();
            QVERIFY(QDir().mkpath(folder + "/sub"));
            QVERIFY(QDir().mkpath(folder + "/dir.db"));
            const QStringList removed = {"a.db", "a.db-journal", "a.db-wal", "a.db-shm", ".hidden.db"};
            const QStringList kept = {"a.dbx", "db", "notes.txt", "a.db.bak", "sub/b.db", "dir.db"};
            for (const QString& name : removed + kept) {
                QFile file(folder + "/" + name);
                if (!name.startsWith("dir"))
                    QVERIFY(file.open(QIODevice::WriteOnly));
            }
            QTemporaryDir outside;
            QFile target(outside.path() + "/elsewhere.db");
            QVERIFY(target.open(QIODevice::WriteOnly));
            target.close();
            QVERIFY(QFile::link(target.fileName(), folder + "/link.db"));

            Harness h;
            // No pause of its own: the daemon's stop request must still be waited for.
            h.controller.clearCacheDelayMs = 0;
            if (daemonRuns) {
                // The stand-in does not end on the request and shows no sign of work: it is ended
                // after the stall limit, once its stop request went out.
                h.controller.core()->stallLimit = 2000;
                h.controller.core()->start();
                QVERIFY(h.controller.core()->isRunning());
                h.controller.rest()->port = h.controller.core()->getPort();
                // A request the daemon has not answered yet: the stop request queues behind it.
                daemon.held = "/rest/info";
                h.controller.rest()->sltGetInfo();
                QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("GET").contains("/rest/info"), qvtest::CHILD_LIMIT_MS);
            }
            QMetaObject::invokeMethod(&h.controller, "clearCache");
            daemon.release();
            QTRY_COMPARE_WITH_TIMEOUT(h.started.size(), 1, qvtest::CHILD_LIMIT_MS);
            QCOMPARE(h.started.first(), (QStringList{QCoreApplication::applicationFilePath(), "restart"}));
            QCOMPARE(h.quits, 1);
            QVERIFY(!h.controller.core()->isRunning());
            QCOMPARE(daemon.paths("DELETE").contains("/rest/process"), daemonRuns);
            for (const QString& name : removed)
                QVERIFY2(!QFileInfo::exists(folder + "/" + name), qPrintable(name));
            for (const QString& name : kept)
                QVERIFY2(QFileInfo::exists(folder + "/" + name), qPrintable(name));
            QVERIFY(QFileInfo(folder + "/link.db").isSymLink());
            QVERIFY(QFileInfo::exists(target.fileName()));
        }
    }
};

QV_GUI_TEST(ControllerFlowTest)
#include "ControllerFlowTest.moc"
