#include "CoreProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QScopedValueRollback>

#include <algorithm>

#include "Partner.h"
#include "Service.h"
#include "Settings.h"

namespace {

// A line longer than this without a line feed is no line of the daemon's protocol.
constexpr int MAX_PARTIAL_LINE = 64 * 1024;
constexpr int SERVICE_RUNNING = 4;
// The supervision tick, and the gap between two ticks beyond which this process was not running.
constexpr int TICK_MS = 1000;
constexpr qint64 TICK_GAP_LIMIT_MS = 3 * TICK_MS;
// How often a start looks for its daemon's signs of work.
constexpr int START_LOOK_MS = 1000;
// The wait for the end of a killed child: the kernel ends it at once.
constexpr int KILL_WAIT_MS = 5000;

// A monotonic clock: neither the machine's sleep nor a change of the wall clock moves it on.
qint64 monotonicMs()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

QString quoted(const QString& word)
{
    return QLatin1Char('"') + word + QLatin1Char('"');
}

// One word of the slave-mode line, quoted for the daemon's tokenizer, which knows the escapes
// \\ and \".
QString slaveWord(QString word)
{
    word.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    word.replace(QLatin1String("\""), QLatin1String("\\\""));
    return quoted(word);
}

QString maskPassword(QString text, const QString& password)
{
    if (!password.isEmpty())
        text.replace(password, QLatin1String("****"));
    return text;
}

const char* stateName(QProcess::ProcessState state)
{
    switch (state) {
    case QProcess::Starting:
        return "Starting";
    case QProcess::Running:
        return "Running";
    default:
        return "NotRunning";
    }
}

} // namespace

CoreProcess::CoreProcess(QObject* parent)
    : stallLimit(Settings::getCoreStallTimeout()), endLimit(Settings::getCoreExitTimeout()),
      heartbeatTimeout(Settings::getCoreHeartBeatTimeout()), proc(new QProcess(parent)), updateTimer(new QTimer(parent))
{
    proc->setProcessChannelMode(QProcess::SeparateChannels);
    connect(updateTimer, &QTimer::timeout, this, &CoreProcess::update);
    connect(proc, &QProcess::readyReadStandardOutput, this,
            [this] { logByteArray(proc->readAllStandardOutput(), QStringLiteral("STDOUT")); });
    connect(proc, &QProcess::readyReadStandardError, this,
            [this] { logByteArray(proc->readAllStandardError(), QStringLiteral("STDERR")); });
    connect(proc, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus status) {
                ending = false;
                if (status == QProcess::CrashExit)
                    qInfo() << "The daemon was ended by a signal";
                else
                    qInfo() << "The daemon ended with exit code" << exitCode;
                forgetEndedPort();
            });
    connect(proc, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &CoreProcess::update);
    connect(proc, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &CoreProcess::sigEnded);
}

void CoreProcess::start()
{
    startQt5(Settings::startingPortSetting());
}

QString CoreProcess::programName() const
{
    return Partner::applicationName + QStringLiteral("-Core");
}

// The daemon ships beside the application; an older layout kept it in a "core" subfolder.
QString CoreProcess::programFolder() const
{
    const QString folder = QCoreApplication::applicationDirPath();
    const QString program = folder + QLatin1Char('/') + programName();
    if (QFileInfo::exists(program))
        return folder;
    qInfo() << program << " does not exists";
    return folder + QStringLiteral("/core");
}

