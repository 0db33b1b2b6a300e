// The remembered password and the proxy password: in the desktop keyring when one answers, else
// scrambled in the settings file. The keyring cases need a session bus with the desktop keyring
// daemon, which ctest gives them in test_gui_platform_keyring (dbus-run-session); the fallback
// cases need a run in which no keyring answers (test_gui_platform).
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>

#include "Controller.h"
#include "GeneralTab.h"
#include "GuiTestMain.h"
#include "Keyring.h"
#include "Partner.h"
#include "Service.h"
#include "Settings.h"

namespace {

const QString USER = QStringLiteral("keyring.user@example.com");

// Starts gnome-keyring-daemon with an unlocked login keyring on the session bus; the reason
// when it cannot, empty when it runs.
QString startKeyring()
{
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus.isEmpty() || bus.contains("nonexistent"))
        return QStringLiteral("no session bus in this run (ctest runs the keyring cases under dbus-run-session)");
    QProcess daemon;
    daemon.start("gnome-keyring-daemon", {"--unlock", "--components=secrets"});
    if (!daemon.waitForStarted(5000))
        return QStringLiteral("gnome-keyring-daemon cannot start: ") + daemon.errorString();
    daemon.write("keyring test password");
    daemon.closeWriteChannel();
    if (!daemon.waitForFinished(10000) || daemon.exitCode() != 0)
        return QStringLiteral("gnome-keyring-daemon --unlock failed: ") + daemon.readAllStandardError();
    if (Keyring::write("probe", "probe") != Keyring::Result::Done)
        return QStringLiteral("the keyring started but does not answer");
    Keyring::erase("probe");
    return QString();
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

} // namespace

// QSKIP leaves only the function it stands in.
#define QV_REQUIRE_KEYRING()                                                                        \
    if (!m_noKeyring.isEmpty())                                                                      \
    QSKIP(qPrintable("keyring cases skipped: " + m_noKeyring))

class KeyringTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
        m_noKeyring = startKeyring();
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
        QString stored;
        QCOMPARE(Keyring::read("qvUserPassword/" + USER, stored), Keyring::Result::Done);
        QCOMPARE(stored, QStringLiteral("kept in the keyring"));
        QCOMPARE(Settings::readUserPassword(), QStringLiteral("kept in the keyring"));
        Settings::eraseUserPassword();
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
        QCOMPARE(Settings::readUserPassword(), QStringLiteral("from an old file"));
        Settings::eraseUserPassword();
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
        QCOMPARE(Settings::readProxyPassword(), QStringLiteral("plain proxy pw"));
        Settings::eraseProxyPassword();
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

    void fallbackWithoutKeyring()
    {
        if (m_noKeyring.isEmpty())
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
    QString m_noKeyring;
};

QV_GUI_TEST(KeyringTest)
#include "KeyringTest.moc"
