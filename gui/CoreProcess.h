// CoreProcess: the desktop application's supervisor of the daemon. In user mode it starts
// <applicationName>-Core as its child with "-b -c none" and run arguments, waits for the child's
// "PORT=" line, keeps the port as qvWebPort in the desktop settings file (the file-manager
// extensions read it there), watches the "heartbeat" lines, stops a child that has gone silent and
// reports every end of the child with sigStopped; the Controller decides whether to start it again.
// While the daemon runs as the system service it starts nothing and only writes the service's port.
// Secrets never go on the child's command line, which every local user can read: the proxy (with
// its password) reaches the child on the slave-mode standard-input line.
// GUI thread only. start() blocks the thread up to the start limit and then runs a nested event
// loop up to the port limit; the graceful stop waits up to the stop limit.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

class CoreProcess : public QObject {
    Q_OBJECT

public:
    explicit CoreProcess(QObject* parent);

    // The code sigStopped carries for a child killed by a signal: no exit code of the daemon's,
    // so the Controller takes it for an unexpected end and starts the daemon again.
    static constexpr int crashExitCode = -1;

    // The words of the child's command line (program first) for the port, with "-s" when a
    // slave-mode line follows on standard input; the slave-mode line itself (empty when there is
    // none). Neither is logged with the proxy's password.
    QStringList commandLine(quint16 port, bool slaveMode) const;
    QString standardInputLine() const;

    void startQt5(quint16 port);
    void waitForPort();
    void logByteArray(const QByteArray& bytes, const QString& tag);
    QString getProxyString() const;
    void kill();
    bool isServiceMode() const;
    void startUpdateTimer();
    void intendedToBeStarted(bool start);
    bool isRunning() const;
    // From the child's launch until its port arrived or the wait for it ended: the child has no
    // port yet, and the start's nested event loop runs the user's clicks meanwhile.
    bool isStarting() const { return starting; }
    // Whether the running child was started with the daemon's trace and network logs (it takes
    // them from its command line only, so a change of the box needs a new start).
    bool startedVerbose() const { return verboseAtStart; }
    quint16 getPort() const;
    qint64 getPid() const;
    void switchToService();

    // Time limits in milliseconds; tests shorten them.
    int portWaitLimit = 30000;
    int startWaitLimit = 30000;
    int stopGraceLimit = 5000;
    int heartbeatTimeout;

    bool setToStart = false;
    bool startAfterService = false;
    bool quitting = false;
    qint64 lastHeartbeat = 0;
    quint16 port = 0;

public Q_SLOTS:
    void start();
    void stop();
    void update();

Q_SIGNALS:
    void sigStopped(int exitCode, QString message);
    void sigGracefullyShutdown();
    void sigPortArrivedFromCore();
    // The child ended, whether or not it was meant to run.
    void sigEnded();

private:
    QString programName() const;
    QString programFolder() const;
    void stopGracefully();

    QProcess* proc;
    QTimer* updateTimer;
    // The bytes of each channel after its last line feed, completed by the next arrival.
    QByteArray partialOut;
    QByteArray partialErr;
    bool portArrived = false;
    bool starting = false;
    bool startFailed = false;
    bool verboseAtStart = false;
    quint64 counter = 0;
    QProcess::ProcessState loggedState = QProcess::NotRunning;
};