QStringList CoreProcess::commandLine(quint16 port, bool slaveMode) const
{
    const QString settingsPath = Settings::getSettingsPath();
    QStringList words{programFolder() + QLatin1Char('/') + programName(), QStringLiteral("-b"), QStringLiteral("-c"),
                      QStringLiteral("none")};
    // Options come before the first run argument: the daemon's option scan stops there.
    if (slaveMode)
        words << QStringLiteral("-s");
    words << QStringLiteral("WebUIPort=%1").arg(port)
          << QStringLiteral("AppRoot=") + settingsPath;
    // The daemon's trace and network logs follow the verbose-logging box, read as the box reads it.
    if (Settings::isLoggingVerbose())
        words << QStringLiteral("loglevel=trace") << QStringLiteral("netlog=true");
    words << QStringLiteral("RichUI=True") << QStringLiteral("ParentPid=%1").arg(QCoreApplication::applicationPid())
          << QStringLiteral("ApiKeyAlias=") + Partner::applicationName
          << QStringLiteral("uiVersion=" QV_GUI_VERSION);
    const QString backend = Settings::read(QStringLiteral("qvBackend"));
    qInfo() << "qvBackend setting detected. ServiceBackend set to:" << backend << " baseUrl set to: " << Partner::baseUrl;
    const QString lowered = backend.toLower();
    if (lowered == QLatin1String("qa") || lowered == QLatin1String("stg") || lowered == QLatin1String("dev"))
        words << QStringLiteral("ServiceBackend=") + lowered.toUpper();
    return words;
}

// The proxy goes to the daemon on standard input: its password must not appear in the process list.
QString CoreProcess::standardInputLine() const
{
    const QString proxy = getProxyString();
    if (proxy.isEmpty() || !Settings::isOnOnlyIfTrue(QStringLiteral("qvUseProxy")))
        return QString();
    return slaveWord(QStringLiteral("HttpProxy=") + proxy);
}

QString CoreProcess::getProxyString() const
{
    const QString name = Settings::read(QStringLiteral("qvProxyName"));
    if (name.isEmpty())
        return QString();
    QString proxy = name;
    const QString proxyPort = Settings::read(QStringLiteral("qvProxyPort"));
    if (!proxyPort.isEmpty())
        proxy += QLatin1Char(':') + proxyPort;
    const QString user = Settings::read(QStringLiteral("qvProxyUsername"));
    const QString password = user.isEmpty() ? QString() : Settings::readProxyPassword();
    if (!user.isEmpty() && !password.isEmpty())
        proxy = user + QLatin1Char(':') + password + QLatin1Char('@') + proxy;
    qInfo() << "HttpProxy: " << maskPassword(proxy, password);
    return proxy;
}

void CoreProcess::startQt5(quint16 requestedPort)
{
    setToStart = true;
    if (isServiceMode()) {
        const quint16 servicePort = Settings::servicePortSetting();
        qInfo() << "Running in Service Mode. Writing qvWebPort" << servicePort;
        Settings::writeWebPort(servicePort);
        setToStart = false;
        startUpdateTimer();
        return;
    }
    qInfo() << "Running in User Mode";
    if (proc->state() != QProcess::NotRunning) {
        qInfo() << "The daemon runs already";
        return;
    }
    const QString settingsPath = Settings::getSettingsPath();
    QFile::remove(QDir::toNativeSeparators(settingsPath + "/var/lib/" + programName() + "/disabled"));

    const QString inputLine = standardInputLine();
    verboseAtStart = Settings::isLoggingVerbose();
    startingPort = requestedPort;
    QStringList words = commandLine(requestedPort, !inputLine.isEmpty());
    const QString program = words.takeFirst();
    const QString extra = Settings::read(QStringLiteral("qvCoreParams"));
    if (!extra.isEmpty())
        words << QProcess::splitCommand(extra);

    lastHeartbeat = watchedNow();
    ending = false;
    port = 0;
    portArrived = false;
    partialOut.clear();
    partialErr.clear();
    QStringList shown;
    for (const QString& word : words)
        shown << quoted(word);
    qInfo() << "Starting: " << quoted(program) + QLatin1Char(' ') + shown.join(QLatin1Char(' '))
            << (inputLine.isEmpty() ? QString() : QStringLiteral("(proxy on standard input)"));
    const QString folder = QFileInfo(program).absolutePath();
    proc->setWorkingDirectory(folder);
    qInfo() << "qvNative working dir: " + folder;
    starting = true;
    startTerminated = false;
    proc->start(program, words, QIODevice::ReadWrite);
    startFailed = !proc->waitForStarted(startWaitLimit);
    if (startFailed)
        qWarning() << "Cannot start" << program << proc->errorString();
    if (!startFailed && !inputLine.isEmpty()) {
        proc->write(inputLine.toUtf8() + '\n');
        proc->waitForBytesWritten(startWaitLimit);
    }
    proc->closeWriteChannel();
    waitForPort();
    starting = false;
    startUpdateTimer();
}

