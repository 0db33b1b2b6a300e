// CoreProcess: the desktop application's supervisor of the daemon. In user mode it starts
// <applicationName>-Core as its child with "-b -c none" and run arguments, waits for the child's
// "PORT=" line, keeps the port as qvWebPort in the desktop settings file (the file-manager
// extensions read it there), watches the "heartbeat" lines, stops a child that has gone silent and
// reports every end of the child with sigStopped; the Controller decides whether to start it again.
// While the daemon runs as the system service it starts nothing and only writes the service's port.
// A daemon that is starting, or ending after a stop request, is waited for as long as it shows signs
// of work (lines on its output, a change of its log file); it is ended only once it showed none for
// the stall limit, or when it passes the start's or the end's long limit. While the application
// quits, a start without signs of work for the quit's shorter limit is asked to end (SIGTERM: it
// has no port yet to be asked through). qvWebPort names the child's port from its "PORT=" line to
// its end, so that the file-manager extensions never ask a dead daemon. Every time is watched
// time: a monotonic clock (a machine's sleep does not count) without the gaps in which this process
// did not run its ticks (stopped, starved), since the daemon could not be watched then.
// Secrets never go on the child's command line, which every local user can read: the proxy (with
// its password) reaches the child on the slave-mode standard-input line.
// GUI thread only. start() blocks the thread up to the start limit and then runs a nested event
// loop until the port arrives (or the start is given up); nothing else blocks.
#pragma once

#include <QObject>
#include <QPair>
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
    // The code sigStopped carries for a program that could not be started at all (missing, not
    // executable, being replaced), with the message "DAEMON_CANNOT_START": a start later may find
    // it in place again.
    static constexpr int cannotStartExitCode = -2;

    // The words of the child's command line (program first) for the port, with "-s" when a
    // slave-mode line follows on standard input; the slave-mode line itself (empty when there is
    // none). Neither is logged with the proxy's password.
    QStringList commandLine(quint16 port, bool slaveMode) const;
    QString standardInputLine() const;

    void startQt5(quint16 port);
    void waitForPort();
    void logByteArray(const QByteArray& bytes, const QString& tag);
    QString getProxyString() const;
    // Asks the daemon to stop (sigGracefullyShutdown) and waits for its end.
    void kill();
    // Waits for the end of a daemon that was asked to stop: it is ended once it shows no sign of
    // work for the stall limit, or still runs the end limit after the request. Its end is reported
    // as any other.
    void awaitEnd();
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
    // The port the last start asked the daemon for (qvStartingPort; 0 lets the daemon choose).
    quint16 requestedPort() const { return startingPort; }
    qint64 getPid() const;
    void switchToService();

    // Milliseconds of watching: the clock of the time limits and of lastHeartbeat.
    qint64 watchedNow() const;

    // Time limits in milliseconds; tests shorten them. The port of a starting daemon is waited
    // for up to portWaitLimit while it shows signs of work; the end of a daemon asked to stop up
    // to endLimit; either is ended at once when it shows none for stallLimit. A start without
    // signs of work for quitStallLimit while the application quits is asked to end.
    int portWaitLimit = 600000;
    int startWaitLimit = 30000;
    int quitStallLimit = 15000;
    int stallLimit;
    int endLimit;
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
    // The daemon's log file (under its AppRoot), whose changes count as its signs of work.
    QString logFile() const;
    void stopGracefully();
    // Leaves out of the watched time a gap since the last tick that this process did not run.
    void countUnwatchedTime();
    // Takes a change of the daemon's log file since the last look as a sign of work.
    void lookForSignsOfWork();
    void noteSignOfWork();
    bool startStalled();
    // The silence after which a starting daemon's pipes are read and it is judged.
    int silenceLimit() const;
    void terminateQuittingStart();
    void readPendingOutput();
    void watchHeartbeat();
    void watchEnd();
    // The report of a child that ended with code 11: it could not bind its port; a hand-set port
    // that this process cannot bind either is held by another program.
    void reportCannotBind();
    // Erases qvWebPort when it still names the ended child's port (a system service's port, written
    // meanwhile, stays).
    void forgetEndedPort();

    QProcess* proc;
    QTimer* updateTimer;
    // The bytes of each channel after its last line feed, completed by the next arrival.
    QByteArray partialOut;
    QByteArray partialErr;
    bool portArrived = false;
    bool starting = false;
    // The quitting start was asked to end (once).
    bool startTerminated = false;
    quint16 startingPort = 0;
    bool startFailed = false;
    bool verboseAtStart = false;
    bool inUpdate = false;
    bool ending = false;
    qint64 endingSince = 0;
    qint64 startingSince = 0;
    qint64 lastSignOfWork = 0;
    // The log file's size and modification time at the last look.
    QPair<qint64, qint64> logMark;
    qint64 lastTickMs = 0;
    qint64 unwatchedMs = 0;
    quint64 counter = 0;
    QProcess::ProcessState loggedState = QProcess::NotRunning;
};
