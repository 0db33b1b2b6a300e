#include "CoreProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include "Partner.h"
#include "Service.h"
#include "Settings.h"

namespace {

// A line longer than this without a line feed is no line of the daemon's protocol.
constexpr int MAX_PARTIAL_LINE = 64 * 1024;
constexpr int SERVICE_RUNNING = 4;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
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
    : heartbeatTimeout(Settings::getCoreHeartBeatTimeout()), proc(new QProcess(parent)), updateTimer(new QTimer(parent))
{
    proc->setProcessChannelMode(QProcess::SeparateChannels);
    connect(updateTimer, &QTimer::timeout, this, &CoreProcess::update);
    connect(proc, &QProcess::readyReadStandardOutput, this,
            [this] { logByteArray(proc->readAllStandardOutput(), QStringLiteral("STDOUT")); });
    connect(proc, &QProcess::readyReadStandardError, this,
            [this] { logByteArray(proc->readAllStandardError(), QStringLiteral("STDERR")); });
    connect(proc, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [](int exitCode, QProcess::ExitStatus status) {
                if (status == QProcess::CrashExit)
                    qInfo() << "The daemon was ended by a signal";
                else
                    qInfo() << "The daemon ended with exit code" << exitCode;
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
    QStringList words = commandLine(requestedPort, !inputLine.isEmpty());
    const QString program = words.takeFirst();
    const QString extra = Settings::read(QStringLiteral("qvCoreParams"));
    if (!extra.isEmpty())
        words << QProcess::splitCommand(extra);

    lastHeartbeat = nowMs();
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

void CoreProcess::waitForPort()
{
    if (!portArrived) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &CoreProcess::sigPortArrivedFromCore, &loop, &QEventLoop::quit);
        connect(proc, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
        connect(proc, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        timer.start(portWaitLimit);
        if (proc->state() != QProcess::NotRunning)
            loop.exec();
    }
    if (portArrived) {
        qInfo() << "Received PORT from core: " << port;
        Settings::writeWebPort(port);
        return;
    }
    // No port means nobody can reach the daemon: the extensions must not try an old one.
    Settings::eraseWebPort();
    // A child that ended on its own is reported by the tick with its exit code.
    if (proc->state() == QProcess::NotRunning && !startFailed)
        return;
    qWarning() << "No PORT from core";
    setToStart = false;
    if (proc->state() != QProcess::NotRunning) {
        // Unreachable and unsupervised from here on: it must not linger.
        proc->kill();
        proc->waitForFinished(stopGraceLimit);
    }
    Q_EMIT sigStopped(11, QStringLiteral("CANNOT_BIND_SOCKET"));
}

void CoreProcess::logByteArray(const QByteArray& bytes, const QString& tag)
{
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
            lastHeartbeat = nowMs();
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
    ++counter;
    const QProcess::ProcessState state = proc->state();
    if (counter % 10 == 0 || state != loggedState) {
        qInfo() << "proc->state()" << stateName(state) << "setToStart" << (setToStart ? "true" : "false");
        loggedState = state;
    }
    if (counter % 10 == 0)
        qInfo() << Partner::applicationName << "Service status" << Service::status();

    if (nowMs() - lastHeartbeat > heartbeatTimeout && state != QProcess::NotRunning && setToStart) {
        qWarning() << "Core heartbeat timeout. Restarting.";
        stopGracefully();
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
            Q_EMIT sigStopped(11, QStringLiteral("CANNOT_BIND_SOCKET"));
            setToStart = false;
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

// Asks the daemon to stop (the Controller's local REST request) and kills it when it is still
// there after the grace time.
void CoreProcess::stopGracefully()
{
    Q_EMIT sigGracefullyShutdown();
    if (!proc->waitForFinished(stopGraceLimit) && proc->state() != QProcess::NotRunning) {
        qWarning() << "Core process is still running. Forcing shutdown";
        proc->kill();
        proc->waitForFinished(stopGraceLimit);
    }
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
    proc->waitForFinished(stopGraceLimit);
}

bool CoreProcess::isServiceMode() const
{
    return Service::status() == SERVICE_RUNNING;
}

void CoreProcess::startUpdateTimer()
{
    if (!updateTimer->isActive())
        updateTimer->start(1000);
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
