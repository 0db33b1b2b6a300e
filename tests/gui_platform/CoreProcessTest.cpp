// The daemon supervisor: the command line it builds, the port it learns from the child's output
// (also when the "PORT=" line arrives in pieces), the ends it reports, the heartbeat and port
// time-outs, and the real program started as Quovane-Core against the emulator with nothing
// secret on its command line. Stub daemons lie beside the test program (stubs/).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <fmt/format.h>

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

    void exitCode11IsCannotBindSocket()
    {
        useDaemon("Exit11");
        Settings::writeWebPort(999);
        CoreProcess core(this);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        core.start();
        QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(stopped.at(0).at(0).toInt(), 11);
        QCOMPARE(stopped.at(0).at(1).toString(), QStringLiteral("CANNOT_BIND_SOCKET"));
        QVERIFY(!Settings::contains("qvWebPort"));
        QTest::qWait(1500);
        QCOMPARE(stopped.count(), 1);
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

    // No port in time: one report, no lingering child, and no port left for the extensions.
    void noPortInTimeErasesThePort()
    {
        useDaemon("Mute");
        Settings::writeWebPort(999);
        CoreProcess core(this);
        core.portWaitLimit = 800;
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        core.start();
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(stopped.at(0).at(0).toInt(), 11);
        QCOMPARE(stopped.at(0).at(1).toString(), QStringLiteral("CANNOT_BIND_SOCKET"));
        QVERIFY(!Settings::contains("qvWebPort"));
        QVERIFY(!core.isRunning());
        QVERIFY(!core.setToStart);
    }

    // A child that stops sending heartbeats is asked to stop, killed after the grace time and
    // reported gone, so that the Controller starts it again.
    void silentDaemonTakesTheHeartbeatTimeout()
    {
        useDaemon("Silent");
        CoreProcess core(this);
        core.heartbeatTimeout = 1000;
        core.stopGraceLimit = 300;
        QSignalSpy graceful(&core, &CoreProcess::sigGracefullyShutdown);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        core.start();
        QCOMPARE(core.getPort(), quint16(1235));
        QVERIFY(core.isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(graceful.count(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(stopped.count() >= 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY(!core.isRunning());
        QCOMPARE(stopped.at(0).at(1).toString(), QString());
        core.intendedToBeStarted(false);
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
