// The end-to-end program's main: a temporary home, a private runtime folder, a recording xdg-open
// first on PATH and an unlocked desktop keyring in that home (the session bus would otherwise start
// one that asks on the screen for a password) are made before the application object, which is
// the program's own (named Quovane, so that a started program finds this process as its primary
// instance).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

#include "DesktopTest.h"
#include "QuovaneLinuxApp.h"
#include "QuovaneLinuxAppStart.h"
#include "TestKeyring.h"

namespace {

const QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

bool writeExecutable(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.setPermissions(OWNER_ONLY);
}

// Backups leave /tmp out, and the home holds the default backup job's folder: it lies in the
// working folder (ctest's is outside /tmp), or in /var/tmp when that folder is below /tmp.
QString homeParent()
{
    const QString work = QDir::currentPath();
    return work == QLatin1String("/tmp") || work.startsWith(QLatin1String("/tmp/")) ? QStringLiteral("/var/tmp") : work;
}

} // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir home(homeParent() + "/qv-desktop-home-XXXXXX");
    // The runtime folder stays in the temporary folder: a local socket's path is short.
    QTemporaryDir runtimeFolder(QDir::tempPath() + "/qv-desktop-runtime-XXXXXX");
    if (!home.isValid() || !runtimeFolder.isValid())
        return 2;
    ::setenv("HOME", QFile::encodeName(home.path()).constData(), 1);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CURRENT_DESKTOP", "BROWSER"})
        ::unsetenv(variable);
    const QString runtime = runtimeFolder.path();
    const QString stubs = home.filePath("stubs");
    if (!QDir().mkpath(runtime) || !QFile::setPermissions(runtime, OWNER_ONLY) || !QDir().mkpath(stubs))
        return 2;
    ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime).constData(), 1);
    // Records every URL the application hands to the desktop, one a line, and opens nothing.
    if (!writeExecutable(stubs + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"" + QFile::encodeName(stubs) +
                                                   "/xdg-open.calls\"\n"))
        return 2;
    ::setenv("PATH", (QFile::encodeName(stubs) + ":" + qgetenv("PATH")).constData(), 1);
    const QString noKeyring = qvtest::startTestKeyring();
    if (!noKeyring.isEmpty()) {
        qCritical("No desktop keyring: %s", qPrintable(noKeyring));
        return 1;
    }

    QCoreApplication::setApplicationName("Quovane");
    prepareQtForQuovane();
    QuovaneLinuxApp app(argc, argv);
    DesktopTest test(app, home.path(), stubs);
    return QTest::qExec(&test, argc, argv);
}
