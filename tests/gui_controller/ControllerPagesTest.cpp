// Where the Controller's actions end: the signed-in page URLs with hostile names, no token in the
// log, the folders it opens, the share folders below the sync
// folder, the file managers' backup, restore and password-share commands with the shared link,
// and the preference switches.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <functional>
#include <memory>

#include "AdvancedTab.h"
#include "ControllerFixture.h"
#include "CoreProcess.h"
#include "EventHandler.h"
#include "FakeRestServer.h"
#include "GeneralTab.h"
#include "GuiTestMain.h"
#include "Log.h"
#include "MainItem.h"
#include "Partner.h"
#include "RestClient.h"
#include "RestEvent.h"
#include "ServiceTab.h"
#include "Settings.h"
#include "SystemTray.h"
#include "Wizard.h"

using ctrltest::Harness;
using ctrltest::deliver;
using ctrltest::json;
using ctrltest::OpenRecorder;

namespace {

// Collects log texts for the checks. It lives at file level because a Qt message handler is a
// plain function pointer and can carry no state of its own; each test that installs the handler
// clears the list first.
QStringList g_messages;

// Keeps the text of a message whatever its severity and passes nothing on, so messages vanish from
// the output while this is installed. A test therefore has to put the previous handler back.
void recordMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_messages.append(message);
}



// Runs an action and returns what it opened (empty when nothing).
QString openedBy(OpenRecorder& recorder, const std::function<void()>& action)
{
    // What earlier actions opened is dropped first, so the lines read after the action belong to
    // it alone.
    recorder.clear();
    action();
    const QStringList lines = recorder.lines();
    // Several openings are joined instead of cut to the first: an action that opened "x" twice
    // returns "x|x" and fails the comparison with "x".
    return lines.isEmpty() ? QString() : lines.join(QLatin1Char('|'));
}

// Builds the handler for a server that knows only the sign-in token. The token's values hold
// characters with a meaning in a query (+ / = & and a space), so a value left unencoded shows up
// in the expected URLs.
FakeRestServer::Handler autologinAnswer()
{
    return [](const FakeRequest& request) -> std::optional<FakeReply> {
        if (request.path == "/rest/autologin")
            return FakeReply{200, json({{"autologinToken", QJsonObject{{"hmacsession", "ab+c/d=="},
                                                                         {"user", "u@example.com"},
                                                                         {"zeta", "z&1"},
                                                                         {"alpha", "a b"}}}})};
        // Other paths get an empty answer, so requests the Controller makes on the side do no harm
        // to the test.
        return FakeReply{204, {}};
    };
}

// Returns the body of the first POST to the path; later ones are not looked at, so a test that
// cares about surplus requests must count them itself. Without a match the result is empty, which
// fails against the JSON texts expected here.
QString body(const FakeRestServer& server, const QByteArray& path)
{
    for (const FakeRequest& request : server.requests)
        if (request.method == "POST" && request.path == path)
            return QString::fromUtf8(request.body);
    return QString();
}

} // namespace

