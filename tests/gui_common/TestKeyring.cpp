#include "TestKeyring.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

namespace qvtest {

namespace {

// Only ends a hung child: on a loaded machine a program that usually answers at once may take
// many seconds just to start.
constexpr int KEYRING_LIMIT_MS = 300000;

// Runs the program to its end with the input on its standard input; the failure, empty when it
// ended with 0.
QString run(const QString& program, const QStringList& arguments, const QByteArray& input,
            QByteArray* output = nullptr)
{
    QProcess child;
    child.start(program, arguments);
    if (!child.waitForStarted(KEYRING_LIMIT_MS))
        return program + " cannot start (is it installed?): " + child.errorString();
    child.write(input);
    child.closeWriteChannel();
    if (!child.waitForFinished(KEYRING_LIMIT_MS)) {
        child.kill();
        child.waitForFinished(5000);
        return program + " did not end";
    }
    if (output)
        *output = child.readAllStandardOutput();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return program + " " + arguments.join(' ') +
               " failed: " + QString::fromLocal8Bit(child.readAllStandardError());
    return QString();
}

const char LOGIN_PASSWORD[] = "keyring test password";
const char SECRETS[] = "org.freedesktop.secrets";
const char SECRETS_PATH[] = "/org/freedesktop/secrets";
const char LOGIN_COLLECTION[] = "/org/freedesktop/secrets/collection/login";

// A call to the Secret Service's object on the session bus; its failure, empty when it answered.
QString callSecrets(const QString& interface, const QString& method, const QVariantList& arguments,
                    QDBusMessage* reply = nullptr)
{
    QDBusMessage call = QDBusMessage::createMethodCall(SECRETS, SECRETS_PATH, interface, method);
    call.setArguments(arguments);
    const QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, KEYRING_LIMIT_MS);
    if (answer.type() != QDBusMessage::ReplyMessage)
        return method + ": " + answer.errorMessage();
    if (reply)
        *reply = answer;
    return QString();
}

// Whether the keyring daemon answers for the Secret Service on the bus. Until it does, a request
// there would have the bus start another daemon, in the bus's own home, which asks on the screen.
bool secretServiceOwned()
{
    QByteArray output;
    const QStringList ask{"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"};
    return run("dbus-send", ask, {}, &output).isEmpty() && output.contains("boolean true");
}

} // namespace

QString startTestKeyring()
{
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus.isEmpty() || bus.contains("nonexistent"))
        return QStringLiteral("no session bus in this run");
    QString failure =
        run("gnome-keyring-daemon", {"--unlock", "--components=secrets"}, LOGIN_PASSWORD);
    if (!failure.isEmpty())
        return failure;
    // The daemon the command started takes its name on the bus in its own time.
    QElapsedTimer clock;
    clock.start();
    while (!secretServiceOwned()) {
        if (clock.hasExpired(KEYRING_LIMIT_MS))
            return QStringLiteral("the keyring daemon never took its name on the session bus");
        QThread::msleep(50);
    }
    failure = run("secret-tool", {"store", "--label=probe", "qvtest", "probe"}, "probe secret");
    if (!failure.isEmpty())
        return failure;
    if (secretStoredUnder({"qvtest", "probe"}) != QLatin1String("probe secret"))
        return QStringLiteral("the keyring took the probe secret but does not give it back");
    return run("secret-tool", {"clear", "qvtest", "probe"}, {});
}

QString secretStoredUnder(const QStringList& attributes)
{
    QByteArray output;
    if (!run("secret-tool", QStringList{"lookup"} + attributes, {}, &output).isEmpty())
        return QString();
    return QString::fromUtf8(output);
}

QString lockTestKeyring()
{
    const QList<QDBusObjectPath> collections{QDBusObjectPath(LOGIN_COLLECTION)};
    return callSecrets("org.freedesktop.Secret.Service", "Lock", {QVariant::fromValue(collections)});
}

// The password travels in a "plain" session of this connection, as the secret structure
// (session, parameters, value, content type).
QString unlockTestKeyring()
{
    QDBusMessage opened;
    QString failure = callSecrets("org.freedesktop.Secret.Service", "OpenSession",
                                  {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))}, &opened);
    if (!failure.isEmpty())
        return failure;
    if (opened.arguments().size() != 2)
        return QStringLiteral("OpenSession gave no session");
    QDBusArgument secret;
    secret.beginStructure();
    secret << opened.arguments().at(1).value<QDBusObjectPath>() << QByteArray() << QByteArray(LOGIN_PASSWORD)
           << QStringLiteral("text/plain");
    secret.endStructure();
    return callSecrets("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                       {QVariant::fromValue(QDBusObjectPath(LOGIN_COLLECTION)), QVariant::fromValue(secret)});
}

} // namespace qvtest
