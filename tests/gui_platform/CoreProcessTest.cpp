// The daemon supervisor: the command line it builds, the port it learns from the child's output
// (also when the "PORT=" line arrives in pieces), the ends it reports, the heartbeat silence (and
// what is no silence: lines still in the pipe, time in which this process did not run), a start
// that is slow but working and one that stalls, and the real program started as Quovane-Core
// against the emulator with nothing secret on its command line. Stub daemons lie beside the test
// program (stubs/).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fmt/format.h>

#include <csignal>

#include "GuiTestMain.h"
#include "CoreProcess.h"
#include "Partner.h"
#include "Service.h"
#include "Settings.h"
#include "common/EmulatorFixture.h"

namespace {

// The words of a live process's command line, as `ps` shows them to every local user.
QString commandLineOf(qint64 pid)
{
    return qvtest::fileText(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace(QChar(0), QChar(' '));
}

QStringList& capturedLog()
{
    static QStringList lines;
    return lines;
}

// Keeps every message of the application (the daemon's output lines included) for its scope.
class LogCapture {
public:
    LogCapture()
    {
        capturedLog().clear();
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            capturedLog() << text;
        });
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }

private:
    QtMessageHandler m_previous;
};

// Chooses the stub (or the real program) that the supervisor starts: <name>-Core.
void useDaemon(const QString& name)
{
    Partner::applicationName = name;
    QFile::remove(Settings::fileName());
}

// The count of "heartbeat" lines the Beat stub has written so far.
int beatsWritten(const QTemporaryDir& record)
{
    return qvtest::fileText(record.filePath("beats")).trimmed().toInt();
}

// The count of "heartbeat" lines the supervisor has read (it logs each line of the child).
int beatsRead()
{
    return capturedLog().filter("STDOUT:heartbeat").size();
}

// Has a helper process stop the given processes (SIGSTOP, this one among them), keep them stopped
// for the pause and let them go on in the order given; it then leaves the file "resumed" in the
// record folder.
void stopFor(const QTemporaryDir& record, const QList<qint64>& pids, int pauseSeconds)
{
    QStringList stop;
    QStringList resume;
    for (const qint64 pid : pids) {
        stop << QStringLiteral("kill -STOP %1").arg(pid);
        resume << QStringLiteral("kill -CONT %1").arg(pid);
    }
    QFile::remove(record.filePath("resumed"));
    const QString script = QStringLiteral("sleep 0.2; %1; sleep %2; %3; touch '%4'")
                               .arg(stop.join("; "))
                               .arg(pauseSeconds)
                               .arg(resume.join("; "), record.filePath("resumed"));
    QVERIFY(QProcess::startDetached("/bin/sh", {"-c", script}));
}

} // namespace

class CoreProcessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
        // No system service in these cases: the supervisor starts its own child.
        Service::setStatusForTest(Service::Stopped);
        QVERIFY(m_record.isValid());
        qputenv("QV_STUB_RECORD", QFile::encodeName(m_record.path()));
    }

    void cleanupTestCase() { Partner::applicationName = QStringLiteral("Quovane"); }

    void commandLineWords_data()
    {
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("defaults") << QStringList{} << QStringList{"-b", "-c", "none", "WebUIPort=0", "RichUI=True", "ApiKeyAlias=Echo", "uiVersion=8.4.0", "loglevel=trace", "netlog=true"}
                                  << QStringList{"-s"};
        QTest::newRow("verbose switched off") << QStringList{"qvVerboseLogging", "false"} << QStringList{} << QStringList{"loglevel=trace", "netlog=true"};
        QTest::newRow("starting port") << QStringList{"qvStartingPort", "17018"} << QStringList{"WebUIPort=17018"} << QStringList{};
        QTest::newRow("starting port out of range") << QStringList{"qvStartingPort", "70000"} << QStringList{"WebUIPort=0"} << QStringList{};
        QTest::newRow("backend QA") << QStringList{"qvBackend", "QA"} << QStringList{"ServiceBackend=QA"} << QStringList{};
        QTest::newRow("backend live") << QStringList{"qvBackend", "live"} << QStringList{} << QStringList{"ServiceBackend=LIVE"};
        QTest::newRow("verbose on request") << QStringList{"qvVerboseLogging", "true"} << QStringList{"loglevel=trace", "netlog=true"} << QStringList{};
        QTest::newRow("proxy on standard input") << QStringList{"qvProxyName", "proxy.example.com", "qvProxyPort", "3128", "qvProxyUsername", "pu", "qvProxyPassword", "pp secret", "qvUseProxy", "true"}
                                                 << QStringList{"-s"} << QStringList{};
        QTest::newRow("proxy switched off") << QStringList{"qvProxyName", "proxy.example.com", "qvUseProxy", "True"}
                                            << QStringList{} << QStringList{"-s"};
    }

    // The words the child really receives (the stub records them) and its standard-input line.
    void commandLineWords()
    {
        QFETCH(QStringList, settings);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        useDaemon("Echo");
        for (int i = 0; i + 1 < settings.size(); i += 2)
            Settings::write(settings.at(i), settings.at(i + 1));
        Settings::write("qvCoreParams", "Extra=1 \"Quoted=a b\"");
        QFile::remove(m_record.filePath("argv"));

        CoreProcess core(this);
        const LogCapture capture;
        core.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record.filePath("stdin")), qvtest::CHILD_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record.filePath("argv")), qvtest::CHILD_LIMIT_MS);
        const QStringList words = qvtest::fileText(m_record.filePath("argv")).split('\n', Qt::SkipEmptyParts);
        for (const QString& word : present)
            QVERIFY2(words.contains(word), qPrintable(word + " missing from " + words.join(' ')));
        for (const QString& word : absent)
            QVERIFY2(!words.contains(word), qPrintable(word + " found in " + words.join(' ')));
        QVERIFY(words.contains("AppRoot=" + Settings::getSettingsPath()));
        QVERIFY(words.contains(QStringLiteral("ParentPid=%1").arg(QCoreApplication::applicationPid())));
        QCOMPARE(words.mid(words.size() - 2), (QStringList{"Extra=1", "Quoted=a b"}));
        QVERIFY(!words.join(' ').contains("pp secret"));
        QVERIFY2(!capturedLog().join('\n').contains("pp secret"), "the proxy password reached the log");
        if (settings.contains("qvProxyPassword")) {
            QCOMPARE(qvtest::fileText(m_record.filePath("stdin")), QStringLiteral("\"HttpProxy=pu:pp secret@proxy.example.com:3128\""));
            // Before the first run argument, where the daemon's option scan still looks.
            QCOMPARE(words.indexOf("-s"), 3);
        }
        QCOMPARE(Settings::readWebPort(), 4321);
        core.stop();
        QFile::remove(m_record.filePath("stdin"));
    }

    // The stub writes "PO", then "RT=1234" and a heartbeat line: the port is 1234.
    void portLineSplitAcrossTwoReads()
    {
        useDaemon("Split");
        Settings::writeWebPort(999);
        CoreProcess core(this);
        QSignalSpy arrived(&core, &CoreProcess::sigPortArrivedFromCore);
        core.start();
        QCOMPARE(core.getPort(), quint16(1234));
        QCOMPARE(arrived.count(), 1);
        QCOMPARE(Settings::readWebPort(), 1234);
        core.stop();
    }

    void outputLinesAreReadOnTheirOwn()
    {
        useDaemon("Split");
        CoreProcess core(this);
        QSignalSpy arrived(&core, &CoreProcess::sigPortArrivedFromCore);
        core.lastHeartbeat = 0;
        core.logByteArray("  heartbeat  \nPORT=17020\nPORT=x\nPORT=70000\n", "STDOUT");
        QCOMPARE(core.getPort(), quint16(17020));
        QCOMPARE(arrived.count(), 1);
        QVERIFY(core.lastHeartbeat > 0);
        // Each channel keeps its own unfinished line.
        core.logByteArray("PORT=170", "STDERR");
        core.logByteArray("PORT=9", "STDOUT");
        core.logByteArray("21\n", "STDERR");
        QCOMPARE(arrived.count(), 2);
        QCOMPARE(core.getPort(), quint16(17021));
        core.logByteArray("99\n", "STDOUT");
        QCOMPARE(core.getPort(), quint16(999));
    }

    void exitCode11IsCannotBindSocket_data()
    {
        QTest::addColumn<QString>("startingPort");
        QTest::addColumn<QString>("message");
        QTest::newRow("the daemon chooses its port") << "" << "CANNOT_BIND_SOCKET";
        // A hand-set port that this process cannot bind either: another program holds it.
        QTest::newRow("a set port that is held") << "held" << "PORT_IN_USE";
        QTest::newRow("a set port that is free") << "free" << "CANNOT_BIND_SOCKET";
    }

    // A daemon that could not bind its port is reported once, with the cause as far as it can be
    // told.
    void exitCode11IsCannotBindSocket()
    {
        QFETCH(QString, startingPort);
        QFETCH(QString, message);
        useDaemon("Exit11");
        QTcpServer holder;
        if (!startingPort.isEmpty()) {
            QVERIFY(holder.listen(QHostAddress::LocalHost));
            Settings::write("qvStartingPort", QString::number(holder.serverPort()));
            if (startingPort == "free")
                holder.close();
        }
        Settings::writeWebPort(999);
        CoreProcess core(this);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        core.start();
        QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(stopped.at(0).at(0).toInt(), 11);
        QCOMPARE(stopped.at(0).at(1).toString(), message);
        QVERIFY(!Settings::contains("qvWebPort"));
        QTest::qWait(1500);
        QCOMPARE(stopped.count(), 1);
    }

    // A program that is not there (an upgrade that replaced it by delete and copy) is reported
    // once as a program that could not be started, which a later start may find again; no port is
    // left for the extensions.
    void missingProgramIsReportedOnce()
    {
        useDaemon("Missing");
        Settings::writeWebPort(999);
        CoreProcess core(this);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        core.start();
        QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(stopped.at(0).at(0).toInt(), CoreProcess::cannotStartExitCode);
        QCOMPARE(stopped.at(0).at(1).toString(), QStringLiteral("DAEMON_CANNOT_START"));
        QVERIFY(!core.setToStart);
        QVERIFY(!Settings::contains("qvWebPort"));
        QTest::qWait(1500);
        QCOMPARE(stopped.count(), 1);
    }

    void anEndedDaemonTakesItsPortAlong_data()
    {
        QTest::addColumn<bool>("portWrittenMeanwhile");
        QTest::newRow("its port") << false;
        // The system service's port, written when the user switched to it.
        QTest::newRow("another port written meanwhile") << true;
    }

    // The daemon's port names it in qvWebPort until its end, whatever ends it; a port written
    // meanwhile by someone else stays.
    void anEndedDaemonTakesItsPortAlong()
    {
        QFETCH(bool, portWrittenMeanwhile);
        useDaemon("Silent");
        CoreProcess core(this);
        core.start();
        QCOMPARE(Settings::readWebPort(), 1235);
        if (portWrittenMeanwhile)
            Settings::writeWebPort(17017);
        core.intendedToBeStarted(false);
        QCOMPARE(::kill(pid_t(core.getPid()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!core.isRunning(), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(Settings::contains("qvWebPort"), portWrittenMeanwhile);
        if (portWrittenMeanwhile)
            QCOMPARE(Settings::readWebPort(), 17017);
    }

    void deathBySignalIsNoExitCode_data()
    {
        QTest::addColumn<QByteArray>("signal");
        // SEGV is 11 and USR1 is 10: the numbers of the daemon's own "cannot bind" and
        // "stopped for good" codes.
        QTest::newRow("SIGSEGV") << QByteArray("SEGV");
        QTest::newRow("SIGUSR1") << QByteArray("USR1");
        QTest::newRow("SIGKILL") << QByteArray("KILL");
    }

    // A daemon killed by a signal is an end like any other: reported with the crash code on every
    // tick while it should run, never as one of the daemon's own exit codes.
    void deathBySignalIsNoExitCode()
    {
        QFETCH(QByteArray, signal);
        useDaemon("Signal");
        qputenv("QV_STUB_SIGNAL", signal);
        CoreProcess core(this);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        core.start();
        QCOMPARE(core.getPort(), quint16(1236));
        QTRY_VERIFY_WITH_TIMEOUT(stopped.count() >= 2, 10000);
        qunsetenv("QV_STUB_SIGNAL");
        for (const QList<QVariant>& report : stopped) {
            QCOMPARE(report.at(0).toInt(), CoreProcess::crashExitCode);
            QCOMPARE(report.at(1).toString(), QString());
        }
        QVERIFY(core.setToStart);
        core.intendedToBeStarted(false);
    }

    // A start that takes longer than half a minute, its log growing all along, is waited for: the
    // port comes, nothing is reported and nobody is signed out.
    void slowStartIsWaitedFor()
    {
        useDaemon("Slow");
        Settings::writeWebPort(999);
        CoreProcess core(this);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        // The stub announces its port only after 32 s of writing its log.
        core.start();
        QCOMPARE(core.getPort(), quint16(1237));
        QCOMPARE(Settings::readWebPort(), 1237);
        QCOMPARE(stopped.count(), 0);
        QVERIFY(core.isRunning());
        QVERIFY(core.setToStart);
        core.stop();
    }

    // A start that shows no sign of work (no output, no log) for the stall limit is given up:
    // the child does not linger, no port is left for the extensions, and its end is reported as
    // an unexpected one, which the Controller answers with a new start, not with the sign-in page.
    void stalledStartIsEndedForANewStart()
    {
        useDaemon("Mute");
        Settings::writeWebPort(999);
        CoreProcess core(this);
        core.stallLimit = 800;
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        core.start();
        QVERIFY(!core.isRunning());
        QVERIFY(!Settings::contains("qvWebPort"));
        QTRY_VERIFY_WITH_TIMEOUT(stopped.count() >= 1, qvtest::CHILD_LIMIT_MS);
        for (const QList<QVariant>& report : stopped) {
            QCOMPARE(report.at(0).toInt(), CoreProcess::crashExitCode);
            QCOMPARE(report.at(1).toString(), QString());
        }
        QVERIFY(core.setToStart);
        core.intendedToBeStarted(false);
    }

    // A child that stops sending heartbeats is asked to stop; showing no sign of work, it is then
    // ended after the stall limit and reported gone, so that the Controller starts it again.
    void silentDaemonTakesTheHeartbeatTimeout()
    {
        useDaemon("Silent");
        CoreProcess core(this);
        core.heartbeatTimeout = 1000;
        core.stallLimit = 300;
        QSignalSpy graceful(&core, &CoreProcess::sigGracefullyShutdown);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        core.start();
        QCOMPARE(core.getPort(), quint16(1235));
        QVERIFY(core.isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(graceful.count(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(stopped.count() >= 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY(!core.isRunning());
        QCOMPARE(graceful.count(), 1);
        QCOMPARE(stopped.at(0).at(1).toString(), QString());
        core.intendedToBeStarted(false);
    }

    // A heartbeat line that waits in the pipe when a tick finds the last one read too old is read
    // before the silence is acted on: the daemon is not stopped.
    void heartbeatsWaitingInThePipeAreReadFirst()
    {
        useDaemon("Beat");
        QFile::remove(m_record.filePath("beats"));
        CoreProcess core(this);
        const LogCapture capture;
        QSignalSpy graceful(&core, &CoreProcess::sigGracefullyShutdown);
        core.start();
        QCOMPARE(core.getPort(), quint16(1238));
        QTRY_VERIFY_WITH_TIMEOUT(beatsRead() >= 1 && beatsWritten(m_record) == beatsRead(), qvtest::CHILD_LIMIT_MS);
        // Without running the event loop, so that nothing reads the pipe: a new line is written.
        const int written = beatsWritten(m_record);
        QElapsedTimer clock;
        clock.start();
        while (beatsWritten(m_record) == written && !clock.hasExpired(qvtest::CHILD_LIMIT_MS))
            QThread::msleep(20);
        QVERIFY(beatsWritten(m_record) > written);
        core.lastHeartbeat -= core.heartbeatTimeout + 1000;
        core.update();
        QCOMPARE(graceful.count(), 0);
        const int read = beatsRead();
        QTRY_VERIFY_WITH_TIMEOUT(beatsRead() >= read + 2 || !core.isRunning(), qvtest::CHILD_LIMIT_MS);
        core.update();
        QCOMPARE(graceful.count(), 0);
        QVERIFY(core.isRunning());
        core.stop();
    }

    void pausedApplicationIsNoSilentDaemon_data()
    {
        QTest::addColumn<bool>("daemonStopped");
        // This process alone did not run (stopped, starved): the daemon's lines wait in the pipe.
        QTest::newRow("application stopped") << false;
        // Neither ran, as in a machine's sleep: the daemon wrote nothing meanwhile either.
        QTest::newRow("both stopped") << true;
    }

    // Time in which this process did not run is no silence of the daemon: after a pause longer
    // than the heartbeat limit the daemon, writing its heartbeats again, is not stopped.
    void pausedApplicationIsNoSilentDaemon()
    {
        QFETCH(bool, daemonStopped);
        useDaemon("Beat");
        QFile::remove(m_record.filePath("beats"));
        CoreProcess core(this);
        core.heartbeatTimeout = 4000;
        const LogCapture capture;
        QSignalSpy graceful(&core, &CoreProcess::sigGracefullyShutdown);
        core.start();
        QCOMPARE(core.getPort(), quint16(1238));
        QTRY_VERIFY_WITH_TIMEOUT(beatsRead() >= 1, qvtest::CHILD_LIMIT_MS);
        // This process goes on before the daemon does: its first tick comes before any new line.
        QList<qint64> paused{QCoreApplication::applicationPid()};
        if (daemonStopped)
            paused << core.getPid();
        stopFor(m_record, paused, 7);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record.filePath("resumed")), qvtest::CHILD_LIMIT_MS);
        const int read = beatsRead();
        QTRY_VERIFY_WITH_TIMEOUT(beatsRead() >= read + 3 || graceful.count() > 0, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(graceful.count(), 0);
        QVERIFY(core.isRunning());
        core.stop();
    }

    void quittingReportsMinus255()
    {
        useDaemon("Silent");
        CoreProcess core(this);
        core.start();
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        core.quitting = true;
        core.stop();
        QTRY_VERIFY_WITH_TIMEOUT(stopped.count() >= 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(stopped.at(0).at(0).toInt(), -255);
    }

    // The real program, started as Quovane-Core against the emulator with a proxy that has a
    // password: the port it announces becomes qvWebPort, its process line holds no secret, and
    // the proxy with its password reaches it all the same: signed in over its local server, it
    // asks the proxy (a recorder here) for a tunnel with the proxy's credentials.
    void realDaemonAnnouncesItsPort()
    {
        qv::test::Emulator emulator;
        QTcpServer proxy;
        QVERIFY(proxy.listen(QHostAddress::LocalHost));
        QByteArray proxied;
        connect(&proxy, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* client = proxy.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, this, [&proxied, client] { proxied += client->readAll(); });
        });
        useDaemon("Quovane");
        const QString ca = QString::fromStdString(emulator.caFile());
        const QString url = QString::fromStdString(emulator.baseUrl());
        Settings::write("qvCoreParams",
                        QStringLiteral("ServiceRestUrl=%1 ServiceWebUrl=%1 S3Endpoint=%1 SslCaFile=%2 ForceHostname=qvtest-desktop "
                                       "CreateLogSymlink=no Singleton=no FallbackDns=no FallbackDnsServers=127.0.0.1 Autoupgrade=no")
                            .arg(url, ca));
        Settings::write("qvProxyName", "127.0.0.1");
        Settings::write("qvProxyPort", QString::number(proxy.serverPort()));
        Settings::write("qvProxyUsername", "proxyuser");
        Settings::write("qvProxyPassword", "proxy-secret-77");
        Settings::write("qvUseProxy", "true");

        CoreProcess core(this);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        const LogCapture capture;
        core.start();
        QVERIFY2(core.getPort() != 0, "no PORT= line from the daemon");
        QCOMPARE(Settings::readWebPort(), int(core.getPort()));
        QCOMPARE(stopped.count(), 0);

        const QString line = commandLineOf(core.getPid());
        QVERIFY2(line.contains("Quovane-Core"), qPrintable(line));
        for (const char* secret : {"proxy-secret-77", "Password", "PersonalKey", "HttpProxy"})
            QVERIFY2(!line.contains(secret), qPrintable(line));

        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/rest/user").arg(core.getPort())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = network.post(request, R"({"user":"desktop.user@example.com","pass":"Desktop pw 1","rememberMe":false})");
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 202);
        reply->deleteLater();
        QTRY_VERIFY_WITH_TIMEOUT(proxied.contains("\r\n\r\n"), 20000);
        QVERIFY2(proxied.startsWith("CONNECT 127.0.0.1:" + QByteArray::number(emulator.port())), proxied.constData());
        QVERIFY2(proxied.contains("Proxy-Authorization: Basic " + QByteArray("proxyuser:proxy-secret-77").toBase64()),
                 proxied.constData());
        QVERIFY(!capturedLog().join('\n').contains("proxy-secret-77"));
        core.stop();
    }

private:
    QTemporaryDir m_record;
};

QV_GUI_TEST(CoreProcessTest)
#include "CoreProcessTest.moc"
