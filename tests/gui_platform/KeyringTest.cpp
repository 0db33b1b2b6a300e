// The remembered password and the proxy password: in the desktop keyring when one answers, else
// scrambled in the settings file. The keyring cases run in test_gui_platform_keyring (QV_KEYRING_RUN
// set, a private session bus in a scratch home): the test starts the keyring itself, sees that it
// answers without the product's code, fails when it cannot have one, and checks what the product
// stored there the same way. The fallback cases need a run in which no keyring answers
// (test_gui_platform).
#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <utility>

#include "Controller.h"
#include "FakeRestServer.h"
#include "GeneralTab.h"
#include "GuiTestMain.h"
#include "Keyring.h"
#include "MainItem.h"
#include "Partner.h"
#include "Service.h"
#include "Settings.h"
#include "TestKeyring.h"
#include "Wizard.h"

namespace {

const QString USER = QStringLiteral("keyring.user@example.com");

// What the product stored under the key, as the Secret Service itself gives it out.
QString storedInTheKeyring(const QString& key)
{
    return qvtest::secretStoredUnder({"server", Partner::applicationName, "user", key});
}

// The process id of the keyring daemon that owns the Secret Service name on the session bus; 0
// when the bus does not tell.
qint64 keyringDaemonPid()
{
    QProcess ask;
    ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
    if (!ask.waitForFinished(10000) || ask.exitCode() != 0)
        return 0;
    const QString reply = QString::fromUtf8(ask.readAllStandardOutput());
    const int at = reply.lastIndexOf("uint32 ");
    return at < 0 ? 0 : reply.mid(at + 7).trimmed().toLongLong();
}

QByteArray requestBody(const FakeRestServer& server, const QByteArray& path)
{
    for (const FakeRequest& request : server.requests)
        if (request.path == path)
            return request.body;
    return {};
}

bool daemonRequested(const FakeRestServer& server, const QByteArray& path)
{
    for (const FakeRequest& request : server.requests)
        if (request.path == path)
            return true;
    return false;
}

} // namespace

// QSKIP leaves only the function it stands in.
#define QV_REQUIRE_KEYRING()                                                                                 \
    if (!m_keyringRun)                                                                                       \
    QSKIP("the keyring cases run in test_gui_platform_keyring, which has a session bus")

class KeyringTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
        m_keyringRun = qgetenv("QV_KEYRING_RUN") == "1";
        if (!m_keyringRun)
            return;
        const QString failure = qvtest::startTestKeyring();
        QVERIFY2(failure.isEmpty(), qPrintable("no keyring to test with: " + failure));
        // Only ends a hung call: a loaded machine may keep the keyring's answer for seconds.
        Keyring::timeoutMs = qvtest::CHILD_LIMIT_MS;
    }

    void init()
    {
        QFile::remove(Settings::fileName());
        Settings::writeUserName(USER);
    }

    void passwordGoesIntoTheKeyring()
    {
        QV_REQUIRE_KEYRING();
        Settings::writeUserPassword("kept in the keyring");
        QVERIFY(!Settings::contains("qvUserPassword"));
        QCOMPARE(storedInTheKeyring("qvUserPassword/" + USER), QStringLiteral("kept in the keyring"));
        QString stored;
        QCOMPARE(Keyring::read("qvUserPassword/" + USER, stored), Keyring::Result::Done);
        QCOMPARE(stored, QStringLiteral("kept in the keyring"));
        QCOMPARE(Settings::readUserPassword(), QStringLiteral("kept in the keyring"));
        Settings::eraseUserPassword();
        QVERIFY(storedInTheKeyring("qvUserPassword/" + USER).isNull());
        QCOMPARE(Keyring::read("qvUserPassword/" + USER, stored), Keyring::Result::NotFound);
        QCOMPARE(Settings::readUserPassword(), QString());
    }

    // A scrambled value of an older file is read, and the next save moves it into the keyring.
    void scrambledValueMovesIntoTheKeyring()
    {
        QV_REQUIRE_KEYRING();
        Settings::writeEncrypted("qvUserPassword", "from an old file");
        QCOMPARE(Settings::readUserPassword(), QStringLiteral("from an old file"));
        Settings::writeUserPassword(Settings::readUserPassword());
        QVERIFY(!Settings::contains("qvUserPassword"));
        QCOMPARE(storedInTheKeyring("qvUserPassword/" + USER), QStringLiteral("from an old file"));
        QCOMPARE(Settings::readUserPassword(), QStringLiteral("from an old file"));
        Settings::eraseUserPassword();
        QVERIFY(storedInTheKeyring("qvUserPassword/" + USER).isNull());
    }

    // A proxy password put into the file by hand leaves it for the keyring at its first use.
    void proxyPasswordMovesIntoTheKeyring()
    {
        QV_REQUIRE_KEYRING();
        Settings::write("qvProxyName", "proxy.example.com");
        Settings::write("qvProxyUsername", "proxyuser");
        Settings::write("qvProxyPassword", "plain proxy pw");
        QCOMPARE(Settings::readProxyPassword(), QStringLiteral("plain proxy pw"));
        QVERIFY(!Settings::contains("qvProxyPassword"));
        const QString key = QStringLiteral("qvProxyPassword/proxyuser@proxy.example.com");
        QCOMPARE(storedInTheKeyring(key), QStringLiteral("plain proxy pw"));
        QCOMPARE(Settings::readProxyPassword(), QStringLiteral("plain proxy pw"));
        Settings::eraseProxyPassword();
        QVERIFY(storedInTheKeyring(key).isNull());
        QCOMPARE(Settings::readProxyPassword(), QString());
    }

    // "Logout and Exit" leaves no password behind: neither in the keyring nor in the file.
    void logoutAndExitErasesTheStoredPassword()
    {
        QV_REQUIRE_KEYRING();
        Service::setStatusForTest(Service::Stopped);
        Settings::writeUserPassword("gone at logout");
        QString stored;
        QCOMPARE(Keyring::read("qvUserPassword/" + USER, stored), Keyring::Result::Done);

        Controller controller;
        int quits = 0;
        controller.quitApplication = [&quits] { ++quits; };
        controller.init();
        Q_EMIT GeneralTab::instance()->exitAndLogoutClicked();
        QCOMPARE(quits, 1);

        QCOMPARE(Keyring::read("qvUserPassword/" + USER, stored), Keyring::Result::NotFound);
        QVERIFY(!Settings::contains("qvUserName"));
        QVERIFY(!Settings::contains("qvUserPassword"));
        QCOMPARE(Settings::readUserPassword(), QString());
    }

    // A keyring that answers only after the limit (locked until the user types its password; here
    // the daemon is held still) gets the password late, after it went into the file: it is then
    // kept in one place only.
    void lateKeyringWriteLeavesOneCopy()
    {
        QV_REQUIRE_KEYRING();
        const qint64 pid = keyringDaemonPid();
        QVERIFY2(pid > 0, "no process id for the keyring daemon");
        const int limit = Keyring::timeoutMs;
        Keyring::timeoutMs = 300;
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        Settings::writeUserPassword("typed while locked");
        const bool inFile = Settings::contains("qvUserPassword");
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        Keyring::timeoutMs = limit;
        QVERIFY2(inFile, "the keyring answered in time: no fallback to the file");

        // The late write lands now; at most one place keeps the password afterwards.
        QString stored;
        QTRY_VERIFY_WITH_TIMEOUT(Keyring::read("qvUserPassword/" + USER, stored) == Keyring::Result::Done, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!Settings::contains("qvUserPassword"), 10000);
        QCOMPARE(stored, QStringLiteral("typed while locked"));
        QCOMPARE(Settings::readUserPassword(), QStringLiteral("typed while locked"));
        Settings::eraseUserPassword();
    }

    // A locked keyring gives no password at the start: the sign-in page says so (not "Password is
    // not set", which the daemon would answer to an empty password) and no daemon is started; once
    // the keyring is unlocked, the remembered password signs in by itself.
    void lockedKeyringWaitsForItsUnlock()
    {
        QV_REQUIRE_KEYRING();
        Service::setStatusForTest(Service::Stopped);
        // The stand-in daemon Port-Core (the keyring entry's service name follows the name).
        const QString applicationName = Partner::applicationName;
        Partner::applicationName = QStringLiteral("Port");
        QFile::remove(Settings::fileName());
        Settings::writeUserName(USER);
        Settings::writeUserPassword("kept while locked");
        QCOMPARE(storedInTheKeyring("qvUserPassword/" + USER), QStringLiteral("kept while locked"));
        FakeRestServer daemon;
        bool readyTold = false;
        daemon.setHandler([&readyTold](const FakeRequest& request) -> std::optional<FakeReply> {
            if (!request.path.startsWith("/rest/events") || std::exchange(readyTold, true))
                return FakeReply{200, "{}"};
            return FakeReply{200, R"({"1":{"type":"success","sourceType":"readyForLogin"}})"};
        });
        qputenv("QV_STUB_PORT", QByteArray::number(daemon.port()));
        const QString locked = qvtest::lockTestKeyring();
        QVERIFY2(locked.isEmpty(), qPrintable(locked));
        QVERIFY(Keyring::isLocked("qvUserPassword/" + USER));
        QVERIFY(!Keyring::isLocked("qvUserPassword/nobody@example.com"));

        Controller controller;
        controller.quitApplication = [] {};
        controller.init();
        controller.keyringLookMs = 50;
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        QSignalSpy starts(&controller, &Controller::startCore);
        controller.primaryArguments({"Quovane"});
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toString(), Controller::loginFailureText("KEYRING_LOCKED"));
        QCOMPARE(MainItem::instance()->getUserNameProperty(), USER);
        QCOMPARE(starts.count(), 0);

        const QString unlocked = qvtest::unlockTestKeyring();
        QVERIFY2(unlocked.isEmpty(), qPrintable(unlocked));
        QTRY_COMPARE_WITH_TIMEOUT(starts.count(), 1, qvtest::CHILD_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(daemonRequested(daemon, "/rest/user"), qvtest::CHILD_LIMIT_MS);
        QVERIFY(requestBody(daemon, "/rest/user").contains("kept while locked"));
        QCOMPARE(failed.count(), 1);
        controller.core()->stop();
        Settings::eraseUserPassword();
        Partner::applicationName = applicationName;
    }

    void fallbackWithoutKeyring()
    {
        if (m_keyringRun)
            QSKIP("a keyring answers in this run; test_gui_platform runs the fallback without one");
        Settings::writeUserPassword("scrambled in the file");
        QVERIFY(Settings::contains("qvUserPassword"));
        QVERIFY(!Settings::read("qvUserPassword").contains("scrambled"));
        QCOMPARE(Settings::readEncrypted("qvUserPassword"), QStringLiteral("scrambled in the file"));
        QCOMPARE(Settings::readUserPassword(), QStringLiteral("scrambled in the file"));
        Settings::eraseUserPassword();
        QVERIFY(!Settings::contains("qvUserPassword"));

        Settings::write("qvProxyName", "proxy.example.com");
        Settings::write("qvProxyUsername", "proxyuser");
        Settings::write("qvProxyPassword", "plain proxy pw");
        QCOMPARE(Settings::readProxyPassword(), QStringLiteral("plain proxy pw"));
        Settings::writeProxyPassword("new proxy pw");
        QVERIFY(!Settings::read("qvProxyPassword").contains("proxy pw"));
        QCOMPARE(Settings::readProxyPassword(), QStringLiteral("new proxy pw"));
    }

private:
    bool m_keyringRun = false;
};

QV_GUI_TEST(KeyringTest)
#include "KeyringTest.moc"
