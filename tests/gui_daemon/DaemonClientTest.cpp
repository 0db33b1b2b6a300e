// The desktop client against the real daemon (started as Quovane-Core, the way the application
// starts it) and the emulator behind it: the sign-in chain through the events poll, the account's
// capacity, this machine's device GUID, the default jobs, a restore job written next to the jobs the
// device configuration held, the update check and the user picture. The cases run in order on one
// signed-in daemon.
#include <QBuffer>
#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

#include "CoreProcess.h"
#include "EventHandler.h"
#include "GuiTestMain.h"
#include "Partner.h"
#include "RestClient.h"
#include "Service.h"
#include "Settings.h"
#include "Update.h"
#include "common/EmulatorFixture.h"

namespace {

const char USER[] = "desktop.client@example.com";
const char PASSWORD[] = "Desktop client pw 4";
constexpr int WAIT_MS = 60000;

QJsonObject toQt(const nlohmann::json& value)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(value.dump())).object();
}

// A picture of the given size as PNG bytes.
QByteArray pngOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The calls of a method whose percent-decoded path begins with the prefix, since a sequence number.
nlohmann::json callsTo(qv::test::Emulator& emulator, std::int64_t seq, const std::string& method,
                       const QString& prefix)
{
    nlohmann::json found = nlohmann::json::array();
    for (const auto& call : emulator.callsSince(seq)) {
        const QString path = QUrl::fromPercentEncoding(QByteArray::fromStdString(call.value("path", "")));
        if (call.value("method", "") == method && path.startsWith(prefix))
            found.push_back(call);
    }
    return found;
}

} // namespace

class DaemonClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
        Service::setStatusForTest(Service::Stopped);
        QVERIFY(m_folders.isValid());
        m_emulator = std::make_unique<qv::test::Emulator>();
        m_emulator->control("POST", "/accounts", {{"email", USER}, {"password", PASSWORD}});
        m_emulator->control("POST", std::string("/accounts/") + USER + "/quota",
                            {{"capacity", 7340032000LL}, {"usage", {{"activeSize", 123456789}}}});
        const QString url = QString::fromStdString(m_emulator->baseUrl());
        Settings::write("qvCoreParams",
                        QStringLiteral("ServiceRestUrl=%1 ServiceWebUrl=%1 S3Endpoint=%1 SslCaFile=%2 "
                                       "ForceHostname=qvtest-client CreateLogSymlink=no Singleton=no FallbackDns=no "
                                       "FallbackDnsServers=127.0.0.1 Autoupgrade=no")
                            .arg(url, QString::fromStdString(m_emulator->caFile())));
        m_core = std::make_unique<CoreProcess>(this);
        m_core->start();
        QVERIFY2(m_core->getPort() != 0, "no PORT= line from the daemon");
        m_client = std::make_unique<RestClient>();
        m_client->port = m_core->getPort();
    }

    void cleanupTestCase()
    {
        if (m_core) {
            m_core->stop();
            QTRY_VERIFY_WITH_TIMEOUT(!m_core->isRunning(), WAIT_MS);
        }
        m_client.reset();
    }

    // EventHandler::start, the daemon's ready-for-login event, sltLogin, then the success of the
    // sign-in, in that order, through the events poll.
    void signInChain()
    {
        EventHandler handler;
        connect(&handler, &EventHandler::sigRequestEvents, m_client.get(), &RestClient::sltGetEvents);
        connect(m_client.get(), &RestClient::sigEvents, &handler, &EventHandler::sltGetRequestFinished);
        QStringList order;
        connect(&handler, &EventHandler::sigReadyForLogin, [&order] { order.append("ready"); });
        connect(&handler, &EventHandler::sigLoginSuccess, [&order] { order.append("success"); });
        connect(&handler, &EventHandler::sigLoginFailed, [&order](QString key) { order.append("failed:" + key); });
        handler.start();
        QTRY_VERIFY_WITH_TIMEOUT(order.contains("ready"), WAIT_MS);
        m_client->sltLogin(USER, PASSWORD);
        QTRY_VERIFY_WITH_TIMEOUT(order.contains("success"), WAIT_MS);
        handler.stop();
        QCOMPARE(order.first(), QString("ready"));
        QCOMPARE(order.last(), QString("success"));
        QVERIFY2(order.filter("failed").isEmpty(), qPrintable(order.join(' ')));
    }

    // The capacity of the daemon's status and the used size of the account, as the emulator keeps them.
    void capacityFromTheAccount()
    {
        const nlohmann::json account = m_emulator->control("GET", std::string("/accounts/") + USER);
        QSignalSpy capacity(m_client.get(), &RestClient::sigCapacityInfo);
        // The daemon learns the account's figures a moment after sign-in.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                m_client->sltGetInfo();
                m_client->sltGetAccountUsage();
                return QTest::qWaitFor([&] { return capacity.count() > 0; }, 1000);
            }(),
            WAIT_MS);
        const QList<QVariant> last = capacity.last();
        QCOMPARE(last[0].toULongLong(), account["usage"]["activeSize"].get<qulonglong>());
        QCOMPARE(last[1].toULongLong(), account["capacity"].get<qulonglong>());
        QCOMPARE(last[1].toULongLong(), qulonglong(7340032000ULL));
    }

    void deviceGuid()
    {
        QSignalSpy names(m_client.get(), &RestClient::sigDeviceName);
        m_client->sltGetInfo();
        QTRY_VERIFY_WITH_TIMEOUT(names.count() > 0, WAIT_MS);
        const QString name = names.last()[0].toString();
        QCOMPARE(name, QString("qvtest-client"));
        QSignalSpy guids(m_client.get(), &RestClient::sigDeviceGuid);
        m_client->requestDeviceGuid(name);
        QTRY_VERIFY_WITH_TIMEOUT(guids.count() > 0 && !guids.last()[1].toString().isEmpty(), WAIT_MS);
        QCOMPARE(guids.last()[0].toString(), name);
        const nlohmann::json devices = m_emulator->control("GET", std::string("/accounts/") + USER + "/devices");
        QCOMPARE(int(devices.size()), 1);
        const QString guid = guids.last()[1].toString();
        QCOMPARE(guid, QString::fromStdString(devices[0]["deviceGuid"].get<std::string>()));
        QVERIFY(!QUuid(guid).isNull());
        QCOMPARE(m_client->getCurrentDeviceId(), qint64(devices[0]["deviceId"].get<std::int64_t>()));
        QCOMPARE(m_client->getCurrentDeviceGuid(), guid);
    }

    // The folders are made, the daemon takes both jobs, and the job list then holds the sync job.
    void defaultJobs()
    {
        const QString parent = m_folders.path() + "/home/user";
        QSignalSpy finished(m_client.get(), &RestClient::sigCreateDefaultJobsFinished);
        m_client->sltCreateDefaultJobs(parent);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WAIT_MS);
        QCOMPARE(finished[0][0].toBool(), true);
        const QString root = parent + "/" + Partner::rootFolderName;
        const QString sync = root + "/" + Partner::syncFolderName;
        QVERIFY(QFileInfo(sync).isDir());
        QVERIFY(QFileInfo(root + "/" + Partner::defaultJobName).isDir());
        QSignalSpy jobs(m_client.get(), &RestClient::sigRetrieveJobs);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                m_client->sltRetrieveJobs();
                return QTest::qWaitFor([&] { return jobs.count() > 0 && jobs.last()[0].toBool(); }, 1000);
            }(),
            WAIT_MS);
        QCOMPARE(jobs.last()[1].toString(), sync);
    }

    // The stored device configuration holds the daemon's sync job; two restore jobs are added next to
    // it, and the second leaves the first and the sync job in place. Each new job is stored as the
    // client wrote it, and the finished signal carries its id.
    void restoreJobJoinsTheStoredJobs()
    {
        const std::string configuration =
            "/devices/" + std::to_string(m_client->getCurrentDeviceId()) + "/device-configuration";
        auto storedJobs = [&] {
            try {
                return toQt(m_emulator->control("GET", configuration)).value("drss").toArray();
            } catch (const std::exception&) { // none stored yet
                return QJsonArray();
            }
        };
        QTRY_VERIFY_WITH_TIMEOUT(!storedJobs().isEmpty(), WAIT_MS);
        const QJsonArray before = storedJobs();
        const QString syncId = before[0].toObject().value("id").toString();
        QVERIFY(!syncId.isEmpty());

        QStringList ids;
        for (const QString& computer : {QString("Old PC"), QString("Other PC")}) {
            const QString target = m_folders.path() + "/restore/" + computer;
            const std::int64_t seq = m_emulator->lastSeq();
            QSignalSpy finished(m_client.get(), &RestClient::sigCreateRestoreFinished);
            m_client->sltCreateRestore(target, computer);
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WAIT_MS);
            const QString id = finished[0][0].toString();
            QCOMPARE(id.size(), 36);
            QVERIFY(QFileInfo(target).isDir());
            ids.append(id);

            // What the client wrote, as the emulator received it.
            const nlohmann::json puts = callsTo(*m_emulator, seq, "PUT", "/devices/deviceconfiguration/");
            QVERIFY(!puts.empty());
            const QJsonObject written = toQt(puts.back()["json"]);
            const QJsonObject job = written.value("drss").toArray().last().toObject();
            QCOMPARE(job.value("id").toString(), id);
            QCOMPARE(job.value("schedule").toInt(), 7);
            QCOMPARE(job.value("iDirection").toInt(), 2);
            QCOMPARE(job.value("overwriteDirective").toInt(), 1);
            QCOMPARE(job.value("enabled").toBool(), true);
            QCOMPARE(job.value("name").toString(), computer);
            QCOMPARE(job.value("strTargetPath").toString(), target);
            QCOMPARE(job.value("drs").toArray(),
                     (QJsonArray{QJsonObject{{"verb", 1}, {"predicate", 5}, {"length", 0}, {"path", QString("/My Computers/" + computer + "/")}},
                                 QJsonObject{{"verb", 5}, {"predicate", 0}, {"length", 0}}}));
            QCOMPARE(written.value("strHostName").toString(), QString("qvtest-client"));
            QCOMPARE(qint64(written.value("gHostID").toDouble()), m_client->getCurrentDeviceId());

            // What the emulator stores: the new job as written, next to the ones before.
            const QJsonArray stored = storedJobs();
            QJsonObject storedJob;
            QStringList storedIds;
            for (const QJsonValue& value : stored) {
                storedIds.append(value.toObject().value("id").toString());
                if (storedIds.last() == id)
                    storedJob = value.toObject();
            }
            for (const char* key : {"schedule", "iDirection", "overwriteDirective", "enabled", "name", "strTargetPath", "drs"})
                QCOMPARE(storedJob.value(key), job.value(key));
            QVERIFY2(storedIds.contains(syncId), qPrintable(storedIds.join(' ')));
            for (const QString& earlier : ids)
                QVERIFY2(storedIds.contains(earlier), qPrintable(storedIds.join(' ')));
        }
        QVERIFY(ids[0] != ids[1]);
    }

    // The daemon's environment tag asks the emulator for its offer through the daemon's proxy.
    void updateCheckReadsTheOffer()
    {
        m_emulator->control("POST", "/upgrade", {{"version", "9.2.1"}, {"url", m_emulator->baseUrl() + "/dist/qv-9.2.1.deb"}});
        const std::int64_t seq = m_emulator->lastSeq();
        Update update;
        update.attach(m_client.get());
        QSignalSpy checked(&update, &Update::sigChecked);
        QSignalSpy tags(m_client.get(), &RestClient::sigEnvTag);
        m_client->sltGetInfo();
        QTRY_COMPARE_WITH_TIMEOUT(checked.count(), 1, WAIT_MS);
        QCOMPARE(checked[0][0].toBool(), true);
        QCOMPARE(update.version(), QString("9.2.1"));
        QCOMPARE(update.link(), QString::fromStdString(m_emulator->baseUrl() + "/dist/qv-9.2.1.deb"));
        QVERIFY(update.isFilled());
        const QString asked = "/client/upgrades/" + Update::apiKey() + "/" + tags[0][0].toString();
        QVERIFY2(!callsTo(*m_emulator, seq, "GET", asked).empty(), qPrintable(asked));
        m_emulator->control("POST", "/upgrade", nlohmann::json::object());
    }

    // A picture on the service's own host (here the emulator's, the web site of this run) arrives
    // whole; one whose size is beyond the cap, or on an address off the service, gives a null image.
    void userpicFromTheServicesHost()
    {
        const QString previous = Partner::baseUrl;
        Partner::baseUrl = QString::fromStdString(m_emulator->baseUrl());
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(m_emulator->caFile())));
        QSslConfiguration::setDefaultConfiguration(tls);
        struct Row {
            const char* name;
            QByteArray bytes;
            QSize size;
        };
        for (const Row& row : {Row{"userpic.png", pngOf(48, 32), QSize(48, 32)},
                               Row{"huge.png", pngOf(RestClient::MAX_USERPIC_SIDE + 1, 1), QSize()}}) {
            const nlohmann::json published = m_emulator->control(
                "POST", "/upgrade/bundle",
                {{"name", row.name}, {"content", row.bytes.toBase64().toStdString()}, {"signature", "none"}});
            QSignalSpy pictures(m_client.get(), &RestClient::sigUserpic);
            m_client->sltGetUserpic(QString::fromStdString(published["url"].get<std::string>()));
            QTRY_COMPARE_WITH_TIMEOUT(pictures.count(), 1, WAIT_MS);
            const QImage image = pictures[0][0].value<QImage>();
            QCOMPARE(image.isNull(), !row.size.isValid());
            if (row.size.isValid())
                QCOMPARE(image.size(), row.size);
        }
        // The same picture over plain http on the loopback address: not the service's.
        QSignalSpy refused(m_client.get(), &RestClient::sigUserpic);
        m_client->sltGetUserpic(QStringLiteral("http://127.0.0.1:%1/dist/userpic.png").arg(m_emulator->port()));
        QCOMPARE(refused.count(), 1);
        QVERIFY(refused[0][0].value<QImage>().isNull());
        Partner::baseUrl = previous;
    }

private:
    QTemporaryDir m_folders;
    std::unique_ptr<qv::test::Emulator> m_emulator;
    std::unique_ptr<CoreProcess> m_core;
    std::unique_ptr<RestClient> m_client;
};

QV_GUI_TEST(DaemonClientTest)
#include "DaemonClientTest.moc"
