// The user's clicks while the application starts the real daemon (Quovane-Core beside the test
// program, against the emulator): the start runs a nested event loop, in which the verbose-logging
// box and Quit arrive before the new daemon has told its port. Every daemon must end by its own
// stop (exit code 0), none by a kill after a request that went to the old daemon's closed port,
// and the last one must run signed in. A port held by another program is tried again.
#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include "AdvancedTab.h"
#include "Controller.h"
#include "CoreProcess.h"
#include "EventHandler.h"
#include "GuiTestMain.h"
#include "Partner.h"
#include "Service.h"
#include "Settings.h"
#include "SystemTray.h"
#include "Wizard.h"
#include "common/EmulatorFixture.h"

namespace {

const char USER[] = "daemon.start@example.com";
const char PASSWORD[] = "Daemon start pw 9";
// Only ends a hung wait: a daemon's start and sign-in take seconds on a loaded machine.
constexpr int WAIT_MS = 120000;
// Tries of a click sequence before a case gives up waiting for a click that lands during a start.
constexpr int START_ATTEMPTS = 5;

// How one daemon ended.
struct End {
    QProcess::ExitStatus status;
    int code;
};

QString describe(const QList<End>& ends)
{
    QStringList words;
    for (const End& end : ends)
        words << (end.status == QProcess::CrashExit ? QStringLiteral("signal") : QStringLiteral("code %1").arg(end.code));
    return words.join(QStringLiteral(", "));
}

} // namespace

class DaemonStartTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
        Service::setStatusForTest(Service::Stopped);
        m_emulator = std::make_unique<qv::test::Emulator>();
        m_emulator->control("POST", "/accounts", {{"email", USER}, {"password", PASSWORD}});
        const QString url = QString::fromStdString(m_emulator->baseUrl());
        Settings::write("qvCoreParams",
                        QStringLiteral("ServiceRestUrl=%1 ServiceWebUrl=%1 S3Endpoint=%1 SslCaFile=%2 "
                                       "ForceHostname=qvtest-start CreateLogSymlink=no Singleton=no FallbackDns=no "
                                       "FallbackDnsServers=127.0.0.1 Autoupgrade=no")
                            .arg(url, QString::fromStdString(m_emulator->caFile())));
        Settings::write("qvVerboseLogging", "false");
        Settings::writeUserName(USER);
        Settings::writeUserPassword(PASSWORD);

        m_controller = std::make_unique<Controller>();
        m_controller->quitApplication = [this] {
            ++m_quits;
            m_runningAtQuit = m_controller->core()->isRunning();
        };
        m_controller->startDetached = [](const QString&, const QStringList&) { return false; };
        m_controller->init();
        m_controller->events()->pollInterval = 100;
        const QList<QProcess*> children = m_controller->findChildren<QProcess*>();
        QCOMPARE(children.size(), 1);
        connect(children.first(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                [this](int code, QProcess::ExitStatus status) { m_ends.append({status, code}); });
        connect(m_controller->events(), &EventHandler::sigLoginSuccess, this,
                [this] { m_signedIn.append(m_controller->core()->getPid()); });

        // The stored credentials: the start signs in by itself.
        m_controller->primaryArguments({QStringLiteral("Quovane")});
        QVERIFY2(m_controller->core()->isRunning() && m_controller->core()->getPort() != 0,
                 "no PORT= line from the daemon");
        QTRY_VERIFY_WITH_TIMEOUT(signedInNow(), WAIT_MS);
    }

    void cleanupTestCase()
    {
        m_controller.reset();
        m_emulator.reset();
    }

    void cleanup()
    {
        m_watch.stop();
        m_pause.stop();
    }

    void clicksDuringAStart_data()
    {
        QTest::addColumn<int>("pauseMs");
        // The daemon tells its port within about a third of a second on a calm machine: a longer
        // pause never lands during its start.
        QTest::newRow("0.05 s apart") << 50;
        QTest::newRow("0.1 s apart") << 100;
        QTest::newRow("0.2 s apart") << 200;
    }

    // The box is clicked and, while the new daemon starts, clicked back: the daemon that started
    // with the first click's options is stopped by its own local server once it has its port, and
    // the next one runs with the box's final state, signed in.
    void clicksDuringAStart()
    {
        QFETCH(int, pauseMs);
        CoreProcess* core = m_controller->core();
        const bool verbose = Settings::isLoggingVerbose();
        QCOMPARE(core->startedVerbose(), verbose);
        bool clickedDuringStart = false;
        // On a busy machine the pause may end after the daemon told its port. That sequence must
        // end well too, and it is tried again until the second click lands during a start.
        for (int attempt = 0; attempt < START_ATTEMPTS && !clickedDuringStart; ++attempt) {
            m_ends.clear();
            int clicks = 0;
            whileStarting(pauseMs, [&] {
                clickedDuringStart = startingNow();
                Q_EMIT AdvancedTab::instance()->toggleVerboseLogging(verbose);
                ++clicks;
            });
            Q_EMIT AdvancedTab::instance()->toggleVerboseLogging(!verbose);

            QTRY_VERIFY2_WITH_TIMEOUT(clicks == 1 && m_ends.size() >= 2 && signedInNow(),
                                      qPrintable(describe(m_ends)), WAIT_MS);
            QCOMPARE(core->startedVerbose(), verbose);
            QVERIFY2(allStoppedThemselves(), qPrintable(describe(m_ends)));
            QCOMPARE(m_ends.size(), 2);
            QCOMPARE(m_controller->pendingRestartMs(), -1);
            QCOMPARE(m_controller->restartsInARow(), 0);
        }
        QVERIFY2(clickedDuringStart, "the daemon had its port before the second click in every try: no click "
                                     "during a start");
    }

    // A hand-set qvStartingPort that another program holds: the daemon cannot bind it and ends;
    // it is started again after the pause instead of signing the user out, the tray naming the port
    // meanwhile, and once the port is free (here after the second try) it runs there, signed in.
    void aHeldPortIsTriedAgain()
    {
        CoreProcess* core = m_controller->core();
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost));
        const quint16 port = holder.serverPort();
        Settings::write("qvStartingPort", QString::number(port));
        m_controller->restartUnitMs = 1000;
        QList<QString> reports;
        const QMetaObject::Connection watch =
            connect(core, &CoreProcess::sigStopped, this, [&](int code, const QString& message) {
                reports << QStringLiteral("%1 %2").arg(code).arg(message);
                if (reports.size() == 2)
                    holder.close();
            });
        QStringList tray;
        const QMetaObject::Connection trayWatch = connect(SystemTray::instance(), &SystemTray::dataChanged, this, [&] {
            const QString line = SystemTray::instance()->getStatusText();
            if (!line.isEmpty() && !tray.contains(line))
                tray << line;
        });
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        m_ends.clear();
        Q_EMIT AdvancedTab::instance()->toggleVerboseLogging(!Settings::isLoggingVerbose());
        QTRY_VERIFY_WITH_TIMEOUT((signedInNow() && core->getPort() == port) || !failed.isEmpty(), WAIT_MS);
        disconnect(watch);
        disconnect(trayWatch);
        Settings::erase("qvStartingPort");
        m_controller->restartUnitMs = 10000;
        QVERIFY2(failed.isEmpty(), qPrintable(failed.isEmpty() ? QString() : failed.first().first().toString()));
        QCOMPARE(reports, (QList<QString>{"11 PORT_IN_USE", "11 PORT_IN_USE"}));
        QVERIFY2(tray.contains(QStringLiteral("Port %1 is used by another program. It is started again in 1 s.").arg(port)),
                 qPrintable(tray.join('\n')));
        QCOMPARE(SystemTray::instance()->getStatusText(), QString());
        QCOMPARE(Settings::readWebPort(), int(port));
    }

    // Quit while the new daemon starts: the daemon stops itself once it has its port, and the
    // application ends after it, not after the forced quit's wait.
    void quitDuringAStart()
    {
        CoreProcess* core = m_controller->core();
        const bool verbose = Settings::isLoggingVerbose();
        m_ends.clear();
        bool quitDuringStart = false;
        whileStarting(300, [&] {
            quitDuringStart = startingNow();
            Q_EMIT SystemTray::instance()->exitClicked();
        });
        Q_EMIT AdvancedTab::instance()->toggleVerboseLogging(!verbose);

        QTRY_VERIFY2_WITH_TIMEOUT(m_quits == 1, qPrintable(describe(m_ends)), WAIT_MS);
        QVERIFY2(quitDuringStart, "the daemon had its port before Quit: no Quit during a start");
        QVERIFY2(!m_runningAtQuit, "the application quit before its daemon had ended");
        QVERIFY(!core->isRunning());
        QCOMPARE(m_ends.size(), 2);
        QVERIFY2(allStoppedThemselves(), qPrintable(describe(m_ends)));
        QVERIFY(!Settings::contains("qvWebPort"));
    }

