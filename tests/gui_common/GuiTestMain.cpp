/*
 * Test classes enter a registry while static objects are initialised, before main() starts. main()
 * then prepares the environment, creates the application and runs the registered factories one by
 * one, deleting each test object before the next is made. The remaining functions are helpers with
 * which the suites look at files and child programs.
 */
#include "GuiTestMain.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace qvtest {

namespace {

std::map<std::string, std::function<QObject*()>>& registry()
{
    // Created at the first call, so a registration works whatever order the source files' static
    // objects are initialised in. The map is sorted, so classes run in order of name; a second
    // registration under a taken name is ignored.
    static std::map<std::string, std::function<QObject*()>> tests;
    return tests;
}

QString& homePath()
{
    static QString path;
    return path;
}

} // namespace

bool registerTest(const char* name, std::function<QObject*()> factory)
{
    registry().emplace(name, std::move(factory));
    // The result only gives QV_GUI_TEST a value to initialise its static constant with, which is
    // what makes the call happen.
    return true;
}

QString home()
{
    return homePath();
}

QString fileText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

int modeOf(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file's 0100600 gives 0600.
    return static_cast<int>(status.st_mode & 07777);
}

QByteArray outputOf(const QString& program, const QStringList& arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, arguments);
    if (!child.waitForFinished(CHILD_LIMIT_MS) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0) {
        qWarning("%s did not end well: %s, exit code %d", qPrintable(program),
                 qPrintable(child.errorString()), child.exitCode());
        child.kill();
        child.waitForFinished(5000);
        return QByteArray();
    }
    return child.readAllStandardOutput();
}

} // namespace qvtest

// Arguments: an optional first word naming one test class, then QtTest's own options.
int main(int argc, char* argv[])
{
    QTemporaryDir home(QDir::tempPath() + "/qv-gui-home-XXXXXX");
    if (!home.isValid())
        return 2;
    qvtest::homePath() = home.path();
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        ::unsetenv(variable);
    const QString runtime = home.path() + "/runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // The environment must be complete by here, since the constructor chooses the platform plugin
    // from QT_QPA_PLATFORM.
    QApplication app(argc, argv);
    QStringList arguments = app.arguments();
    QString only;
    // "program ClassName -v2" runs ClassName alone and leaves "program -v2" for QtTest, which
    // would take the bare word for a test function.
    if (arguments.size() > 1 && !arguments.at(1).startsWith('-')) {
        only = arguments.at(1);
        arguments.removeAt(1);
    }
    int failures = 0;
    int ran = 0;
    for (const auto& [name, factory] : qvtest::registry()) {
        if (!only.isEmpty() && only != QString::fromStdString(name))
            continue;
        std::unique_ptr<QObject> test(factory());
        failures += QTest::qExec(test.get(), arguments);
        ++ran;
    }
    // A filter that matches no class ends with 2, so a mistyped name cannot pass for success.
    if (ran == 0) {
        qCritical("No test class named %s", qPrintable(only));
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
