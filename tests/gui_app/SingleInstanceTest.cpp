// One primary instance per user: the first of two instances with the same name takes the lock and
// the second is secondary (also across processes, with the real application class in a helper
// process), a message goes from a secondary to the primary whole, a lock left by a process that
// was killed is taken over, oversized and stalled senders are dropped without holding up others,
// and the lock and socket live in a folder closed to other users.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <future>

#include <sys/stat.h>
#include <unistd.h>

#include "GuiTestMain.h"
#include "QuovaneLinuxApp.h"
#include "SingleInstance.h"

namespace {

const QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// A fresh folder that only this user can enter.
QString privateFolder(const QTemporaryDir& dir, const QString& name)
{
    const QString path = dir.filePath(name);
    QDir().mkpath(path);
    QFile::setPermissions(path, OWNER_ONLY);
    return path;
}

// The helper process of the real application class (gui_app_helper), started in a mode.
struct Helper {
    QProcess process;

    void start(const QString& folder, const QString& mode, const QStringList& words = {})
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(QV_GUI_APP_HELPER), QStringList{folder, mode} + words);
    }

    // The next output line; empty when the helper ends or hangs without one.
    QString line()
    {
        QElapsedTimer clock;
        clock.start();
        while (!process.canReadLine() && process.state() != QProcess::NotRunning &&
               !clock.hasExpired(qvtest::CHILD_LIMIT_MS))
            process.waitForReadyRead(100);
        return QString::fromUtf8(process.readLine()).trimmed();
    }

    ~Helper()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

QByteArray frame(quint32 size, const QByteArray& payload)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<quint32>(size, bytes.data());
    return bytes + payload;
}

} // namespace

