/*
 * Starts and stops the daemon's systemd unit and reports its state. executeCommand writes the
 * settings file first, then runs the start or stop script through pkexec; when the script ends,
 * updateStatus asks systemctl, and setStatus announces a changed answer through the notifier. The
 * status and the two processes are shared by the whole program without a lock, so calls belong on
 * one thread. The processes report through signals, so a running event loop and an existing
 * application object are needed.
 */
#include "Service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "Partner.h"

#ifndef QV_SERVICE_SCRIPT_DIR
// A build may define another folder. It must be a string literal, because the script paths are
// joined to it at compile time.
#define QV_SERVICE_SCRIPT_DIR "/root/.local/share/Quovane"
#endif

// The settings that may reach the file. "Password" is absent because configurationLines turns it
// into HashedPassword before this list is consulted.
const QStringList Service::ALLOWED_KEYS{"UserName", "HashedPassword", "HashedPersonalKey", "WebUIPort",
                                        "ServiceBackend", "WebUIAllowedUser"};

namespace {

int currentStatus = Service::Unknown;
// Both processes are made on first use as children of the application object and then reused, so
// their signal handlers are connected only once.
QProcess* statusQuery = nullptr;
QByteArray statusAnswer;
QProcess* scriptRun = nullptr;

ServiceNotifier& theNotifier()
{
    static ServiceNotifier notifier;
    return notifier;
}

// Repeated codes are silent. The new code is stored before the signal, so a receiver that calls
// status() already sees it.
void setStatus(int code)
{
    if (code == currentStatus)
        return;
    currentStatus = code;
    Q_EMIT theNotifier().statusChanged(code);
}

// Written beside and renamed over the old file, owner-only from its first byte.
bool writeOwnerOnly(const QString& path, const QByteArray& content)
{
    const QString temporary = path + QStringLiteral(".new");
    // A leftover from an interrupted write would make O_EXCL fail. With O_EXCL the file is always
    // created here, so mode 0600 applies and no existing file or link is opened.
    QFile::remove(temporary);
    const int fd = ::open(QFile::encodeName(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    QFile file;
    // From here QFile owns the descriptor and closes it; only when this open fails must it be
    // closed by hand.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    // flush passes Qt's buffer to the system and fsync passes it on to the disk, in that order and
    // before the rename, so the final name does not receive half-written content.
    const bool written = file.write(content) == content.size() && file.flush() && ::fsync(fd) == 0;
    file.close();
    // Both names lie in the same folder, so rename replaces the old file in one step; on failure
    // the old file stays.
    if (!written || ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

// The lines "key value" of the daemon's settings file, in key order, from allowed keys only. A
// plain password becomes its hashed form; a value with a line break would add a line of its own.
QByteArray configurationLines(const QJsonObject& object)
{
    QJsonObject allowed;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString value = it.value().isString() ? it.value().toString() : QString();
        if (it.key() == QLatin1String("Password")) {
            // When both forms are given, HashedPassword wins and the plain password is ignored.
            if (!object.contains(QStringLiteral("HashedPassword")))
                allowed.insert(QStringLiteral("HashedPassword"), Service::passwordHash(value));
            continue;
        }
        if (!Service::ALLOWED_KEYS.contains(it.key())) {
            qWarning() << "Dropped from the service configuration:" << it.key();
            continue;
        }
        if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) || value.contains(QChar(0))) {
            qWarning() << "Dropped from the service configuration (line break in the value):" << it.key();
            continue;
        }
        allowed.insert(it.key(), value);
    }
    // Inserted after the loop, so it replaces any WebUIAllowedUser the caller sent: the value is
    // the user running this program.
    allowed.insert(QStringLiteral("WebUIAllowedUser"), Service::desktopUserName());
    QByteArray lines;
    for (auto it = allowed.begin(); it != allowed.end(); ++it)
        lines += it.key().toUtf8() + ' ' + it.value().toString().toUtf8() + '\n';
    return lines;
}

// Runs a script through pkexec; when it ends, systemd is asked for the unit's state again.
void runScript(const QString& script, int pendingCode)
{
    if (!scriptRun) {
        scriptRun = new QProcess(QCoreApplication::instance());
        // Error output joins standard output, so the one reader below logs both.
        scriptRun->setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(scriptRun, &QProcess::readyReadStandardOutput,
                         [] { qInfo().noquote() << "Service script:" << scriptRun->readAllStandardOutput().left(4096).trimmed(); });
        QObject::connect(scriptRun, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         [](int exitCode, QProcess::ExitStatus) {
                             qInfo() << "Service script finished with code" << exitCode;
                             Service::updateStatus();
                         });
        // A process that failed to start emits no finished signal, so the state is asked for here
        // too; otherwise the pending status would remain.
        QObject::connect(scriptRun, &QProcess::errorOccurred, [](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                qWarning() << "Cannot run pkexec";
                Service::updateStatus();
            }
        });
    }
    // One script at a time: a second request is dropped, not queued, and the status is left alone.
    if (scriptRun->state() != QProcess::NotRunning) {
        qWarning() << "A service script runs already; not started:" << script;
        return;
    }
    // Set before the start, so the answer fetched after the script replaces the pending code and
    // not the reverse.
    setStatus(pendingCode);
    scriptRun->start(QStringLiteral("pkexec"), {QStringLiteral("bash"), script});
}

} // namespace

