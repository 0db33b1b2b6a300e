// The start-up functions of the program: the instance message, the restart word, the service
// control command line and the legacy host-name file; and the application's return to the
// foreground, which starts the primary "as usual" (played in the helper process, which runs the
// real application class).
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "GuiTestMain.h"
#include "Partner.h"
#include "QuovaneLinuxApp.h"
#include "Service.h"
#include "Settings.h"
#include "SingleInstance.h"

namespace {

QStringList& capturedLog()
{
    static QStringList lines;
    return lines;
}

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

// The lines the helper prints when it is fed the application states, in a folder of its own.
QStringList startsForStates(const QString& folder, const QStringList& states)
{
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QStringLiteral(QV_GUI_APP_HELPER), QStringList{folder, "states"} + states);
    if (!helper.waitForFinished(qvtest::CHILD_LIMIT_MS) || helper.exitStatus() != QProcess::NormalExit ||
        helper.exitCode() != 0)
        return {QStringLiteral("helper failed: %1, exit code %2")
                    .arg(helper.errorString())
                    .arg(helper.exitCode())};
    return QString::fromUtf8(helper.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

class StartUpTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void instanceMessageIsACompactJsonArray_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("program only") << QStringList{"/usr/bin/Quovane"} << QByteArray("[\"/usr/bin/Quovane\"]");
        QTest::newRow("link") << QStringList{"/opt/q/Quovane", "cloudfs://?objid=1&direction=0"}
                              << QByteArray("[\"/opt/q/Quovane\",\"cloudfs://?objid=1&direction=0\"]");
        QTest::newRow("quotes and controls") << QStringList{"Q", "a\"b\\c\n"} << QByteArray("[\"Q\",\"a\\\"b\\\\c\\n\"]");
        QTest::newRow("non-ASCII as UTF-8") << QStringList{"Q", "ü"} << QByteArray("[\"Q\",\"\xc3\xbc\"]");
        QTest::newRow("empty") << QStringList{} << QByteArray("[]");
    }

    void instanceMessageIsACompactJsonArray()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, json);
        QCOMPARE(argumentsToJsonString(args), json);
    }

    void restartIsTheFirstArgumentOnly_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("restarting");
        QTest::newRow("no argument") << QStringList{"Quovane"} << false;
        QTest::newRow("restart") << QStringList{"Quovane", "restart"} << true;
        QTest::newRow("restart and more") << QStringList{"Quovane", "restart", "x"} << true;
        QTest::newRow("restart second") << QStringList{"Quovane", "x", "restart"} << false;
        QTest::newRow("other case") << QStringList{"Quovane", "Restart"} << false;
        QTest::newRow("link") << QStringList{"Quovane", "cloudfs://restart"} << false;
        QTest::newRow("nothing at all") << QStringList{} << false;
    }

    void restartIsTheFirstArgumentOnly()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, restarting);
        QCOMPARE(appIsRestarting(args), restarting);
    }

    // A web link's access key and expiry never reach the log.
    void restartCheckLogsNoLink()
    {
        const LogCapture capture;
        QVERIFY(!appIsRestarting({"Quovane", "cloudfs://transfer?objid=5&accesskey=SECRETKEY&expires=123&xsharetoken=TOKEN"}));
        const QString log = capturedLog().join('\n');
        QVERIFY(log.contains("Restarting: "));
        for (const char* secret : {"SECRETKEY", "accesskey", "TOKEN", "expires"})
            QVERIFY2(!log.contains(secret), qPrintable(log));
    }

    // The command word, both names and the configuration reach the service control: a command word
    // that neither starts nor stops writes only the service's configuration file.
    void serviceControlCommandLine()
    {
        Partner::loadApplicationSettings();
        const QString before = Partner::applicationName;
        {
            const LogCapture capture;
            executeServiceControlCommand({"Quovane", "service", "start"});
            QVERIFY(capturedLog().contains("Wrong service control command. Terminating"));
            executeServiceControlCommand({"Quovane", "service", "configure", "OnlyName"});
            QCOMPARE(capturedLog().count("Wrong service control command. Terminating"), 2);
        }
        QCOMPARE(Partner::applicationName, before);

        executeServiceControlCommand({"Quovane", "service", "configure", "TestApp", "TestMaker", "{\"UserName\":\"six@example.com\"}"});
        QCOMPARE(Partner::applicationName, QString("TestApp"));
        QCOMPARE(Partner::manufacturerName, QString("TestMaker"));
        const QString file = Service::configurationPath();
        QVERIFY(file.endsWith("/TestApp-Core.config"));
        QVERIFY2(qvtest::fileText(file).contains("six@example.com"), qPrintable(qvtest::fileText(file)));
        QCOMPARE(qvtest::modeOf(file), 0600);

        // A seventh word leaves the configuration empty: the file is not written again.
        QFile::remove(file);
        executeServiceControlCommand({"Quovane", "service", "configure", "TestApp", "TestMaker", "{\"UserName\":\"x\"}", "extra"});
        QVERIFY(!QFile::exists(file));
        Partner::loadApplicationSettings();
    }

    void legacyHostNameFileIsLeftAlone()
    {
        const QString folder = Settings::getSettingsPath() + "/var";
        QDir().mkpath(folder);
        const QString path = folder + "/lasthostname";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("older-host");
        file.close();
        migrateLegacyHostNameSetting();
        QCOMPARE(qvtest::fileText(path), QString("older-host"));
        // No older client's name on this platform: nothing is written.
        QFile::remove(path);
        migrateLegacyHostNameSetting();
        QVERIFY(!QFile::exists(path));
    }

    // Only a change from inactive to active starts the primary as usual; the first activation of a
    // start, and returns from hidden or suspended, do not; a secondary never does.
    void returnToTheForegroundStartsThePrimary_data()
    {
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<int>("starts");
        QTest::newRow("first activation") << QStringList{"Active"} << 0;
        QTest::newRow("inactive to active") << QStringList{"Inactive", "Active"} << 1;
        QTest::newRow("twice") << QStringList{"Inactive", "Active", "Inactive", "Active"} << 2;
        QTest::newRow("hidden to active") << QStringList{"Hidden", "Active"} << 0;
        QTest::newRow("suspended to active") << QStringList{"Suspended", "Active"} << 0;
        QTest::newRow("inactive to hidden to active") << QStringList{"Inactive", "Hidden", "Active"} << 0;
    }

    void returnToTheForegroundStartsThePrimary()
    {
        QFETCH(QStringList, states);
        QFETCH(int, starts);
        QTemporaryDir dir;
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QStringList lines = startsForStates(dir.path(), states);
        QCOMPARE(lines, QStringList(QVector<QString>(starts, "started Quovane").toList()));

        // The same changes in a secondary instance start nothing.
        SingleInstance primary("gui_app_helper", dir.path());
        QVERIFY(primary.isPrimary());
        QCOMPARE(startsForStates(dir.path(), states), QStringList());
    }
};

QV_GUI_TEST(StartUpTest)
#include "StartUpTest.moc"
