// System service control with recording stubs of systemctl and pkexec first on PATH: the service
// configuration (owner-only, allow-listed keys, hashed password), the scripts run through pkexec,
// the unit's state asked again after a script, the Service tab's commands and notifications, and
// the shipped start and stop scripts run against a temporary root folder.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "GuiTestMain.h"
#include "Partner.h"
#include "Service.h"
#include "ServiceTab.h"
#include "Settings.h"

namespace {

// Creates missing parent folders and replaces earlier content. With the default empty permissions
// the file keeps the mode it was created with; otherwise the mode is set once the content is
// written.
void writeFile(const QString& path, const QByteArray& content, QFileDevice::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
    file.close();
    if (permissions)
        file.setPermissions(permissions);
}

// The stubs need the execute bit, or the search through PATH would pass over them.
const QFileDevice::Permissions EXECUTABLE = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// The daemon's hashed password as another MD5 implementation (Python's) computes it.
QString pythonPasswordHash(const QString& password)
{
    // The digest bytes are joined as decimal numbers without padding or separator: bytes 5, 171
    // and 16 would give "517116". The result is therefore neither hexadecimal nor of a fixed
    // length.
    const QString script =
        "import hashlib,sys\nprint(''.join(str(b) for b in hashlib.md5(sys.argv[1].encode()).digest()))";
    return QString::fromLatin1(qvtest::outputOf("python3", {"-c", script, password}).trimmed());
}

} // namespace