QObject* Service::notifier()
{
    return &theNotifier();
}

void Service::setStatusForTest(int code)
{
    setStatus(code);
}

QString Service::unitName()
{
    return QStringLiteral("Quovane-Core.service");
}

// Creates the folder as a side effect. The name depends on Partner::applicationName at the time of
// the call, so a changed name leads to another file.
QString Service::configurationPath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + Partner::applicationName + QStringLiteral("-Core.config");
}

QString Service::startScriptPath()
{
    return QStringLiteral(QV_SERVICE_SCRIPT_DIR "/start_service.sh");
}

QString Service::stopScriptPath()
{
    return QStringLiteral(QV_SERVICE_SCRIPT_DIR "/stop_service.sh");
}

// Joins the MD5 bytes as decimal numbers without padding or separators: the bytes 0x0a and 0xff
// would give "10255". An empty password stays empty and is not hashed.
QString Service::passwordHash(const QString& password)
{
    if (password.isEmpty())
        return QString();
    QString text;
    for (const char byte : QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5))
        text += QString::number(static_cast<quint8>(byte));
    return text;
}

QString Service::desktopUserName()
{
    // Takes the real user id; a user without a password database entry is given as the number.
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(::getuid());
}

int Service::status()
{
    qDebug() << "Checking status" << currentStatus;
    // Only the first answer has to be fetched, and it arrives later by signal, so this call can
    // still return Unknown. Afterwards the stored code is returned without a new query.
    if (currentStatus == Unknown)
        updateStatus();
    return currentStatus;
}

void Service::updateStatus()
{
    if (!statusQuery) {
        statusQuery = new QProcess(QCoreApplication::instance());
        QObject::connect(statusQuery, &QProcess::readyReadStandardOutput, [] {
            const QByteArray output = statusQuery->readAllStandardOutput();
            qInfo() << "Ready read status: " << output;
            statusAnswer += output.left(1024);
        });
        QObject::connect(statusQuery, &QProcess::readyReadStandardError,
                         [] { qInfo() << "Ready read error message: " << statusQuery->readAllStandardError(); });
        // Only the exact line for "active" counts as Running; any other answer, "activating" or an
        // empty one included, gives Stopped.
        QObject::connect(statusQuery, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         [](int exitCode, QProcess::ExitStatus exitStatus) {
                             qInfo() << "Process finished with status: " << exitStatus << " And code: " << exitCode;
                             // The answer is judged whole: it may arrive in pieces.
                             setStatus(statusAnswer == "ActiveState=active\n" ? Service::Running : Service::Stopped);
                             statusAnswer.clear();
                         });
    }
    // A query under way serves this call too; starting the same process again would fail.
    if (statusQuery->state() != QProcess::NotRunning)
        return;
    statusAnswer.clear();
    statusQuery->start(QStringLiteral("systemctl"),
                       {QStringLiteral("show"), unitName(), QStringLiteral("--property=ActiveState")});
    // Blocks until systemctl has started, for 30 seconds at most, but not for its answer. If it
    // cannot start, the status keeps its last value.
    if (!statusQuery->waitForStarted(30000))
        qWarning() << "Cannot run systemctl";
}

