// The desktop application end to end, on a real display (Xvfb) with a private session bus and a
// temporary home: the application object and start-up of the program itself, the real daemon
// beside it (Quovane-Core) and the local cloud emulator, a recording xdg-open first on PATH. The
// cases build on one another, in the order a user meets them: the wizard at the first start; the
// sign-in starting the daemon with its options and no secret; the folder page's Launch making
// the default jobs, which the emulator stores; a file-manager "show" command opening the signed-in
// page; the Advanced tab's verbose-logging box switching the running daemon's trace off and on; a
// second program start handing a web link over, whose file arrives; and Quit stopping the daemon
// through its local server.
#include "DesktopTest.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <fmt/format.h>

#include <csignal>
#include <functional>

#include "Controller.h"
#include "CoreProcess.h"
#include "MainItem.h"
#include "Partner.h"
#include "ProgressTab.h"
#include "QuovaneLinuxApp.h"
#include "QuovaneLinuxAppStart.h"
#include "Settings.h"
#include "SystemTray.h"
#include "WebHandler.h"
#include "Wizard.h"

namespace {

const QString USER = QStringLiteral("desk.top+e2e@example.com");
const QString PASSWORD = QStringLiteral("Desk pw \"7\" secret");

QString fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
}

// The words of a live process's command line, as every local user can read them. (Split as bytes:
// QString::fromUtf8 of a QByteArray stops at its first NUL.)
QStringList commandLineOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    QStringList words;
    for (const QByteArray& word : bytes.split('\0'))
        words << QString::fromUtf8(word);
    return words;
}

// The end of the application's log, for the messages of failed checks.
QString logTail()
{
    return fileText(Settings::getLogPath() + "ui.log").right(6000);
}

QString daemonLogFile()
{
    return Settings::getSettingsPath() + "/var/log/Quovane-Core.log";
}

// The end of the daemon's log.
QString daemonLogTail()
{
    return fileText(daemonLogFile()).right(6000);
}

// What the daemon's log gained since it was the given size (all of it once the log was rotated).
QString daemonLogSince(qint64 size)
{
    QFile file(daemonLogFile());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    if (file.size() >= size)
        file.seek(size);
    return QString::fromUtf8(file.readAll());
}

qint64 fileSize(const QString& path)
{
    return QFileInfo(path).size();
}

bool processAlive(qint64 pid)
{
    return QFile::exists(QStringLiteral("/proc/%1").arg(pid)) &&
           !fileText(QStringLiteral("/proc/%1/stat").arg(pid)).contains(") Z ");
}

// The visible window of the pages whose object name is given.
QQuickWindow* visibleWindow(const QString& objectName)
{
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        if (quick && quick->isVisible() && quick->objectName() == objectName)
            return quick;
    }
    return nullptr;
}

// The first item below the root (itself included) that passes the test, depth first.
QQuickItem* findItem(QQuickItem* root, const std::function<bool(QQuickItem*)>& test)
{
    if (!root)
        return nullptr;
    if (test(root))
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, test))
            return found;
    }
    return nullptr;
}

// A visible, enabled item of the window by object name (or, with an empty name, by its text).
QQuickItem* pageItem(QQuickWindow* window, const QString& objectName, const QString& text = QString())
{
    if (!window)
        return nullptr;
    return findItem(window->contentItem(), [&](QQuickItem* item) {
        if (!item->isVisible() || !item->isEnabled())
            return false;
        return objectName.isEmpty() ? item->property("text").toString() == text : item->objectName() == objectName;
    });
}

// A user's click in the middle of the item.
void click(QQuickWindow* window, QQuickItem* item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Only ends a hung wait: on a loaded machine a window's activation or a page's change may take
// many seconds.
constexpr int EVENT_LIMIT_MS = 120000;

// A user's typing (of plain ASCII) into the field, in place of what it held; whether the field
// then holds the text. Keys go to the window's focused item, which it has only once the X server
// made the window active: a key sent before goes nowhere.
bool typeInto(QQuickWindow* window, QQuickItem* field, const QString& text)
{
    window->requestActivate();
    if (!QTest::qWaitForWindowActive(window, EVENT_LIMIT_MS))
        return false;
    field->forceActiveFocus();
    if (!QTest::qWaitFor([field] { return field->hasActiveFocus(); }, EVENT_LIMIT_MS))
        return false;
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Delete);
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
    return field->property("text").toString() == text;
}

