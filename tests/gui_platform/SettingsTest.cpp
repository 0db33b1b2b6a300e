// The desktop settings file: where it lies, how each key reads and writes, its mode, and that a
// write replaces the file as a whole.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

#include "GuiTestMain.h"
#include "Partner.h"
#include "Settings.h"

namespace {

// The raw text of the file, as the file-manager extensions read it.
QString fileText()
{
    // The result of open() is not looked at: a missing file yields an empty string, so a test that
    // checks for the absence of a key has to write something first.
    QFile file(Settings::fileName());
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

// The inode number tells two files at the same path apart: a rewrite in place keeps it, while a
// new file renamed over the old one brings its own.
ino_t inodeOf(const QString& path)
{
    // Zeroed first, so that a failing stat() yields inode 0 instead of an indeterminate number.
    struct stat status {};
    ::stat(QFile::encodeName(path).constData(), &status);
    return status.st_ino;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, with init() before each test
// function and again before each data row. No test may therefore rely on keys left behind by an
// earlier one. The helpers in the plain private section are not slots and so are not run as tests.
class SettingsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once, ahead of the first init(), so the application name is in place before anything
    // asks for the path of the settings file.
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
    }

    // Removing the file gives each data row an empty start, which the "absent" rows need: a key
    // left from the row before would hide the default. A file that does not exist is fine here, as
    // the result of remove() is ignored.
    void init() { QFile::remove(Settings::fileName()); }

    void fileLiesInTheHomeConfigFolderUnderGeneral()
    {
        QCOMPARE(Settings::fileName(), qvtest::home() + "/.config/Quovane/Quovane.ini");
        Settings::writeWebPort(17020);
        // Compares the whole text, not just the one line, so a write that added another key or
        // section would fail here.
        QCOMPARE(fileText(), QStringLiteral("[General]\nqvWebPort=17020\n"));
    }

    // Every write leaves the file owner-only, also one that was made readable by hand.
    void writtenFileIsOwnerOnly()
    {
        Settings::writeUserName("someone@example.com");
        QCOMPARE(qvtest::modeOf(Settings::fileName()), 0600);
        // Opens the file to group and others (0644), so the mode found after the next write can
        // only come from that write.
        QFile::setPermissions(Settings::fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ReadOther | QFileDevice::ReadGroup);
        Settings::writeLanguage("fr");
        QCOMPARE(qvtest::modeOf(Settings::fileName()), 0600);
        // Erasing a key rewrites the file as well, so it has to keep the same mode.
        Settings::eraseUserName();
        QCOMPARE(qvtest::modeOf(Settings::fileName()), 0600);
        // The mask 0077 keeps just the bits of group and others: a folder with 0700 gives 0, one
        // with 0755 gives 0055 and fails.
        QCOMPARE(qvtest::modeOf(QFileInfo(Settings::fileName()).absolutePath()) & 0077, 0);
    }

    // A reader never sees a half-written file: the new contents arrive under a new inode.
    void writeReplacesTheFileAsAWhole()
    {
        Settings::writeUserName("first@example.com");
        const ino_t before = inodeOf(Settings::fileName());
        Settings::writeUserName("second@example.com");
        // The old file still exists while its replacement is being written, so the two cannot
        // share an inode number. Truncating and rewriting in place would leave the number as it
        // was.
        QVERIFY(inodeOf(Settings::fileName()) != before);
        QCOMPARE(Settings::readUserName(), QStringLiteral("second@example.com"));
    }

    // Each read sees what another writer put into the file in between.
    void readSeesChangesMadeByOthers()
    {
        Settings::writeLanguage("en");
        QCOMPARE(Settings::readLanguage(), QStringLiteral("en"));
        QFile file(Settings::fileName());
        // Writes past Settings on purpose, as another process would. The read above has already
        // seen "en", so a value kept in memory would show up as a stale "en" below.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\nqvLanguage=pt\nqvWebPort=17030\n");
        // Closing flushes QFile's buffer; without it the reads below could still find an empty
        // file.
        file.close();
        QCOMPARE(Settings::readLanguage(), QStringLiteral("pt"));
        QCOMPARE(Settings::readWebPort(), 17030);
    }

    // Each row holds a key, the text put into the file and the text its accessor gives. A null
    // QString() as stored text means that the key is not written at all, so readBack is then the
    // default.
    void roundTripOfEveryKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("readBack");
        QTest::newRow("user name") << "qvUserName" << "a@example.com" << "a@example.com";
        QTest::newRow("user name absent") << "qvUserName" << QString() << "";
        QTest::newRow("language") << "qvLanguage" << "fr" << "fr";
        QTest::newRow("language absent") << "qvLanguage" << QString() << "default";
        QTest::newRow("last seen") << "qvUILastSeen" << "1700000000123" << "1700000000123";
        QTest::newRow("last seen absent") << "qvUILastSeen" << QString() << "0";
        QTest::newRow("web port") << "qvWebPort" << "17021" << "17021";
        QTest::newRow("web port absent") << "qvWebPort" << QString() << "1025";
        QTest::newRow("service port") << "qvServicePort" << "18000" << "18000";
        QTest::newRow("service port absent") << "qvServicePort" << QString() << "17017";
        // Ports outside 1 to 65535 and text that is no number count as not set: 0, 65536 and "x"
        // each give the default 17017. The starting port below follows the same pattern but falls
        // back to 0.
        QTest::newRow("service port 0") << "qvServicePort" << "0" << "17017";
        QTest::newRow("service port 65536") << "qvServicePort" << "65536" << "17017";
        QTest::newRow("service port x") << "qvServicePort" << "x" << "17017";
        QTest::newRow("starting port") << "qvStartingPort" << "17018" << "17018";
        QTest::newRow("starting port absent") << "qvStartingPort" << QString() << "0";
        QTest::newRow("starting port -5") << "qvStartingPort" << "-5" << "0";
        QTest::newRow("starting port 70000") << "qvStartingPort" << "70000" << "0";
        QTest::newRow("starting port abc") << "qvStartingPort" << "abc" << "0";
        // These switches are on unless the text is exactly "false". The comparison minds case, so
        // "False" leaves logging on, and so does an arbitrary text such as "x" for the
        // notifications.
        QTest::newRow("verbose absent") << "qvVerboseLogging" << QString() << "on";
        QTest::newRow("verbose false") << "qvVerboseLogging" << "false" << "off";
        QTest::newRow("verbose False") << "qvVerboseLogging" << "False" << "on";
        QTest::newRow("notifications false") << "qvNotifications" << "false" << "off";
        QTest::newRow("notifications x") << "qvNotifications" << "x" << "on";
        QTest::newRow("shell extension absent") << "qvShellExtension" << QString() << "on";
        QTest::newRow("finder extension false") << "qvFinderExtension" << "false" << "off";
        // Here the rule is turned round: only the exact text "true" switches on, so "TRUE", "True"
        // and a missing key all mean off.
        QTest::newRow("auto start true") << "qvAutoStart" << "true" << "on";
        QTest::newRow("auto start TRUE") << "qvAutoStart" << "TRUE" << "off";
        QTest::newRow("auto start absent") << "qvAutoStart" << QString() << "off";
        QTest::newRow("use proxy true") << "qvUseProxy" << "true" << "on";
        QTest::newRow("use proxy True") << "qvUseProxy" << "True" << "off";
        QTest::newRow("backend") << "qvBackend" << "STG" << "STG";
        QTest::newRow("core params") << "qvCoreParams" << "A=1 B=2" << "A=1 B=2";
        QTest::newRow("max log size") << "qvMaxLogSize" << "1000" << "1000";
        QTest::newRow("base url") << "qvBaseUrl" << "https://example.com" << "https://example.com";
        QTest::newRow("proxy name") << "qvProxyName" << "proxy.example.com" << "proxy.example.com";
        QTest::newRow("is debug") << "isDebug" << "true" << "true";
    }

