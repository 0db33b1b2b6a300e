// One web-link transfer row driven by stub transfer programs: the states a row ends in (finished,
// failed, crashed, missing program, canceled), the progress it shows meanwhile, the child's
// arguments and its standard-input line, which the daemon's own splitter must read back word for
// word.
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include "GuiTestMain.h"
#include "Partner.h"
#include "Settings.h"
#include "StubPrograms.h"
#include "WebHandlerItem.h"
#include "cli/Args.h"

namespace {

const QString FILE_LINK = QStringLiteral("cloudfs://t?direction=0&objectname=report.pdf&objectType=200&objid=7");

// Ends the whole program on a refused link, so that a mistake in a test link can't pass for a
// failure of the row.
CloudfsLink parsed(const QString& text)
{
    const auto link = CloudfsLink::parse(text);
    if (!link)
        qFatal("A test link was refused");
    return *link;
}

QString success()
{
    return QStringLiteral("echo '{\"result\":\"success\"}'");
}

} // namespace

// The cases that start a child drive the item in one order: localPath, initializingState(),
// startCore(). Results arrive through the event loop, hence the QTRY waits before the comparisons.
// The stub folder is declared before the item, so the item is destroyed first, while the folder
// still exists.
class WebHandlerItemTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QVERIFY(m_target.isValid());
    }

    // Runs before each data row too. Some cases write qvCoreParams or qvBackend, and a leftover
    // value would change the next child's arguments or its input line.
    void init()
    {
        QFile::remove(Settings::fileName());
        // The expected texts are the English ones, so the language must not depend on the machine.
        Settings::write("qvLanguage", "en_US");
    }

    // Together the rows fix one rule: a transfer is finished only if the child reports success,
    // sends no error line and exits with 0. Otherwise it has failed, with the child's own error
    // text where there is one and "Transfer failed" where there is none. The last column is the
    // progress the row stops at, so 42 percent stays 0.42 after a failure.
    void rowEndsInItsOutcome_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<double>("progress");
        const QString downloading = qvtest::progressLine("downloading", 42, "42% 1048576B/2097152B 12s", 2097152, true);
        const QString downloaded = qvtest::progressLine("downloaded", 100, "", 2097152, true);
        const QString error = "echo '{\"errorMessage\":\"Download failed. Link expired\",\"result\":\"error\"}'";
        QTest::newRow("finished") << downloading + "\n" + downloaded + "\n" + success() << "Finished" << false << 1.0;
        QTest::newRow("error line and exit 1") << downloading + "\n" + error + "\nexit 1" << "Download failed. Link expired" << true << 0.42;
        QTest::newRow("error line and exit 0") << error + "\nexit 0" << "Download failed. Link expired" << true << 0.0;
        // The success line alone moves the progress from 0.42 to 1.0; the exit code 3 then makes
        // the row a failure without taking the progress back.
        QTest::newRow("success then exit 3") << downloading + "\n" + success() + "\nexit 3" << "Transfer failed" << true << 1.0;
        QTest::newRow("crash after success") << downloaded + "\n" + success() + "\nkill -SEGV $$" << "Transfer failed" << true << 1.0;
        QTest::newRow("killed") << downloading + "\nkill -KILL $$" << "Transfer failed" << true << 0.42;
        QTest::newRow("exit 0 without success") << downloading + "\nexit 0" << "Transfer failed" << true << 0.42;
        // These words come as plain text instead of JSON, and the row must still show them in
        // place of the general failure text.
        QTest::newRow("authentication failed text") << "echo 'Authentication failed'\nexit 2" << "Authentication failed" << true << 0.0;
        // The first error stands: a later success line and exit code 0 can't undo it.
        QTest::newRow("success after an error line") << error + "\n" + success() + "\nexit 0" << "Download failed. Link expired" << true << 0.0;
        // Input the row must get through before it accepts the success line. The first echo only
        // ends the 70000 letters, which makes them one long line. After it come a progress beyond
        // the range of a double with a negative size, an array, a bare string and a progress given
        // as text.
        QTest::newRow("hostile lines") << "head -c 70000 /dev/zero | tr '\\0' a\n"
                                          "echo\n"
                                          "echo '{\"state\":\"downloading\",\"progress\":1e999,\"size\":-5,\"details\":\"x\"}'\n"
                                          "echo '[1,2]'\necho '\"text\"'\necho '{\"state\":\"downloading\",\"progress\":\"77\"}'\n" +
                                              success()
                                       << "Finished" << false << 1.0;
        // printf turns the doubled backslash into the JSON escape \n and pads the 0 to 500 digits.
        // The message is thus "a", a line feed, "b" and 500 zeros. The row must show a blank for
        // the line feed and 400 characters in all: 3 for "a b" and 397 zeros.
        QTest::newRow("error text cut and cleaned") << "printf '{\"result\":\"error\",\"errorMessage\":\"a\\\\nb%0500d\"}\\n' 0\nexit 1"
                                                    << "a b" + QString(397, '0') << true << 0.0;
    }

    void rowEndsInItsOutcome()
    {
        QFETCH(QString, body);
        QFETCH(QString, text);
        QFETCH(bool, failed);
        QFETCH(double, progress);
        qvtest::StubPrograms stubs;
        stubs.use(body);
        WebHandlerItem item(parsed(FILE_LINK));
        QSignalSpy states(&item, &WebHandlerItem::stateChanged);
        item.localPath = m_target.path();
        item.initializingState();
        QCOMPARE(item.progressText, QStringLiteral("Initializing"));
        // The row is active before there is a child, so the wait for its end below can't succeed
        // too early.
        QVERIFY(item.active);
        item.startCore(m_target.path());
        QTRY_VERIFY_WITH_TIMEOUT(!item.active, 10000);
        QCOMPARE(item.progressText, text);
        QCOMPARE(item.hasFailed(), failed);
        QCOMPARE(item.progress, progress);
        // The spy was set up before initializingState(), so it hears the row both start and end.
        QVERIFY(states.count() >= 2);
    }

    void progressShowsWhileTheChildRuns()
    {
        qvtest::StubPrograms stubs;
        // awaitRelease holds the child between its progress line and its success line, so the
        // running state can be compared without a race.
        stubs.use(qvtest::progressLine("downloading", 42, "42% 1048576B/2097152B 12s", 2097152, true) +
                              "\nawaitRelease\n" + success());
        WebHandlerItem item(parsed(FILE_LINK));
        QSignalSpy lines(&item, &WebHandlerItem::progressChanged);
        item.localPath = m_target.path();
        item.initializingState();
        item.startCore(m_target.path());
        QTRY_COMPARE_WITH_TIMEOUT(lines.count(), 1, 10000);
        // The sizes use steps of 1024: 1048576 bytes are 1.00 MB and 2097152 bytes are 2.00 MB.
        QCOMPARE(item.progressText, QStringLiteral("Downloading 42% 1.00 MB/2.00 MB - 12s"));
        QCOMPARE(item.progress, 0.42);
        QVERIFY(item.active);
        stubs.release();
        QTRY_VERIFY_WITH_TIMEOUT(!item.active, 10000);
        QCOMPARE(item.progressText, QStringLiteral("Finished"));
    }

    // A folder moves only with the lines over the whole transfer, not with its files' lines.
    void folderRowFollowsTheSummaryLines()
    {
        qvtest::StubPrograms stubs;
        // The file's line comes first, with 100 percent; if it counted, the progress would jump to
        // 1.0. The line with isFile false carries 30, which gives the 0.3 awaited below.
        stubs.use(qvtest::progressLine("downloaded", 100, "", 10, true) + "\n" +
                                qvtest::progressLine("downloading", 30, "", 100, false) + "\nawaitRelease\n" + success());
        WebHandlerItem item(parsed("cloudfs://t?direction=0&objectname=Photos"));
        item.localPath = m_target.path();
        item.initializingState();
        item.startCore(m_target.path());
        QTRY_COMPARE_WITH_TIMEOUT(item.progress, 0.3, 10000);
        // The details are empty, so only the blank after the state word is left.
        QCOMPARE(item.progressText, QStringLiteral("Downloading "));
        stubs.release();
        QTRY_COMPARE_WITH_TIMEOUT(item.progressText, QStringLiteral("Finished"), 10000);
    }

    void missingOrUnusableProgramFails_data()
    {
        QTest::addColumn<bool>("write");
        QTest::newRow("missing") << false;
        QTest::newRow("not executable") << true;
    }

    void missingOrUnusableProgramFails()
    {
        QFETCH(bool, write);
        qvtest::StubPrograms stubs;
        // In the "missing" row the stub folder stays empty. In the other the script is there
        // without its execute permission. No script runs either way, yet the row must still leave
        // its active state.
        if (write)
            stubs.use(success(), false);
        WebHandlerItem item(parsed(FILE_LINK));
        item.localPath = m_target.path();
        item.initializingState();
        item.startCore(m_target.path());
        QTRY_VERIFY_WITH_TIMEOUT(!item.active, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(item.progressText, QStringLiteral("Transfer failed"));
        QVERIFY(item.hasFailed());
    }

    void cancelKillsTheChild()
    {
        qvtest::StubPrograms stubs;
        // The shell writes its own process id into the stub folder, then waits, so it is still
        // running when the cancel comes.
        stubs.use("echo $$ > \"$dir/pid\"\nawaitRelease\n" + success());
        WebHandlerItem item(parsed(FILE_LINK));
        item.localPath = m_target.path();
        item.initializingState();
        item.startCore(m_target.path());
        QTRY_VERIFY_WITH_TIMEOUT(!stubs.recorded("pid").isEmpty(), 10000);
        item.cancelTransfer();
        // Compared without a wait: cancelTransfer() sets the text and the inactive state before it
        // returns.
        QCOMPARE(item.progressText, QStringLiteral("Canceled"));
        QVERIFY(!item.active);
        const QString pid = stubs.recorded("pid").trimmed();
        // A killed process keeps its entry in /proc until its parent collects it. The state Z,
        // which follows the name in parentheses in stat, therefore counts as ended too.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists("/proc/" + pid + "/cmdline") ||
                                     qvtest::fileText("/proc/" + pid + "/stat").contains(") Z "),
                                 10000);
        // Leaves time for the end of the killed child to be handled, which must not turn
        // "Canceled" into "Transfer failed".
        QTest::qWait(100);
        QCOMPARE(item.progressText, QStringLiteral("Canceled"));
        QVERIFY(!item.hasFailed());
    }

    // The child's words: options first, no link and no password among them; the link and the
    // credentials arrive on standard input.
    void childGetsArgumentsAsAListAndTheLinkOnStandardInput_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("subfolder");
        QTest::newRow("file download with credentials") << FILE_LINK << "u@example.com" << "pa ss\"word" << "";
        QTest::newRow("folder download into its own subfolder") << "cloudfs://t?direction=0&objectname=Photos" << "" << "" << "/Photos";
        QTest::newRow("password alone is not sent") << FILE_LINK << "" << "secret" << "";
    }

    void childGetsArgumentsAsAListAndTheLinkOnStandardInput()
    {
        QFETCH(QString, link);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, subfolder);
        qvtest::StubPrograms stubs;
        stubs.use(success());
        Settings::write("qvCoreParams", "Extra=1 \"Quoted=a b\"");
        // A shell would split this name at the blank and the semicolon and run the part in $( ).
        // It has to reach the child as a single argument.
        const QString target = m_target.path() + "/with blank; $(touch x)";
        WebHandlerItem item(parsed(link));
        item.localPath = target;
        item.username = username;
        item.password = password;
        item.initializingState();
        item.startCore(target);
        QTRY_VERIFY_WITH_TIMEOUT(!item.active, 10000);
        QCOMPARE(item.progressText, QStringLiteral("Finished"));
        const QStringList words = stubs.recorded("argv").split('\n', Qt::SkipEmptyParts);
        // The value of qvCoreParams is split with its quotes respected: Extra=1 and "Quoted=a b"
        // become two words, placed before "cli".
        const QStringList expected{"-s", "AppRoot=" + Settings::getSettingsPath(), "ApiKeyAlias=Quovane", "Extra=1",
                                   "Quoted=a b", "cli", "cloudfs", "-", target + subfolder};
        QCOMPARE(words, expected);
        // A folder download gets the object's name appended, so "Photos" ends in target +
        // "/Photos", and the item keeps that path as its own. A file download keeps the folder as
        // chosen.
        QCOMPARE(item.localPath, target + subfolder);

        const auto line = WebHandlerItem::standardInputLine(username, password, parsed(link).childLink(QString()));
        QVERIFY(line.has_value());
        // The stub's read drops the line feed, so it is put back before the comparison with the
        // separately built line.
        QCOMPARE(stubs.recorded("stdin").toUtf8() + '\n', *line);
        const bool withCredentials = !username.isEmpty() && !password.isEmpty();
        QCOMPARE(stubs.recorded("stdin").contains("Password="), withCredentials);
    }

    void uploadRowShowsTheChosenFile()
    {
        qvtest::StubPrograms stubs;
        stubs.use(success());
        const QString file = m_target.filePath("notes.txt");
        WebHandlerItem item(parsed("cloudfs://t?direction=1&objectname=Inbox"));
        item.localPath = file;
        item.initializingState();
        // The link names "Inbox", but the row shows the last part of localPath.
        // initializingState() makes that change, so localPath has to be set before it.
        QCOMPARE(item.objectName, QStringLiteral("notes.txt"));
        item.startCore(file);
        QTRY_VERIFY_WITH_TIMEOUT(!item.active, 10000);
        QCOMPARE(stubs.recorded("argv").split('\n', Qt::SkipEmptyParts).last(), file);
    }

    // A configured test backend replaces the link's; the default one sends none.
    void childSignsInAtTheConfiguredBackend_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("backend");
        QTest::newRow("default") << "" << "";
        QTest::newRow("live") << "live" << "";
        QTest::newRow("qa") << "qa" << "QA";
        QTest::newRow("unknown") << "evil" << "";
    }

    void childSignsInAtTheConfiguredBackend()
    {
        QFETCH(QString, setting);
        QFETCH(QString, backend);
        if (!setting.isEmpty())
            Settings::write("qvBackend", setting);
        QCOMPARE(WebHandlerItem::configuredBackend(), backend);
        qvtest::StubPrograms stubs;
        stubs.use(success());
        // The link asks for a backend of its own, which must not reach the child under any of the
        // settings.
        WebHandlerItem item(parsed(FILE_LINK + "&backend=DEV"));
        item.localPath = m_target.path();
        item.initializingState();
        item.startCore(m_target.path());
        QTRY_VERIFY_WITH_TIMEOUT(!item.active, 10000);
        const QString line = stubs.recorded("stdin");
        QVERIFY2(!line.contains("DEV"), qPrintable(line));
        // For an empty backend the search text is just "backend=", so the check then demands that
        // no such word is sent at all.
        QVERIFY2(line.contains("backend=" + backend) == !backend.isEmpty(), qPrintable(line));
    }

    // An empty word list means that the line must be refused. A missing user or password is no
    // reason to refuse: both credential words are left out and the link goes alone.
    void standardInputLineEscapesAndRefuses_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("words");
        const QString link = "cloudfs://transfer?direction=0";
        QTest::newRow("plain") << "u" << "p" << QStringList{"Username=u", "Password=p", "CloudfsLink=" + link};
        QTest::newRow("quotes, backslashes and blanks") << "a\"b\\c" << "p\"w\\ d\\\\\"" << QStringList{"Username=a\"b\\c", "Password=p\"w\\ d\\\\\"", "CloudfsLink=" + link};
        QTest::newRow("backslash n stays two characters") << "u\\n" << "\\n" << QStringList{"Username=u\\n", "Password=\\n", "CloudfsLink=" + link};
        QTest::newRow("no password") << "u" << "" << QStringList{"CloudfsLink=" + link};
        QTest::newRow("no user") << "" << "p" << QStringList{"CloudfsLink=" + link};
        // Sent as it is, the line feed would end the line early and leave "Extra=1" as a line of
        // its own.
        QTest::newRow("line feed in the password") << "u" << "p\nExtra=1" << QStringList{};
        QTest::newRow("carriage return in the user") << "u\r" << "p" << QStringList{};
        QTest::newRow("NUL in the password") << "u" << QString("p") + QChar(0) + "x" << QStringList{};
        // Without a user the password would not be sent, yet its line feed still causes the
        // refusal.
        QTest::newRow("line feed without the other field") << "" << "p\n" << QStringList{};
        QTest::newRow("overlong password") << "u" << QString(2000, 'p') << QStringList{};
    }

    // Read back by the daemon's own splitter, the line gives exactly the words meant.
    void standardInputLineEscapesAndRefuses()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QStringList, words);
        const auto line = WebHandlerItem::standardInputLine(username, password, "cloudfs://transfer?direction=0");
        QCOMPARE(line.has_value(), !words.isEmpty());
        if (!line)
            return;
        QVERIFY(line->endsWith('\n'));
        QCOMPARE(line->count('\n'), 1);
        // "qv" takes the place of the program name, which is why the loop below starts at 1. The
        // final line feed is cut off first, as it belongs to no word.
        const qv::Args split("qv " + line->chopped(1).toStdString());
        QVERIFY2(split.error().empty(), split.error().c_str());
        QStringList read;
        for (int i = 1; i < split.size(); ++i)
            read << QString::fromUtf8(split.argv()[i]);
        QCOMPARE(read, words);
    }

    // The transferred amount comes from the details, but the total comes from the size field: with
    // "10B/20B" and a size of -7 the total reads "0 bytes". A size too large to be a byte count
    // gives 0 as well.
    void sizeAndTimeTexts_data()
    {
        QTest::addColumn<QString>("details");
        QTest::addColumn<double>("size");
        QTest::addColumn<QString>("text");
        QTest::newRow("daemon's example") << "42% 1048576B/2097152B 12s" << 2097152.0 << "42% 1.00 MB/2.00 MB - 12s";
        QTest::newRow("empty") << "" << 10.0 << "";
        QTest::newRow("one word") << "42%" << 10.0 << "42%";
        QTest::newRow("bytes not a number") << "5% xB/yB 3725s" << 1024.0 << "5% 0 bytes/1.00 kB - 1h 2m 5s";
        QTest::newRow("negative size") << "5% 10B/20B 1s" << -7.0 << "5% 10 bytes/0 bytes - 1s";
        QTest::newRow("huge size") << "5% 10B/20B 1s" << 1e300 << "5% 10 bytes/0 bytes - 1s";
    }

    void sizeAndTimeTexts()
    {
        QFETCH(QString, details);
        QFETCH(double, size);
        QFETCH(QString, text);
        QCOMPARE(WebHandlerItem::getSizeString(QJsonObject{{"details", details}, {"size", size}}), text);
    }

    // Hours and minutes appear only from the first unit that isn't zero, and every smaller unit
    // follows even at zero. 3725 is 3600 + 2 * 60 + 5, so "1h 2m 5s", and 3600 gives "1h 0m 0s".
    // Text that is no number, or a negative one, gives an empty string.
    void etaTexts_data()
    {
        QTest::addColumn<QString>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("3725") << "3725" << "1h 2m 5s";
        QTest::newRow("3600") << "3600" << "1h 0m 0s";
        QTest::newRow("125") << "125" << "2m 5s";
        QTest::newRow("59") << "59" << "59s";
        QTest::newRow("0") << "0" << "0s";
        QTest::newRow("not a number") << "soon" << "";
        QTest::newRow("negative") << "-5" << "";
    }

    void etaTexts()
    {
        QFETCH(QString, seconds);
        QFETCH(QString, text);
        QCOMPARE(WebHandlerItem::getEtaString(seconds), text);
    }

private:
    QTemporaryDir m_target;
};

// The Q_OBJECT class is defined in a .cpp, so moc's output has to be included after it.
QV_GUI_TEST(WebHandlerItemTest)
#include "WebHandlerItemTest.moc"