int Service::mode()
{
    return 0;
}

// True says only that the command was handed on; the outcome shows later in the status.
bool Service::postCommand(const QString& command, const QString& configuration)
{
    qInfo() << "In Post command: " << command;
    executeCommand(command, Partner::applicationName, Partner::manufacturerName, configuration);
    return true;
}

void Service::executeCommand(const QString& command, const QString& applicationName,
                             const QString& manufacturerName, const QString& configuration)
{
    // Checked before they are stored, because the application name becomes part of the settings
    // file's name.
    if (!Partner::isSafeName(applicationName) || !Partner::isSafeName(manufacturerName)) {
        qCritical() << "unusable application name in service control command";
        return;
    }
    Partner::applicationName = applicationName;
    Partner::manufacturerName = manufacturerName;
    qInfo() << "In Execute command: " << command;
    // Must follow the assignments above, since the path is built from the new application name.
    const QString path = configurationPath();
    // An empty configuration keeps the existing file. Text that is no JSON object leaves lines
    // empty, and the file is then replaced by an empty one.
    if (!configuration.isEmpty()) {
        const QJsonDocument document = QJsonDocument::fromJson(configuration.toUtf8());
        QByteArray lines;
        if (document.isObject()) {
            qInfo() << "Created doc object from config data";
            lines = configurationLines(document.object());
        } else {
            qCritical() << "unparsable service control command";
        }
        if (!writeOwnerOnly(path, lines))
            qCritical() << "can't open core config file";
    }
    qInfo() << "Command reciaved: " << command;
    // Runs after the settings are written, so a starting daemon can find them. Parts are compared
    // with exact case, and parts other than "start" and "stop" are only logged.
    for (const QString& part : command.split(QLatin1Char('_'))) {
        qInfo() << "Reciaved command: " << part;
        if (part == QLatin1String("start")) {
            qInfo() << "Will start service";
            start();
        } else if (part == QLatin1String("stop")) {
            qInfo() << "Will stop service";
            stop();
            QFile::remove(path);
        }
    }
}

void Service::start()
{
    qInfo() << "Will start Core in service mode";
    runScript(startScriptPath(), StartPending);
}

void Service::stop()
{
    qInfo() << "Will stop Core service";
    runScript(stopScriptPath(), StopPending);
}

// Tries to bind the TCP port on all interfaces and releases it at once, so the answer holds only
// for that moment. Port 0 lets the system choose a port and so does not test a particular one.
bool Service::isPortFree(quint16 port)
{
    QTcpSocket socket;
    // An application-wide proxy must not take part, as the question concerns this machine's own
    // ports.
    socket.setProxy(QNetworkProxy::NoProxy);
    const bool bound = socket.bind(port, QAbstractSocket::DontShareAddress);
    socket.close();
    return bound;
}

// Keeps handling events while it waits, so slots, including those of this file, can run before it
// returns. It follows the wall clock, so a clock change alters the wait; zero or negative seconds
// return at once.
void Service::delay(int seconds)
{
    const QDateTime until = QDateTime::currentDateTime().addSecs(seconds);
    while (QDateTime::currentDateTime() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
}

#include "moc_Service.cpp"
