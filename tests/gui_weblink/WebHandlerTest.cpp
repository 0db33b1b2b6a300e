// The transfer list: how a link reaches its chooser (refused, straight, through the stored
// credentials or the login dialog), how a chosen path becomes the first row, the model's roles, the
// clearing of inactive rows and the shutdown with and without running transfers. Secrets of a link
// never reach the log. The list is the process's one instance, so each case looks at the rows it
// added (the newest is row 0).
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QUrl>
#include <QtTest>

#include "GuiTestMain.h"
#include "Partner.h"
#include "Settings.h"
#include "StubPrograms.h"
#include "WebHandler.h"
#include "WebHandlerItem.h"

namespace {

// What a link needs to sign in by itself. The distinct values let cleanupTestCase() search the
// whole log for them.
const QString SIGNED = QStringLiteral("username=u%40example.com&accesskey=SECRETKEY77&expires=20991231000000&xsharetoken=SHARETOKEN55");

// The list is created on first use and shared between the message handler and the cases that read
// the log.
QStringList& capturedLog()
{
    static QStringList lines;
    return lines;
}

// Qt takes a plain function as message handler, with no object to hold state, so the text goes to
// the shared list.
void capture(QtMsgType, const QMessageLogContext&, const QString& text)
{
    capturedLog() << text;
}

QString folderUrl(const QString& path)
{
    return QUrl::fromLocalFile(path).toString();
}

// Stands in for the desktop's handler of local files: records what it was asked to open.
class OpenRecorder : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    // QDesktopServices calls this by its name through the meta-object system, so it must stay a
    // slot with one QUrl parameter.
    void open(const QUrl& url) { opened << url; }
};

} // namespace

