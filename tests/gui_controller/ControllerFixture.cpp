/*
 * The pieces meet through the environment: FakeDaemon listens and exports its port in
 * QV_CTRL_PORT, the stub script prints that port when it is started, and REST requests sent there
 * get FakeDaemon's prepared answers. A FakeDaemon must therefore exist before the stub starts, and
 * installStubDaemon() must have run before a Harness initialises its Controller. Settings, tray,
 * tabs and wizard are shared by the whole process, which is why resetWorld() puts them back
 * between cases.
 */
#include "ControllerFixture.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include "AdvancedTab.h"
#include "EventHandler.h"
#include "GeneralTab.h"
#include "GuiTestMain.h"
#include "MainItem.h"
#include "Partner.h"
#include "ProgressTab.h"
#include "RestClient.h"
#include "RestEvent.h"
#include "Service.h"
#include "Settings.h"
#include "SystemTray.h"
#include "Wizard.h"

namespace ctrltest {

namespace {

void writeExecutable(const QString& path, const QByteArray& text)
{
    QFile file(path);
    // Removing first creates a new file, so a shell still running the old script goes on reading
    // the old text instead of a mixture.
    file.remove();
    if (!file.open(QIODevice::WriteOnly))
        qFatal("Cannot write %s", qPrintable(path));
    file.write(text);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString stubProgramPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/CtrlStub-Core");
}

} // namespace

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void storeCredentials()
{
    Settings::writeUserName("user@example.com");
    Settings::writeUserPassword("PASSWORD-1");
}

QJsonObject errorEvent(const QString& source, const QString& key)
{
    return {{"type", "error"}, {"sourceType", source}, {"errorKey", key}, {"errorMessage", "x"}};
}

QJsonObject successEvent(const QString& source)
{
    return {{"type", "success"}, {"sourceType", source}};
}

QString trayStatus()
{
    // Read by name at run time: if the property did not exist, this would give an empty string,
    // not a compile error.
    return SystemTray::instance()->property("statusText").toString();
}

FakeDaemon::FakeDaemon()
{
    server.setHandler([this](const FakeRequest& request) -> std::optional<FakeReply> {
        // Checked before everything else, so a held poll takes no batch from the queue. The
        // comparison covers the whole path with its query, while the events path below is matched
        // by its beginning.
        if (request.path == held)
            return std::nullopt;
        if (request.path.startsWith("/rest/events"))
            return FakeReply{200, batches.isEmpty() ? QByteArray("{}") : batches.takeFirst()};
        // Queues the events that follow a sign-in, then falls through to the plain "{}" answer.
        // afterLogin is kept, so each further login queues it again.
        if (request.method == "POST" && request.path == "/rest/user" && !afterLogin.isEmpty())
            batches << afterLogin;
        if (request.path == "/rest/jobs")
            return FakeReply{200, jobs};
        return FakeReply{200, "{}"};
    });
    qputenv("QV_CTRL_PORT", QByteArray::number(server.port()));
}

void FakeDaemon::release()
{
    // Requests are matched against held as it is now, so clear or change it only after this call.
    // While it stays set, later requests to the path are held too.
    for (int i = 0; i < server.requests.size(); ++i) {
        if (server.requests.at(i).path == held)
            server.answer(i, FakeReply{200, "{}"});
    }
}

QStringList FakeDaemon::paths(const QByteArray& method) const
{
    QStringList result;
    for (const FakeRequest& request : server.requests)
        if (request.method == method)
            result << QString::fromUtf8(request.path);
    return result;
}

// Gives the first matching request's body, not the latest; empty when there was no such request or
// it had no body.
QByteArray FakeDaemon::bodyOf(const QByteArray& method, const QByteArray& path) const
{
    for (const FakeRequest& request : server.requests)
        if (request.method == method && request.path == path)
            return request.body;
    return {};
}

void deliver(Controller& controller, const QJsonObject& event)
{
    Q_EMIT controller.rest()->sigEvents({Rest::Event(QString::fromUtf8(json(event)))});
}

void placeStubProgram(StubProgram program)
{
    switch (program) {
    case StubProgram::Missing:
        QFile::remove(stubProgramPath());
        return;
    case StubProgram::EndsAtOnce:
        writeExecutable(stubProgramPath(), "#!/usr/bin/env bash\nexit 1\n");
        return;
    case StubProgram::Stub:
        break;
    }
    // Where the script traps TERM, it sleeps in the background and waits: bash runs a trap only
    // after a foreground command ends, but a signal interrupts wait at once. The other branches
    // use exec, so the signal reaches sleep itself and no child is left over. In slowend,
    // AppRoot=/x makes the log /x/var/log/CtrlStub-Core.log, and 14 steps of 0.5 s make the 7 s
    // ending. The 60 s bound a stub that nobody stops.
    writeExecutable(stubProgramPath(),
                    "#!/usr/bin/env bash\n"
                    "# The Controller suites' stand-in daemon.\n"
                    "if [ \"$QV_CTRL_STUB\" = mute ]; then exec sleep 60; fi\n"
                    "if [ \"$QV_CTRL_STUB\" = mutewatch ]; then\n"
                    "  sleep 60 & sleeper=$!\n"
                    "  trap 'kill $sleeper; touch \"$QV_CTRL_RECORD/terminated\"; exit 0' TERM\n"
                    "  wait $sleeper\n"
                    "  exit 0\n"
                    "fi\n"
                    "echo \"PORT=$QV_CTRL_PORT\"\n"
                    "if [ \"$QV_CTRL_STUB\" = crash ]; then sleep 0.1; exit 3; fi\n"
                    "if [ \"$QV_CTRL_STUB\" = signal ]; then ulimit -c 0; sleep 0.1; kill -s \"$QV_CTRL_SIGNAL\" $$; fi\n"
                    "if [ \"$QV_CTRL_STUB\" = slowend ]; then\n"
                    "  for word in \"$@\"; do case \"$word\" in AppRoot=*) log=\"${word#AppRoot=}/var/log/CtrlStub-Core.log\" ;; esac; done\n"
                    "  mkdir -p \"${log%/*}\"\n"
                    "  sleep 60 & sleeper=$!\n"
                    "  trap 'kill $sleeper; for step in $(seq 14); do echo \"ending $step\" >>\"$log\"; sleep 0.5; done; "
                    "touch \"$QV_CTRL_RECORD/ended\"; exit 0' TERM\n"
                    "  wait $sleeper\n"
                    "  exit 0\n"
                    "fi\n"
                    "exec sleep 60\n");
}

void installStubDaemon()
{
    placeStubProgram(StubProgram::Stub);
    Partner::loadApplicationSettings();
    // Assigned after loadApplicationSettings(), so the stub's name stands whatever was loaded.
    Partner::applicationName = QStringLiteral("CtrlStub");
    QCoreApplication::setApplicationName(Partner::applicationName);
    // No system service here: the Controller's CoreProcess starts its own child.
    Service::setStatusForTest(Service::Stopped);
    // The script has no branch for "run"; a word it does not test for prints the port and sleeps.
    // A case wanting another behaviour sets the variable after this call and before the child
    // starts, as the child inherits the environment at its start.
    qputenv("QV_CTRL_STUB", "run");
}

void resetWorld()
{
    QFile::remove(Settings::fileName());
    Settings::setSyncDir(QString());
    SystemTray* tray = SystemTray::instance();
    tray->setAcceptShareItemVisible(false);
    tray->setProgressItemVisible(false);
    tray->setLocalHomeItemVisible(false);
    tray->setActionsMenuItemEnabled(false);
    ProgressTab::instance()->setText(QString());
    MainItem::instance()->setUserNameProperty(QString());
    MainItem::instance()->setUserPasswordProperty(QString());
    Wizard::instance()->setProperty("rememberMeProperty", true);
    Wizard::instance()->setApplicationQuittingProperty(false);
}

OpenRecorder::OpenRecorder()
{
    // Handlers belong to the whole process, one for each scheme: a second recorder would take over
    // from the first, and its end would remove the handlers for both. Qt calls open by its name,
    // so it must remain an invokable slot.
    for (const char* scheme : {"http", "https", "file"})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
}

OpenRecorder::~OpenRecorder()
{
    for (const char* scheme : {"http", "https", "file"})
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

void OpenRecorder::open(const QUrl& url)
{
    // The encoded form keeps escapes: a space in a folder's name is recorded as %20.
    m_opened << QString::fromUtf8(url.toEncoded());
}

Harness::Harness()
{
    // Both hooks are set before init(), so that a quit or detached start during init() is recorded
    // too. Returning true tells the Controller that the program started.
    controller.quitApplication = [this] { ++quits; };
    controller.startDetached = [this](const QString& program, const QStringList& arguments) {
        started.append(QStringList{program} + arguments);
        return true;
    };
    controller.init();
    controller.events()->pollInterval = 20;
}

} // namespace ctrltest
#include "moc_ControllerFixture.cpp"
