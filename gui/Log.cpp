/*
 * Receives Qt's log messages once initLogger has set the name and limits and installed
 * messageOutput as the handler. Each accepted message opens the file, appends its text and closes
 * the file when the QFile goes out of scope, so no handle is kept between messages. The counter
 * and the size limit are shared static state that decides when the file is rotated.
 */
#include "Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "Settings.h"

QString Log::logName;
bool Log::verboseLogging = false;
qint32 Log::logSize = 52428800;
qint32 Log::truncateCounter = 0;

namespace {

constexpr qint32 DEFAULT_LOG_SIZE = 52428800;

// Opens the file for appending, creating it owner-only when it is missing.
bool openForAppend(QFile& file, const QString& path)
{
    // The mode counts only when the file is created, and O_NOFOLLOW makes the open fail when the
    // path's last part is a symbolic link.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    return file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle);
}

void writeLine(QFile& file, const QString& line)
{
    file.write(line.toUtf8());
    file.write("\n");
    file.flush();
}

QString lineFor(QtMsgType type, const QString& message)
{
    // The message goes in last: each arg() call fills the lowest-numbered marker left, so a %1
    // inside the message would otherwise be replaced. The 23-character time is padded to 25.
    return QStringLiteral("%1%2%3%4")
        .arg(QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss.zzz"), -25)
        .arg(QCoreApplication::applicationPid(), -8)
        .arg(Log::typeToString(type), 10)
        .arg(message);
}

} // namespace

QString Log::filePath()
{
    return Settings::getLogPath() + logName + ".log";
}

void Log::initLogger(const QString& name)
{
    QDir().mkpath(Settings::getLogPath());
    verboseLogging = Settings::isLoggingVerbose();
    const QString maxSize = Settings::read("qvMaxLogSize");
    // The setting is halved: 104857600 gives 52428800, the same as the default.
    logSize = maxSize.isEmpty() ? DEFAULT_LOG_SIZE : static_cast<qint32>(maxSize.toLongLong() / 2);
    logName = name;
    truncateCounter = 0;
    qInstallMessageHandler(messageOutput);
}

void Log::setVerbose(bool verbose)
{
    verboseLogging = verbose;
}

QString Log::typeToString(QtMsgType type)
{
    switch (type) {
    case QtInfoMsg:
        return QStringLiteral("Info: ");
    case QtWarningMsg:
        return QStringLiteral("Warning: ");
    case QtCriticalMsg:
        return QStringLiteral("Critical: ");
    case QtFatalMsg:
        return QStringLiteral("Fatal: ");
    default:
        return QStringLiteral("Debug: ");
    }
}

void Log::messageOutput(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg && !verboseLogging)
        return;
    const QString path = filePath();
    QFile file;
    if (openForAppend(file, path)) {
        // The counter runs from 0 to 99, so the first message after initLogger is checked too;
        // filtered debug messages do not count.
        if (truncateCounter == 0) {
            writeLine(file, QStringLiteral("Check log size"));
            if (file.size() >= logSize) {
                const QString backup = Settings::getLogPath() + logName + ".log.bak";
                QFile::remove(backup);
                file.close();
                QFile::rename(path, backup);
                openForAppend(file, path);
            }
        }
        truncateCounter = (truncateCounter + 1) % 100;
        if (file.isOpen())
            writeLine(file, lineFor(type, message));
    }
    if (type == QtFatalMsg)
        std::abort();
}