// The cases steer the stubs through files in one folder. "state" is what systemctl reports,
// "state.after" is what pkexec turns it into, and the two ".calls" files record the arguments of
// each call. Service and ServiceTab keep their state between cases, so init() resets the stub
// files, the settings, the configuration and the status.
class ServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
        QVERIFY(m_stubs.isValid());
        // Every call is recorded, but only "show" gets an answer; with no state file it reports
        // "inactive". Other commands such as enable or restart do nothing and succeed.
        writeFile(m_stubs.filePath("systemctl"),
                  "#!/usr/bin/env bash\n"
                  "printf '%s\\n' \"$*\" >>\"$QV_STUB_DIR/systemctl.calls\"\n"
                  "if [ \"$1\" = show ]; then printf 'ActiveState=%s\\n' \"$(cat \"$QV_STUB_DIR/state\" 2>/dev/null || echo inactive)\"; fi\n",
                  EXECUTABLE);
        // The scripts' paths are root's; the stub records the call and plays the unit's new state.
        writeFile(m_stubs.filePath("pkexec"),
                  "#!/usr/bin/env bash\n"
                  "printf '%s\\n' \"$*\" >>\"$QV_STUB_DIR/pkexec.calls\"\n"
                  "sleep 0.2\n"
                  "if [ -f \"$QV_STUB_DIR/state.after\" ]; then cp \"$QV_STUB_DIR/state.after\" \"$QV_STUB_DIR/state\"; fi\n",
                  EXECUTABLE);
        // Both variables are set in the test's own environment because the child processes inherit
        // it. The old PATH stays behind the stub folder, since the stubs themselves need bash,
        // cat, cp and sleep.
        qputenv("QV_STUB_DIR", QFile::encodeName(m_stubs.path()));
        qputenv("PATH", QFile::encodeName(m_stubs.path()) + ":" + qgetenv("PATH"));
    }

    void init()
    {
        // A leftover "state.after" would change the unit's state in a later case, and leftover
        // call records would break the exact comparisons.
        for (const char* name : {"systemctl.calls", "pkexec.calls", "state", "state.after"})
            QFile::remove(m_stubs.filePath(name));
        QFile::remove(Settings::fileName());
        QFile::remove(Service::configurationPath());
        Service::setStatusForTest(Service::Unknown);
    }

    void autoStartWritesTheAllowedConfigurationAndRunsTheStartScript()
    {
        // The unit becomes active only when the pkexec stub has run, so Running can't be reached
        // without the script.
        writeFile(m_stubs.filePath("state.after"), "active");
        // Extra and LogDir are not allowed keys and must vanish, Password must come out hashed,
        // and the given WebUIAllowedUser must give way to the desktop user.
        const QString json = R"({"UserName":"svc@example.com","Password":"plain pw","WebUIPort":"17017",)"
                             R"("ServiceBackend":"STG","Extra":"1","WebUIAllowedUser":"mallory","LogDir":"/tmp/x"})";
        Service::executeCommand("auto_start", "Quovane", "Quovane", json);

        const QString path = qvtest::home() + "/.local/share/Quovane/Quovane-Core.config";
        QCOMPARE(Service::configurationPath(), path);
        QCOMPARE(qvtest::modeOf(path), 0600);
        // The whole text is compared, so a single additional key fails the case. The keys come out
        // in alphabetical order, not in that of the JSON.
        QCOMPARE(qvtest::fileText(path), QStringLiteral("HashedPassword %1\nServiceBackend STG\nUserName svc@example.com\n"
                                                "WebUIAllowedUser %2\nWebUIPort 17017\n")
                                     .arg(pythonPasswordHash("plain pw"), Service::desktopUserName()));
        // The stub's pause of 0.2 seconds leaves time to see the pending state before the unit
        // turns active.
        QCOMPARE(Service::status(), int(Service::StartPending));
        QTRY_COMPARE_WITH_TIMEOUT(Service::status(), int(Service::Running), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(qvtest::fileText(m_stubs.filePath("pkexec.calls")), QStringLiteral("bash /root/.local/share/Quovane/start_service.sh\n"));
        QVERIFY(qvtest::fileText(m_stubs.filePath("systemctl.calls")).contains("show Quovane-Core.service --property=ActiveState"));
    }

    // The unit failed: after the script, systemd's answer keeps the state at "Stopped".
    void failedUnitIsNeverShownRunning()
    {
        writeFile(m_stubs.filePath("state"), "inactive");
        writeFile(m_stubs.filePath("state.after"), "failed");
        // The spy has to exist before the start, or a short change to Running could pass
        // unrecorded.
        QSignalSpy changes(Service::notifier(), SIGNAL(statusChanged(int)));
        ServiceTab::instance()->setModeAutoAndStartService("svc@example.com", "pw");
        QTRY_COMPARE_WITH_TIMEOUT(Service::status(), int(Service::Stopped), qvtest::CHILD_LIMIT_MS);
        // Longer than the stub's pause, so that a late change of status still arrives before the
        // second look.
        QTest::qWait(300);
        QCOMPARE(Service::status(), int(Service::Stopped));
        // The final status alone would not reveal a Running that was shown for a moment and then
        // taken back.
        for (const auto& change : changes)
            QVERIFY(change.at(0).toInt() != Service::Running);
        QTRY_COMPARE_WITH_TIMEOUT(ServiceTab::instance()->getStatus(), QStringLiteral("Stopped"), qvtest::CHILD_LIMIT_MS);
    }

    void autoStopDeletesTheConfiguration()
    {
        // The file must be gone as soon as executeCommand() returns, while the script's call and
        // the new status are waited for. With no state file the stub answers "inactive", which
        // becomes Stopped.
        writeFile(Service::configurationPath(), "UserName x\n");
        Service::executeCommand("auto_stop", "Quovane", "Quovane", QString());
        QVERIFY(!QFile::exists(Service::configurationPath()));
        QTRY_COMPARE_WITH_TIMEOUT(qvtest::fileText(m_stubs.filePath("pkexec.calls")), QStringLiteral("bash /root/.local/share/Quovane/stop_service.sh\n"), qvtest::CHILD_LIMIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(Service::status(), int(Service::Stopped), qvtest::CHILD_LIMIT_MS);
    }

    // The file column has three meanings: a null string expects no file, an empty one expects a
    // file without content, and "%1" stands for the desktop user's name.
    void commandsThatOnlyWriteOrDoNothing_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("file");
        // JSON that is an array and no object yields an empty file, without even the allowed
        // user's line.
        QTest::newRow("manual with no object") << "manual" << "[1,2]" << "";
        QTest::newRow("auto") << "auto" << R"({"UserName":"a"})" << "UserName a\nWebUIAllowedUser %1\n";
        QTest::newRow("disable") << "disable" << "" << QString();
        // Inside the raw string, \n is a JSON escape that the parser turns into a real line break.
        // Written as it is, the value would add a "Password x" line of its own, so the whole entry
        // is left out.
        QTest::newRow("line break in a value") << "manual" << R"({"UserName":"a\nPassword x"})" << "WebUIAllowedUser %1\n";
    }

    void commandsThatOnlyWriteOrDoNothing()
    {
        QFETCH(QString, command);
        QFETCH(QString, json);
        QFETCH(QString, file);
        Service::executeCommand(command, "Quovane", "Quovane", json);
        // Gives a wrongly started pkexec time to show up; the stub records its call before it
        // pauses.
        QTest::qWait(300);
        QVERIFY(!QFile::exists(m_stubs.filePath("pkexec.calls")));
        if (file.isNull()) {
            QVERIFY(!QFile::exists(Service::configurationPath()));
            return;
        }
        // arg() is skipped for text without a placeholder, because Qt prints a warning when there
        // is nothing to replace.
        QCOMPARE(qvtest::fileText(Service::configurationPath()), file.contains("%1") ? file.arg(Service::desktopUserName()) : file);
        QCOMPARE(qvtest::modeOf(Service::configurationPath()), 0600);
    }

    // The tab's command: the service port, the backend in upper case, no extra daemon words.
    void serviceTabBuildsTheConfiguration()
    {
        Settings::write("qvServicePort", "18000");
        Settings::write("qvBackend", "stg");
        // Four shapes of word: a plain pair, one without an equals sign, one with two of them and
        // one with an empty value. None may reach the service configuration.
        Settings::write("qvCoreParams", "A=1 noequals B=x=y C=");
        writeFile(m_stubs.filePath("state.after"), "active");
        ServiceTab* tab = ServiceTab::instance();
        QSignalSpy stopCore(tab, &ServiceTab::stopCoreIfRunning);
        tab->setModeAutoAndStartService("tab@example.com", "tab pw");
        QCOMPARE(stopCore.count(), 1);
        // Starting the service also makes its port the web port that the settings return.
        QCOMPARE(Settings::readWebPort(), 18000);
        const QString config = qvtest::fileText(Service::configurationPath());
        QVERIFY(config.contains("WebUIPort 18000\n"));
        QVERIFY(config.contains("ServiceBackend STG\n"));
        QVERIFY(config.contains("HashedPassword " + pythonPasswordHash("tab pw") + "\n"));
        // A key counts only at the start of a line, so "HashedPassword " doesn't match "Password
        // ". The first line has no line break before it and needs the separate startsWith().
        for (const char* dropped : {"Password ", "A ", "C ", "B ", "noequals"})
            QVERIFY2(!config.contains(QLatin1String("\n") + dropped) && !config.startsWith(dropped), dropped);
        // Waiting for the end keeps this script from changing the stub state during the next case.
        QTRY_COMPARE_WITH_TIMEOUT(Service::status(), int(Service::Running), qvtest::CHILD_LIMIT_MS);
    }

    // serviceStarted marks a change into Running, not each answer that says so. Three refreshes
    // while the unit is active give one signal, and a second comes only after another state was
    // seen in between.
    void serviceStartedOncePerChangeIntoRunning()
    {
        writeFile(m_stubs.filePath("state"), "inactive");
        ServiceTab* tab = ServiceTab::instance();
        tab->refreshStatus();
        // The tab is a single shared object that may still show Running from an earlier case, so
        // it is brought to Stopped before the spy starts counting.
        QTRY_COMPARE_WITH_TIMEOUT(tab->getStatus(), QStringLiteral("Stopped"), qvtest::CHILD_LIMIT_MS);
        QSignalSpy started(tab, &ServiceTab::serviceStarted);
        writeFile(m_stubs.filePath("state"), "active");
        tab->refreshStatus();
        QTRY_COMPARE_WITH_TIMEOUT(tab->getStatus(), QStringLiteral("Running"), qvtest::CHILD_LIMIT_MS);
        tab->refreshStatus();
        // The answer arrives later through the event loop; without the wait a repeated signal
        // could be missed.
        QTest::qWait(300);
        tab->refreshStatus();
        QTest::qWait(300);
        QCOMPARE(started.count(), 1);
        // A unit that is still activating shows as Stopped, so the following "active" is a new
        // change and raises the count to 2.
        writeFile(m_stubs.filePath("state"), "activating");
        tab->refreshStatus();
        QTRY_COMPARE_WITH_TIMEOUT(tab->getStatus(), QStringLiteral("Stopped"), qvtest::CHILD_LIMIT_MS);
        writeFile(m_stubs.filePath("state"), "active");
        tab->refreshStatus();
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 2, qvtest::CHILD_LIMIT_MS);
    }

    void statusTexts()
    {
        // The position in the list is the status code, so the order matters. The last entry, code
        // 8, lies past the known codes and must fall back to "Unknown".
        const QStringList texts{"Unknown", "Stopped", "Start pending", "Stop pending", "Running",
                                "Continue pending", "Pause pending", "Paused", "Unknown"};
        for (int code = 0; code < texts.size(); ++code)
            QCOMPARE(ServiceTab::statusText(code), texts.at(code));
    }

    // The shipped scripts against a temporary root: a root-owned 0600 copy with only the allowed
    // keys and the desktop user as the only allowed local user; the user's file is gone.
    void shippedScriptsCopyOnlyAllowedKeys()
    {
        QTemporaryDir root;
        const QString userFile = root.filePath("home/.local/share/Quovane/Quovane-Core.config");
        writeFile(userFile,
                  "HashedPassword 1234567890\nPassword plain\nServiceBackend QA\nUserName svc@example.com\n"
                  "WebUIAllowedUser mallory\nWebUIPort 18000\nLogDir /tmp/evil\nSslCaFile /tmp/ca\n",
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QProcess script;
        // Starting from the test's own environment keeps the stub folder first on PATH, so the
        // script's systemctl calls are recorded and don't reach the real system.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // pkexec sets this variable to the id of the user who called it. The script is started
        // directly here, so the test supplies it.
        environment.insert("PKEXEC_UID", QString::number(::getuid()));
        environment.insert("QV_SERVICE_ROOT", root.filePath("system"));
        environment.insert("QV_SERVICE_USER_HOME", root.filePath("home"));
        script.setProcessEnvironment(environment);
        // With both streams merged, the script's messages are found whichever one it writes to,
        // and a failure prints all of them.
        script.setProcessChannelMode(QProcess::MergedChannels);
        const QString folder = qEnvironmentVariable("QV_PACKAGING_DIR");
        QVERIFY2(!folder.isEmpty(), "QV_PACKAGING_DIR names the shipped scripts");
        script.start("bash", {folder + "/start_service.sh"});
        QVERIFY(script.waitForFinished(20000));
        const QString output = QString::fromUtf8(script.readAll());
        QVERIFY2(script.exitCode() == 0, qPrintable(output));
        QVERIFY(output.contains("Dropped from the service configuration: Password"));
        QVERIFY(output.contains("Dropped from the service configuration: LogDir"));

        const QString copy = root.filePath("system/etc/Quovane/Quovane-Core.config");
        // The allowed user's line stands last here, after WebUIPort, unlike in the file that
        // Service writes in alphabetical order. The name "mallory" from the user's file is
        // replaced by the desktop user.
        QCOMPARE(qvtest::fileText(copy), QStringLiteral("HashedPassword 1234567890\nServiceBackend QA\nUserName svc@example.com\n"
                                                "WebUIPort 18000\nWebUIAllowedUser %1\n")
                                     .arg(Service::desktopUserName()));
        QCOMPARE(qvtest::modeOf(copy), 0600);
        QVERIFY(!QFile::exists(userFile));
        const QString calls = qvtest::fileText(m_stubs.filePath("systemctl.calls"));
        // The line break in the searched text makes sure the recorded call ends with the unit's
        // name.
        QVERIFY(calls.contains("enable Quovane-Core.service\n"));
        QVERIFY(calls.contains("restart Quovane-Core.service\n"));

        // The same QProcess keeps its environment, so the stop script works on the same temporary
        // root and must remove the copy made above.
        script.start("bash", {folder + "/stop_service.sh"});
        QVERIFY(script.waitForFinished(20000));
        QCOMPARE(script.exitCode(), 0);
        QVERIFY(!QFile::exists(copy));
        QVERIFY(qvtest::fileText(m_stubs.filePath("systemctl.calls")).contains("stop Quovane-Core.service\n"));

        struct stat status {};
        // The folder outlives the stop script, so its mode can still be read. The mask 0777 strips
        // the file type bits from st_mode.
        QCOMPARE(::stat(QFile::encodeName(root.filePath("system/etc/Quovane")).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, 0700u);
        // The skip stands near the end so that an ordinary user's run has made every other check
        // by then.
        if (::getuid() != 0)
            QSKIP("the copy's owner is root only when the test runs as root, as pkexec runs the script");
        QCOMPARE(status.st_uid, 0u);
    }

private:
    // Removed together with the test object, so the stubs stay in place for all cases.
    QTemporaryDir m_stubs;
};

QV_GUI_TEST(ServiceTest)
#include "ServiceTest.moc"
