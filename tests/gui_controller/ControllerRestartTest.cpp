// The daemon's unexpected ends as the Controller answers them: a message, the quit, or a restart
// after a growing pause, once per end, up to a limit, with the cause on the tray's line meanwhile;
// a daemon that ends during its start (the application's first start, a planned restart's start),
// a program missing for a while; qvWebPort and the tray's progress line that go with the daemon;
// a Quit during a start that never comes.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <utility>

#include "AdvancedTab.h"
#include "ControllerFixture.h"
#include "CoreProcess.h"
#include "EventHandler.h"
#include "GuiTestMain.h"
#include "RestClient.h"
#include "Settings.h"
#include "SystemTray.h"
#include "Wizard.h"

using ctrltest::FakeDaemon;
using ctrltest::Harness;
using ctrltest::StubProgram;
using ctrltest::deliver;
using ctrltest::errorEvent;
using ctrltest::json;
using ctrltest::storeCredentials;
using ctrltest::successEvent;
using ctrltest::trayStatus;

namespace {

QStringList g_restartLog;

void recordRestartLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_restartLog.append(message);
}

// Every line the tray showed while it lives, in order, without repeats.
class TrayLines {
public:
    TrayLines()
    {
        QObject::connect(SystemTray::instance(), &SystemTray::dataChanged, &m_context, [this] {
            const QString line = trayStatus();
            if (!line.isEmpty() && (m_lines.isEmpty() || m_lines.last() != line))
                m_lines << line;
        });
    }
    QStringList lines() const { return m_lines; }
    bool contains(const QString& line) const { return m_lines.contains(line); }

private:
    QObject m_context;
    QStringList m_lines;
};

} // namespace

class ControllerRestartTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ctrltest::installStubDaemon(); }
    void init()
    {
        ctrltest::resetWorld();
        SystemTray::instance()->setStatusText(QString());
        qputenv("QV_CTRL_STUB", "run");
    }
    void cleanup() { ctrltest::placeStubProgram(StubProgram::Stub); }

    // Each end the daemon reports, whatever its cause, is a message, the quit or one restart after
    // the pause; the tray says why meanwhile. A daemon that could not bind its port or whose program
    // could not be run is started again too: a retry may mend either.
    void daemonEnds()
    {
        enum Outcome { Message, Quit, Restart };
        struct Row {
            int code;
            QString message;
            Outcome outcome;
            QString text;
        };
        const Row rows[] = {
            {11, "CANNOT_BIND_SOCKET", Restart, "Cannot bind socket. It is being started again."},
            {11, "", Restart, "Cannot bind socket. It is being started again."},
            {CoreProcess::cannotStartExitCode, "DAEMON_CANNOT_START", Restart,
             "The backup service's program cannot be run. It is being started again."},
            {10, "", Message, "Please login again"},
            {-255, "", Quit, ""},
            {0, "", Restart, "The backup service stopped unexpectedly. It is being started again."},
            {3, "", Restart, "The backup service stopped unexpectedly. It is being started again."},
            {134, "", Restart, "The backup service stopped unexpectedly. It is being started again."},
            {-1, "", Restart, "The backup service stopped unexpectedly. It is being started again."},
        };
        FakeDaemon daemon;
        for (const Row& row : rows) {
            SystemTray::instance()->setStatusText(QString());
            Harness h;
            h.controller.restartUnitMs = 50;
            QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
            QSignalSpy loggingIn(Wizard::instance(), &Wizard::loggingInState);
            QSignalSpy starts(&h.controller, &Controller::startCore);
            QSignalSpy planned(&h.controller, &Controller::restartPlanned);
            // CoreProcess reports a gone daemon that should run on every tick until it is handled.
            for (int tick = 0; tick < (row.outcome == Restart ? 3 : 1); ++tick)
                Q_EMIT h.controller.core()->sigStopped(row.code, row.message);
            const QString what = QString::number(row.code) + " " + row.message;
            QVERIFY2(failed.count() == (row.outcome == Message ? 1 : 0), qPrintable(what));
            if (row.outcome == Message)
                QCOMPARE(failed.first().first().toString(), row.text);
            QVERIFY2(h.quits == (row.outcome == Quit ? 1 : 0), qPrintable(what));
            QVERIFY2((h.controller.pendingRestartMs() >= 0) == (row.outcome == Restart), qPrintable(what));
            QVERIFY(!h.controller.events()->isRunning());
            if (row.outcome != Restart)
                continue;
            // The first restart is at once; one start for all the reports of that end.
            QCOMPARE(h.controller.pendingRestartMs(), 0);
            QCOMPARE(planned.count(), 1);
            QCOMPARE(trayStatus(), row.text);
            QTRY_COMPARE_WITH_TIMEOUT(starts.count(), 1, qvtest::CHILD_LIMIT_MS);
            QTest::qWait(100);
            QCOMPARE(starts.count(), 1);
            QVERIFY(h.controller.core()->isRunning());
            // The daemon started again has its port: the tray's line about the end goes.
            QCOMPARE(trayStatus(), QString());
            // The daemon's restart is no sign-in of the user's: the pages (the preferences window
            // among them) do not step aside for it.
            QCOMPARE(loggingIn.count(), 0);
        }
    }

    // A start that brings no port within the limit is no failure of the sign-in: the daemon is
    // ended and started once more, and the user stays signed in, with no "Cannot bind socket".
    void aStartWithoutPortIsMadeAgain()
    {
        FakeDaemon daemon;
        qputenv("QV_CTRL_STUB", "mute");
        storeCredentials();
        Harness h;
        h.controller.restartUnitMs = 100;
        h.controller.core()->portWaitLimit = 800;
        QSignalSpy starts(&h.controller, &Controller::startCore);
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        h.controller.primaryArguments({"Quovane"});
        QTRY_VERIFY_WITH_TIMEOUT(starts.count() >= 2 || failed.count() > 0, qvtest::CHILD_LIMIT_MS);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.isEmpty() ? QString() : failed.first().first().toString()));
        QVERIFY(Settings::readUserName() == "user@example.com");
        qputenv("QV_CTRL_STUB", "run");
        Q_EMIT SystemTray::instance()->exitClicked();
        h.controller.core()->stop();
    }

    // A daemon that keeps crashing is started again after 0, 1, 2, 3 units; a quit while a
    // restart waits cancels it.
    void restartsOfACrashingDaemonGrow()
    {
        FakeDaemon daemon;
        qputenv("QV_CTRL_STUB", "crash");
        storeCredentials();
        Harness h;
        h.controller.restartUnitMs = 200;
        QList<int> pauses;
        QList<int> codes;
        connect(h.controller.core(), &CoreProcess::sigStopped, &h.controller, [&](int code) { codes << code; });
        connect(&h.controller, &Controller::restartPlanned, &h.controller, [&](int pause) { pauses << pause; });
        QSignalSpy starts(&h.controller, &Controller::startCore);
        h.controller.primaryArguments({"Quovane"});
        QTRY_VERIFY_WITH_TIMEOUT(pauses.size() >= 4, 15000);
        QCOMPARE(pauses.mid(0, 4), (QList<int>{0, 200, 400, 600}));
        QTRY_COMPARE_WITH_TIMEOUT(starts.count(), pauses.size(), 15000);
        QVERIFY(codes.count(3) == codes.size());
        // A long quiet run starts the count again.
        h.controller.quietRunMs = 0;
        QTRY_VERIFY_WITH_TIMEOUT(pauses.size() >= 6, 10000);
        QCOMPARE(pauses.last(), 0);
        h.controller.restartUnitMs = 60000;
        h.controller.quietRunMs = 900000;
        QTRY_VERIFY_WITH_TIMEOUT(h.controller.pendingRestartMs() > 0, 5000);
        Q_EMIT SystemTray::instance()->exitClicked();
        QCOMPARE(h.controller.pendingRestartMs(), -1);
        QCOMPARE(h.quits, 1);
    }

    // A daemon killed by a signal whose number is one of the daemon's own exit codes (SEGV 11,
    // USR1 10) shows no sign-in failure: it is started again after the back-off.
    void aDaemonKilledBySignalIsStartedAgain()
    {
        for (const char* signal : {"SEGV", "USR1"}) {
            ctrltest::resetWorld();
            FakeDaemon daemon;
            qputenv("QV_CTRL_STUB", "signal");
            qputenv("QV_CTRL_SIGNAL", signal);
            storeCredentials();
            Harness h;
            h.controller.restartUnitMs = 100;
            QList<int> pauses;
            connect(&h.controller, &Controller::restartPlanned, &h.controller, [&](int pause) { pauses << pause; });
            QSignalSpy starts(&h.controller, &Controller::startCore);
            QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
            h.controller.primaryArguments({"Quovane"});
            QTRY_VERIFY_WITH_TIMEOUT(starts.count() >= 3 || failed.count() > 0, 15000);
            QVERIFY2(failed.isEmpty(), qPrintable(QString(signal) + ": " +
                                                  (failed.isEmpty() ? QString() : failed.first().first().toString())));
            QCOMPARE(pauses.mid(0, 2), (QList<int>{0, 100}));
            Q_EMIT SystemTray::instance()->exitClicked();
            QCOMPARE(h.controller.pendingRestartMs(), -1);
        }
        qputenv("QV_CTRL_STUB", "run");
    }

    void aDaemonThatNeverStaysUpIsGivenUp_data()
    {
        QTest::addColumn<bool>("programMissing");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("key");
        QTest::newRow("it crashes after its start") << false << "DAEMON_STOPPED" << "DAEMON_KEEPS_FAILING";
        QTest::newRow("its program is missing") << true << "DAEMON_CANNOT_START" << "DAEMON_CANNOT_START";
    }

    // A daemon that fails every start is started again ten times in a row, then no more: the
    // application logs it and shows why on the sign-in page, once. Signing in again starts the
    // count anew (its first restart is at once again).
    void aDaemonThatNeverStaysUpIsGivenUp()
    {
        QFETCH(bool, programMissing);
        QFETCH(QString, cause);
        QFETCH(QString, key);
        FakeDaemon daemon;
        qputenv("QV_CTRL_STUB", "crash");
        if (programMissing)
            ctrltest::placeStubProgram(StubProgram::Missing);
        storeCredentials();
        Harness h;
        h.controller.restartUnitMs = 20;
        QList<int> pauses;
        connect(&h.controller, &Controller::restartPlanned, &h.controller, [&](int pause) { pauses << pause; });
        // The ticks repeat the report of an end that came during a start until the start returns.
        CoreProcess* core = h.controller.core();
        bool repeating = false;
        connect(core, &CoreProcess::sigStopped, &h.controller, [&](int code, const QString& message) {
            if (!core->isStarting() || std::exchange(repeating, true))
                return;
            Q_EMIT core->sigStopped(code, message);
            repeating = false;
        });
        QSignalSpy starts(&h.controller, &Controller::startCore);
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        g_restartLog.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordRestartLog);
        h.controller.primaryArguments({"Quovane"});
        QTRY_VERIFY_WITH_TIMEOUT(failed.count() == 1 || starts.count() > 11, 30000);
        QTest::qWait(500);
        qInstallMessageHandler(previous);

        QCOMPARE(starts.count(), 11);
        QCOMPARE(pauses, (QList<int>{0, 20, 40, 60, 80, 100, 120, 140, 160, 180, -1}));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toString(), Controller::loginFailureText(key));
        QVERIFY(failed.first().first().toString() != key);
        QVERIFY(!h.controller.core()->isRunning());
        QVERIFY(!h.controller.events()->isRunning());
        QCOMPARE(trayStatus(), QString());
        const QString log = g_restartLog.join('\n');
        QVERIFY2(log.contains("failed 11 times in a row"), qPrintable(log));
        QVERIFY2(log.contains(cause), qPrintable(log));

        // The way back: the user signs in again.
        pauses.clear();
        Q_EMIT Wizard::instance()->loginClicked();
        QTRY_VERIFY_WITH_TIMEOUT(pauses.size() >= 2, 10000);
        QCOMPARE(pauses.mid(0, 2), (QList<int>{0, 20}));
        QCOMPARE(failed.count(), 1);
        Q_EMIT SystemTray::instance()->exitClicked();
        QCOMPARE(h.controller.pendingRestartMs(), -1);
    }

    void aDaemonThatEndsDuringItsStartIsStartedAgain_data()
    {
        QTest::addColumn<bool>("plannedRestart");
        QTest::newRow("the application's first start") << false;
        QTest::newRow("the start of a restart for the verbose box") << true;
    }

    // The daemon's program is replaced by one that ends at once (a failed start, a half-written
    // program in an upgrade); the real one is back by the time that end is reported. The start
    // that ended is followed by the next one, which signs in, with no message on the sign-in
    // page; the tray says meanwhile that the service did not start. The report comes inside the
    // start's wait for the port: the event loop runs there before the wait has seen the end, as it
    // does at times when another timer is due at the same moment.
    void aDaemonThatEndsDuringItsStartIsStartedAgain()
    {
        QFETCH(bool, plannedRestart);
        FakeDaemon daemon;
        daemon.batches << json({{"1", successEvent("readyForLogin")}});
        storeCredentials();
        Harness h;
        CoreProcess* core = h.controller.core();
        if (plannedRestart) {
            h.controller.primaryArguments({"Quovane"});
            QVERIFY(core->isRunning());
            QTRY_COMPARE_WITH_TIMEOUT(daemon.paths("POST").count("/rest/user"), 1, qvtest::CHILD_LIMIT_MS);
        }
        const qint64 first = core->getPid();
        ctrltest::placeStubProgram(StubProgram::EndsAtOnce);
        QList<bool> reportedDuringStart;
        connect(core, &CoreProcess::sigStopped, &h.controller, [&] {
            reportedDuringStart << core->isStarting();
            ctrltest::placeStubProgram(StubProgram::Stub);
            QCoreApplication::processEvents();
        });
        QSignalSpy starts(&h.controller, &Controller::startCore);
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        const TrayLines tray;
        if (plannedRestart) {
            Q_EMIT AdvancedTab::instance()->toggleVerboseLogging(false);
            QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("DELETE").contains("/rest/process"), qvtest::CHILD_LIMIT_MS);
            // The old daemon no longer asks for events: the next sign-in is the new one's. The
            // stand-in ends on the stop as the daemon would.
            daemon.batches << json({{"2", successEvent("readyForLogin")}});
            QCOMPARE(::kill(pid_t(first), SIGTERM), 0);
        } else {
            h.controller.primaryArguments({"Quovane"});
        }
        const int signIns = plannedRestart ? 2 : 1;
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("POST").count("/rest/user") == signIns || !failed.isEmpty(),
                                 qvtest::CHILD_LIMIT_MS);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.isEmpty() ? QString() : failed.first().first().toString()));
        QCOMPARE(reportedDuringStart, (QList<bool>{true}));
        QCOMPARE(starts.count(), 2);
        QVERIFY(core->isRunning());
        QCOMPARE(core->startedVerbose(), !plannedRestart);
        QVERIFY2(tray.contains("The backup service did not start. It is being started again."),
                 qPrintable(tray.lines().join('\n')));
        QCOMPARE(trayStatus(), QString());
        QCOMPARE(h.controller.pendingRestartMs(), -1);
        core->stop();
    }

    // An upgrade that replaces the program by delete and copy: the starts find no program for a
    // while (here until the fourth has failed), and the next start after the pause finds it and
    // signs in. Nobody is signed out, and the tray says why the service is not there meanwhile.
    void aProgramMissingForAWhileIsStartedOnceBack()
    {
        FakeDaemon daemon;
        daemon.batches << json({{"1", successEvent("readyForLogin")}});
        storeCredentials();
        ctrltest::placeStubProgram(StubProgram::Missing);
        Harness h;
        h.controller.restartUnitMs = 250;
        QList<int> codes;
        connect(h.controller.core(), &CoreProcess::sigStopped, &h.controller, [&](int code) {
            codes << code;
            if (codes.size() == 4)
                ctrltest::placeStubProgram(StubProgram::Stub);
        });
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        const TrayLines tray;
        h.controller.primaryArguments({"Quovane"});
        QTRY_VERIFY_WITH_TIMEOUT(daemon.paths("POST").count("/rest/user") == 1 || !failed.isEmpty(),
                                 qvtest::CHILD_LIMIT_MS);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.isEmpty() ? QString() : failed.first().first().toString()));
        const int missing = CoreProcess::cannotStartExitCode;
        QCOMPARE(codes, (QList<int>{missing, missing, missing, missing}));
        QVERIFY(h.controller.core()->isRunning());
        QVERIFY2(tray.contains("The backup service's program cannot be run. It is started again in 1 s."),
                 qPrintable(tray.lines().join('\n')));
        QCOMPARE(trayStatus(), QString());
        QCOMPARE(Settings::readUserName(), QString("user@example.com"));
        h.controller.core()->stop();
    }

    void aGoneDaemonLeavesNoPortNorProgress_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("tray");
        QTest::newRow("it crashes") << "crash" << "The backup service stopped unexpectedly. It is started again in 60 s.";
        QTest::newRow("its start stalls") << "stall" << "The backup service did not start. It is started again in 60 s.";
        QTest::newRow("its sign-in fails") << "sign-in" << "";
    }

    // A daemon that is gone takes its port and its progress line along: the file-manager
    // extensions no longer ask the dead daemon during the pause before its next start, and the
    // tray shows why it is gone instead of the dead daemon's progress. Its second end in a row is
    // looked at, whose pause is long; a new daemon's progress shows again.
    void aGoneDaemonLeavesNoPortNorProgress()
    {
        QFETCH(QString, how);
        QFETCH(QString, tray);
        FakeDaemon daemon;
        storeCredentials();
        if (how == "stall")
            qputenv("QV_CTRL_STUB", "mute");
        Harness h;
        CoreProcess* core = h.controller.core();
        core->stallLimit = 500;
        h.controller.restartUnitMs = 60000;
        h.controller.primaryArguments({"Quovane"});
        for (int end = 0; end < 2 && how != "stall"; ++end) {
            QTRY_VERIFY_WITH_TIMEOUT(core->isRunning() && core->getPort() != 0, qvtest::CHILD_LIMIT_MS);
            QCOMPARE(Settings::readWebPort(), int(daemon.server.port()));
            Q_EMIT h.controller.rest()->sigBackupsProgress(5, 0);
            QVERIFY(SystemTray::instance()->getProgressItemVisible());
            if (how == "sign-in") {
                deliver(h.controller, errorEvent("authenticate", "AUTH_ERROR_BAD_CREDENTIALS"));
                break;
            }
            const qint64 killed = core->getPid();
            QCOMPARE(::kill(pid_t(killed), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(core->getPid() != killed, qvtest::CHILD_LIMIT_MS);
        }
        if (how == "sign-in")
            QTRY_VERIFY_WITH_TIMEOUT(!core->isRunning(), qvtest::CHILD_LIMIT_MS);
        else
            QTRY_COMPARE_WITH_TIMEOUT(h.controller.pendingRestartMs(), 60000, qvtest::CHILD_LIMIT_MS);
        QVERIFY(!core->isRunning());
        QVERIFY(!Settings::contains("qvWebPort"));
        QVERIFY(!SystemTray::instance()->getProgressItemVisible());
        QCOMPARE(trayStatus(), tray);
        Q_EMIT SystemTray::instance()->exitClicked();
        QCOMPARE(h.quits, 1);
    }

    // Quit while a start never comes (a daemon that tells no port and shows no sign of work): the
    // tray says what the quit waits for, the daemon gets the signal of its orderly end long before
    // the stall limit, and the application ends once it has ended.
    void quitDuringAStartThatNeverComes()
    {
        FakeDaemon daemon;
        QTemporaryDir record;
        qputenv("QV_CTRL_STUB", "mutewatch");
        qputenv("QV_CTRL_RECORD", QFile::encodeName(record.path()));
        storeCredentials();
        Harness h;
        CoreProcess* core = h.controller.core();
        // Only the quit can end this start before the stand-in's own end.
        core->stallLimit = qvtest::CHILD_LIMIT_MS;
        core->quitStallLimit = 300;
        const TrayLines tray;
        // Quit once the start waits for the port, from the start's own event loop.
        QTimer quitDuringStart;
        connect(&quitDuringStart, &QTimer::timeout, &h.controller, [&] {
            if (!core->isStarting())
                return;
            quitDuringStart.stop();
            Q_EMIT SystemTray::instance()->exitClicked();
        });
        quitDuringStart.start(10);
        h.controller.primaryArguments({"Quovane"});
        QTRY_COMPARE_WITH_TIMEOUT(h.quits, 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY2(QFile::exists(record.filePath("terminated")), "the start was not ended for the quit");
        QVERIFY2(tray.contains("Quitting: the backup service is still starting."), qPrintable(tray.lines().join('\n')));
        QVERIFY(!core->isRunning());
        QCOMPARE(h.controller.pendingRestartMs(), -1);
        QVERIFY(!Settings::contains("qvWebPort"));
    }
};

QV_GUI_TEST(ControllerRestartTest)
#include "ControllerRestartTest.moc"
