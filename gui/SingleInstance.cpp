/*
 * Decides by a file lock which process is the primary, and carries a message from a later process
 * to it over a local socket. The constructor settles the folder and file names and tries the lock
 * once; becomePrimary repeats that attempt with a wait and, on success, sets up the server. On the
 * other side sendMessage frames the bytes, connects, writes and waits for the receipt, while the
 * primary's handlers gather the frame piece by piece before they emit receivedMessage. An empty
 * folder in the shared state stands for running alone: no lock, no server, and nothing can be
 * sent.
 */
#include "SingleInstance.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstdlib>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The wire form: the payload's length as 4 bytes, most significant first, then the payload; the
// primary answers one receipt byte once it has the whole message.
constexpr int HEADER_SIZE = 4;
constexpr char RECEIPT = 'A';
// Pause between connection attempts, so that sendMessage does not spin while the socket is not
// there yet.
constexpr int RETRY_PAUSE_MS = 50;

// A name that stays one plain file-name component whatever the application calls itself.
QString fileSafe(const QString& name)
{
    // "My App" becomes "My_App", ".x" becomes "app.x" and an empty name becomes "app". Letters
    // outside ASCII are replaced too.
    QString safe;
    for (const QChar c : name)
        safe += (c.isLetterOrNumber() && c.unicode() < 128) || c == '-' || c == '_' || c == '.' ? c : QChar('_');
    if (safe.isEmpty() || safe.startsWith('.'))
        safe.prepend(QLatin1String("app"));
    return safe;
}

