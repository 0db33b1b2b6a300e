// The end-to-end program's main: a temporary home with a private runtime folder and a recording
// xdg-open first on PATH are made before the application object, which is the program's own
// (named Quovane, so that a started program finds this process as its primary instance).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

#include "DesktopTest.h"
#include "QuovaneLinuxApp.h"
#include "QuovaneLinuxAppStart.h"

namespace {

const QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

bool writeExecutable(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.setPermissions(OWNER_ONLY);
}

} // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir home(QDir::tempPath() + "/qv-desktop-home-XXXXXX");
    if (!home.isValid())
        return 2;
    ::setenv("HOME", QFile::encodeName(home.path()).constData(), 1);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CURRENT_DESKTOP", "BROWSER"})
        ::unsetenv(variable);
    const QString runtime = home.filePath("runtime");
    const QString stubs = home.filePath("stubs");
    if (!QDir().mkpath(runtime) || !QFile::setPermissions(runtime, OWNER_ONLY) || !QDir().mkpath(stubs))
        return 2;
    ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime).constData(), 1);
    // Records every URL the application hands to the desktop, one a line, and opens nothing.
    if (!writeExecutable(stubs + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"" + QFile::encodeName(stubs) +
                                                   "/xdg-open.calls\"\n"))
        return 2;
    ::setenv("PATH", (QFile::encodeName(stubs) + ":" + qgetenv("PATH")).constData(), 1);

    QCoreApplication::setApplicationName("Quovane");
    prepareQtForQuovane();
    QuovaneLinuxApp app(argc, argv);
    DesktopTest test(app, home.path(), stubs);
    return QTest::qExec(&test, argc, argv);
}