private:
    // Whether the daemon now running is signed in and nothing is being started or planned.
    bool signedInNow() const
    {
        const CoreProcess* core = m_controller->core();
        return core->isRunning() && core->getPort() != 0 &&
               m_signedIn.contains(core->getPid()) && m_controller->pendingRestartMs() == -1;
    }

    // A daemon launched that has not told its port yet: the start's nested event loop runs.
    bool startingNow() const
    {
        const CoreProcess* core = m_controller->core();
        return core->isRunning() && core->getPort() == 0;
    }

    bool allStoppedThemselves() const
    {
        for (const End& end : m_ends) {
            if (end.status != QProcess::NormalExit || end.code != 0)
                return false;
        }
        return true;
    }

    // Runs the action the pause after a new daemon's start began, from the start's own event loop.
    void whileStarting(int pauseMs, std::function<void()> action)
    {
        const qint64 before = m_controller->core()->getPid();
        m_watch.disconnect();
        m_pause.disconnect();
        m_pause.setSingleShot(true);
        connect(&m_pause, &QTimer::timeout, this, std::move(action));
        connect(&m_watch, &QTimer::timeout, this, [this, before, pauseMs] {
            if (!startingNow() || m_controller->core()->getPid() == before)
                return;
            m_watch.stop();
            m_pause.start(pauseMs);
        });
        m_watch.start(5);
    }

    std::unique_ptr<qv::test::Emulator> m_emulator;
    std::unique_ptr<Controller> m_controller;
    // The wait for a start and the pause after it; a case's actions end with the case.
    QTimer m_watch;
    QTimer m_pause;
    QList<End> m_ends;
    QList<qint64> m_signedIn;
    int m_quits = 0;
    bool m_runningAtQuit = false;
};

QV_GUI_TEST(DaemonStartTest)
#include "DaemonStartTest.moc"