// With QV_SCREENSHOT_DIR set, the window is saved there as <name>.png once it has drawn itself.
void screenshot(QQuickWindow* window, const QString& name)
{
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (folder.isEmpty() || !window)
        return;
    QDir().mkpath(folder);
    window->requestActivate();
    QTest::qWait(800);
    const QImage image = window->grabWindow();
    QVERIFY2(!image.isNull() && image.save(folder + "/" + name + ".png"), qPrintable(name));
}

} // namespace

DesktopTest::DesktopTest(QuovaneLinuxApp& app, QString home, QString stubs)
    : m_app(app), m_home(std::move(home)), m_stubs(std::move(stubs))
{
}

DesktopTest::~DesktopTest() = default;

QString DesktopTest::openedUrls() const
{
    return fileText(m_stubs + "/xdg-open.calls");
}

// One call of the daemon's local server; the reply's status and body.
QPair<int, QByteArray> DesktopTest::localCall(const QByteArray& method, const QString& path, const QByteArray& body)
{
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(Settings::readWebPort()).arg(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = network.sendCustomRequest(request, method, body);
    QElapsedTimer clock;
    clock.start();
    while (!reply->isFinished() && !clock.hasExpired(10000))
        QTest::qWait(20);
    const QPair<int, QByteArray> result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->abort();
    delete reply;
    return result;
}

void DesktopTest::initTestCase()
{
    m_emulator = std::make_unique<qv::test::Emulator>();
    m_emulator->control("POST", "/accounts", {{"email", USER.toStdString()}, {"password", PASSWORD.toStdString()}});
    const QString url = QString::fromStdString(m_emulator->baseUrl());
    const QString ca = QString::fromStdString(m_emulator->caFile());

    // The application's own settings point the daemon (and the web-link child) at the emulator,
    // and the web site's pages too: nothing leaves this machine. The daemon asks for the service's
    // device actions every second, and takes changed files after a second's calm, instead of 30.
    Partner::loadApplicationSettings();
    Settings::write("qvCoreParams",
                    QStringLiteral("ServiceRestUrl=%1 ServiceWebUrl=%1 S3Endpoint=%1 SslCaFile=%2 ForceHostname=qvtest-desktop "
                                   "CreateLogSymlink=no Singleton=no FallbackDns=no FallbackDnsServers=127.0.0.1 Autoupgrade=no "
                                   "DeviceActionsCheckInterval=1 FSCutoffInterval=1")
                        .arg(url, ca));
    Settings::write("qvBaseUrl", url);

    m_raised = std::make_unique<QSignalSpy>(Wizard::instance(), &Wizard::raiseWindow);
    m_start = std::make_unique<QuovaneLinuxAppStart>(m_app, QStringList{QCoreApplication::applicationFilePath()});
    QVERIFY2(!m_start->finished(), qPrintable(QStringLiteral("ended with %1: %2").arg(m_start->exitCode())
                                                 .arg(fileText(Settings::getLogPath() + "ui.log").right(3000))));
    QVERIFY(m_app.isPrimary());
    QCOMPARE(Partner::baseUrl, url);
}

void DesktopTest::cleanupTestCase()
{
    m_start.reset();
    // The logs of the application and its daemon stay in the working folder for a look after a run.
    const QString kept = QDir::currentPath() + "/integration_desktop-logs";
    QDir(kept).removeRecursively();
    QDir().mkpath(kept);
    QDirIterator logs(Settings::getSettingsPath(), {"*.log", "*.log.*"}, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        const QString log = logs.next();
        QFile::copy(log, kept + "/" + QFileInfo(log).fileName());
    }
    m_emulator.reset();
}

// No credentials stored: the sign-in wizard comes up.
void DesktopTest::firstStartShowsTheWizard()
{
    QCOMPARE(m_raised->count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindow(QStringLiteral("wizardWindow")) != nullptr, 10000);
    QVERIFY(pageItem(visibleWindow(QStringLiteral("wizardWindow")), "signInButton") == nullptr);
    QVERIFY(pageItem(visibleWindow(QStringLiteral("wizardWindow")), "emailField") != nullptr);
    QVERIFY(!m_start->controller()->core()->isRunning());
    screenshot(visibleWindow(QStringLiteral("wizardWindow")), "wizard-sign-in");
}

// The program started for one service control command carries it out and ends at once, though
// this process is the running instance.
void DesktopTest::serviceControlRunEndsAtOnce()
{
    const QString configuration = m_home + "/.local/share/Quovane/TestApp-Core.config";
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(QStringLiteral(QV_DESKTOP_PROGRAM),
              {"service", "configure", "TestApp", "TestMaker", "{\"UserName\":\"service.user@example.com\"}"});
    QTRY_VERIFY_WITH_TIMEOUT(run.state() == QProcess::NotRunning, 20000);
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    QVERIFY2(fileText(configuration).contains("service.user@example.com"), qPrintable(configuration));
    QVERIFY(QFile::remove(configuration));
}

// The sign-in page's fields and button: the daemon starts with the options of the desktop
// application, and nothing secret on its command line, and the account signs in.
void DesktopTest::signingInStartsTheDaemon()
{
    QSignalSpy newDevice(Wizard::instance(), &Wizard::newDeviceLogin);
    QQuickWindow* wizard = visibleWindow(QStringLiteral("wizardWindow"));
    QVERIFY(wizard);
    QQuickItem* email = pageItem(wizard, "emailField");
    QQuickItem* password = pageItem(wizard, "passwordField");
    QVERIFY(email && password);
    QVERIFY(typeInto(wizard, email, USER));
    QVERIFY(typeInto(wizard, password, PASSWORD));
    QCOMPARE(MainItem::instance()->getUserNameProperty(), USER);
    QQuickItem* signIn = pageItem(wizard, "signInButton");
    QVERIFY(signIn);
    click(wizard, signIn);

    CoreProcess* core = m_start->controller()->core();
    QTRY_VERIFY_WITH_TIMEOUT(core->isRunning() && core->getPort() != 0, 30000);
    const QStringList words = commandLineOf(core->getPid());
    QVERIFY2(words.value(0).endsWith("/Quovane-Core"), qPrintable(words.join(' ')));
    QVERIFY2(words.mid(1, 3) == (QStringList{"-b", "-c", "none"}), qPrintable(words.join(' ')));
    for (const QString& option : {QStringLiteral("WebUIPort=%1").arg(Settings::startingPortSetting()),
                                  QStringLiteral("AppRoot=") + Settings::getSettingsPath(), QStringLiteral("RichUI=True"),
                                  QStringLiteral("ParentPid=%1").arg(QCoreApplication::applicationPid()),
                                  QStringLiteral("ApiKeyAlias=Quovane"), QStringLiteral("uiVersion=8.4.0")})
        QVERIFY2(words.contains(option), qPrintable(option + " not in " + words.join(' ')));
    const QString line = words.join(' ');
    for (const QString& secret : {PASSWORD, QStringLiteral("secret"), QStringLiteral("Password"), QStringLiteral("pass=")})
        QVERIFY2(!line.contains(secret), qPrintable(line));
    QCOMPARE(Settings::readWebPort(), int(core->getPort()));

    // A new device: the folder page follows.
    QTRY_VERIFY2_WITH_TIMEOUT(newDevice.count() == 1, qPrintable(logTail()), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(pageItem(wizard, "folderField") != nullptr, 10000);
    screenshot(wizard, "wizard-folder");
}

// The folder page: Launch makes the default jobs in the chosen folder and the daemon sends them to
// the service, which stores them.
void DesktopTest::launchCreatesTheDefaultJobs()
{
    const QString chosen = m_home + "/Chosen place";
    QDir().mkpath(chosen);
    QQuickWindow* wizard = visibleWindow(QStringLiteral("wizardWindow"));
    QVERIFY(wizard);
    QQuickItem* folder = pageItem(wizard, "folderField");
    QVERIFY(folder);
    QVERIFY(typeInto(wizard, folder, chosen));
    QTRY_VERIFY_WITH_TIMEOUT(pageItem(wizard, "folderNextButton") != nullptr, EVENT_LIMIT_MS);
    click(wizard, pageItem(wizard, "folderNextButton"));
    // The tour's pages, each with its Next, up to the last page's Launch. The pages lie in one
    // layout, whose click shows the next page at once.
    for (int page = 0; page < 8 && !pageItem(wizard, "launchButton"); ++page) {
        QQuickItem* next = pageItem(wizard, QString(), "Next");
        QVERIFY2(next, "a tour page without Next");
        click(wizard, next);
    }
    QTRY_VERIFY_WITH_TIMEOUT(pageItem(wizard, "launchButton") != nullptr, EVENT_LIMIT_MS);
    screenshot(wizard, "wizard-launch");
    click(wizard, pageItem(wizard, "launchButton"));
    QCOMPARE(Wizard::instance()->getFolderPathProperty(), chosen);

    const QString backup = QDir::cleanPath(chosen + "/" + Partner::rootFolderName + "/" + Partner::defaultJobName);
    QTRY_VERIFY_WITH_TIMEOUT(QDir(backup).exists(), 10000);
    // The service's copy of the device's backup configuration holds the new job's folder.
    const auto storedJobFolder = [&] {
        for (const auto& device : m_emulator->control("GET", "/accounts/" + USER.toStdString() + "/devices")) {
            const auto path = fmt::format("/devices/{}/backup-configuration", device.at("deviceId").dump());
            try {
                if (m_emulator->control("GET", path).dump().find(backup.toStdString()) != std::string::npos)
                    return true;
            } catch (const std::exception&) {
                // Not stored yet.
            }
        }
        return false;
    };
    bool stored = false;
    for (int i = 0; i < 60 && !stored; ++i) {
        stored = storedJobFolder();
        if (!stored)
            QTest::qWait(500);
    }
    QVERIFY2(stored, "no backup configuration with the default job reached the service");
    m_backupFolder = backup;
}

// A file-manager "show" command for a backed-up file opens the signed-in page of that file: the
// recording xdg-open gets the autologin URL, which the emulator's web site accepts.
void DesktopTest::showCommandOpensTheSignedInPage()
{
    QVERIFY(!m_backupFolder.isEmpty());
    const QString file = m_backupFolder + "/shown file.txt";
    static const char content[] = "bytes the web link brings back\n\0\x01\xff";
    m_fileContent = QByteArray(content, sizeof(content) - 1);
    writeFile(file, m_fileContent);
    const QJsonObject backupBody{{"localPaths", QJsonArray{file}}};
    const auto backup = localCall("POST", "/rest/backup", QJsonDocument(backupBody).toJson(QJsonDocument::Compact));
    QVERIFY2(backup.first / 100 == 2, backup.second.constData());

    // The daemon knows the file once its backup is done; until then the command reports an error.
    const QJsonObject show{{"type", "show"}, {"localPath", file}, {"showArchived", false}};
    QString opened;
    for (int i = 0; i < 60 && opened.isEmpty(); ++i) {
        localCall("POST", "/rest/event", QJsonDocument(show).toJson(QJsonDocument::Compact));
        for (int wait = 0; wait < 10 && opened.isEmpty(); ++wait) {
            QTest::qWait(200);
            opened = openedUrls().trimmed();
        }
    }
    QVERIFY2(!opened.isEmpty(), "xdg-open was not called");
    QCOMPARE(opened.count('\n'), 0);
    const QUrl url(opened);
    QCOMPARE(url.toString(QUrl::RemoveQuery), Partner::baseUrl + "/account/autologin.aspx");
    const QString query = url.query(QUrl::FullyEncoded);
    QVERIFY2(query.startsWith("tab=showonsite&path="), qPrintable(query));
    const QUrlQuery items(url);
    QCOMPARE(items.queryItemValue("mode"), QString("show"));
    QCOMPARE(items.queryItemValue("user", QUrl::FullyDecoded), USER);
    QVERIFY2(query.contains("&user=desk.top%2Be2e%40example.com&"), qPrintable(query));
    QVERIFY(!items.queryItemValue("hmacsession").isEmpty());
    m_objectId = items.queryItemValue("objectid").toLongLong();
    QVERIFY(m_objectId > 0);
    QVERIFY(!fileText(Settings::getLogPath() + "ui.log").contains("hmacsession"));

    // The emulator's web site signs the user in with it.
    QProcess curl;
    curl.start("curl", {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                        QString::fromStdString(m_emulator->caFile()), opened});
    QVERIFY(curl.waitForFinished(20000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("200"));
}

// A file manager's "share with a password" of a backed-up file asks for the password in a window
// of its own; Share makes the link, which the recording xdg-open gets. The password stays out of
// the log.
void DesktopTest::sharePasswordCommandAsksAndShares()
{
    QVERIFY(!m_backupFolder.isEmpty());
    QFile::remove(m_stubs + "/xdg-open.calls");
    QQuickWindow* window = nullptr;
    for (QObject* root : m_start->engine()->rootObjects()) {
        for (auto* found : root->findChildren<QQuickWindow*>(QStringLiteral("sharePasswordWindow")))
            window = found;
    }
    QVERIFY(window);
    QVERIFY(!window->isVisible());
    const QJsonObject command{{"type", "sharePassword"}, {"localPaths", QJsonArray{m_backupFolder + "/shown file.txt"}}};
    const auto posted = localCall("POST", "/rest/event", QJsonDocument(command).toJson(QJsonDocument::Compact));
    QVERIFY2(posted.first / 100 == 2, posted.second.constData());
    QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 30000);
    QVERIFY(QTest::qWaitForWindowExposed(window));

    const QString password = QStringLiteral("Link pw 4711");
    auto* field = window->findChild<QQuickItem*>(QStringLiteral("sharePasswordField"));
    auto* share = window->findChild<QQuickItem*>(QStringLiteral("sharePasswordShareButton"));
    QVERIFY(field && share);
    QVERIFY(typeInto(window, field, password));
    screenshot(window, "share-password");
    click(window, share);
    QTRY_VERIFY(!window->isVisible());

    QString opened;
    for (int wait = 0; wait < 150 && opened.isEmpty(); ++wait) {
        QTest::qWait(200);
        opened = openedUrls().trimmed();
    }
    QVERIFY2(opened.startsWith(Partner::baseUrl + "/links.aspx?t="), qPrintable(opened));
    QVERIFY(opened.size() > (Partner::baseUrl + "/links.aspx?t=").size());
    // The address opens the link's page at the service (the emulator here), as a browser asks it.
    QProcess curl;
    curl.start("curl", {"--silent", "--noproxy", "*", "--output", "/dev/null", "--write-out", "%{http_code}", "--cacert",
                        QString::fromStdString(m_emulator->caFile()), opened});
    QVERIFY(curl.waitForFinished(30000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("200"));
    QVERIFY(!fileText(Settings::getLogPath() + "ui.log").contains(password));
}

// The emulator's id of this device.
std::int64_t DesktopTest::deviceId() const
{
    for (const auto& device : m_emulator->control("GET", "/accounts/" + USER.toStdString() + "/devices")) {
        if (device.value("deviceName", "") == "qvtest-desktop")
            return device.at("deviceId").get<std::int64_t>();
    }
    return 0;
}

// The id of the default backup job in the daemon's job list (empty while it is not listed).
QString DesktopTest::defaultJobId()
{
    const auto jobs = localCall("GET", "/rest/jobs");
    for (const QJsonValue& element : QJsonDocument::fromJson(jobs.second).array()) {
        const QJsonObject report = element.toObject().value("report").toObject();
        if (element.toObject().value("jobType").toString() == "backup" &&
            report.value("jobName").toString() == Partner::defaultJobName)
            return report.value("jobId").toString();
    }
    return QString();
}

// The preferences window opens, and each of its tabs shows when its button is clicked. The
// service's start of the default job (a device action, as the web site's start button sends it)
// reaches the daemon; a folder of many new files comes into the job's folder, and the progress tab
// puts the backup in words while it goes on and says when it is done.
void DesktopTest::preferencesShowEveryTab()
{
    QVERIFY(!m_backupFolder.isEmpty());
    QString jobId;
    for (int i = 0; i < 40 && jobId.isEmpty(); ++i) {
        jobId = defaultJobId();
        if (jobId.isEmpty())
            QTest::qWait(250);
    }
    QVERIFY2(!jobId.isEmpty(), "the default job is not in the daemon's job list");
    const std::int64_t device = deviceId();
    QVERIFY(device > 0);
    m_emulator->control("POST", fmt::format("/devices/{}/actions", device),
                        {{"actionType", 1}, {"message", jobId.toStdString()}});
    const QString received = QStringLiteral("Device action StartBackup(%1) received").arg(jobId);
    QElapsedTimer clock;
    clock.start();
    while (!daemonLogTail().contains(received) && !clock.hasExpired(30000))
        QTest::qWait(200);
    QVERIFY2(daemonLogTail().contains(received), qPrintable(daemonLogTail()));

    // The new files arrive in one folder moved into the job's folder, which the job walks whole.
    // (Written one by one into a new folder there, the first few of them were never sent.)
    const int files = 600;
    const QString staging = m_home + "/many files";
    for (int i = 0; i < files; ++i)
        writeFile(QStringLiteral("%1/part %2.txt").arg(staging).arg(i), QByteArray::number(i).repeated(2000));
    QVERIFY(QDir().rename(staging, m_backupFolder + "/many"));

    QQuickWindow* preferences = nullptr;
    for (QObject* root : m_start->engine()->rootObjects()) {
        for (auto* window : root->findChildren<QQuickWindow*>(QStringLiteral("preferencesWindow")))
            preferences = window;
    }
    QVERIFY(preferences);
    QVERIFY(QMetaObject::invokeMethod(preferences, "showWindow"));
    QTRY_VERIFY(preferences->isVisible());
    // The tray's progress item opens the window on the progress tab.
    QVERIFY(QMetaObject::invokeMethod(preferences, "showProgress"));
    QCOMPARE(preferences->property("currentTab").toInt(), 2);
    // A wait of its own: QTRY_* would wait twice as long before it fails. While the job still
    // finds the new files it says that it counts them; then how many remain.
    const auto underWay = [] {
        const QString text = ProgressTab::instance()->getText();
        return text.contains("Remaining") || text.contains("still counting");
    };
    clock.restart();
    while (!underWay() && !clock.hasExpired(60000))
        QTest::qWait(100);
    QVERIFY2(underWay(), qPrintable(ProgressTab::instance()->getText() + "\n" + daemonLogTail()));
    screenshot(preferences, "progress-backup");
    // Still under way once the picture is taken: it shows the run, not its end.
    QVERIFY2(underWay(), qPrintable(ProgressTab::instance()->getText()));

    QStringList shown;
    const QObject* tabBar = preferences->property("header").value<QObject*>();
    QVERIFY(tabBar);
    const int count = tabBar->property("count").toInt();
    QVERIFY2(count >= 4, qPrintable(QString::number(count)));
    for (int index = 0; index < count; ++index) {
        QQuickItem* button = nullptr;
        QMetaObject::invokeMethod(const_cast<QObject*>(tabBar), "itemAt", Q_RETURN_ARG(QQuickItem*, button), Q_ARG(int, index));
        QVERIFY(button);
        if (!button->isVisible())
            continue;
        click(preferences, button);
        QTRY_COMPARE(preferences->property("currentTab").toInt(), index);
        const QString name = button->property("text").toString().toLower().replace(' ', '-');
        shown << name;
        if (name != "progress") {
            screenshot(preferences, "preferences-" + name);
            continue;
        }
        QQuickItem* text = nullptr;
        for (auto* item : preferences->findChildren<QQuickItem*>(QStringLiteral("progressText"))) {
            if (item->isVisible())
                text = item;
        }
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), ProgressTab::instance()->getText());
    }
    QVERIFY2(shown.contains("general") && shown.contains("advanced") && shown.contains("progress"),
             qPrintable(shown.join(',')));
    // The run ends with every new file sent, and the tab says so.
    const auto finished = [files] {
        const QString done = QStringLiteral("All backups completed. Transferred ");
        const QString text = ProgressTab::instance()->getText();
        return text.startsWith(done) && text.mid(done.size()).section(' ', 0, 0).toInt() >= files;
    };
    clock.restart();
    while (!finished() && !clock.hasExpired(120000))
        QTest::qWait(200);
    QVERIFY2(finished(), qPrintable(ProgressTab::instance()->getText() + "\n" + daemonLogTail()));
    QVERIFY(QMetaObject::invokeMethod(preferences, "close"));
    QTRY_VERIFY(!preferences->isVisible());
}

QQuickWindow* DesktopTest::preferencesWindow() const
{
    for (QObject* root : m_start->engine()->rootObjects()) {
        for (auto* window : root->findChildren<QQuickWindow*>(QStringLiteral("preferencesWindow")))
            return window;
    }
    return nullptr;
}

// The Advanced tab's verbose-logging box and the running daemon agree: unticked, the daemon stops
// writing TRACE lines and its network log at once; ticked again, it writes both. The account stays
// signed in throughout: the service's device actions still reach the daemon. The first time, the
// daemon gets to the stop request only after longer than the old guard of 5 s (it is held stopped,
// as a loaded machine holds it): its orderly end is awaited, not cut short. The preferences window
// stays open through both restarts.
void DesktopTest::verboseLoggingBoxReachesTheDaemon()
{
    const QString jobId = defaultJobId();
    QVERIFY2(!jobId.isEmpty(), "the default job is not in the daemon's job list");
    const std::int64_t device = deviceId();
    QVERIFY(device > 0);
    const QString netLog = Settings::getSettingsPath() + "/var/log/Quovane-Core.netlog";
    CoreProcess* core = m_start->controller()->core();
    QVERIFY(core->isRunning());

    QQuickWindow* preferences = preferencesWindow();
    QVERIFY(preferences);
    QVERIFY(QMetaObject::invokeMethod(preferences, "showWindow"));
    QTRY_VERIFY(preferences->isVisible());
    preferences->setProperty("currentTab", 1);
    QQuickItem* box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = pageItem(preferences, "verboseLoggingBox")) != nullptr, EVENT_LIMIT_MS);
    // No setting yet: the box shows verbose logging on, and the daemon writes its trace.
    QCOMPARE(box->property("checked").toBool(), true);
    QVERIFY2(daemonLogSince(0).contains(" | TRACE   | "), qPrintable(daemonLogTail()));

    QSignalSpy shownOrHidden(preferences, &QWindow::visibleChanged);
    for (const bool ticked : {false, true}) {
        const qint64 before = core->getPid();
        const qint64 endSize = fileSize(daemonLogFile());
        const bool held = !ticked;
        if (held) {
            QCOMPARE(::kill(pid_t(before), SIGSTOP), 0);
            QTimer::singleShot(7000, this, [before] { ::kill(pid_t(before), SIGCONT); });
        }
        click(preferences, box);
        QTRY_COMPARE(box->property("checked").toBool(), ticked);
        // A wait of its own: the daemon ends within seconds of the request (of its release).
        QElapsedTimer clock;
        clock.start();
        while (processAlive(before) && !clock.hasExpired(EVENT_LIMIT_MS))
            QTest::qWait(100);
        QVERIFY2(!processAlive(before), "the daemon started without the box's setting still runs");
        QVERIFY2(daemonLogSince(endSize).contains("Exit by user request"),
                 qPrintable((held ? "the held daemon was ended before it took the stop\n" : "") + logTail()));
        // The log from here on is the new daemon's; it starts its network log anew, or none.
        const qint64 logSize = fileSize(daemonLogFile());
        QTRY_VERIFY2_WITH_TIMEOUT(core->isRunning() && core->getPid() != before && core->getPort() != 0,
                                  qPrintable(logTail()), EVENT_LIMIT_MS);
        // Signed in again, it takes the service's next device action.
        m_emulator->control("POST", fmt::format("/devices/{}/actions", device),
                            {{"actionType", 1}, {"message", jobId.toStdString()}});
        const QString received = QStringLiteral("Device action StartBackup(%1) received").arg(jobId);
        clock.restart();
        while (!daemonLogSince(logSize).contains(received) && !clock.hasExpired(EVENT_LIMIT_MS))
            QTest::qWait(200);
        const QString written = daemonLogSince(logSize);
        QVERIFY2(written.contains(received), qPrintable(logTail() + "\n" + daemonLogTail()));
        QVERIFY2(written.contains(" | TRACE   | ") == ticked, qPrintable(written.right(6000)));
        QCOMPARE(QFileInfo(netLog).size() > 0, ticked);
        QCOMPARE(Settings::isLoggingVerbose(), ticked);
    }
    QVERIFY(preferences->isVisible());
    QCOMPARE(shownOrHidden.count(), 0);
    screenshot(preferences, "preferences-after-restart");
    QVERIFY(QMetaObject::invokeMethod(preferences, "close"));
    QTRY_VERIFY(!preferences->isVisible());
}

