/*
 * Turns QtKeychain's asynchronous jobs into blocking calls: read, write and erase build a job for
 * one key, and run starts it and spins a local event loop until the job finishes or the time limit
 * quits the loop. The outcome is folded into Done, NotFound or Unavailable. isLocked goes round
 * QtKeychain and asks the Secret Service over the session bus, so the service name and key it
 * searches for must match those given to the jobs.
 */
#include "Keyring.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDebug>
#include <QEventLoop>
#include <QMap>
#include <QTimer>

#include <functional>

#include <qt5keychain/keychain.h>

#include "Partner.h"

int Keyring::timeoutMs = 5000;

namespace {

// Runs the job to its end or to the time limit. The job deletes itself once finished; one that
// outlives the limit finishes on its own, its answer unheard (the connection ends with the loop).
Keyring::Result run(QKeychain::Job* job, const std::function<void(QKeychain::Job*)>& onDone = {},
                    const Keyring::LateWrite& late = {})
{
    job->setAutoDelete(true);
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorText;
    QEventLoop loop;
    // The loop is the context object, so its destruction on return cuts this connection; the
    // lambda writes to locals by reference and must not run after that. The results are copied
    // here because the job deletes itself after finishing.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
        finished = true;
        error = done->error();
        errorText = done->errorString();
        if (onDone)
            onDone(done);
        loop.quit();
    });
    QTimer::singleShot(Keyring::timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    // A job may finish inside start(). Its quit() would then come before exec() and have no
    // effect, and the loop would wait out the whole limit.
    if (!finished)
        loop.exec();
    if (!finished) {
        qWarning() << "The keyring did not answer in time";
        if (late)
            QObject::connect(job, &QKeychain::Job::finished, QCoreApplication::instance(), [late](QKeychain::Job* done) {
                const bool stored = done->error() == QKeychain::NoError;
                qInfo() << "A keyring write that did not answer in time ended" << (stored ? "stored" : "not stored");
                // The zero timer defers the callback to a later turn of the event loop, after the
                // job's signal has returned. late is captured by value, since run has returned
                // long before.
                QTimer::singleShot(0, QCoreApplication::instance(), [late, stored] { late(stored); });
            });
        return Keyring::Result::Unavailable;
    }
    if (error == QKeychain::NoError)
        return Keyring::Result::Done;
    if (error == QKeychain::EntryNotFound)
        return Keyring::Result::NotFound;
    qInfo() << "Keyring unavailable:" << errorText;
    return Keyring::Result::Unavailable;
}

QString serviceName()
{
    return Partner::applicationName;
}

// The Secret Service's attribute map (a{ss}).
using SecretAttributes = QMap<QString, QString>;

} // namespace

Keyring::Result Keyring::read(const QString& key, QString& secret)
{
    auto* job = new QKeychain::ReadPasswordJob(serviceName());
    job->setKey(key);
    QString value;
    const Result result =
        run(job, [&value](QKeychain::Job* done) { value = static_cast<QKeychain::ReadPasswordJob*>(done)->textData(); });
    // On NotFound or Unavailable the caller's string keeps its old content.
    if (result == Result::Done)
        secret = value;
    return result;
}

Keyring::Result Keyring::write(const QString& key, const QString& secret, LateWrite late)
{
    auto* job = new QKeychain::WritePasswordJob(serviceName());
    job->setKey(key);
    job->setTextData(secret);
    return run(job, {}, late);
}

Keyring::Result Keyring::erase(const QString& key)
{
    auto* job = new QKeychain::DeletePasswordJob(serviceName());
    job->setKey(key);
    return run(job);
}

// SearchItems answers with the matching entries of unlocked collections and those of locked ones;
// the attributes are those under which QtKeychain keeps an entry.
bool Keyring::isLocked(const QString& key)
{
    static const int registered = qDBusRegisterMetaType<SecretAttributes>();
    Q_UNUSED(registered)
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage search =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                       QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search << QVariant::fromValue(SecretAttributes{{QStringLiteral("server"), serviceName()}, {QStringLiteral("user"), key}});
    const QDBusMessage reply = bus.call(search, QDBus::Block, timeoutMs);
    // A good answer carries two lists, unlocked entries first and locked ones second; an error or
    // a timed-out call counts as not locked.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        qInfo() << "The Secret Service did not tell whether the keyring is locked:" << reply.errorMessage();
        return false;
    }
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    return !locked.isEmpty();
}