    // What the application's accessor for each key gives for a stored text.
    void roundTripOfEveryKey()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, readBack);
        // Tests for null, not for empty: an empty but non-null text would still be written as a
        // value.
        if (!stored.isNull())
            Settings::write(key, stored);
        QCOMPARE(accessor(key), readBack);
    }

    void typedWritersStoreWhatTheReadersGive()
    {
        Settings::writeUserName("b@example.com");
        Settings::writeLanguage("es");
        // Larger than 32 bits can hold, so a reader or writer that narrowed the value to int would
        // fail the comparison below.
        Settings::writeUILastSeen(Q_INT64_C(1734000000456));
        Settings::writeWebPort(65535);
        QCOMPARE(Settings::readUserName(), QStringLiteral("b@example.com"));
        QCOMPARE(Settings::readLanguage(), QStringLiteral("es"));
        QCOMPARE(Settings::readUILastSeen(), Q_INT64_C(1734000000456));
        QCOMPARE(Settings::readWebPort(), 65535);
        // The generic reader sees the typed value as plain decimal text, which ties the typed
        // writers to the format used in the table above.
        QCOMPARE(Settings::read("qvWebPort"), QStringLiteral("65535"));
        Settings::eraseWebPort();
        Settings::eraseUserName();
        // Erasing has to take the key out of the file, not leave it there with an empty value. The
        // language written above stays, so there is still a file to read.
        QVERIFY(!fileText().contains("qvWebPort"));
        QVERIFY(!fileText().contains("qvUserName"));
        QCOMPARE(Settings::readWebPort(), 1025);
    }

    void fixedValues()
    {
        QCOMPARE(Settings::languageKeyToIndex("fr"), 3);
        QCOMPARE(Settings::languageKeyToIndex("default"), 0);
        // A language without an entry of its own shares index 0 with "default".
        QCOMPARE(Settings::languageKeyToIndex("de"), 0);
        QCOMPARE(Settings::getFullVersionString(), QStringLiteral("8.4.0 (8.4)"));
        QCOMPARE(Settings::getCoreExitTimeout(), 300000);
        QCOMPARE(Settings::getCoreStallTimeout(), 60000);
        QCOMPARE(Settings::getCoreHeartBeatTimeout(), 180000);
        QCOMPARE(Settings::getSettingsPath(), qvtest::home() + "/.local/share/Quovane");
        // The log path ends with a slash and the data path above does not, so code that appends a
        // file name has to treat the two differently.
        QCOMPARE(Settings::getLogPath(), qvtest::home() + "/.local/share/Quovane/log/");
        Settings::setSyncDir("/home/x/Zevuvivazo");
        QCOMPARE(Settings::getSyncDir(), QStringLiteral("/home/x/Zevuvivazo"));
    }

    void randomStringsUseTheAlphabet()
    {
        QVERIFY(Settings::getRandomString(0).isEmpty());
        // A negative length is accepted and gives the empty string, like 0.
        QVERIFY(Settings::getRandomString(-3).isEmpty());
        const QString text = Settings::getRandomString(8);
        QCOMPARE(text.size(), 8);
        // The text differs from run to run, so only its length and alphabet can be checked; the
        // anchors make the pattern cover the whole string.
        QVERIFY(QRegularExpression("^[A-Za-z0-9]{8}$").match(text).hasMatch());
    }