// The tests drive the Controller from outside, by emitting the signals of the tray, tabs, wizard
// and event handler, and look at the far end: the opened URLs, the requests at the fake server,
// the settings and the files. Each test builds its own Harness.
class ControllerPagesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ctrltest::installStubDaemon(); }
    // Runs before each test function, not before each row of a table; a test whose rows must not
    // influence each other resets again inside its loop.
    void init() { ctrltest::resetWorld(); }

    void autologinUrlKeepsEveryValueEncoded()
    {
        FakeRestServer server;
        server.setHandler(autologinAnswer());
        Harness h;
        // No daemon runs in this test, so the REST client is pointed at the fake server by hand.
        h.controller.rest()->port = server.port();
        const QString base = Partner::baseUrl + "/account/autologin.aspx?";
        // Before the daemon's token arrives: the user name typed on the sign-in page.
        MainItem::instance()->setUserNameProperty("typed@example.com");
        // The caller's query comes first and unchanged; the user name is added encoded, with @ as
        // %40.
        QCOMPARE(h.controller.autologinUrl("tab=1"), base + "tab=1&user=typed%40example.com");
        h.controller.rest()->sltAutoLogin();
        // The answer arrives through the event loop. Without this wait the next URL could be built
        // before the token is there and would lack its values.
        QTRY_VERIFY_WITH_TIMEOUT(!h.controller.rest()->getAutoLoginObject().isEmpty(),
                                 qvtest::CHILD_LIMIT_MS);
        Settings::writeUserName("first last/x@example.com");
        QCOMPARE(h.controller.autologinUrl("tab=1"),
                 base + "tab=1&user=first%20last%2Fx%40example.com&zeta=z%261&alpha=a%20b&hmacsession=ab%2Bc%2Fd%3D%3D");
    }

    void pagesAndFoldersOpened()
    {
        FakeRestServer server;
        server.setHandler(autologinAnswer());
        OpenRecorder recorder;
        Harness h;
        h.controller.rest()->port = server.port();
        h.controller.rest()->sltAutoLogin();
        QTRY_VERIFY_WITH_TIMEOUT(!h.controller.rest()->getAutoLoginObject().isEmpty(),
                                 qvtest::CHILD_LIMIT_MS);
        Settings::writeUserName("u@example.com");
        // The tail expected on every signed-in page. Parameters of the page itself stand before
        // it, so a row reads page, own parameters, token.
        const QString token = "&user=u%40example.com&zeta=z%261&alpha=a%20b&hmacsession=ab%2Bc%2Fd%3D%3D";
        const QString page = Partner::baseUrl + "/account/autologin.aspx?";
        EventHandler* events = h.controller.events();
        SystemTray* tray = SystemTray::instance();
        // A local path may contain anything: & and = would add a parameter, # would cut the query
        // off, and the literal "%20" must become "%2520" or the site would decode it to a space.
        const QString hostilePath = "/home/u/a b&c=d#e?f%20";
        const QString encodedPath = "%2Fhome%2Fu%2Fa%20b%26c%3Dd%23e%3Ff%2520";
        struct Row {
            const char* what;
            std::function<void()> action;
            QString url;
        };
        // Each row pairs a signal with the one URL it may open. An empty share token leaves
        // xShareToken out altogether, as "show" against "show hostile" tells. For the sync share
        // only the last folder name is sent, so "/home/u/my share&x=1/" gives "my%20share%26x%3D1"
        // despite the closing slash. The last three rows carry no token, as they open no signed-in
        // page.
        const QList<Row> rows = {
            {"cloud home", [tray] { Q_EMIT tray->openCloudHomeClicked(); }, page + "tab=1" + token},
            {"account usage", [tray] { Q_EMIT tray->accountUsageClicked(); }, page + "tab=4" + token},
            {"upgrade", [] { Q_EMIT GeneralTab::instance()->upgradeAccountClicked(); }, page + "tab=4" + token},
            {"accept share", [tray] { Q_EMIT tray->acceptShare(); }, page + "tab=listshares" + token},
            {"manage backups", [tray] { Q_EMIT tray->manageBackupsClicked(); },
             page + "tab=managebackups&deviceid=0" + token},
            {"resource usage", [] { Q_EMIT AdvancedTab::instance()->openResourceUsageClicked(); },
             page + "tab=resourceusage&deviceid=0" + token},
            {"backup job", [events, hostilePath] { Q_EMIT events->sigCreateBackupJob(hostilePath); },
             page + "tab=createbackupjob&deviceid=0&path=" + encodedPath + token},
            {"create backup", [events, hostilePath] { Q_EMIT events->sigCreateBackup(hostilePath); },
             page + "tab=createbackupjob&deviceid=0&path=" + encodedPath + token},
            {"add to backup", [events, hostilePath] { Q_EMIT events->sigAddToBackup(hostilePath); },
             page + "tab=addtobackup&deviceid=0&path=" + encodedPath + token},
            {"show", [events] { Q_EMIT events->sigShowOnSite("/My Computers/pc/a&b", "show", "12", ""); },
             page + "tab=showonsite&path=%2FMy%20Computers%2Fpc%2Fa%26b&mode=show&objectid=12" + token},
            {"show hostile", [events] { Q_EMIT events->sigShowOnSite("/c", "archived&x=1", "12#", "t+k/="); },
             page + "tab=showonsite&path=%2Fc&mode=archived%26x%3D1&objectid=12%23&xShareToken=t%2Bk%2F%3D" + token},
            {"shared link", [events] { Q_EMIT events->sigGetSharedLink("/c/d", "99"); },
             page + "tab=showonsite&path=%2Fc%2Fd&mode=sharedlink&objectid=99" + token},
            {"sync share", [events] { Q_EMIT events->sigCreateSyncShare("/home/u/my share&x=1/", "{g-1}"); },
             page + "tab=syncshare&objectname=my%20share%26x%3D1&objectguid=%7Bg-1%7D" + token},
            {"forgot password", [] { Q_EMIT Wizard::instance()->forgotPasswordLinkClicked(); },
             Partner::forgotPasswordUrl},
            {"support", [tray] { Q_EMIT tray->supportPageClicked(); }, Partner::supportUrl},
            {"runtime folder", [tray] { Q_EMIT tray->openRuntimeClicked(); },
             QString::fromUtf8(QUrl::fromLocalFile(Settings::getSettingsPath()).toEncoded())},
        };
        g_messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        for (const Row& row : rows) {
            const QString opened = openedBy(recorder, row.action);
            // Compared by hand and not with QCOMPARE, which would return from the function on a
            // mismatch and leave the recording handler installed; it is put back before QFAIL
            // returns.
            if (opened != row.url) {
                qInstallMessageHandler(previous);
                QFAIL(qPrintable(QString("%1: %2").arg(row.what, opened)));
            }
        }
        qInstallMessageHandler(previous);
        const QString log = g_messages.join('\n');
        // Shows that the openings were logged at all. On an empty log the search for secrets below
        // would pass without proving anything.
        QVERIFY2(log.contains("Trying to open URL:"), qPrintable(log));
        // The session value is looked for both raw and encoded, and "autologin.aspx?" with its
        // question mark catches a logged query even if the values in it were changed.
        for (const char* secret : {"ab+c", "ab%2Bc", "autologin.aspx?", "t+k", "xShareToken"})
            QVERIFY2(!log.contains(secret), secret);
    }

    void rootFolderIsTheLevelAboveTheSyncFolder()
    {
        OpenRecorder recorder;
        Harness h;
        g_messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        // No sync folder is set yet, so there is no level above it: nothing may open and the log
        // has to say why.
        const QString none = openedBy(recorder, [] { Q_EMIT SystemTray::instance()->openLocalHomeClicked(); });
        qInstallMessageHandler(previous);
        QVERIFY(none.isEmpty());
        QVERIFY(g_messages.join('\n').contains("SyncDir is not set"));
        // The parent is what opens: for ".../a b/c/Sync" it is ".../a b/c". The space in the path
        // checks that the folder becomes a proper file URL.
        const QString sync = qvtest::home() + "/a b/c/Sync";
        QVERIFY(QDir().mkpath(sync));
        Settings::setSyncDir(sync);
        QCOMPARE(openedBy(recorder, [] { Q_EMIT AdvancedTab::instance()->collectLogsClicked(); }),
                 QString::fromUtf8(QUrl::fromLocalFile(qvtest::home() + "/a b/c").toEncoded()));
    }

    void shareFolderStaysInsideTheSyncFolder()
    {
        QTemporaryDir outside;
        const QString sync = qvtest::home() + "/Sync";
        QVERIFY(QDir().mkpath(sync));
        // QFile::link fails when the name is taken, so a link left in the home folder has to go
        // first.
        QFile::remove(sync + "/link");
        // A link below the sync folder that leads out of it. Its path looks harmless as text, so
        // the "/Sync/link/x" row passes only if links are resolved.
        QVERIFY(QFile::link(outside.path(), sync + "/link"));
        struct Row {
            QString syncDir;
            QString objectPath;
            QString folder;
        };
        // The first part of an object path names the sync folder itself and is not repeated:
        // "/Sync/a/b" below ".../Sync" gives ".../Sync/a/b". Doubled and closing slashes are
        // dropped, but a "." or ".." part refuses the path, even "/Sync/./a", which would stay
        // inside. A null character is refused too, as is a sync folder that is empty or relative.
        // An empty result means no folder.
        const Row rows[] = {
            {sync, "/Sync/a/b", sync + "/a/b"},
            {sync, "Sync//a/b/", sync + "/a/b"},
            {sync, "/Sync", sync},
            {sync + "/", "/Sync/a", sync + "/a"},
            {sync, "/Sync/../etc", ""},
            {sync, "/Sync/a/../../x", ""},
            {sync, "/Sync/./a", ""},
            {sync, "/../a", ""},
            {sync, "..", ""},
            {sync, QString("/Sync/a") + QChar(0) + "b", ""},
            {sync, "/Sync/link/x", ""},
            {sync, "", ""},
            {"", "/Sync/a", ""},
            {"Sync", "/Sync/a", ""},
        };
        for (const Row& row : rows)
            QVERIFY2(Controller::shareFolder(row.syncDir, row.objectPath) == row.folder, qPrintable(row.objectPath));
    }

    void shareListMakesFoldersAndShowsOffers()
    {
        const QString root = qvtest::home() + "/shares";
        // Folders from an earlier run would make the checks below pass without the Controller
        // having made anything.
        QDir(root).removeRecursively();
        const QString sync = root + "/Sync";
        QVERIFY(QDir().mkpath(sync));
        auto share = [](const QString& path, bool own, int state) {
            Rest::Share s;
            s.objectPath = path;
            s.isOwner = own;
            s.state = state;
            return s;
        };
        struct Row {
            QString syncDir;
            QList<Rest::Share> shares;
            QStringList made;
            bool offer;
        };
        // The offer follows a share that is not the user's own and has state 1: "theirs" shows it,
        // while own shares with state 1 and others' shares with state 2 or 0 do not. Folders are
        // made whatever the state or owner. A path that leads out of the sync folder gets no
        // folder, yet its offer still shows.
        const Row rows[] = {
            {sync, {share("/Sync/mine/deep", true, 1), share("/Sync/theirs", false, 1)}, {"Sync/mine/deep", "Sync/theirs"}, true},
            {sync, {share("/Sync/own", true, 1), share("/Sync/old", false, 2), share("/Sync/new", false, 0)},
             {"Sync/own", "Sync/old", "Sync/new"}, false},
            {sync, {share("/Sync/../escape", false, 1), share("/Sync/x/../../escape2", true, 0)}, {}, true},
            // No sync folder known: no folder anywhere, the offer still shows.
            {"", {share("/Sync/nowhere", false, 1)}, {}, true},
        };
        for (const Row& row : rows) {
            // The tray is a singleton, so without a reset the offer of one row could still be
            // visible in the next.
            ctrltest::resetWorld();
            Settings::setSyncDir(row.syncDir);
            Harness h;
            Q_EMIT h.controller.rest()->sigSyncShares(row.shares);
            QCOMPARE(SystemTray::instance()->getAcceptShareItemVisible(), row.offer);
            for (const QString& made : row.made)
                QVERIFY2(QFileInfo(root + "/" + made).isDir(), qPrintable(made));
            // Places a folder would land if the paths were joined without a check:
            // "/Sync/../escape" resolves to "escape" beside Sync, and with an empty sync folder
            // "nowhere" could end up in the working directory.
            QVERIFY(!QFileInfo::exists(root + "/escape"));
            QVERIFY(!QFileInfo::exists(root + "/escape2"));
            QVERIFY(!QFileInfo::exists(qvtest::home() + "/escape"));
            QVERIFY(!QFileInfo::exists(QDir::currentPath() + "/nowhere"));
        }
    }

    void fileManagerCommandsReachTheDaemon()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{204, {}}); });
        Harness h;
        h.controller.rest()->port = server.port();
        QSignalSpy asked(&h.controller, &Controller::sharePasswordRequested);
        g_messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        // Three of these seven events lead to a request. "Restore" with a capital is still
        // understood, and an empty path list sends nothing.
        deliver(h.controller, {{"type", "backup"}, {"localPaths", QJsonArray{"/home/u/a b", "/home/u/c"}}});
        deliver(h.controller, {{"type", "Restore"}, {"localPaths", QJsonArray{"/home/u/x"}}, {"objectIds", QJsonArray{1}}});
        deliver(h.controller, {{"type", "backup"}, {"localPaths", QJsonArray{}}});
        // Asks for the password at once; the next event, with id 13, has to wait for that answer,
        // so the count stays at 1 below.
        deliver(h.controller, {{"type", "sharePassword"}, {"localPaths", QJsonArray{"/x"}}, {"objectIds", QJsonArray{11, 12}}});
        deliver(h.controller, {{"type", "sharePassword"}, {"localPaths", QJsonArray{"/y"}}, {"objectIds", QJsonArray{13}}});
        deliver(h.controller, {{"type", "sharePassword"}, {"localPaths", QJsonArray{"/z"}}, {"objectIds", QJsonArray{}}});
        // None of these is a usable id: a word, a negative number, zero and a number far beyond an
        // integer's range. The event must neither ask nor join the waiting shares.
        deliver(h.controller, {{"type", "sharePassword"}, {"objectIds", QJsonArray{"abc", -3, 0, 1.5e300}}});
        QCOMPARE(asked.count(), 1);
        h.controller.answerSharePassword(true, "S3cret pw");
        // The next waiting share asks again; cancelled, it sends nothing.
        QCOMPARE(asked.count(), 2);
        h.controller.answerSharePassword(false, QString());
        // Still 2 after the cancel, so nothing else was waiting: the events with no usable id were
        // never queued. The answer that follows belongs to no question and must send nothing.
        QCOMPARE(asked.count(), 2);
        h.controller.answerSharePassword(true, "unasked");
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 3, qvtest::CHILD_LIMIT_MS);
        // The wait above ends as soon as the third request is in. This pause gives a wrong fourth
        // one time to arrive before the count is compared again.
        QTest::qWait(100);
        qInstallMessageHandler(previous);
        QCOMPARE(server.requests.size(), 3);
        QCOMPARE(body(server, "/rest/backup"), QString("{\"localPaths\":[\"/home/u/a b\",\"/home/u/c\"]}"));
        // The object ids of the event are left out and keepOriginal is added. Comparing whole
        // texts works because QJsonObject keeps its keys sorted.
        QCOMPARE(body(server, "/rest/restore"), QString("{\"keepOriginal\":true,\"localPaths\":[\"/home/u/x\"]}"));
        QCOMPARE(body(server, "/rest/share"), QString("{\"objectIds\":[11,12],\"password\":\"S3cret pw\"}"));
        // The recording ran until the answers were in, so the sending of the request is covered as
        // well.
        QVERIFY(!g_messages.join('\n').contains("S3cret"));
    }

    // A page answers the password question through the Controller's QML singleton.
    void sharePasswordFromAPage()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{204, {}}); });
        Harness h;
        h.controller.rest()->port = server.port();
        // Declared after the Harness and so destroyed before it: the page and its connection are
        // gone when the Controller goes.
        QQmlEngine engine;
        QQmlComponent component(&engine);
        // The page answers from inside the signal's handler, so answerSharePassword runs before
        // the emission has returned. The Controller must have noted the waiting share before it
        // asks, or this answer would count as unasked.
        component.setData("import QtQml 2.12\n"
                          "import QuovaneQml.Controller 1.0 as Ctrl\n"
                          "QtObject {\n"
                          "    property int asked: 0\n"
                          "    property var c: Connections { target: Ctrl.Controller;\n"
                          "        function onSharePasswordRequested() { asked += 1; Ctrl.Controller.answerSharePassword(true, \"from page\") } }\n"
                          "}\n",
                          QUrl());
        // The caller owns what create returns. It is null when the QML does not load, for instance
        // if the singleton is not registered, and errorString then tells why.
        std::unique_ptr<QObject> page(component.create());
        QVERIFY2(page, qPrintable(component.errorString()));
        // An id may come as text: "77" is sent as the number 77, unlike "abc" in the test above.
        deliver(h.controller, {{"type", "sharePassword"}, {"objectIds", QJsonArray{"77"}}});
        QCOMPARE(page->property("asked").toInt(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(body(server, "/rest/share"), QString("{\"objectIds\":[77],\"password\":\"from page\"}"));
    }

    void sharedLinkIsOpenedAndCopied()
    {
        OpenRecorder recorder;
        Harness h;
        QSignalSpy ready(&h.controller, &Controller::sharedLinkReady);
        struct Row {
            QJsonValue linkId;
            QString url;
        };
        const QString links = Partner::baseUrl + "/links.aspx?t=";
        // A link id is a number or a text of letters, digits, "-" and "_". Anything that could
        // change the URL's path or query, a negative number or a missing id opens nothing and
        // announces nothing.
        const Row rows[] = {
            {12345, links + "12345"},
            {"ab-C_9", links + "ab-C_9"},
            {"../x?y=1", ""},
            {"a b", ""},
            {-4, ""},
            {QJsonValue(), ""},
        };
        for (const Row& row : rows) {
            ready.clear();
            QJsonObject event{{"type", "success"}, {"sourceType", "share"}};
            // The row without an id leaves the key out of the event altogether instead of sending
            // a JSON null.
            if (!row.linkId.isNull())
                event.insert("linkId", row.linkId);
            QCOMPARE(openedBy(recorder, [&] { deliver(h.controller, event); }), row.url);
            QCOMPARE(ready.count(), row.url.isEmpty() ? 0 : 1);
            if (!row.url.isEmpty())
                QCOMPARE(QGuiApplication::clipboard()->text(), row.url);
        }
    }

    void preferenceSwitches()
    {
        Harness h;
        AdvancedTab* tab = AdvancedTab::instance();
        // Off, on and off again, so both directions are seen whatever the state at the start.
        for (const bool on : {false, true, false}) {
            Q_EMIT tab->toggleNotifications(on);
            QCOMPARE(MainItem::instance()->getNotificationsEnabled(), on);
            QCOMPARE(Settings::read("qvNotifications"), QString(on ? "true" : "false"));
            Q_EMIT tab->toggleVerboseLogging(on);
            QCOMPARE(Settings::read("qvVerboseLogging"), QString(on ? "true" : "false"));
            QCOMPARE(Log::verboseLogging, on);
        }
        Log::setVerbose(false);
    }

    void startAtLogIn()
    {
        QTemporaryDir installed;
        Harness h;
        // The installed entry is looked for in a temporary folder, so the result does not depend
        // on what the machine has installed.
        h.controller.desktopEntryFolder = installed.path();
        const QString source = installed.path() + "/CtrlStub.desktop";
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart";
        const QString entry = folder + "/CtrlStub.desktop";
        // The first step has to make this folder itself.
        QDir(folder).removeRecursively();
        auto writeSource = [&source](const QByteArray& text) {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
        };
        AdvancedTab* tab = AdvancedTab::instance();
        struct Step {
            QByteArray installedText; // empty: no installed entry
            bool enable;
            QString entryText;        // empty: no autostart entry
        };
        // The program's path is quoted in Exec because it may contain spaces.
        const QString generated = QString("[Desktop Entry]\nType=Application\nName=%1\nExec=\"%2\"\nX-GNOME-Autostart-enabled=true\n")
                                      .arg(Partner::applicationDisplayName, QCoreApplication::applicationFilePath());
        // The steps build on each other through the autostart folder: the second still reads
        // "first" only because the entry copied by the first step is there. They cannot be
        // reordered or run alone.
        const Step steps[] = {
            {"first", true, "first"},   // the folder is made and the entry copied
            {"second", true, "first"},  // an existing entry stays
            {"second", false, ""},      // disabled: removed
            {"second", false, ""},      // nothing to remove: only the setting
            {"", true, generated},      // no installed entry: one naming this program
        };
        for (const Step& step : steps) {
            // Removed before each step, so an empty installedText really means that no entry is
            // installed and not that the last one remains.
            QFile::remove(source);
            if (!step.installedText.isEmpty())
                writeSource(step.installedText);
            Q_EMIT tab->toggleAutoStart(step.enable);
            QCOMPARE(Settings::read("qvAutoStart"), QString(step.enable ? "true" : "false"));
            QCOMPARE(qvtest::fileText(entry), step.entryText);
            // The text alone cannot tell an empty entry from a removed one, so existence is
            // checked too.
            QCOMPARE(QFileInfo::exists(entry), !step.entryText.isEmpty());
        }
    }

    void serviceTabHandsTheDaemonOver()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{204, {}}); });
        qputenv("QV_CTRL_PORT", QByteArray::number(server.port()));
        Harness h;
        CoreProcess* core = h.controller.core();
        // Not running: nothing is asked.
        Q_EMIT ServiceTab::instance()->stopCoreIfRunning();
        core->start();
        QVERIFY(core->isRunning() && core->setToStart);
        h.controller.rest()->port = core->getPort();
        Q_EMIT ServiceTab::instance()->stopCoreIfRunning();
        // Handing over means two things: the daemon is asked to stop through REST, and the
        // Controller's side no longer wants it running, so its end does not bring it back.
        QVERIFY(!core->setToStart);
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(server.requests.first().method, QByteArray("DELETE"));
        QCOMPARE(server.requests.first().path, QByteArray("/rest/process"));
        Q_EMIT ServiceTab::instance()->startCoreIfStopped();
        // Taking the daemon back restores the wish to run it and marks that the start follows the
        // service.
        QVERIFY(core->setToStart && core->startAfterService);
        core->stop();
    }
};

// The class with Q_OBJECT is defined in a .cpp, so the output of moc has to be included below it;
// without that the slots and signals' meta-object would not link.
QV_GUI_TEST(ControllerPagesTest)
#include "ControllerPagesTest.moc"