// A start takes as long as it takes while the daemon shows signs of work: at a high load its
// port came after more than 30 s. A daemon that shows none for the stall limit (or still has no
// port at the long limit) is ended and reported gone like any other end, so that the Controller
// starts it once more: a slow start signs nobody out.
void CoreProcess::waitForPort()
{
    if (!portArrived && proc->state() != QProcess::NotRunning) {
        QEventLoop loop;
        QTimer look;
        connect(&look, &QTimer::timeout, &loop, [this, &loop] {
            if (startStalled())
                loop.quit();
        });
        connect(this, &CoreProcess::sigPortArrivedFromCore, &loop, &QEventLoop::quit);
        connect(proc, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
        startingSince = lastSignOfWork = watchedNow();
        logMark = {};
        lookForSignsOfWork();
        look.start(START_LOOK_MS);
        loop.exec();
    }
    if (portArrived) {
        qInfo() << "Received PORT from core: " << port;
        Settings::writeWebPort(port);
        // The daemon's heartbeat starts with its main loop, after the port.
        lastHeartbeat = watchedNow();
        return;
    }
    // No port means nobody can reach the daemon: the extensions must not try an old one.
    Settings::eraseWebPort();
    // Reported once: a program that never ran has no end for the tick to see.
    if (startFailed) {
        qWarning() << "No PORT from core";
        setToStart = false;
        if (proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(KILL_WAIT_MS);
        }
        Q_EMIT sigStopped(cannotStartExitCode, QStringLiteral("DAEMON_CANNOT_START"));
        return;
    }
    // A child that ended on its own, or the stalled one ended here, is reported by the tick.
    if (proc->state() == QProcess::NotRunning)
        return;
    qWarning() << "No PORT from core: the daemon is ended and started once more";
    proc->kill();
    proc->waitForFinished(KILL_WAIT_MS);
}

bool CoreProcess::startStalled()
{
    countUnwatchedTime();
    lookForSignsOfWork();
    if (watchedNow() - lastSignOfWork > silenceLimit())
        readPendingOutput();
    const qint64 now = watchedNow();
    if (now - lastSignOfWork > stallLimit) {
        qWarning() << "The starting daemon showed no sign of work for" << now - lastSignOfWork << "ms";
        return true;
    }
    if (now - lastSignOfWork > silenceLimit())
        terminateQuittingStart();
    if (now - startingSince > portWaitLimit) {
        qWarning() << "The daemon announced no port within" << portWaitLimit << "ms";
        return true;
    }
    return false;
}

int CoreProcess::silenceLimit() const
{
    return quitting && !startTerminated ? std::min(quitStallLimit, stallLimit) : stallLimit;
}

// Nobody waits for this daemon any more, and it cannot be asked to stop through a port it has not
// told: it gets the signal of its orderly end. Its start is watched on until the child has ended.
void CoreProcess::terminateQuittingStart()
{
    if (!quitting || startTerminated)
        return;
    qWarning() << "The application quits and the starting daemon showed no sign of work for"
               << watchedNow() - lastSignOfWork << "ms: it is asked to end";
    startTerminated = true;
    proc->terminate();
}

qint64 CoreProcess::watchedNow() const
{
    return monotonicMs() - unwatchedMs;
}

// A tick long overdue: this process did not run (stopped, or starved of the processor), and what
// the daemon did meanwhile could not be seen. Only one tick's time of the gap counts.
void CoreProcess::countUnwatchedTime()
{
    const qint64 now = monotonicMs();
    if (lastTickMs != 0 && now - lastTickMs > TICK_GAP_LIMIT_MS) {
        qInfo() << "This application did not run for" << now - lastTickMs << "ms; that time is not watched";
        unwatchedMs += now - lastTickMs - TICK_MS;
    }
    lastTickMs = now;
}

QString CoreProcess::logFile() const
{
    return Settings::getSettingsPath() + QStringLiteral("/var/log/") + programName() + QStringLiteral(".log");
}

void CoreProcess::lookForSignsOfWork()
{
    const QFileInfo log(logFile());
    const QPair<qint64, qint64> mark{log.size(), log.exists() ? log.lastModified().toMSecsSinceEpoch() : 0};
    if (mark == logMark)
        return;
    logMark = mark;
    noteSignOfWork();
}

void CoreProcess::noteSignOfWork()
{
    lastSignOfWork = watchedNow();
}

// Reads what the child's pipes hold at once, through the output reader: a tick may come before the
// event loop has read the lines that wait there (after this process did not run, several at once),
// and a judgement of the daemon's silence must see them first.
void CoreProcess::readPendingOutput()
{
    if (proc->state() != QProcess::NotRunning)
        proc->waitForReadyRead(0);
}

void CoreProcess::logByteArray(const QByteArray& bytes, const QString& tag)
{
    if (!bytes.isEmpty())
        noteSignOfWork();
    QByteArray& partial = tag == QLatin1String("STDERR") ? partialErr : partialOut;
    partial += bytes;
    int start = 0;
    for (int end = partial.indexOf('\n'); end >= 0; end = partial.indexOf('\n', start)) {
        QByteArray raw = partial.mid(start, end - start);
        start = end + 1;
        const int nul = raw.indexOf('\0');
        if (nul >= 0)
            raw.truncate(nul);
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty())
            continue;
        qDebug().noquote() << tag + QLatin1Char(':') + line;
        if (line.startsWith(QLatin1String("heartbeat")))
            lastHeartbeat = watchedNow();
        if (line.startsWith(QLatin1String("PORT="))) {
            bool ok = false;
            const uint value = line.section(QLatin1Char('='), 1, 1).toUInt(&ok, 10);
            if (!ok || value == 0 || value > 65535) {
                qWarning() << "Ignored a PORT line without a port:" << line;
                continue;
            }
            port = static_cast<quint16>(value);
            portArrived = true;
            Q_EMIT sigPortArrivedFromCore();
        }
    }
    partial.remove(0, start);
    if (partial.size() > MAX_PARTIAL_LINE) {
        qWarning() << "Dropped" << partial.size() << "bytes of" << tag << "without a line feed";
        partial.clear();
    }
}

