// The preferences' actions: clearing the daemon's local database (and starting the application
// again), the Advanced tab's switches, the service tab's hand-over of the daemon and the check
// for a newer release.
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

#include "Controller.h"
#include "CoreProcess.h"
#include "EventHandler.h"
#include "GeneralTab.h"
#include "Log.h"
#include "MainItem.h"
#include "Partner.h"
#include "RestClient.h"
#include "Settings.h"

namespace {

// The entries of the database folder that make up the daemon's database: the database and the
// journal, write-ahead log and shared-memory files that SQLite keeps beside it.
const char* const DATABASE_SUFFIXES[] = {".db", ".db-journal", ".db-wal", ".db-shm"};

QString switchText(bool enabled)
{
    return enabled ? QStringLiteral("true") : QStringLiteral("false");
}

// A desktop entry's Exec value: the program in double quotes, with the characters the desktop
// entry format escapes inside quotes.
QString execValue(const QString& program)
{
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The entry's own level of escapes doubles each backslash once more.
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

QString Controller::databaseFolder()
{
    return Settings::getSettingsPath() + QStringLiteral("/var/lib/") + Partner::applicationName +
           QStringLiteral("-Core");
}

QStringList Controller::databaseFiles(const QString& folder)
{
    QStringList files;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // A link could name a file elsewhere; only the folder's own files are the database.
        if (entry.isSymLink() || !entry.isFile())
            continue;
        for (const char* suffix : DATABASE_SUFFIXES) {
            if (entry.fileName().endsWith(QLatin1String(suffix)) && entry.fileName().size() > int(qstrlen(suffix))) {
                files << entry.absoluteFilePath();
                break;
            }
        }
    }
    return files;
}

// The daemon must be gone before its database files go: it is asked to stop and its end is
// awaited (CoreProcess ends a daemon that stopped working). It is not started again in between.
void Controller::clearCache()
{
    qDebug() << "clearing database";
    if (waitsForStart([this] { clearCache(); }))
        return;
    cancelRestart();
    eventHandler->stop();
    coreProcess->intendedToBeStarted(false);
    if (!coreProcess->isRunning()) {
        QTimer::singleShot(clearCacheDelayMs, this, &Controller::clearDatabaseAndRestart);
        return;
    }
    auto ended = std::make_shared<QMetaObject::Connection>();
    *ended = connect(coreProcess.get(), &CoreProcess::sigEnded, this, [this, ended] {
        disconnect(*ended);
        QTimer::singleShot(clearCacheDelayMs, this, &Controller::clearDatabaseAndRestart);
    });
    Q_EMIT stopCore();
    coreProcess->awaitEnd();
}

void Controller::clearDatabaseAndRestart()
{
    if (coreProcess->isRunning())
        coreProcess->stop();
    const QString folder = databaseFolder();
    qDebug() << "Database folder:" << folder;
    if (coreProcess->isRunning()) {
        qWarning() << "The daemon did not end; its database is kept";
    } else {
        for (const QString& file : databaseFiles(folder)) {
            qDebug() << "Removing: " << file;
            if (!QFile::remove(file))
                qWarning() << "Cannot remove" << file;
        }
    }
    const QString program = QCoreApplication::applicationFilePath();
    qDebug() << "restarting linux application" << program;
    quitApp();
    if (!startDetached || !startDetached(program, {QStringLiteral("restart")}))
        qWarning() << "The application could not be started again";
}

void Controller::toggleNotifications(bool enabled)
{
    mainItem->setNotificationsEnabled(enabled);
    Settings::write(QStringLiteral("qvNotifications"), switchText(enabled));
}

void Controller::toggleAutoStart(bool enabled)
{
    Settings::write(QStringLiteral("qvAutoStart"), switchText(enabled));
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           QStringLiteral("/autostart");
    qDebug() << "AutostartDir" << folder;
    const QString entry = folder + QLatin1Char('/') + Partner::applicationName + QStringLiteral(".desktop");
    if (!enabled) {
        if (QFileInfo::exists(entry) || QFileInfo(entry).isSymLink())
            QFile::remove(entry);
        return;
    }
    if (QFileInfo::exists(entry))
        return;
    QDir().mkpath(folder);
    const QString installed = desktopEntryFolder + QLatin1Char('/') + Partner::applicationName +
                              QStringLiteral(".desktop");
    if (QFile::copy(installed, entry))
        return;
    // Without an installed entry (a build run from its tree) the entry names this program.
    const QString program = QCoreApplication::applicationFilePath();
    if (program.contains(QLatin1Char('\n')) || program.contains(QLatin1Char('\r')))
        return;
    QFile file(entry);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qWarning() << "Cannot write the autostart entry" << entry;
        return;
    }
    file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nX-GNOME-Autostart-enabled=true\n")
                   .arg(Partner::applicationDisplayName, execValue(program))
                   .toUtf8());
}

// The daemon reads its log level from its command line alone: a running daemon that was started
// the other way is started again, so that it follows the box at once.
void Controller::toggleVerboseLogging(bool enabled)
{
    Settings::write(QStringLiteral("qvVerboseLogging"), switchText(enabled));
    Log::setVerbose(enabled);
    // A daemon being started is held against the box once it has its port.
    if (coreProcess && !coreProcess->isStarting())
        restartForChangedOptions();
}

void Controller::restartForChangedOptions()
{
    if (coreProcess->isRunning() && coreProcess->startedVerbose() != Settings::isLoggingVerbose())
        restartCoreForNewOptions();
}

// A planned restart: the daemon is asked to stop, and once it has ended it is started and signed
// in again without the sign-in page; it counts for none of the unexpected ends. Its end is awaited
// for as long as it works towards it (a busy daemon on a loaded machine needs many seconds); only
// one that stopped working is ended. The start reads the settings as they are then, so a second
// change while the first restart waits needs no restart of its own.
void Controller::restartCoreForNewOptions()
{
    if (optionsRestart)
        return;
    qInfo() << "Starting the daemon again with changed options";
    cancelRestart();
    eventHandler->stop();
    coreProcess->intendedToBeStarted(false);
    optionsRestart = connect(
        coreProcess.get(), &CoreProcess::sigEnded, this,
        [this] {
            cancelOptionsRestart();
            if (quitRequested || coreProcess->quitting)
                return;
            runCoreAndSignIn();
        },
        Qt::QueuedConnection);
    Q_EMIT stopCore();
    coreProcess->awaitEnd();
}

void Controller::cancelOptionsRestart()
{
    disconnect(optionsRestart);
    optionsRestart = {};
}

void Controller::stopCoreIfRunning()
{
    qInfo() << "Attempt to stop core";
    if (waitsForStart([this] { stopCoreIfRunning(); }))
        return;
    if (!coreProcess->isRunning())
        return;
    cancelRestart();
    restClient->sltStopCore();
    coreProcess->intendedToBeStarted(false);
    coreProcess->awaitEnd();
    qInfo() << "Core must be stopped";
}

void Controller::startCoreIfStopped()
{
    qDebug() << "startCoreIfStopped" << (coreProcess->isServiceMode() ? "true" : "false");
    coreProcess->intendedToBeStarted(true);
    coreProcess->startAfterService = true;
}

void Controller::updateChecked(bool newer, const QString& version)
{
    generalTab->setUpdateAvailable(newer);
    if (newer)
        generalTab->setNewerVersion(version);
}