private:
    // Turns a switch into text so that it fits the readBack column, which is a string for all
    // keys.
    static QString onOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

    // Picks the typed reader for a key, so that defaults and range checks are part of what the
    // table tests. A new key with a default needs a branch here; otherwise its rows only see the
    // raw text.
    static QString accessor(const QString& key)
    {
        if (key == "qvUserName")
            return Settings::readUserName();
        if (key == "qvLanguage")
            return Settings::readLanguage();
        if (key == "qvUILastSeen")
            return QString::number(Settings::readUILastSeen());
        if (key == "qvWebPort")
            return QString::number(Settings::readWebPort());
        if (key == "qvServicePort")
            return QString::number(Settings::servicePortSetting());
        if (key == "qvStartingPort")
            return QString::number(Settings::startingPortSetting());
        if (key == "qvVerboseLogging")
            return onOff(Settings::isLoggingVerbose());
        if (key == "qvNotifications" || key == "qvShellExtension" || key == "qvFinderExtension")
            return onOff(Settings::isOnUnlessFalse(key));
        if (key == "qvAutoStart" || key == "qvUseProxy")
            return onOff(Settings::isOnOnlyIfTrue(key));
        // Keys without a typed reader in this test, such as qvBackend or isDebug, come back as
        // stored.
        return Settings::read(key);
    }
};

// The class is declared in a .cpp file, so moc's output has to be included after it; without that
// the meta-object through which Qt Test finds the slots is not defined.
QV_GUI_TEST(SettingsTest)
#include "SettingsTest.moc"