void CoreProcess::update()
{
    // The pipes read within a tick may bring the child's end, whose report is this tick's own.
    if (inUpdate)
        return;
    const QScopedValueRollback<bool> busy(inUpdate, true);
    countUnwatchedTime();
    ++counter;
    const QProcess::ProcessState state = proc->state();
    if (counter % 10 == 0 || state != loggedState) {
        qInfo() << "proc->state()" << stateName(state) << "setToStart" << (setToStart ? "true" : "false");
        loggedState = state;
    }
    if (counter % 10 == 0)
        qInfo() << Partner::applicationName << "Service status" << Service::status();

    if (state != QProcess::NotRunning) {
        if (ending)
            watchEnd();
        else if (setToStart && !starting)
            watchHeartbeat();
    }

    if (proc->state() == QProcess::NotRunning && setToStart && Service::status() != SERVICE_RUNNING) {
        qInfo() << "qvNative has gone.";
        // A signal's number is no exit code: a SIGSEGV (11) is no "cannot bind", a SIGUSR1 (10) no
        // "stopped for good".
        if (proc->exitStatus() == QProcess::CrashExit && !startAfterService) {
            qWarning() << "The daemon was ended by signal" << proc->exitCode();
            Q_EMIT sigStopped(crashExitCode, QString());
            return;
        }
        if (proc->exitCode() == 11) {
            reportCannotBind();
            return;
        }
        if (startAfterService) {
            startAfterService = false;
            Q_EMIT sigStopped(0, QString());
        } else {
            Q_EMIT sigStopped(proc->exitCode(), QString());
        }
    }

    if (proc->state() == QProcess::NotRunning && !setToStart && quitting) {
        qInfo() << "Core has quit intently. Shutting down the UI.";
        Q_EMIT sigStopped(-255, QString());
    }
}

