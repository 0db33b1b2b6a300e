// The remembered password and the proxy password: in the desktop keyring when one answers, else
// scrambled in the settings file. The keyring cases run in test_gui_platform_keyring (QV_KEYRING_RUN
// set, a private session bus in a scratch home): the test starts the keyring itself, sees that it
// answers without the product's code, fails when it cannot have one, and checks what the product
// stored there the same way. The fallback cases need a run in which no keyring answers
// (test_gui_platform).
#include <QCoreApplication>
#include <QFile>
#include <QtTest>

#include "GuiTestMain.h"
#include "Keyring.h"
#include "Partner.h"
#include "Settings.h"
#include "TestKeyring.h"

namespace {

const QString USER = QStringLiteral("keyring.user@example.com");

// What the product stored under the key, as the Secret Service itself gives it out.
QString storedInTheKeyring(const QString& key)
{
    return qvtest::secretStoredUnder({"server", Partner::applicationName, "user", key});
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
