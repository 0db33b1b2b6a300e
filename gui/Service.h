// Service: the daemon as the system's service. Asks systemd for the state of the unit
// "Quovane-Core.service", writes the service configuration file and runs the privileged start and
// stop scripts through pkexec. `systemctl` and `pkexec` are looked up on PATH. The state is asked
// again whenever a script ends, so the cached code never claims "Running" for a unit that failed
// to start. The configuration carries only the keys the root daemon needs (ALLOWED_KEYS), the
// password only in its hashed form, and names the desktop user as the only local user the root
// daemon's local server serves. GUI thread only; the queries and scripts run as child processes
// whose answers arrive through the event loop (statusChanged on notifier()).
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class Service {
public:
    // The unit's state: 0 Unknown, 1 Stopped, 2 Start pending, 3 Stop pending, 4 Running.
    enum Code { Unknown = 0, Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

    static int status();
    static void updateStatus();
    static int mode();
    static bool postCommand(const QString& command, const QString& configuration);
    static void executeCommand(const QString& command, const QString& applicationName,
                               const QString& manufacturerName, const QString& configuration);
    static void start();
    static void stop();
    static bool isPortFree(quint16 port);
    static void delay(int seconds);

    static QString unitName();
    static QString configurationPath();
    static QString startScriptPath();
    static QString stopScriptPath();
    // The keys the service configuration may carry; every other key is dropped with a log line.
    static const QStringList ALLOWED_KEYS;
    // The daemon's hashed password form: the MD5 bytes of the password as decimal numbers.
    static QString passwordHash(const QString& password);
    // The name of the user running the application.
    static QString desktopUserName();

    // Emits statusChanged() whenever an answer of systemd or the end of a script changed the code.
    static QObject* notifier();
    // Tests set the code as if systemd had answered.
    static void setStatusForTest(int code);
};

class ServiceNotifier : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void statusChanged(int code);
};