// The cases play the window's part. A link goes in through linkArrived(), the handler answers with
// a signal whose first argument is a request number, and the case hands that number back with the
// user's choice. Cleared rows are hidden but stay in the list, so row counts are compared with a
// value taken earlier in the same case.
class WebHandlerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QVERIFY(m_target.isValid());
        m_previous = qInstallMessageHandler(capture);
    }

    void cleanupTestCase()
    {
        // Comes first because a failing check returns from the function at once and would leave
        // the handler installed.
        qInstallMessageHandler(m_previous);
        // The list holds the secrets of the links, a stored and a typed password, and the link
        // scheme itself, so that no whole link may be logged either.
        for (const char* secret : {"SECRETKEY77", "SHARETOKEN55", "20991231000000", "stored-pw-1", "typed-pw-2", "cloudfs://"})
            QVERIFY2(!capturedLog().join(QLatin1Char(10)).contains(QLatin1String(secret)), secret);
        // An empty log would pass the search above, so one known message has to be there.
        QVERIFY(capturedLog().join('\n').contains("Got cloudfs link"));
    }

    void init()
    {
        // Removes the account and password an earlier case may have stored, which would decide
        // whether the login dialog appears.
        QFile::remove(Settings::fileName());
        m_stubs.reset(new qvtest::StubPrograms);
        m_stubs->use("echo '{\"result\":\"success\"}'");
        // Rows of earlier cases are out of sight, and no question is pending. A row says "Finished"
        // on its child's last line, which may come well before the child has ended on a busy
        // machine: only an ended row can be cleared.
        QTRY_VERIFY_WITH_TIMEOUT(noRowActive(), 60000);
        WebHandler::instance()->clearInactiveTransfers();
    }

    // The old stub must go here, before init() makes the next one. reset(new ...) builds the new
    // object before it destroys the old, whose destructor would then clear the program folder just
    // set.
    void cleanup() { m_stubs.reset(); }

    // Each link breaks one condition: the direction is absent, the object name would lead out of
    // the chosen folder, or the scheme is a different one.
    void refusedLinkRaisesTheWindowWithTheReason_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("no direction") << "cloudfs://t?objectname=a&" + SIGNED;
        QTest::newRow("name with ..") << "cloudfs://t?direction=0&objectname=..&" + SIGNED;
        QTest::newRow("not a link") << "cloudfs-not://x";
    }

    void refusedLinkRaisesTheWindowWithTheReason()
    {
        QFETCH(QString, link);
        WebHandler* handler = WebHandler::instance();
        QSignalSpy refused(handler, &WebHandler::linkRefused);
        QSignalSpy raised(handler, &WebHandler::raiseWindow);
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        QSignalSpy credentials(handler, &WebHandler::requestCredentials);
        const int rows = handler->rowCount();
        handler->linkArrived(link);
        QCOMPARE(refused.count(), 1);
        // Only the presence of a reason is checked, not its wording.
        QVERIFY(!refused.at(0).at(0).toString().isEmpty());
        QCOMPARE(raised.count(), 1);
        QCOMPARE(download.count() + credentials.count(), 0);
        QCOMPARE(handler->rowCount(), rows);
        // A refused link must not take up one of the limited places for waiting requests.
        QCOMPARE(handler->pendingCount(), 0);
    }

    // A link that signs in itself goes straight to the chooser, which opens in the download
    // folder, or the nearest folder above it that exists; the child then gets no credentials of the desktop application.
    void signedLinkGoesStraightToTheChooser()
    {
        WebHandler* handler = WebHandler::instance();
        // The stored account is the one the link names. The missing password further down thus
        // shows that the handler held it back, not that it had none.
        Settings::writeUserName("u@example.com");
        Settings::writeUserPassword("stored-pw-1");
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        QSignalSpy credentials(handler, &WebHandler::requestCredentials);
        QSignalSpy raised(handler, &WebHandler::raiseWindow);
        handler->linkArrived("cloudfs://t?direction=0&objectname=report.pdf&objectType=200&" + SIGNED);
        QCOMPARE(credentials.count(), 0);
        QCOMPARE(download.count(), 1);
        // The signal's arguments are the request number, the folder to open in and the object's
        // name.
        const int request = download.at(0).at(0).toInt();
        QCOMPARE(download.at(0).at(2).toString(), QStringLiteral("report.pdf"));
        // Holds only for the first chooser of the process, since later ones open where the last
        // transfer went.
        if (m_firstChooser) {
            // The new home has no download folder yet: the chooser opens in the home folder, not
            // in a folder that is not there (its button would stay greyed).
            QVERIFY(!QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)));
            QCOMPARE(download.at(0).at(1).toString(), folderUrl(QDir::homePath()));
            m_firstChooser = false;
        }
        const int rows = handler->rowCount();
        handler->downloadDialogAccepted(request, folderUrl(m_target.path()));
        QCOMPARE(handler->rowCount(), rows + 1);
        QCOMPARE(raised.count(), 1);
        WebHandlerItem* row = handler->item(0);
        QCOMPARE(row->objectName, QStringLiteral("report.pdf"));
        QTRY_COMPARE_WITH_TIMEOUT(row->progressText, QStringLiteral("Finished"), 10000);
        QVERIFY(!m_stubs->recorded("stdin").contains("Password="));
        // The access key does reach the child, as part of the link on its standard input.
        QVERIFY(m_stubs->recorded("stdin").contains("accesskey=SECRETKEY77"));
        // The next chooser opens where this transfer went.
        handler->linkArrived("cloudfs://t?direction=0&objectname=b&objectType=200&" + SIGNED);
        QCOMPARE(download.count(), 2);
        QCOMPARE(download.at(1).at(1).toString(), folderUrl(m_target.path()));
        // Answers the second request too, so that it isn't left waiting for the cases that follow.
        handler->fileDialogRejected(download.at(1).at(0).toInt());
        QCOMPARE(handler->pendingCount(), 0);
    }

    void credentialStep_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("storedUser");
        QTest::addColumn<QString>("storedPassword");
        QTest::addColumn<bool>("dialog");
        QTest::newRow("no access key, stored account fits") << "cloudfs://t?direction=0&objectname=a&username=u%40example.com" << "u@example.com" << "stored-pw-1" << false;
        QTest::newRow("no access key, other account stored") << "cloudfs://t?direction=0&objectname=a&username=u%40example.com" << "other@example.com" << "stored-pw-1" << true;
        QTest::newRow("no access key, no password stored") << "cloudfs://t?direction=0&objectname=a&username=u%40example.com" << "u@example.com" << "" << true;
        QTest::newRow("personal key needs the account") << "cloudfs://t?direction=0&objectname=a&objectType=300&" + SIGNED << "u@example.com" << "stored-pw-1" << false;
        QTest::newRow("personal key, nothing stored") << "cloudfs://t?direction=0&objectname=a&objectType=300&" + SIGNED << "" << "" << true;
    }

    // Stored credentials go to the child only for the link's own account; otherwise the login
    // dialog asks, and what the user types goes to the child on its standard input.
    void credentialStep()
    {
        QFETCH(QString, link);
        QFETCH(QString, storedUser);
        QFETCH(QString, storedPassword);
        QFETCH(bool, dialog);
        if (!storedUser.isEmpty())
            Settings::writeUserName(storedUser);
        if (!storedPassword.isEmpty())
            Settings::writeUserPassword(storedPassword);
        WebHandler* handler = WebHandler::instance();
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        QSignalSpy credentials(handler, &WebHandler::requestCredentials);
        handler->linkArrived(link);
        QVERIFY2(credentials.count() == (dialog ? 1 : 0), qPrintable(Settings::readUserName() + " / " + Settings::readUserPassword()));
        QString expectedPassword = storedPassword;
        if (dialog) {
            // The login comes before the choice of a folder, so no chooser may have opened yet.
            QCOMPARE(download.count(), 0);
            // The dialog is handed the link's account, not the one that is stored.
            QCOMPARE(credentials.at(0).at(1).toString(), QStringLiteral("u@example.com"));
            handler->credentialsAcquired(credentials.at(0).at(0).toInt(), "u@example.com", "typed-pw-2");
            expectedPassword = "typed-pw-2";
        }
        QCOMPARE(download.count(), 1);
        handler->downloadDialogAccepted(download.at(0).at(0).toInt(), folderUrl(m_target.path()));
        QTRY_COMPARE_WITH_TIMEOUT(handler->item(0)->progressText, QStringLiteral("Finished"), 10000);
        const QString line = m_stubs->recorded("stdin");
        // Each word is quoted on its own, user first, then password, and the blank at the end
        // shows that more follows.
        QVERIFY2(line.startsWith("\"Username=u@example.com\" \"Password=" + expectedPassword + "\" "), qPrintable(line));
        // The item keeps no password once its child has it, and the log only says that one went.
        QVERIFY(handler->item(0)->password.isEmpty());
        const QStringList starts = capturedLog().filter("WH_starting_core");
        QVERIFY(!starts.isEmpty());
        // The log covers the whole run, so only its last start belongs to this case.
        QVERIFY2(starts.last().contains("with the account's credentials"), qPrintable(starts.last()));
    }

    void rejectedDialogsEndALinkOnlyRun()
    {
        WebHandler* handler = WebHandler::instance();
        QSignalSpy credentials(handler, &WebHandler::requestCredentials);
        QSignalSpy upload(handler, &WebHandler::chooseUploadItem);
        QSignalSpy shutdown(handler, &WebHandler::shutdownRequest);
        QSignalSpy hidden(handler, &WebHandler::hideWindow);
        // The link has no access key and no password is stored, so the login dialog must open.
        handler->linkArrived("cloudfs://t?direction=0&objectname=a&username=nobody");
        QCOMPARE(credentials.count(), 1);
        handler->credentialsRejected(credentials.at(0).at(0).toInt());
        // init() has cleared the list, so nothing is left to show: refusing the login hides the
        // window and asks for the shutdown.
        QCOMPARE(shutdown.count(), 1);
        QCOMPARE(hidden.count(), 1);
        handler->linkArrived("cloudfs://t?direction=1&" + SIGNED);
        QCOMPARE(upload.count(), 1);
        handler->fileDialogRejected(upload.at(0).at(0).toInt());
        QCOMPARE(shutdown.count(), 2);
        // A request number answers once.
        const int rows = handler->rowCount();
        // This number was used up by the rejection above; a late answer must neither add a row nor
        // start a transfer.
        handler->uploadDialogAccepted(upload.at(0).at(0).toInt(), m_target.path());
        QCOMPARE(handler->rowCount(), rows);
        QCOMPARE(handler->pendingCount(), 0);
    }

    // "FILE" is a marker that the case replaces with the path of a real file. The relative path
    // "." does exist, and is dropped all the same.
    void unusablePathsAreDropped_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("path");
        QTest::newRow("missing folder") << "0" << "/nonexistent/qv-weblink";
        QTest::newRow("empty") << "0" << "";
        QTest::newRow("download into a file") << "0" << "FILE";
        QTest::newRow("relative") << "0" << ".";
        QTest::newRow("missing upload") << "1" << "/nonexistent/qv-weblink.txt";
    }

    void unusablePathsAreDropped()
    {
        QFETCH(QString, direction);
        QFETCH(QString, path);
        if (path == "FILE") {
            path = m_target.filePath("plain.txt");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        WebHandler* handler = WebHandler::instance();
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        QSignalSpy upload(handler, &WebHandler::chooseUploadItem);
        QSignalSpy shutdown(handler, &WebHandler::shutdownRequest);
        handler->linkArrived("cloudfs://t?direction=" + direction + "&objectname=a&objectType=200&" + SIGNED);
        const int rows = handler->rowCount();
        if (direction == "0")
            handler->downloadDialogAccepted(download.at(0).at(0).toInt(), path);
        else
            handler->uploadDialogAccepted(upload.at(0).at(0).toInt(), path);
        QCOMPARE(handler->rowCount(), rows);
        // A dropped path ends the request like a rejected dialog: no row is added and, with
        // nothing else running, the shutdown is asked for once.
        QCOMPARE(shutdown.count(), 1);
    }

    void tooManyWaitingLinksAreRefused()
    {
        WebHandler* handler = WebHandler::instance();
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        QSignalSpy refused(handler, &WebHandler::linkRefused);
        // One link more than the limit: the first MAX_PENDING open their choosers and wait, and
        // only the last is refused.
        for (int i = 0; i < WebHandler::MAX_PENDING + 1; ++i)
            handler->linkArrived("cloudfs://t?direction=0&objectname=a&" + SIGNED);
        QCOMPARE(download.count(), WebHandler::MAX_PENDING);
        QCOMPARE(refused.count(), 1);
        // Each request has to be answered. init() doesn't reset them, so leftovers would bring
        // later cases closer to the limit.
        for (const auto& call : download)
            handler->fileDialogRejected(call.at(0).toInt());
        QCOMPARE(handler->pendingCount(), 0);
    }

    // An upload row shows the chosen file; the next chooser opens in that file's folder.
    void uploadRowAndModelRoles()
    {
        WebHandler* handler = WebHandler::instance();
        QSignalSpy upload(handler, &WebHandler::chooseUploadItem);
        const QString file = m_target.filePath("notes.txt");
        // Creates the file, because the path of a missing one would be dropped and no row would
        // appear.
        QFile(file).open(QIODevice::WriteOnly);
        handler->linkArrived("cloudfs://t?direction=1&objectname=Inbox&" + SIGNED);
        handler->uploadDialogAccepted(upload.at(0).at(0).toInt(), folderUrl(file));
        const QModelIndex first = handler->index(0, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!handler->data(first, WebHandler::IsActiveRole).toBool(), 10000);
        QCOMPARE(handler->data(first, WebHandler::ProgressTextRole).toString(), QStringLiteral("Finished"));
        // The link's object is "Inbox", the place the upload goes to, while the row names the file
        // that is sent.
        QCOMPARE(handler->data(first, WebHandler::ObjectNameRole).toString(), QStringLiteral("notes.txt"));
        QCOMPARE(handler->data(first, WebHandler::DirectionRole).toString(), QStringLiteral("1"));
        QCOMPARE(handler->data(first, WebHandler::ProgressRole).toDouble(), 1.0);
        QCOMPARE(handler->data(first, WebHandler::IsActiveRole).toBool(), false);
        QCOMPARE(handler->data(first, WebHandler::VisibleRole).toBool(), true);
        QCOMPARE(handler->data(first, WebHandler::FailedRole).toBool(), false);
        // The model answers to its own roles only and gives an invalid value for a standard role,
        // as it does for a row past the end.
        QVERIFY(!handler->data(first, Qt::DisplayRole).isValid());
        QVERIFY(!handler->data(handler->index(handler->rowCount(), 0), WebHandler::ObjectNameRole).isValid());
        // The list is flat, so a row has no children.
        QCOMPARE(handler->rowCount(first), 0);
        QCOMPARE(handler->columnCount(), 1);
        const auto roles = handler->roleNames();
        // Names and numbers are fixed together. The numbers begin at 257, one above Qt::UserRole,
        // so a role put in between would shift the ones after it.
        QCOMPARE(roles.value(257), QByteArray("whVisible"));
        QCOMPARE(roles.value(258), QByteArray("whObjectName"));
        QCOMPARE(roles.value(259), QByteArray("whDirection"));
        QCOMPARE(roles.value(260), QByteArray("whProgress"));
        QCOMPARE(roles.value(261), QByteArray("whProgressText"));
        QCOMPARE(roles.value(262), QByteArray("whIsActive"));
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        handler->linkArrived("cloudfs://t?direction=0&objectname=a&" + SIGNED);
        QCOMPARE(download.at(0).at(1).toString(), folderUrl(m_target.path()));
        handler->fileDialogRejected(download.at(0).at(0).toInt());
    }

    // A failed row says so in its role; clearing hides only the rows that no longer run, and the
    // close of the window asks while transfers run.
    void clearingAndShutdownWithRunningTransfers()
    {
        WebHandler* handler = WebHandler::instance();
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        m_stubs->use("exit 1");
        handler->linkArrived("cloudfs://t?direction=0&objectname=a&" + SIGNED);
        handler->downloadDialogAccepted(download.at(0).at(0).toInt(), m_target.path());
        // The pointer stays with this row, while index 0 passes to the newer row once the second
        // transfer starts.
        WebHandlerItem* failed = handler->item(0);
        QTRY_VERIFY_WITH_TIMEOUT(!failed->active, 10000);
        QCOMPARE(handler->data(handler->index(0, 0), WebHandler::FailedRole).toBool(), true);
        QCOMPARE(failed->progressText, QStringLiteral("Transfer failed"));

        m_stubs->use("awaitRelease");
        handler->linkArrived("cloudfs://t?direction=0&objectname=b&" + SIGNED);
        handler->downloadDialogAccepted(download.at(1).at(0).toInt(), m_target.path());
        WebHandlerItem* running = handler->item(0);
        QVERIFY(running->active);
        // Only the two rows of this case count, because init() has hidden the earlier ones.
        QCOMPARE(handler->visibleTransfersCount(), 2);

        QSignalSpy shutdown(handler, &WebHandler::shutdownRequest);
        QSignalSpy confirm(handler, &WebHandler::confirmShutdown);
        QSignalSpy hidden(handler, &WebHandler::hideWindow);
        handler->clearInactiveTransfers();
        QVERIFY(!failed->visible);
        QVERIFY(running->visible);
        QCOMPARE(handler->visibleTransfersCount(), 1);
        // Clearing must not ask for the shutdown while a transfer still runs.
        QCOMPARE(shutdown.count(), 0);

        // With a transfer running this only asks. The answer decides: false leaves all as it was,
        // true cancels the transfer, hides the window and requests the shutdown.
        handler->shutdownWebHandler();
        QCOMPARE(confirm.count(), 1);
        handler->shutdownConfirmed(false);
        QVERIFY(running->active);
        QCOMPARE(hidden.count(), 0);
        QCOMPARE(shutdown.count(), 0);

        // A declined question doesn't settle the matter for good; the next attempt has to ask
        // again.
        handler->shutdownWebHandler();
        QCOMPARE(confirm.count(), 2);
        handler->shutdownConfirmed(true);
        QCOMPARE(hidden.count(), 1);
        QCOMPARE(shutdown.count(), 1);
        QVERIFY(!running->active);
        QCOMPARE(running->progressText, QStringLiteral("Canceled"));
        // The end of the killed child may be reported late and must not replace the text of the
        // cancel.
        QTest::qWait(200);
        QCOMPARE(running->progressText, QStringLiteral("Canceled"));
    }

    void openButtonCancelsARunningRow()
    {
        WebHandler* handler = WebHandler::instance();
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        m_stubs->use("awaitRelease");
        handler->linkArrived("cloudfs://t?direction=0&objectname=c&" + SIGNED);
        handler->downloadDialogAccepted(download.at(0).at(0).toInt(), m_target.path());
        QVERIFY(handler->item(0)->active);
        // The same button cancels a row that is active and opens the result of one that has ended.
        handler->openButtonClicked(0);
        QCOMPARE(handler->item(0)->progressText, QStringLiteral("Canceled"));
        QVERIFY(!handler->item(0)->active);
        // Row numbers on either side of the valid range must be ignored; the case passes if these
        // calls simply return.
        handler->openButtonClicked(-1);
        handler->openButtonClicked(handler->rowCount());
    }

    // A finished row opens its result: the chosen folder after a file download, the object's own
    // folder after a folder download, the file after an upload. A running row is not opened.
    void openButtonOpensTheResult_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("opened");
        QTest::newRow("file download") << "cloudfs://t?direction=0&objectname=f.txt&objectType=200&" + SIGNED << "";
        QTest::newRow("folder download") << "cloudfs://t?direction=0&objectname=Photos&" + SIGNED << "/Photos";
        QTest::newRow("upload") << "cloudfs://t?direction=1&objectname=Inbox&" + SIGNED << "/sent.txt";
    }

    void openButtonOpensTheResult()
    {
        QFETCH(QString, link);
        QFETCH(QString, opened);
        OpenRecorder recorder;
        // Takes over file URLs for the process, so the recorder gets them and no file manager
        // starts.
        QDesktopServices::setUrlHandler("file", &recorder, "open");
        const QString file = m_target.filePath("sent.txt");
        QFile(file).open(QIODevice::WriteOnly);
        WebHandler* handler = WebHandler::instance();
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        QSignalSpy upload(handler, &WebHandler::chooseUploadItem);
        // The child waits before it reports success, which leaves time to try the opening while
        // the row is still active.
        m_stubs->use("awaitRelease\necho '{\"result\":\"success\"}'");
        handler->linkArrived(link);
        // The link's direction decides which chooser was asked for, and only that one has a
        // request number to answer.
        if (download.count() == 1)
            handler->downloadDialogAccepted(download.at(0).at(0).toInt(), m_target.path());
        else
            handler->uploadDialogAccepted(upload.at(0).at(0).toInt(), file);
        // Called on the item itself, because openButtonClicked() would cancel the running row. It
        // must open nothing, as the comparison at the end allows a single URL.
        handler->item(0)->openContainingFolder();
        QVERIFY(handler->item(0)->active);
        m_stubs->release();
        QTRY_VERIFY_WITH_TIMEOUT(!handler->item(0)->active, 10000);
        handler->openButtonClicked(0);
        // Comes before the comparison, which returns from the function when it fails, while the
        // recorder lives only as long as this call.
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(recorder.opened, (QList<QUrl>{QUrl::fromLocalFile(m_target.path() + opened)}));
    }

private:
    // Looks at the hidden rows too, since a row out of sight says nothing about whether its child
    // has ended.
    static bool noRowActive()
    {
        const WebHandler* handler = WebHandler::instance();
        for (int row = 0; row < handler->rowCount(); ++row) {
            if (handler->item(row)->active)
                return false;
        }
        return true;
    }
    QTemporaryDir m_target;
    // Held by pointer so that each case gets a new folder, with no script or records from the one
    // before.
    std::unique_ptr<qvtest::StubPrograms> m_stubs;
    QtMessageHandler m_previous = nullptr;
    // True until signedLinkGoesStraightToTheChooser() has checked the folder of the first chooser.
    bool m_firstChooser = true;
};

// The include below brings in moc's output for both Q_OBJECT classes here, OpenRecorder and
// WebHandlerTest, so it has to follow them.
QV_GUI_TEST(WebHandlerTest)
#include "WebHandlerTest.moc"
