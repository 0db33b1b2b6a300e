// QuovaneLinuxApp: the desktop application object. A QApplication (not only a QGuiApplication),
// so that the tray icon can fall back to the widget tray where the desktop has no
// status-notifier host. It carries the single-instance decision (SingleInstance, named after the
// application's name at construction): the primary instance receives the later instances'
// messages; a secondary one can send one. When the application turns active again after being
// inactive, the primary is started "as usual" (receivedLinuxEvent with the one-word list).
// Also the small start-up functions that main uses. GUI thread only.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QString>
#include <QStringList>

class SingleInstance;

class QuovaneLinuxApp : public QApplication {
    Q_OBJECT

public:
    // instanceFolder: where the single-instance lock and socket live; empty for the user's
    // runtime folder.
    QuovaneLinuxApp(int& argc, char** argv, const QString& instanceFolder = QString());
    ~QuovaneLinuxApp() override;

    bool isPrimary() const;
    bool isSecondary() const;
    // Hands a message to the primary; false when it did not arrive within the time-out.
    bool sendMessage(const QByteArray& message, int timeoutMs);
    // Waits for the primary to end and takes its place; see SingleInstance::becomePrimary.
    bool becomePrimary(int timeoutMs);

Q_SIGNALS:
    void receivedLinuxEvent(QStringList args);
    // In the primary: the message of a later instance.
    void receivedMessage(quint32 instanceId, QByteArray message);

protected:
    bool event(QEvent* event) override;

private Q_SLOTS:
    void startAppAsUsual();

private:
    SingleInstance* instance;
    // The state before the latest change. It starts as active, so that the first activation of
    // a start (its window coming up) is no return to the application: only a later change from
    // inactive to active is.
    Qt::ApplicationState previousState = Qt::ApplicationActive;
};

// The message a secondary instance sends: its arguments, program first, as a compact JSON array.
QByteArray argumentsToJsonString(const QStringList& args);

// True when the arguments (program first) ask for a restart: the first after the program is
// exactly "restart".
bool appIsRestarting(const QStringList& args);

// program, "service", command word, application name, manufacturer name [, configuration JSON]:
// carries out one service control command (Service::executeCommand).
void executeServiceControlCommand(const QStringList& args);

// Writes the host name of an older client into var/lasthostname under the settings folder, once.
void migrateLegacyHostNameSetting();