// The primary sends its receipt from the event loop: it keeps running until the sender has its
// answer, or a test that stopped at the receivedMessage signal would starve the sender.
// The sender's own time limit ends the wait.
bool answered(std::future<bool>& sent)
{
    while (sent.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QTest::qWait(20);
    return sent.get();
}

class SingleInstanceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secondOfTheSameNameIsSecondary()
    {
        const QString folder = privateFolder(m_dir, "same");
        SingleInstance first("Quovane", folder);
        SingleInstance second("Quovane", folder);
        SingleInstance other("Another", folder);
        QVERIFY(first.isPrimary());
        QVERIFY(second.isSecondary());
        QVERIFY(!second.isPrimary());
        QVERIFY(other.isPrimary());
        // The names carry the user, and both files lie in the private folder.
        const QString uid = QString::number(::geteuid());
        QCOMPARE(first.lockFilePath(), folder + "/Quovane-" + uid + ".lock");
        QCOMPARE(first.socketPath(), folder + "/Quovane-" + uid + ".socket");
        QVERIFY(QFile::exists(first.lockFilePath()));
        QVERIFY(QFile::exists(first.socketPath()));
        QVERIFY2((qvtest::modeOf(first.socketPath()) & 077) == 0, qPrintable(QString::number(qvtest::modeOf(first.socketPath()), 8)));
    }

    void primaryGoneLetsTheNextTakeOver()
    {
        const QString folder = privateFolder(m_dir, "handover");
        auto first = std::make_unique<SingleInstance>("Quovane", folder);
        SingleInstance waiting("Quovane", folder);
        QVERIFY(waiting.isSecondary());
        QVERIFY(!waiting.becomePrimary(0));
        first.reset();
        QVERIFY(!QFile::exists(waiting.lockFilePath()));
        QVERIFY(waiting.becomePrimary(1000));
        QVERIFY(waiting.isPrimary());
        SingleInstance third("Quovane", folder);
        QVERIFY(third.isSecondary());
    }

    // Messages of every size up to the cap, with bytes that are not text, arrive whole and in order
    // of their senders.
    void messagesArriveWhole()
    {
        const QString folder = privateFolder(m_dir, "messages");
        SingleInstance primary("Quovane", folder);
        SingleInstance secondary("Quovane", folder);
        QSignalSpy received(&primary, &SingleInstance::receivedMessage);
        const QList<QByteArray> messages{
            argumentsToJsonString({"/usr/bin/Quovane", "cloudfs://?direction=0&objectname=a b"}),
            QByteArray(),
            QByteArray("\0\xff\n\r", 4),
            QByteArray(SingleInstance::MAX_MESSAGE_SIZE, 'x'),
        };
        for (const QByteArray& message : messages) {
            auto sent = std::async(std::launch::async,
                                   [&] { return secondary.sendMessage(message, qvtest::CHILD_LIMIT_MS); });
            QVERIFY(answered(sent));
        }
        QCOMPARE(received.count(), messages.size());
        for (int i = 0; i < messages.size(); ++i) {
            QCOMPARE(received.at(i).at(0).toUInt(), quint32(i + 1));
            QCOMPARE(received.at(i).at(1).toByteArray(), messages.at(i));
        }
    }

    void oversizedMessagesAreRefused()
    {
        const QString folder = privateFolder(m_dir, "oversized");
        SingleInstance primary("Quovane", folder);
        SingleInstance secondary("Quovane", folder);
        QSignalSpy received(&primary, &SingleInstance::receivedMessage);
        QVERIFY(!secondary.sendMessage(QByteArray(SingleInstance::MAX_MESSAGE_SIZE + 1, 'x'), 2000));
        // A sender that announces more than the cap is cut off before the payload.
        QLocalSocket raw;
        raw.connectToServer(primary.socketPath());
        QVERIFY(raw.waitForConnected(qvtest::CHILD_LIMIT_MS));
        raw.write(frame(SingleInstance::MAX_MESSAGE_SIZE + 1, QByteArray(100, 'y')));
        raw.flush();
        QTRY_COMPARE_WITH_TIMEOUT(raw.state(), QLocalSocket::UnconnectedState, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(raw.bytesAvailable(), 0);
        QCOMPARE(received.count(), 0);
        // The primary still serves well-formed senders afterwards.
        auto sent = std::async(std::launch::async,
                               [&] { return secondary.sendMessage("after", qvtest::CHILD_LIMIT_MS); });
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY(answered(sent));
    }

    // A sender that stops half-way is dropped after the receive limit; meanwhile others get through.
    void stalledSenderHoldsUpNobody()
    {
        const QString folder = privateFolder(m_dir, "stalled");
        SingleInstance primary("Quovane", folder);
        SingleInstance secondary("Quovane", folder);
        QSignalSpy received(&primary, &SingleInstance::receivedMessage);
        QLocalSocket stalled;
        stalled.connectToServer(primary.socketPath());
        QVERIFY(stalled.waitForConnected(qvtest::CHILD_LIMIT_MS));
        stalled.write(frame(10, "abc"));
        stalled.flush();
        auto sent = std::async(std::launch::async,
                               [&] { return secondary.sendMessage("through", qvtest::CHILD_LIMIT_MS); });
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY(answered(sent));
        QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("through"));
        QTRY_COMPARE_WITH_TIMEOUT(stalled.state(), QLocalSocket::UnconnectedState,
                                  SingleInstance::RECEIVE_LIMIT_MS + qvtest::CHILD_LIMIT_MS);
        QCOMPARE(received.count(), 1);
    }

    // Two processes of the real application class: the second hands its arguments to the first,
    // and after the first is killed its lock is taken over.
    void secondProcessHandsItsArgumentsOver()
    {
        const QString folder = privateFolder(m_dir, "processes");
        Helper primary;
        primary.start(folder, "instance");
        QCOMPARE(primary.line(), QString("primary"));
        Helper secondary;
        secondary.start(folder, "instance", {"cloudfs://?objid=7&direction=0", "ünï cöde"});
        QCOMPARE(secondary.line(), QString("secondary"));
        QVERIFY(secondary.process.waitForFinished(qvtest::CHILD_LIMIT_MS));
        QCOMPARE(secondary.process.exitCode(), 0);
        const QString message = primary.line();
        QVERIFY2(message.startsWith("message 1 "), qPrintable(message));
        QCOMPARE(QJsonDocument::fromJson(message.mid(10).toUtf8()).array().toVariantList(),
                 (QVariantList{QString(QV_GUI_APP_HELPER), folder, "instance", "cloudfs://?objid=7&direction=0", "ünï cöde"}));

        // Killed without a chance to clean up: its lock file stays, naming a process that is gone.
        primary.process.kill();
        QVERIFY(primary.process.waitForFinished(qvtest::CHILD_LIMIT_MS));
        QVERIFY(!QDir(folder).entryList({"*.lock"}).isEmpty());
        Helper next;
        next.start(folder, "instance");
        QCOMPARE(next.line(), QString("primary"));
    }

    // A lock file written for a process id that no process holds is stale.
    void staleLockIsTakenOver()
    {
        const QString folder = privateFolder(m_dir, "stale");
        QProcess gone;
        gone.start("true", QStringList());
        QVERIFY(gone.waitForStarted(qvtest::CHILD_LIMIT_MS));
        const qint64 deadPid = gone.processId();
        QVERIFY(gone.waitForFinished(qvtest::CHILD_LIMIT_MS));
        QVERIFY(deadPid > 0);
        const QString lockPath = folder + "/Quovane-" + QString::number(::geteuid()) + ".lock";
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(deadPid) + "\nQuovane\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        lock.close();
        // And the socket file of that process, which the new primary replaces.
        QFile staleSocket(folder + "/Quovane-" + QString::number(::geteuid()) + ".socket");
        QVERIFY(staleSocket.open(QIODevice::WriteOnly));
        staleSocket.close();

        SingleInstance instance("Quovane", folder);
        QVERIFY(instance.isPrimary());
        QVERIFY(qvtest::fileText(lockPath).startsWith(QString::number(::getpid()) + "\n"));
        SingleInstance secondary("Quovane", folder);
        QSignalSpy received(&instance, &SingleInstance::receivedMessage);
        auto sent = std::async(std::launch::async,
                               [&] { return secondary.sendMessage("fresh", qvtest::CHILD_LIMIT_MS); });
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY(answered(sent));
    }

    // A runtime folder that others can enter is not used: the user's own private folder is made
    // under the temporary folder instead; a folder given outright that is open runs alone.
    void folderOpenToOthersIsNotUsed()
    {
        const QString open = m_dir.filePath("open");
        QDir().mkpath(open);
        QFile::setPermissions(open, OWNER_ONLY | QFileDevice::ReadOther | QFileDevice::ExeOther);
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open));
        const QString folder = SingleInstance::runtimeFolder("Quovane");
        qputenv("XDG_RUNTIME_DIR", saved);
        QVERIFY2(folder != open && !folder.isEmpty(), qPrintable(folder));
        QCOMPARE(qvtest::modeOf(folder), 0700);
        QCOMPARE(SingleInstance::runtimeFolder("Quovane"), QString::fromLocal8Bit(saved));

        SingleInstance alone("Quovane", open);
        QVERIFY(alone.isPrimary());
        QVERIFY(QDir(open).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty());
        QVERIFY(!alone.sendMessage("x", 100));
    }

private:
    QTemporaryDir m_dir;
};

QV_GUI_TEST(SingleInstanceTest)
#include "SingleInstanceTest.moc"