// A folder that only this user can enter: ours, a real folder (no link) and closed to others.
bool isPrivateFolder(const QString& path)
{
    // lstat looks at the link itself, so a link to a private folder fails the S_ISDIR test. Mode
    // 0700 leaves nothing under the mask 077; mode 0750 leaves 050 and is refused.
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

bool makePrivateFolder(const QString& path)
{
    // A folder that exists already is no error, since an earlier run may have made it. Whoever
    // made it, the closing check decides.
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolder(path);
}

// Never negative: Qt's wait functions take a negative time as "wait without limit".
qint64 remaining(const QElapsedTimer& clock, int timeoutMs)
{
    return qMax<qint64>(0, timeoutMs - clock.elapsed());
}

bool peerIsThisUser(const QLocalSocket* socket)
{
    // The kernel supplies the peer's user id, so the answer does not depend on anything the peer
    // sends. A failed query counts as another user.
    struct ucred peer {};
    socklen_t size = sizeof(peer);
    const int fd = static_cast<int>(socket->socketDescriptor());
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

} // namespace

struct SingleInstance::Impl {
    QString folder;
    QString baseName;
    std::unique_ptr<QLockFile> lock;
    // A child of the SingleInstance, yet deleted by hand in its destructor, because the QObject
    // base would delete it only after this struct is gone.
    QLocalServer* server = nullptr;
    bool primary = false;
    // Counts whole messages, not connections: a sender that is refused or gives up uses no number.
    quint32 senders = 0;
    int connections = 0;

    QString lockPath() const { return folder.isEmpty() ? QString() : folder + '/' + baseName + ".lock"; }
    QString socketPath() const { return folder.isEmpty() ? QString() : folder + '/' + baseName + ".socket"; }
};

SingleInstance::SingleInstance(const QString& name, const QString& folder, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>())
{
    // The user id keeps the names of two accounts apart: "My App" for user 1000 gives
    // "My_App-1000".
    d->baseName = fileSafe(name) + '-' + QString::number(::geteuid());
    d->folder = folder.isEmpty() ? runtimeFolder(name) : folder;
    // A folder the caller named is checked but not replaced: if it fails, the instance runs alone
    // instead of moving to the runtime folder, where other processes would not look for it.
    if (!folder.isEmpty() && !isPrivateFolder(folder)) {
        qWarning() << "Single instance folder is open to other users:" << folder;
        d->folder.clear();
    }
    if (d->folder.isEmpty()) {
        // Without a private folder nobody can be told apart safely: run alone, reachable by none.
        qWarning() << "No private runtime folder; running as the only instance";
        d->primary = true;
        return;
    }
    d->lock = std::make_unique<QLockFile>(d->lockPath());
    // Only a lock whose process is gone is stale; a long-running primary keeps its lock.
    d->lock->setStaleLockTime(0);
    becomePrimary(0);
}

SingleInstance::~SingleInstance()
{
    // The server and its connections go while the state their handlers count in still exists.
    delete d->server;
}

bool SingleInstance::isPrimary() const
{
    return d->primary;
}

bool SingleInstance::isSecondary() const
{
    return !d->primary;
}

QString SingleInstance::lockFilePath() const
{
    return d->lockPath();
}

QString SingleInstance::socketPath() const
{
    return d->socketPath();
}

QString SingleInstance::runtimeFolder(const QString& name)
{
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return runtime;
    // With "/tmp" as temporary folder, "My App" and user 1000 this is "/tmp/My_App-runtime-1000".
    // It is made on demand, unlike the folder from the environment, which must exist.
    const QString fallback = QDir::tempPath() + '/' + fileSafe(name) + "-runtime-" + QString::number(::geteuid());
    if (makePrivateFolder(fallback))
        return fallback;
    qWarning() << "Runtime folder is not private:" << fallback;
    return QString();
}

bool SingleInstance::becomePrimary(int timeoutMs)
{
    if (d->primary)
        return true;
    if (!d->lock || !d->lock->tryLock(timeoutMs))
        return false;
    d->primary = true;
    // The lock is ours, so a socket file left behind belongs to a process that is gone.
    QLocalServer::removeServer(d->socketPath());
    d->server = new QLocalServer(this);
    // Must be set before listen, which creates the socket file with these access rights.
    d->server->setSocketOptions(QLocalServer::UserAccessOption);
    d->server->setMaxPendingConnections(MAX_CONNECTIONS);
    // A failed listen does not undo the role: this process still holds the lock and stays primary,
    // but no sender can reach it.
    if (!d->server->listen(d->socketPath())) {
        qWarning() << "Single instance server cannot listen:" << d->server->errorString();
        return true;
    }
    connect(d->server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = d->server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (d->connections >= MAX_CONNECTIONS || !peerIsThisUser(socket)) {
                qWarning() << "Single instance connection refused";
                socket->abort();
                socket->deleteLater();
                continue;
            }
            ++d->connections;
            // Tied to the socket's destruction, which each accepted socket reaches once. Refused
            // sockets have left the loop before this and are not counted.
            connect(socket, &QObject::destroyed, this, [this] { --d->connections; });
            // The timer is the socket's child and goes with it. Its abort leads through
            // disconnected to deleteLater.
            auto* limit = new QTimer(socket);
            limit->setSingleShot(true);
            connect(limit, &QTimer::timeout, socket, [socket] {
                qWarning() << "Single instance message incomplete; dropped";
                socket->abort();
            });
            limit->start(RECEIVE_LIMIT_MS);
            // Shared with the handler below, so the partial frame survives from one readyRead to
            // the next.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, limit] {
                // Reads no more than fills one largest frame: 4 + 65536 = 65540 bytes are held at
                // most.
                buffer->append(socket->read(HEADER_SIZE + MAX_MESSAGE_SIZE - buffer->size()));
                if (buffer->size() < HEADER_SIZE)
                    return;
                const quint32 size = qFromBigEndian<quint32>(buffer->constData());
                // Compared unsigned, before any cast to int: a header of four FF bytes is
                // 4294967295 here but would be -1 as an int and pass the length test below.
                if (size > quint32(MAX_MESSAGE_SIZE)) {
                    qWarning() << "Single instance message of" << size << "bytes refused";
                    socket->abort();
                    return;
                }
                // A 5-byte message is complete at 9 bytes; until then the handler returns and
                // waits for more.
                if (buffer->size() < HEADER_SIZE + int(size))
                    return;
                limit->stop();
                const QByteArray message = buffer->mid(HEADER_SIZE, int(size));
                buffer->clear();
                // The receipt says that the message arrived whole, not that a receiver has acted
                // on it. disconnectFromServer still lets the pending byte go out before it closes.
                socket->write(&RECEIPT, 1);
                socket->disconnectFromServer();
                Q_EMIT receivedMessage(++d->senders, message);
            });
        }
    });
    return true;
}

bool SingleInstance::sendMessage(const QByteArray& message, int timeoutMs)
{
    if (d->primary || d->folder.isEmpty() || message.size() > MAX_MESSAGE_SIZE)
        return false;
    // One clock covers all three stages: with a time-out of 3000 ms, 1200 ms spent connecting
    // leave 1800 ms for writing and the receipt.
    QElapsedTimer clock;
    clock.start();
    QLocalSocket socket;
    // The primary may hold its lock a moment before its server listens.
    for (;;) {
        socket.connectToServer(d->socketPath());
        if (socket.waitForConnected(int(remaining(clock, timeoutMs))))
            break;
        if (clock.hasExpired(timeoutMs))
            return false;
        QThread::msleep(RETRY_PAUSE_MS);
    }
    QByteArray frame(HEADER_SIZE, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(message.size()), frame.data());
    frame += message;
    socket.write(frame);
    // One wait may report only part of the frame as written, hence the loop.
    while (socket.bytesToWrite() > 0) {
        if (clock.hasExpired(timeoutMs) || !socket.waitForBytesWritten(int(remaining(clock, timeoutMs))))
            return false;
    }
    while (socket.bytesAvailable() < 1) {
        if (clock.hasExpired(timeoutMs) || !socket.waitForReadyRead(int(remaining(clock, timeoutMs))))
            return false;
    }
    return socket.read(1) == QByteArray(1, RECEIPT);
}

#include "moc_SingleInstance.cpp"
