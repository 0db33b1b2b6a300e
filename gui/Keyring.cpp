#include "Keyring.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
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
    if (!finished)
        loop.exec();
    if (!finished) {
        qWarning() << "The keyring did not answer in time";
        if (late)
            QObject::connect(job, &QKeychain::Job::finished, QCoreApplication::instance(), [late](QKeychain::Job* done) {
                const bool stored = done->error() == QKeychain::NoError;
                qInfo() << "A keyring write that did not answer in time ended" << (stored ? "stored" : "not stored");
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

} // namespace

Keyring::Result Keyring::read(const QString& key, QString& secret)
{
    auto* job = new QKeychain::ReadPasswordJob(serviceName());
    job->setKey(key);
    QString value;
    const Result result =
        run(job, [&value](QKeychain::Job* done) { value = static_cast<QKeychain::ReadPasswordJob*>(done)->textData(); });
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
