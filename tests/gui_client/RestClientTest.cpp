// RestClient against the fake local REST server: its URLs, request bodies, the backups progress
// sums, the events batch in numeric id order, the autologin object, and failures that reach the
// reply steps as failures (a failed stop keeps the stored port). No secret reaches the log.
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

#include "FakeRestServer.h"
#include "GuiTestMain.h"
#include "Partner.h"
#include "RestClient.h"
#include "Settings.h"

#define QV_CLIENT_JSON(...) #__VA_ARGS__

namespace {

QStringList g_clientMessages;

void recordClientMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_clientMessages.append(message);
}

FakeRestServer::Handler answerAll(int status, const QByteArray& body)
{
    return [status, body](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{status, body}); };
}

// A client of its own fake daemon.
class Fixture {
public:
    explicit Fixture(FakeRestServer::Handler handler)
    {
        server.setHandler(std::move(handler));
        client.port = server.port();
    }

    // Runs the call and waits until every request it queued has been answered (a marker request
    // queued behind them has its answer).
    bool settle(const std::function<void()>& call)
    {
        bool done = false;
        call();
        client.http()->sendGetRequest(client.constructUrl("/after"), [&done](QString) { done = true; });
        return QTest::qWaitFor([&done] { return done; }, 10000);
    }

    // Identifies this machine as the device the server names PC with id 42.
    bool identify()
    {
        QSignalSpy guids(&client, &RestClient::sigDeviceGuid);
        client.requestDeviceGuid("PC");
        return guids.wait(10000) || guids.count() > 0;
    }

    FakeRestServer server;
    RestClient client;
};

const QByteArray DEVICE_PC = QV_CLIENT_JSON({"deviceName":"PC","deviceId":42,"deviceGuid":"g"});

// Messages of the application while it lives.
class LogCapture {
public:
    LogCapture()
    {
        g_clientMessages.clear();
        m_previous = qInstallMessageHandler(recordClientMessage);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }

private:
    QtMessageHandler m_previous;
};

} // namespace

class RestClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void urlRule()
    {
        RestClient client;
        client.port = 17017;
        QCOMPARE(client.constructUrl("/rest/info"), QString("http://127.0.0.1:17017/rest/info"));
        QCOMPARE(client.constructUrl("/rest/a%2b"), QString("http://127.0.0.1:17017/rest/a%2b"));
    }

    void signInBodiesAndNoSecretInTheLog()
    {
        FakeRestServer server;
        // The link hand-over fails, so the application is not quit and the next request follows.
        server.setHandler([](const FakeRequest& request) {
            return std::optional<FakeReply>(FakeReply{request.path == "/rest/event" ? 500 : 202, {}});
        });
        RestClient client;
        client.port = server.port();
        g_clientMessages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordClientMessage);
        client.sltLogin("user@example.com", "PASSWORD-1");
        client.sltOAuthLogin("TOKEN-2");
        client.sltSendCloudfsLink("cloudfs://u:LINK-3@host/x");
        client.sltLogout();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 4, qvtest::CHILD_LIMIT_MS);
        QTest::qWait(100);
        qInstallMessageHandler(previous);
        QCOMPARE(server.requests[0].method, QByteArray("POST"));
        QCOMPARE(server.requests[0].path, QByteArray("/rest/user"));
        QCOMPARE(server.requests[0].body, QByteArray(QV_CLIENT_JSON({"pass":"PASSWORD-1","rememberMe":false,"user":"user@example.com"})));
        QCOMPARE(server.requests[1].path, QByteArray("/rest/oauth"));
        QCOMPARE(server.requests[1].body, QByteArray(QV_CLIENT_JSON({"channel":"Ozu","refresh_token":"TOKEN-2"})));
        QCOMPARE(server.requests[2].path, QByteArray("/rest/event"));
        QCOMPARE(server.requests[2].body, QByteArray(QV_CLIENT_JSON({"message":"cloudfs://u:LINK-3@host/x","type":"cloudfs"})));
        const QString all = g_clientMessages.join('\n');
        QVERIFY(all.contains("attempt to login with"));
        QVERIFY(all.contains("cloudfs link not sent"));
        QCOMPARE(server.requests[3].path, QByteArray("/rest/user"));
        QCOMPARE(server.requests[3].method, QByteArray("DELETE"));
        QVERIFY2(!all.contains("PASSWORD-1") && !all.contains("TOKEN-2") && !all.contains("LINK-3"), qPrintable(all));
    }

    // A daemon that did not stop still listens on the stored port.
    void failedStopKeepsThePort_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("portKept");
        QTest::newRow("stopped") << 204 << QByteArray() << false;
        QTest::newRow("refused") << 500 << QByteArray(QV_CLIENT_JSON({"errorMessage":"x"})) << true;
    }

    void failedStopKeepsThePort()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, portKept);
        Fixture fixture(answerAll(status, body));
        Settings::writeWebPort(4321);
        QVERIFY(fixture.settle([&] { fixture.client.sltStopCoreAndExit(); }));
        QCOMPARE(fixture.server.requests[0].method, QByteArray("DELETE"));
        QCOMPARE(fixture.server.requests[0].path, QByteArray("/rest/process"));
        QCOMPARE(Settings::readWebPort() == 4321, portKept);
    }

    void backupsProgress_data()
    {
        QTest::addColumn<QByteArray>("jobs");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("backup and sync job") << QByteArray(QV_CLIENT_JSON(
            [{"jobType":"backup","report":{"transferred":3,"remaining":5,"status":"running"}},
             {"jobType":"syncRestore","report":{"transferred":9}}])) << QStringList{"progress(3,5)"};
        QTest::newRow("two backups summed") << QByteArray(QV_CLIENT_JSON(
            [{"jobType":"backup","report":{"transferred":3,"remaining":7,"status":"running"}},
             {"jobType":"backup","report":{"transferred":2,"remaining":0,"status":"idle"}}])) << QStringList{"progress(5,7)"};
        QTest::newRow("one preparing") << QByteArray(QV_CLIENT_JSON(
            [{"jobType":"backup","report":{"transferred":1,"remaining":1,"status":"Running"}},
             {"jobType":"backup","report":{"transferred":3,"remaining":5,"status":"PREPARING"}}])) << QStringList{};
        QTest::newRow("capital B") << QByteArray(QV_CLIENT_JSON([{"jobType":"Backup","report":{"transferred":3}}]))
                                   << QStringList{"progress(0,0)", "none"};
        QTest::newRow("only restore jobs") << QByteArray(QV_CLIENT_JSON([{"jobType":"restore","report":{"transferred":3}}]))
                                           << QStringList{"progress(0,0)", "none"};
        QTest::newRow("empty list") << QByteArray("[]") << QStringList{"none"};
        QTest::newRow("empty body") << QByteArray() << QStringList{"none"};
        QTest::newRow("error body") << QByteArray(QV_CLIENT_JSON({"errorMessage":"x"})) << QStringList{"none"};
        // Counts beyond the exact range read 0; the sums saturate instead of overflowing.
        QTest::newRow("hostile counts") << QByteArray(QV_CLIENT_JSON(
            [{"jobType":"backup","report":{"transferred":9007199254740992,"remaining":-4}},
             {"jobType":"backup","report":{"transferred":9007199254740992,"remaining":1e300}}]))
                                        << QStringList{"progress(9007199254740992,0)"};
    }

    void backupsProgress()
    {
        QFETCH(QByteArray, jobs);
        QFETCH(QStringList, expected);
        Fixture fixture(answerAll(200, jobs));
        QStringList emitted;
        connect(&fixture.client, &RestClient::sigBackupsProgress, [&emitted](qlonglong t, qlonglong r) {
            emitted.append(QString("progress(%1,%2)").arg(t).arg(r));
        });
        connect(&fixture.client, &RestClient::sigNoBackupsProgress, [&emitted] { emitted.append("none"); });
        QVERIFY(fixture.settle([&] { fixture.client.sltGetBackupsProgress(); }));
        QCOMPARE(fixture.server.requests[0].path, QByteArray("/rest/jobs"));
        QCOMPARE(emitted, expected);
    }

    void eventsInNumericOrderAndAlwaysOneBatch()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest& request) {
            if (request.path != "/rest/events?delete=true")
                return std::optional<FakeReply>(FakeReply{404, {}});
            return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON(
                {"10":{"sourceType":"b"},"9":{"sourceType":"a"},"11":{"sourceType":"c"}})});
        });
        RestClient client;
        client.port = server.port();
        QList<QStringList> batches;
        connect(&client, &RestClient::sigEvents, [&batches](QVector<Rest::Event> events) {
            QStringList sources;
            for (const Rest::Event& event : events)
                sources.append(event.sourceType);
            batches.append(sources);
        });
        client.sltGetEvents();
        QTRY_COMPARE_WITH_TIMEOUT(batches.size(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(batches[0], (QStringList{"a", "b", "c"}));
        server.requests.clear();
        client.port = 1; // nothing listens there: still one, empty batch
        client.sltGetEvents();
        QTRY_COMPARE_WITH_TIMEOUT(batches.size(), 2, qvtest::CHILD_LIMIT_MS);
        QVERIFY(batches[1].isEmpty());
    }

    void autoLoginObjectKeptUnlessAnObjectArrives()
    {
        QByteArray reply = QV_CLIENT_JSON({"autologinToken":{"token":"t"}});
        Fixture fixture([&reply](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{200, reply}); });
        QVERIFY(fixture.settle([&] { fixture.client.sltAutoLogin(); }));
        QVERIFY(fixture.client.getAutoLoginObject().contains("autologinToken"));
        reply = "not json";
        QVERIFY(fixture.settle([&] { fixture.client.sltAutoLogin(); }));
        QVERIFY(fixture.client.getAutoLoginObject().contains("autologinToken"));
        QCOMPARE(fixture.server.requests[0].path, QByteArray("/rest/autologin"));
    }

    void retryPauseDoublesUpToAMinute_data()
    {
        QTest::addColumn<int>("retry");
        QTest::addColumn<int>("pause");
        QTest::newRow("first") << 1 << 1000;
        QTest::newRow("second") << 2 << 2000;
        QTest::newRow("third") << 3 << 4000;
        QTest::newRow("sixth") << 6 << 32000;
        QTest::newRow("seventh, capped") << 7 << 60000;
        QTest::newRow("tenth") << 10 << 60000;
    }

    void retryPauseDoublesUpToAMinute()
    {
        QFETCH(int, retry);
        QFETCH(int, pause);
        QCOMPARE(RestClient::retryDelay(retry), pause);
        QCOMPARE(RestClient().retryBaseMs, 1000);
        QCOMPARE(RestClient::MAX_TRIES, 10);
    }

    // The device lookup retries while this machine is not identified (another name, a failed
    // request, an empty GUID), paced and at most ten times, then logs that it gave up; it stops as
    // soon as a GUID arrives. It never floods the queue.
    void deviceGuidRetries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<int>>("statuses"); // of the replies in turn; the last one repeats
        QTest::addColumn<QByteArray>("device");   // the body of a 200 reply
        QTest::addColumn<int>("requests");
        QTest::addColumn<QStringList>("expectedSignals");
        QTest::addColumn<qint64>("deviceId");
        QTest::addColumn<bool>("gaveUp");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("another name") << QString::fromUtf8("My PC \xC3\xA9") << QList<int>{200}
                                      << QByteArray(QV_CLIENT_JSON({"deviceName":"Other","deviceId":5,"deviceGuid":"g"}))
                                      << 10 << QStringList{} << qint64(0) << true
                                      << QByteArray("/backend/devices/My%20PC%20%C3%A9");
        QTest::newRow("name in another case") << "PC" << QList<int>{200}
                                              << QByteArray(QV_CLIENT_JSON({"deviceName":"pc","deviceId":5,"deviceGuid":"g"}))
                                              << 10 << QStringList{} << qint64(0) << true
                                              << QByteArray("/backend/devices/PC");
        QTest::newRow("found after two failures") << "PC" << QList<int>{502, 502, 200}
                                                  << QByteArray(QV_CLIENT_JSON({"deviceName":"PC","deviceId":42,"deviceGuid":"guid-1","runAsServiceAvailable":true}))
                                                  << 3 << QStringList{"PC,guid-1,true"} << qint64(42) << false
                                                  << QByteArray("/backend/devices/PC");
        QStringList empty;
        for (int i = 0; i < 10; ++i)
            empty.append("PC,,false");
        QTest::newRow("empty GUID") << "PC" << QList<int>{200}
                                    << QByteArray(QV_CLIENT_JSON({"deviceName":"PC","deviceId":42,"deviceGuid":""}))
                                    << 10 << empty << qint64(42) << true << QByteArray("/backend/devices/PC");
    }

    void deviceGuidRetries()
    {
        QFETCH(QString, name);
        QFETCH(QList<int>, statuses);
        QFETCH(QByteArray, device);
        QFETCH(int, requests);
        QFETCH(QStringList, expectedSignals);
        QFETCH(qint64, deviceId);
        QFETCH(bool, gaveUp);
        QFETCH(QByteArray, path);
        int calls = 0;
        Fixture fixture([&](const FakeRequest&) {
            const int status = statuses.value(calls++, statuses.last());
            return std::optional<FakeReply>(FakeReply{status, status == 200 ? device : QByteArray()});
        });
        fixture.client.retryBaseMs = 2;
        QStringList emitted;
        connect(&fixture.client, &RestClient::sigDeviceGuid, [&emitted](QString n, QString guid, bool service) {
            emitted.append(QStringList{n, guid, service ? "true" : "false"}.join(','));
        });
        const LogCapture log;
        fixture.client.requestDeviceGuid(name);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.server.requests.size(), requests, 10000);
        QTest::qWait(300);
        QCOMPARE(fixture.server.requests.size(), requests);
        QCOMPARE(fixture.server.requests[0].path, path);
        QCOMPARE(fixture.server.requests.last().path, fixture.server.requests[0].path);
        QCOMPARE(emitted, expectedSignals);
        QCOMPARE(fixture.client.getCurrentDeviceId(), deviceId);
        QCOMPARE(g_clientMessages.filter("giving up").size(), gaveUp ? 1 : 0);
        QVERIFY(fixture.client.http()->queueSize() <= 1);
    }

    // The reset repeats its GET and PUT while the service refuses the PUT, paced and at most ten
    // passes; an accepting PUT ends it with one finished signal.
    void configurationResetRetriesAreBounded_data()
    {
        QTest::addColumn<int>("acceptOnPass"); // 0: never
        QTest::addColumn<int>("passes");
        QTest::addColumn<int>("finishedSignals");
        QTest::newRow("never accepted") << 0 << 10 << 0;
        QTest::newRow("accepted on the second pass") << 2 << 2 << 1;
        QTest::newRow("accepted at once") << 1 << 1 << 1;
    }

    void configurationResetRetriesAreBounded()
    {
        QFETCH(int, acceptOnPass);
        QFETCH(int, passes);
        QFETCH(int, finishedSignals);
        int puts = 0;
        Fixture fixture([&](const FakeRequest& request) {
            if (request.path.startsWith("/backend/devices/PC"))
                return std::optional<FakeReply>(FakeReply{200, DEVICE_PC});
            if (request.method == "GET")
                return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON({"generation":5,"drss":[{"id":1}]})});
            ++puts;
            if (puts == acceptOnPass)
                return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON({"generation":6,"drss":[]})});
            return std::optional<FakeReply>(FakeReply{409, QV_CLIENT_JSON({"errorMessage":"conflict"})});
        });
        fixture.client.retryBaseMs = 2;
        QVERIFY(fixture.identify());
        QSignalSpy finished(&fixture.client, &RestClient::sigResetDeviceConfigurationFinished);
        fixture.server.requests.clear();
        fixture.client.sltResetDeviceConfiguration();
        QTRY_COMPARE_WITH_TIMEOUT(puts, passes, 10000);
        QTest::qWait(300);
        QCOMPARE(puts, passes);
        QCOMPARE(fixture.server.requests.size(), 2 * passes);
        QCOMPARE(finished.count(), finishedSignals);
        for (int i = 0; i < fixture.server.requests.size(); ++i) {
            const FakeRequest& request = fixture.server.requests[i];
            QCOMPARE(request.method, QByteArray(i % 2 == 0 ? "GET" : "PUT"));
            QCOMPARE(request.path, QByteArray("/backend/devices/deviceconfiguration/42"));
        }
        const QJsonObject body = QJsonDocument::fromJson(fixture.server.requests[1].body).object();
        QCOMPARE(body.value("generation").toDouble(), 5.0);
        QVERIFY(body.value("drss").isArray() && body.value("drss").toArray().isEmpty());
    }

    // Before this machine is identified, nothing of its device configuration is asked or written.
    void unknownDeviceSendsNothing_data()
    {
        QTest::addColumn<int>("call");
        QTest::newRow("reset") << 0;
        QTest::newRow("read") << 1;
        QTest::newRow("restore job") << 2;
    }

    void unknownDeviceSendsNothing()
    {
        QFETCH(int, call);
        Fixture fixture(answerAll(200, "{}"));
        QTemporaryDir base;
        QSignalSpy restores(&fixture.client, &RestClient::sigCreateRestoreFinished);
        const LogCapture log;
        if (call == 0)
            fixture.client.sltResetDeviceConfiguration();
        else if (call == 1)
            fixture.client.sltGetDeviceConfiguration();
        else
            fixture.client.sltCreateRestore(base.path() + "/r", "Other");
        QTest::qWait(100);
        QCOMPARE(fixture.server.requests.size(), 0);
        QCOMPARE(restores.count(), 0);
        QCOMPARE(g_clientMessages.filter("is not found in account devices").size(), 1);
    }

    // The status poll, then the usage query: the used size with the capacity of the status reply.
    // The steps run in order on one client, each with the replies it sets.
    void statusAndUsage()
    {
        struct Step {
            bool status; // a status poll, else a usage query
            QByteArray reply;
            QStringList expected;
        };
        const QList<Step> steps = {
            {false, QV_CLIENT_JSON({"activeSize":250.9}), {"nocapacity"}},
            {true, QV_CLIENT_JSON({"appStatus":"sync","accountUsedSize":1,"capacity":1000.7,"user":"u",
                                   "devicename":"PC","version":"8","gitCommit":"c1","envTag":"prod"}),
             {"sync", "user:u", "device:PC", "version:8,c1", "env:prod"}},
            {false, QV_CLIENT_JSON({"activeSize":250.9}), {"capacity:250/1000"}},
            {false, QV_CLIENT_JSON({"activeSize":-5}), {"nocapacity"}},
            {false, QV_CLIENT_JSON({"activeSize":"250"}), {"nocapacity"}},
            {false, QV_CLIENT_JSON({"other":1}), {}},
            {false, "{}", {}},
            {true, QV_CLIENT_JSON({"appStatus":"Check"}), {"nocapacity"}},
            {true, QV_CLIENT_JSON({"appStatus":"pause","user":"v"}), {"nocapacity", "user:v"}},
            {true, QV_CLIENT_JSON({"appStatus":"check","version":"8"}), {"check", "nocapacity"}},
            // A capacity that is no number, or beyond the exact range, is not taken; the one before stays.
            {true, QV_CLIENT_JSON({"accountUsedSize":1,"capacity":"5"}), {}},
            {true, QV_CLIENT_JSON({"appStatus":"error","accountUsedSize":1,"capacity":1e300}), {"error"}},
            {false, QV_CLIENT_JSON({"activeSize":1}), {"capacity:1/1000"}},
            {true, QV_CLIENT_JSON({"errorMessage":"down"}), {"nocapacity"}},
            {true, "", {}},
        };
        QByteArray reply;
        Fixture fixture([&reply](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{200, reply}); });
        RestClient& client = fixture.client;
        QStringList emitted;
        connect(&client, &RestClient::sigSync, [&emitted] { emitted.append("sync"); });
        connect(&client, &RestClient::sigCheck, [&emitted] { emitted.append("check"); });
        connect(&client, &RestClient::sigError, [&emitted](QString) { emitted.append("error"); });
        connect(&client, &RestClient::sigUserInfo, [&emitted](QString s) { emitted.append("user:" + s); });
        connect(&client, &RestClient::sigDeviceName, [&emitted](QString s) { emitted.append("device:" + s); });
        connect(&client, &RestClient::sigCoreVersion,
                [&emitted](QString v, QString c) { emitted.append("version:" + v + "," + c); });
        connect(&client, &RestClient::sigEnvTag, [&emitted](QString s) { emitted.append("env:" + s); });
        connect(&client, &RestClient::sigNoCapacityInfo, [&emitted] { emitted.append("nocapacity"); });
        connect(&client, &RestClient::sigCapacityInfo, [&emitted](qulonglong used, qulonglong capacity) {
            emitted.append(QString("capacity:%1/%2").arg(used).arg(capacity));
        });
        for (const Step& step : steps) {
            reply = step.reply;
            emitted.clear();
            fixture.server.requests.clear();
            QVERIFY(fixture.settle([&] { step.status ? client.sltGetInfo() : client.sltGetAccountUsage(); }));
            QCOMPARE(fixture.server.requests[0].path,
                     QByteArray(step.status ? "/rest/info" : "/backend/account/usage"));
            QVERIFY2(emitted == step.expected, qPrintable(step.reply + " gave " + emitted.join(' ')));
        }
    }

    void upgradeSubscriptionAndShares()
    {
        FakeRestServer server;
        QByteArray upgrade = QV_CLIENT_JSON({"version":"9.1","packageUrl":"https://example.invalid/p"});
        server.setHandler([&upgrade](const FakeRequest& request) {
            if (request.path == "/backend/account/subscription")
                return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON({"subscriptionName":"Plan","subscriptionID":3})});
            if (request.path == "/backend/shares")
                return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON([{"objectPath":"/a","state":2},{"objectPath":"/b"}])});
            return std::optional<FakeReply>(FakeReply{200, upgrade});
        });
        RestClient client;
        client.port = server.port();
        QList<std::optional<std::pair<QString, QString>>> offers;
        connect(&client, &RestClient::sigUpgradeInfo,
                [&offers](std::optional<std::pair<QString, QString>> offer) { offers.append(offer); });
        client.sltGetUpgradeInfo("KEY", "prod");
        QTRY_COMPARE_WITH_TIMEOUT(offers.size(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(server.requests[0].path, QByteArray("/backend/client/upgrades/KEY/prod"));
        QVERIFY(offers[0].has_value());
        QCOMPARE(offers[0]->first, QString("9.1"));
        QCOMPARE(offers[0]->second, QString("https://example.invalid/p"));
        upgrade = QV_CLIENT_JSON({"version":"9.1"});
        client.sltGetUpgradeInfo("KEY", "prod");
        QTRY_COMPARE_WITH_TIMEOUT(offers.size(), 2, qvtest::CHILD_LIMIT_MS);
        QVERIFY(!offers[1].has_value());

        QList<Rest::Subscription> subscriptions;
        connect(&client, &RestClient::sigSubscription,
                [&subscriptions](Rest::Subscription s) { subscriptions.append(s); });
        client.requestSubscription();
        QTRY_COMPARE_WITH_TIMEOUT(subscriptions.size(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(subscriptions[0].subscriptionName, QString("Plan"));
        QCOMPARE(subscriptions[0].subscriptionID, 3);

        QList<QList<Rest::Share>> shareLists;
        connect(&client, &RestClient::sigSyncShares, [&shareLists](QList<Rest::Share> s) { shareLists.append(s); });
        client.sltGetSyncShares();
        QTRY_COMPARE_WITH_TIMEOUT(shareLists.size(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(shareLists[0].size(), 2);
        QCOMPARE(shareLists[0][0].objectPath, QString("/a"));
        QCOMPARE(shareLists[0][0].state, 2);
        QCOMPARE(shareLists[0][1].objectPath, QString("/b"));
    }

    void syncJobOfTheJobList_data()
    {
        QTest::addColumn<QByteArray>("jobs");
        QTest::addColumn<QString>("result");
        QTest::newRow("sync job with its path")
            << QByteArray(QV_CLIENT_JSON([{"jobType":"backup"},{"jobType":"syncRestore","rule":{"drs":[{"path":"/home/u/Zevuvivazo"}]}}]))
            << "true:/home/u/Zevuvivazo";
        QTest::newRow("later sync job wins")
            << QByteArray(QV_CLIENT_JSON([{"jobType":"syncRestore","rule":{"drs":[{"path":"/a"}]}},{"jobType":"syncRestore","rule":{"drs":[{"path":"/b"}]}}]))
            << "true:/b";
        QTest::newRow("sync job without rule") << QByteArray(QV_CLIENT_JSON([{"jobType":"syncRestore"}])) << "true:";
        QTest::newRow("other case") << QByteArray(QV_CLIENT_JSON([{"jobType":"SyncRestore"}])) << "false:";
        QTest::newRow("only backups") << QByteArray(QV_CLIENT_JSON([{"jobType":"backup"}])) << "false:";
        QTest::newRow("empty list") << QByteArray("[]") << "false:";
        QTest::newRow("empty body") << QByteArray() << "false:";
    }

    void syncJobOfTheJobList()
    {
        QFETCH(QByteArray, jobs);
        QFETCH(QString, result);
        Fixture fixture(answerAll(200, jobs));
        QStringList results;
        connect(&fixture.client, &RestClient::sigRetrieveJobs, [&results](bool present, QString path) {
            results.append(QString(present ? "true:" : "false:") + path);
        });
        QVERIFY(fixture.settle([&] { fixture.client.sltRetrieveJobs(); }));
        QCOMPARE(results, QStringList{result});
        QCOMPARE(fixture.server.requests[0].path, QByteArray("/rest/jobs"));
    }

    // The folders are made with their whole path; the signal says whether the folders and the
    // daemon's answer both worked.
    void defaultJobsReportTheirOutcome_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("blockRoot");
        QTest::addColumn<bool>("ok");
        QTest::newRow("taken") << 204 << false << true;
        QTest::newRow("refused") << 500 << false << false;
        QTest::newRow("folder blocked") << 204 << true << false;
    }

    void defaultJobsReportTheirOutcome()
    {
        QFETCH(int, status);
        QFETCH(bool, blockRoot);
        QFETCH(bool, ok);
        Partner::loadApplicationSettings();
        QTemporaryDir base;
        const QString parent = base.path() + "/deep/er";
        if (blockRoot) { // a file where the root folder must go
            QDir().mkpath(parent);
            QFile blocker(parent + "/" + Partner::rootFolderName);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        Fixture fixture(answerAll(status, {}));
        QSignalSpy finished(&fixture.client, &RestClient::sigCreateDefaultJobsFinished);
        fixture.client.sltCreateDefaultJobs(parent);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(finished[0][0].toBool(), ok);
        const QString root = parent + "/" + Partner::rootFolderName;
        const QString sync = root + "/" + Partner::syncFolderName;
        const QString backup = root + "/" + Partner::defaultJobName;
        QCOMPARE(QFileInfo(sync).isDir(), !blockRoot);
        QCOMPARE(QFileInfo(backup).isDir(), !blockRoot);
        QCOMPARE(fixture.server.requests[0].method, QByteArray("PUT"));
        QCOMPARE(fixture.server.requests[0].path, QByteArray("/rest/defaultjobs"));
        const QJsonObject body = QJsonDocument::fromJson(fixture.server.requests[0].body).object();
        QCOMPARE(body.value("localSyncPath").toString(), sync);
        QCOMPARE(body.value("localBackupPath").toString(), backup);
        QCOMPARE(body.value("syncFolderName").toString(), Partner::syncFolderName);
        QCOMPARE(body.value("backupJobName").toString(), Partner::defaultJobName);
        QCOMPARE(Settings::getSyncDir(), sync);
    }

    // The new restore job joins the restore and sync jobs the configuration held; its folder is made
    // with its whole path; the finished signal carries its id.
    void restoreJobJoinsTheExistingJobs()
    {
        Fixture fixture([](const FakeRequest& request) {
            if (request.path == "/backend/devices/PC")
                return std::optional<FakeReply>(FakeReply{200, DEVICE_PC});
            if (request.method == "GET")
                return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON(
                    {"generation":5,"drss":[{"id":"old-restore","iDirection":2},{"id":"sync-1","iDirection":3}]})});
            return std::optional<FakeReply>(FakeReply{200, request.body}); // the service stores the document
        });
        QVERIFY(fixture.identify());
        QTemporaryDir base;
        const QString target = base.path() + "/a/b/restore";
        QSignalSpy finished(&fixture.client, &RestClient::sigCreateRestoreFinished);
        fixture.client.sltCreateRestore(target, "Other PC");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, qvtest::CHILD_LIMIT_MS);
        QVERIFY(QFileInfo(target).isDir());
        const FakeRequest& put = fixture.server.requests.last();
        QCOMPARE(put.method, QByteArray("PUT"));
        QCOMPARE(put.path, QByteArray("/backend/devices/deviceconfiguration/42"));
        const QJsonObject document = QJsonDocument::fromJson(put.body).object();
        QCOMPARE(document.value("generation").toDouble(), 5.0);
        QCOMPARE(document.value("gHostID").toDouble(), 42.0);
        QCOMPARE(document.value("strHostName").toString(), QString("PC"));
        QCOMPARE(document.value("nativeImplementation").toBool(), true);
        const QJsonArray jobs = document.value("drss").toArray();
        QCOMPARE(jobs.size(), 3);
        QCOMPARE(jobs[0].toObject().value("id").toString(), QString("old-restore"));
        QCOMPARE(jobs[1].toObject().value("id").toString(), QString("sync-1"));
        const QJsonObject job = jobs[2].toObject();
        QCOMPARE(job.value("schedule").toInt(), 7);
        QCOMPARE(job.value("enabled").toBool(), true);
        QCOMPARE(job.value("iDirection").toInt(), 2);
        QCOMPARE(job.value("overwriteDirective").toInt(), 1);
        QCOMPARE(job.value("name").toString(), QString("Other PC"));
        QCOMPARE(job.value("strTargetPath").toString(), target);
        const QJsonArray rules = job.value("drs").toArray();
        QCOMPARE(rules.size(), 2);
        QCOMPARE(rules[0].toObject(), (QJsonObject{{"verb", 1}, {"predicate", 5}, {"length", 0},
                                                   {"path", "/My Computers/Other PC/"}}));
        QCOMPARE(rules[1].toObject(), (QJsonObject{{"verb", 5}, {"predicate", 0}, {"length", 0}}));
        const QString id = job.value("id").toString();
        QCOMPARE(id.size(), 36);
        QVERIFY(!QUuid(id).isNull());
        QCOMPARE(finished[0][0].toString(), id);

        // A second creation makes another id.
        fixture.client.sltCreateRestore(target, "Other PC");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, qvtest::CHILD_LIMIT_MS);
        QVERIFY(finished[1][0].toString() != id);
        QCOMPARE(finished[1][0].toString().size(), 36);
    }

    // Every way the creation can end: a configuration that cannot be read is never rewritten (its
    // jobs would be lost), a device without one starts from an empty list, and a write the service
    // did not store reports an empty id.
    void restoreCreationOutcomes_data()
    {
        QTest::addColumn<int>("getStatus");
        QTest::addColumn<QByteArray>("getBody");
        QTest::addColumn<int>("putStatus");
        QTest::addColumn<bool>("putEchoes"); // the service answers with the stored document
        QTest::addColumn<int>("writtenJobs"); // -1: nothing written
        QTest::addColumn<bool>("idReported");
        const QByteArray two = QV_CLIENT_JSON({"generation":5,"drss":[{"id":"a"},{"id":"b"}]});
        const QByteArray error = QV_CLIENT_JSON({"errorMessage":"down"});
        QTest::newRow("stored") << 200 << two << 200 << true << 3 << true;
        QTest::newRow("no configuration yet") << 404 << error << 200 << true << 1 << true;
        QTest::newRow("unreadable configuration") << 502 << error << 200 << true << -1 << false;
        QTest::newRow("empty answer") << 200 << QByteArray() << 200 << true << -1 << false;
        QTest::newRow("write refused") << 200 << two << 409 << false << 3 << false;
        QTest::newRow("answer without the job") << 200 << two << 200 << false << 3 << false;
    }

    void restoreCreationOutcomes()
    {
        QFETCH(int, getStatus);
        QFETCH(QByteArray, getBody);
        QFETCH(int, putStatus);
        QFETCH(bool, putEchoes);
        QFETCH(int, writtenJobs);
        QFETCH(bool, idReported);
        Fixture fixture([&](const FakeRequest& request) {
            if (request.path == "/backend/devices/PC")
                return std::optional<FakeReply>(FakeReply{200, DEVICE_PC});
            if (request.method == "GET")
                return std::optional<FakeReply>(FakeReply{getStatus, getBody});
            return std::optional<FakeReply>(
                FakeReply{putStatus, putEchoes ? request.body : QByteArray(QV_CLIENT_JSON({"generation":6,"drss":[{"id":"a"}]}))});
        });
        QVERIFY(fixture.identify());
        QTemporaryDir base;
        QSignalSpy finished(&fixture.client, &RestClient::sigCreateRestoreFinished);
        fixture.client.sltCreateRestore(base.path() + "/r", "Other");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, qvtest::CHILD_LIMIT_MS);
        QTest::qWait(100);
        QCOMPARE(finished.count(), 1);
        QList<FakeRequest> puts;
        for (const FakeRequest& request : fixture.server.requests) {
            if (request.method == "PUT")
                puts.append(request);
        }
        QCOMPARE(puts.size(), writtenJobs < 0 ? 0 : 1);
        if (writtenJobs >= 0)
            QCOMPARE(QJsonDocument::fromJson(puts[0].body).object().value("drss").toArray().size(), writtenJobs);
        QCOMPARE(finished[0][0].toString().size(), idReported ? 36 : 0);
    }

    void restoreFolderThatCannotBeMadeIsReported()
    {
        Fixture fixture(answerAll(200, DEVICE_PC));
        QVERIFY(fixture.identify());
        QTemporaryDir base;
        QFile blocker(base.path() + "/file");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        const int before = fixture.server.requests.size();
        QSignalSpy finished(&fixture.client, &RestClient::sigCreateRestoreFinished);
        fixture.client.sltCreateRestore(base.path() + "/file/restore", "Other");
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished[0][0].toString(), QString());
        QTest::qWait(100);
        QCOMPARE(fixture.server.requests.size(), before);
    }

    // The device list waits for this machine's name; a daemon that never tells it gets ten paced
    // status requests, then the wait is given up.
    void deviceListNameDetourIsBounded_data()
    {
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<int>("infoRequests");
        QTest::addColumn<int>("listSignals");
        QTest::newRow("name told") << QByteArray(QV_CLIENT_JSON({"devicename":"Mine"})) << 1 << 1;
        QTest::newRow("name never told") << QByteArray(QV_CLIENT_JSON({"appStatus":"sync"})) << 10 << 0;
    }

    void deviceListNameDetourIsBounded()
    {
        QFETCH(QByteArray, info);
        QFETCH(int, infoRequests);
        QFETCH(int, listSignals);
        const QByteArray devices = QV_CLIENT_JSON([{"deviceName":"ozu-1","deviceId":7},{"deviceName":"Mine","deviceId":9,"deviceGuid":"m"},
                                                   {"deviceName":"Other","vendor":"YQ","model":"Ozu"},{"deviceName":"myvorn-2"},
                                                   {"deviceName":"Laptop","vendor":"YQ","model":"Other"},{"deviceName":"x"},3]);
        int infos = 0;
        Fixture fixture([&](const FakeRequest& request) {
            if (request.path == "/rest/info") {
                ++infos;
                return std::optional<FakeReply>(FakeReply{200, info});
            }
            return std::optional<FakeReply>(FakeReply{200, devices});
        });
        fixture.client.retryBaseMs = 2;
        QList<QStringList> lists;
        connect(&fixture.client, &RestClient::sigCBDevices, [&lists](QStringList l) { lists.append(l); });
        fixture.client.sltGetCBDevices();
        QTRY_COMPARE_WITH_TIMEOUT(infos, infoRequests, 10000);
        QTest::qWait(300);
        QCOMPARE(infos, infoRequests);
        QCOMPARE(lists.size(), listSignals);
        if (listSignals == 0)
            return;
        QCOMPARE(lists[0], (QStringList{"ozu-1", "Other", "myvorn-2"}));
        QCOMPARE(fixture.client.getCurrentDeviceId(), qint64(9));
        QCOMPARE(fixture.client.getCurrentDeviceGuid(), QString("m"));
    }

    // Pictures come only from https addresses on the service's own hosts: the web site's host, the
    // service's domain and its subdomains; nothing with credentials in it.
    void userpicAddresses_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("allowed");
        const QString site = "https://www.quovane.com";
        QTest::newRow("web site") << site << "https://www.quovane.com/pic.png" << true;
        QTest::newRow("subdomain") << site << "https://cdn.quovane.com/u/1.jpg" << true;
        QTest::newRow("domain") << site << "https://quovane.com/p" << true;
        QTest::newRow("upper case host") << site << "https://CDN.Quovane.COM/p" << true;
        QTest::newRow("plain http") << site << "http://www.quovane.com/p" << false;
        QTest::newRow("other scheme") << site << "ftp://www.quovane.com/p" << false;
        QTest::newRow("file") << site << "file:///etc/passwd" << false;
        QTest::newRow("look-alike") << site << "https://evilquovane.com/p" << false;
        QTest::newRow("suffix host") << site << "https://quovane.com.evil.example/p" << false;
        QTest::newRow("credentials") << site << "https://user:pw@www.quovane.com/p" << false;
        QTest::newRow("loopback") << site << "https://127.0.0.1/p" << false;
        QTest::newRow("empty") << site << "" << false;
        QTest::newRow("relative") << site << "/pic.png" << false;
        QTest::newRow("partner site") << "https://127.0.0.1:5000" << "https://127.0.0.1:5000/dist/p.png" << true;
        QTest::newRow("partner site over http") << "http://127.0.0.1:5000" << "http://127.0.0.1:5000/p.png" << false;
    }

    void userpicAddresses()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QString, address);
        QFETCH(bool, allowed);
        const QString previous = Partner::baseUrl;
        Partner::baseUrl = baseUrl;
        QCOMPARE(RestClient::isServiceAddress(address), allowed);
        Partner::baseUrl = previous;
    }

    // A refused address is not asked at all; the signal carries a null picture.
    void refusedUserpicSendsNothing()
    {
        FakeRestServer server;
        server.setHandler(answerAll(200, "GIF89a"));
        RestClient client;
        client.port = server.port();
        QSignalSpy pictures(&client, &RestClient::sigUserpic);
        client.sltGetUserpic(server.url("/picture.gif"));
        QCOMPARE(pictures.count(), 1);
        QVERIFY(pictures[0][0].value<QImage>().isNull());
        QTest::qWait(100);
        QCOMPARE(server.requests.size(), 0);
    }

    void activeRestores_data()
    {
        QTest::addColumn<QByteArray>("jobs");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("first active one") << QByteArray(QV_CLIENT_JSON(
            [{"jobType":"restore","report":{"jobId":"f","status":"finished"},"rule":{"strTargetPath":"/f"}},
             {"jobType":"restore","report":{"jobId":"r","status":"Running"},"rule":{"strTargetPath":"/r"}},
             {"jobType":"restore","report":{"jobId":"s","status":"scanning"},"rule":{"strTargetPath":"/s"}}]))
                                          << QStringList{"r|/r"};
        QTest::newRow("all scheduled") << QByteArray(QV_CLIENT_JSON(
            [{"jobType":"restore","report":{"jobId":"a","status":"scheduled"}},
             {"jobType":"restore","report":{"jobId":"b","status":"scheduled"}}]))
                                       << QStringList{"|"};
        QTest::newRow("every inactive status") << QByteArray(QV_CLIENT_JSON(
            [{"jobType":"restore","report":{"status":"finished"}},{"jobType":"restore","report":{"status":"disabled"}},
             {"jobType":"restore","report":{"status":"failed"}},{"jobType":"restore","report":{"status":"empty"}},
             {"jobType":"restore","report":{"status":"stopped"}},{"jobType":"restore","report":{"status":"scheduled"}}]))
                                               << QStringList{"|"};
        QTest::newRow("only a running backup") << QByteArray(QV_CLIENT_JSON(
            [{"jobType":"backup","report":{"jobId":"b","status":"running"}}])) << QStringList{"|"};
        QTest::newRow("empty list") << QByteArray("[]") << QStringList{"|"};
        QTest::newRow("failed request") << QByteArray(QV_CLIENT_JSON({"errorMessage":"x"})) << QStringList{"|"};
    }

    void activeRestores()
    {
        QFETCH(QByteArray, jobs);
        QFETCH(QStringList, expected);
        Fixture fixture(answerAll(200, jobs));
        QStringList emitted;
        connect(&fixture.client, &RestClient::sigActiveRestores,
                [&emitted](QString id, QString path) { emitted.append(id + "|" + path); });
        QVERIFY(fixture.settle([&] { fixture.client.sltGetActiveRestores(); }));
        QCOMPARE(fixture.server.requests[0].path, QByteArray("/rest/jobs"));
        QCOMPARE(emitted, expected);
    }

    // One outcome per job of the followed id, by the first rule that holds.
    void restoreProgress_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QByteArray>("jobs");
        QTest::addColumn<QStringList>("expected");
        auto job = [](const char* id, const char* status, int transferredSize) {
            return QStringLiteral("{\"jobType\":\"restore\",\"report\":{\"jobId\":\"%1\",\"status\":\"%2\","
                                  "\"transferredSize\":%3,\"remaining\":4}}")
                .arg(id, status)
                .arg(transferredSize)
                .toUtf8();
        };
        QTest::newRow("running, nothing sized yet") << true << "[" + job("r1", "running", 0) + "]"
                                                    << QStringList{"scanning:running"};
        QTest::newRow("running with a size") << true << "[" + job("r1", "running", 5) + "]"
                                             << QStringList{"progress:running"};
        QTest::newRow("stopped") << true << "[" + job("r1", "stopped", 5) + "]" << QStringList{};
        QTest::newRow("failed") << true << "[" + job("r1", "failed", 5) + "]" << QStringList{};
        QTest::newRow("scanning") << true << "[" + job("r1", "Scanning", 5) + "]" << QStringList{"scanning:scanning"};
        QTest::newRow("finished") << true << "[" + job("r1", "finished", 5) + "]" << QStringList{"finished:finished"};
        QTest::newRow("preparing") << true << "[" + job("r1", "preparing", 0) + "]"
                                   << QStringList{"preparing:preparing"};
        QTest::newRow("other job") << true << "[" + job("r2", "running", 5) + "]" << QStringList{};
        QTest::newRow("disconnected") << false << "[" + job("r1", "stopped", 5) + "]" << QStringList{"disconnected"};
        QTest::newRow("two of the same id") << true << "[" + job("r1", "scanning", 0) + "," + job("r1", "finished", 3) + "]"
                                            << QStringList{"scanning:scanning", "finished:finished"};
        QTest::newRow("backup job of that id")
            << true << QByteArray(QV_CLIENT_JSON([{"jobType":"backup","report":{"jobId":"r1","status":"running"}}]))
            << QStringList{};
        QTest::newRow("empty list") << true << QByteArray("[]") << QStringList{};
    }

    void restoreProgress()
    {
        QFETCH(bool, connected);
        QFETCH(QByteArray, jobs);
        QFETCH(QStringList, expected);
        Fixture fixture(answerAll(200, jobs));
        RestClient& client = fixture.client;
        client.setConnectionAvailable(connected);
        QStringList emitted;
        auto record = [&emitted](const char* name) {
            return [&emitted, name](Rest::Job::ProgressReport report) {
                emitted.append(QString(name) + ":" + report.status);
                QCOMPARE(report.remaining, qint64(4));
            };
        };
        connect(&client, &RestClient::sigRestoreScanning, record("scanning"));
        connect(&client, &RestClient::sigRestoreProgress, record("progress"));
        connect(&client, &RestClient::sigRestoreFinished, record("finished"));
        connect(&client, &RestClient::sigRestorePreparing, record("preparing"));
        connect(&client, &RestClient::sigDisconnected, [&emitted] { emitted.append("disconnected"); });
        QVERIFY(fixture.settle([&] { client.sltGetRestoreProgress("r1"); }));
        QCOMPARE(fixture.server.requests[0].path, QByteArray("/rest/jobs"));
        QCOMPARE(emitted, expected);
    }

    void restoreEventQuery()
    {
        FakeRestServer server;
        server.setHandler(answerAll(200, QV_CLIENT_JSON({"a":1})));
        RestClient client;
        client.port = server.port();
        client.sltGetRestoreEvent();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(server.requests[0].method, QByteArray("GET"));
        QCOMPARE(server.requests[0].path, QByteArray("/backend/devices/events/restore"));
    }

    // The web site's autologin address: the session form, or every pair but the user's.
    void autoLoginParameters_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("expected");
        const QString page = "https://www.quovane.com/account/autologin.aspx?";
        QTest::newRow("none yet") << QByteArray() << QString();
        QTest::newRow("session") << QByteArray(QV_CLIENT_JSON(
            {"autologinToken":{"session":"a b+c","date":"2024-01-01T00:00:00Z","user":"u@x"}}))
                                 << page + "session=a%20b%2Bc&date=2024-01-01T00%3A00%3A00Z";
        QTest::newRow("pairs") << QByteArray(QV_CLIENT_JSON({"autologinToken":{"zone":"z/1","user":"u@x","hmacsession":"h=="}}))
                               << page + "hmacsession=h%3D%3D&zone=z%2F1";
        QTest::newRow("no token member") << QByteArray(QV_CLIENT_JSON({"other":1})) << page;
    }

    void autoLoginParameters()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, expected);
        const QString previous = Partner::baseUrl;
        Partner::baseUrl = "https://www.quovane.com";
        FakeRestServer server;
        server.setHandler(answerAll(200, reply));
        RestClient client;
        client.port = server.port();
        if (!reply.isEmpty()) {
            client.sltAutoLogin();
            QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, qvtest::CHILD_LIMIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(!client.getAutoLoginObject().isEmpty(), qvtest::CHILD_LIMIT_MS);
        }
        QCOMPARE(client.getAutoLoginParameters(), expected);
        Partner::baseUrl = previous;
    }

};

QV_GUI_TEST(RestClientTest)
#include "RestClientTest.moc"