void CoreProcess::reportCannotBind()
{
    setToStart = false;
    if (startingPort != 0 && !Service::isPortFree(startingPort)) {
        qWarning() << "Port" << startingPort << "is used by another program";
        Q_EMIT sigStopped(11, QStringLiteral("PORT_IN_USE"));
        return;
    }
    Q_EMIT sigStopped(11, QStringLiteral("CANNOT_BIND_SOCKET"));
}

void CoreProcess::forgetEndedPort()
{
    if (!portArrived || isServiceMode() || Settings::readWebPort() != port)
        return;
    qInfo() << "The daemon's port" << port << "is closed; qvWebPort is erased";
    Settings::eraseWebPort();
}

void CoreProcess::watchHeartbeat()
{
    if (watchedNow() - lastHeartbeat <= heartbeatTimeout)
        return;
    readPendingOutput();
    if (proc->state() == QProcess::NotRunning || watchedNow() - lastHeartbeat <= heartbeatTimeout)
        return;
    qWarning() << "Core heartbeat timeout. Restarting.";
    stopGracefully();
}

void CoreProcess::watchEnd()
{
    lookForSignsOfWork();
    if (watchedNow() - lastSignOfWork > stallLimit)
        readPendingOutput();
    if (proc->state() == QProcess::NotRunning)
        return;
    const qint64 now = watchedNow();
    if (now - lastSignOfWork > stallLimit)
        qWarning() << "The daemon showed no sign of work for" << now - lastSignOfWork << "ms since it was asked to stop";
    else if (now - endingSince > endLimit)
        qWarning() << "The daemon still runs" << now - endingSince << "ms after it was asked to stop";
    else
        return;
    qWarning() << "Core process is still running. Forcing shutdown";
    proc->kill();
}

// Asks the daemon to stop (the Controller's local REST request) and waits for its end.
void CoreProcess::stopGracefully()
{
    if (ending)
        return;
    Q_EMIT sigGracefullyShutdown();
    awaitEnd();
}

void CoreProcess::awaitEnd()
{
    if (proc->state() == QProcess::NotRunning || ending)
        return;
    qInfo() << "Waiting for the daemon's end";
    ending = true;
    endingSince = lastSignOfWork = watchedNow();
    lookForSignsOfWork();
}

void CoreProcess::kill()
{
    if (proc->state() == QProcess::NotRunning || !setToStart)
        return;
    stopGracefully();
}

void CoreProcess::stop()
{
    qInfo() << "Terminating Core process";
    setToStart = false;
    proc->kill();
    proc->waitForFinished(KILL_WAIT_MS);
}

bool CoreProcess::isServiceMode() const
{
    return Service::status() == SERVICE_RUNNING;
}

void CoreProcess::startUpdateTimer()
{
    if (updateTimer->isActive())
        return;
    lastTickMs = monotonicMs();
    updateTimer->start(TICK_MS);
}

void CoreProcess::intendedToBeStarted(bool start)
{
    setToStart = start;
}

bool CoreProcess::isRunning() const
{
    return proc->state() == QProcess::Running;
}

quint16 CoreProcess::getPort() const
{
    return port;
}

qint64 CoreProcess::getPid() const
{
    return proc->processId();
}

void CoreProcess::switchToService()
{
}

#include "moc_CoreProcess.cpp"