// A second start of the program with a web link hands it to this instance and ends; the transfer
// it starts brings the linked file into the folder chosen in the dialog.
void DesktopTest::secondInstanceHandsItsLinkOver()
{
    QVERIFY(m_objectId > 0);
    const auto minted = m_emulator->control(
        "POST", "/weblinks", {{"email", USER.toStdString()}, {"objectId", m_objectId}, {"direction", "0"}});
    // The web site names the object and its type in its links; the emulator's minted link lacks them.
    const QString link = QString::fromStdString(minted.at("link").get<std::string>()) +
                         "&objectname=shown%20file.txt&objectType=200";
    QVERIFY(link.startsWith("cloudfs://"));
    const QString target = m_home + "/Downloads here";
    QDir().mkpath(target);
    // The folder dialog's answer, as the transfer window gives it.
    connect(WebHandler::instance(), &WebHandler::chooseDownloadFolder, this,
            [target](int request, const QString&, const QString&) {
                WebHandler::instance()->downloadDialogAccepted(request, QUrl::fromLocalFile(target).toString());
            });

    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(QV_DESKTOP_PROGRAM), {link});
    // This process is the primary: only its event loop answers the second one.
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    const QString arrived = target + "/shown file.txt";
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(arrived) && QFileInfo(arrived).size() == m_fileContent.size(), 60000);
    QFile file(arrived);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), m_fileContent);
    QTRY_VERIFY_WITH_TIMEOUT(WebHandler::instance()->rowCount() == 1 &&
                                 !WebHandler::instance()->data(WebHandler::instance()->index(0), WebHandler::IsActiveRole).toBool(),
                             30000);
    QCOMPARE(WebHandler::instance()->data(WebHandler::instance()->index(0), WebHandler::ProgressTextRole).toString(),
             QString("Finished"));
    QVERIFY(!fileText(Settings::getLogPath() + "ui.log").contains("accesskey"));
    screenshot(visibleWindow(QStringLiteral("webHandlerWindow")), "transfers");
}

// Quit from the tray: the daemon is asked to end over its local server (DELETE /rest/process),
// ends by itself before the forced quit, qvWebPort is erased and the event loop ends.
void DesktopTest::quitStopsTheDaemon()
{
    CoreProcess* core = m_start->controller()->core();
    QVERIFY(core->isRunning());
    const qint64 pid = core->getPid();
    QVERIFY(Settings::contains("qvWebPort"));
    // Earlier daemons of this run were stopped the same way: only this one's lines count.
    const qint64 logSize = fileSize(daemonLogFile());
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(0, SystemTray::instance(), [] { Q_EMIT SystemTray::instance()->exitClicked(); });
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, &m_app, [this] { m_app.exit(99); });
    guard.start(20000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY2(clock.elapsed() < Settings::getCoreExitTimeout(), qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!Settings::contains("qvWebPort"));
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 5000);
    QVERIFY(!fileText(Settings::getLogPath() + "ui.log").contains("Core process exit timeout"));
    QVERIFY2(daemonLogSince(logSize).contains("Exit by user request. Exit code 0"), "the daemon did not get the stop request");
}

#include "moc_DesktopTest.cpp"
