// The desktop log: its line format, the size check on every hundredth written message, the move to
// the backup file at half of qvMaxLogSize, verbose logging, and the files' mode.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include "GuiTestMain.h"
#include "Log.h"
#include "Partner.h"
#include "Settings.h"

namespace {

// Text that ends in a line break splits into one extra empty string at the end, which is dropped:
// "a\nb\n" gives two lines. An empty file and one that can't be opened both give an empty list.
QStringList linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

// Each case starts with no settings file and no log folder, lets initLogger() take over Qt's
// messages, and reads back what was written. The expected line counts hold only if initLogger()
// also restarts the message count.
class LogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
    }

    void init()
    {
        QFile::remove(Settings::fileName());
        QDir(Settings::getLogPath()).removeRecursively();
        // Qt hands out the current handler only in exchange for another, so it is swapped out and
        // put straight back.
        m_previous = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(m_previous);
    }

    // QtTest's own handler comes back after each case.
    void cleanup() { qInstallMessageHandler(m_previous); }

    void lineFormatAndFirstSizeCheck()
    {
        Log::initLogger("ui");
        qInfo("started");
        const QStringList lines = linesOf(Settings::getLogPath() + "ui.log");
        // The very first message already triggers a size check, and the check's own line comes
        // before it.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QStringLiteral("Check log size"));
        // The process id is padded with spaces to eight characters: for 4321 the quantifier
        // becomes {4}.
        const QRegularExpression format(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  %1 {%2}    Info: started$")
                .arg(QCoreApplication::applicationPid())
                .arg(8 - QString::number(QCoreApplication::applicationPid()).size()));
        QVERIFY2(format.match(lines.at(1)).hasMatch(), qPrintable(lines.at(1)));
        QCOMPARE(qvtest::modeOf(Settings::getLogPath() + "ui.log"), 0600);
    }

    // With qvMaxLogSize 1000 the file moves at 500 bytes, looked at every hundredth message.
    void rotationAtHalfTheMaximum()
    {
        Settings::write("qvMaxLogSize", "1000");
        Log::initLogger("ui");
        QCOMPARE(Log::logSize, 500);
        QFile::remove(Settings::getLogPath() + "ui.log.bak");
        {
            // The move has to replace an existing backup; were this line kept, the backup would
            // hold 103 lines, not 102.
            QFile old(Settings::getLogPath() + "ui.log.bak");
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("an older backup\n");
        }
        // These messages exceed 500 bytes long before the hundredth, yet nothing moves until the
        // next check. The check line plus 100 messages make 101 lines.
        for (int i = 1; i <= 100; ++i)
            qInfo("message %d", i);
        QCOMPARE(linesOf(Settings::getLogPath() + "ui.log").size(), 101);
        // The second check writes its line into the old file before moving it, and message 101
        // opens the new one. The backup thus holds 1 + 100 + 1 lines, with message 100 at index
        // 100.
        qInfo("message 101");
        const QStringList backup = linesOf(Settings::getLogPath() + "ui.log.bak");
        QCOMPARE(backup.size(), 102);
        QVERIFY(backup.at(100).endsWith("message 100"));
        QCOMPARE(backup.at(101), QStringLiteral("Check log size"));
        const QStringList current = linesOf(Settings::getLogPath() + "ui.log");
        QCOMPARE(current.size(), 1);
        QVERIFY(current.at(0).endsWith("Info: message 101"));
        QCOMPARE(qvtest::modeOf(Settings::getLogPath() + "ui.log"), 0600);
        QCOMPARE(qvtest::modeOf(Settings::getLogPath() + "ui.log.bak"), 0600);
    }

    void sizeLimitReadings_data()
    {
        QTest::addColumn<QString>("maxLogSize");
        QTest::addColumn<int>("logSize");
        QTest::newRow("absent") << QString() << 52428800;
        QTest::newRow("1000") << "1000" << 500;
        // The half is rounded down, so 1001 gives 500 just as 1000 does; text that is no number
        // counts as 0.
        QTest::newRow("1001") << "1001" << 500;
        QTest::newRow("abc") << "abc" << 0;
        QTest::newRow("0") << "0" << 0;
    }

    void sizeLimitReadings()
    {
        QFETCH(QString, maxLogSize);
        QFETCH(int, logSize);
        // Only the null string of the "absent" row leaves the key unwritten.
        if (!maxLogSize.isNull())
            Settings::write("qvMaxLogSize", maxLogSize);
        Log::initLogger("ui");
        QCOMPARE(Log::logSize, logSize);
    }

    // A limit of 0 moves the file at every check; debug messages count only when verbose.
    void debugMessagesOnlyWhenVerbose()
    {
        Settings::write("qvVerboseLogging", "false");
        Settings::write("qvMaxLogSize", "0");
        Log::initLogger("ui");
        qInfo("first");
        // 150 messages are enough to pass the next check. If hidden ones were counted, the file
        // would move in between and "first" would be missing below.
        for (int i = 0; i < 150; ++i)
            qDebug("hidden %d", i);
        qInfo("second");
        QStringList lines = linesOf(Settings::getLogPath() + "ui.log");
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(1).endsWith("Info: second"));
        // The switch acts on the running logger, without another initLogger().
        Log::setVerbose(true);
        qDebug("shown");
        lines = linesOf(Settings::getLogPath() + "ui.log");
        QVERIFY(lines.last().endsWith("Debug: shown"));
    }

private:
    QtMessageHandler m_previous = nullptr;
};

QV_GUI_TEST(LogTest)
#include "LogTest.moc"
