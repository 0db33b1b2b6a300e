// SingleInstance: one primary instance of the application per user account. The first process
// takes a lock file and listens on a local socket; later processes find the lock taken, become
// secondary and may hand the primary one message (their arguments) over that socket.
// Both files live in a per-user runtime folder that only the user can enter ($XDG_RUNTIME_DIR
// when it is the user's own and mode 0700, else a 0700 folder of the user under the temporary
// folder), and the primary talks only to peers of its own user id. A lock left by a process that
// is gone is taken over. Messages are capped (MAX_MESSAGE_SIZE); every wait is bounded.
// GUI thread only: the primary receives on the event loop; sendMessage blocks up to its time-out.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The largest message a primary accepts; the argument lists of a desktop start fit many times.
    static constexpr int MAX_MESSAGE_SIZE = 64 * 1024;
    // How long the primary waits for one sender to deliver its whole message.
    static constexpr int RECEIVE_LIMIT_MS = 5000;
    // Senders served at once; more connections are closed unread.
    static constexpr int MAX_CONNECTIONS = 8;

    // name: the application's name (the user's id is added to it). folder: where the lock file and
    // the socket live; empty for the user's runtime folder (runtimeFolder). Decides at once, without
    // waiting, whether this process is the primary.
    explicit SingleInstance(const QString& name, const QString& folder = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    bool isPrimary() const;
    bool isSecondary() const;

    // Secondary only: delivers the message to the primary within the time-out (the primary may
    // still be starting its server) and waits for its receipt. False when it did not arrive.
    bool sendMessage(const QByteArray& message, int timeoutMs);

    // Secondary only: waits up to the time-out for the primary to end and takes its place (a
    // restart, whose old instance is quitting). True when this process is now the primary.
    bool becomePrimary(int timeoutMs);

    QString lockFilePath() const;
    QString socketPath() const;

    // The user's private runtime folder; empty when none can be had safely.
    static QString runtimeFolder(const QString& name);

Q_SIGNALS:
    // In the primary: one whole message of a later instance; ids count the senders from 1.
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
