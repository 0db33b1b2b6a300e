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
        QTRY_COMPARE(server.requests.size(), 4);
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

    void failedStopKeepsThePort()
    {
        struct Row {
            int status;
            bool portKept;
        };
        for (const Row& row : {Row{204, false}, Row{500, true}}) {
            FakeRestServer server;
            server.setHandler(answerAll(row.status, row.status == 204 ? QByteArray() : "{\"errorMessage\":\"x\"}"));
            RestClient client;
            client.port = server.port();
            Settings::writeWebPort(4321);
            bool done = false;
            client.sltStopCoreAndExit();
            client.http()->sendGetRequest(client.constructUrl("/after"), [&done](QString) { done = true; });
            QTRY_VERIFY(done);
            QCOMPARE(server.requests[0].method, QByteArray("DELETE"));
            QCOMPARE(server.requests[0].path, QByteArray("/rest/process"));
            QVERIFY2((Settings::readWebPort() == 4321) == row.portKept, qPrintable(QString::number(row.status)));
        }
    }

    void backupsProgress()
    {
        const QList<QPair<QByteArray, QStringList>> rows = {
            {QV_CLIENT_JSON([{"jobType":"backup","report":{"transferred":3,"remaining":5,"status":"running"}},
                             {"jobType":"syncRestore","report":{"transferred":9}}]),
             {"progress(3,5)"}},
            {QV_CLIENT_JSON([{"jobType":"backup","report":{"transferred":1,"remaining":1,"status":"Running"}},
                             {"jobType":"backup","report":{"transferred":3,"remaining":5,"status":"PREPARING"}}]),
             {}},
            {QV_CLIENT_JSON([{"jobType":"Backup","report":{"transferred":3}}]), {"progress(0,0)", "none"}},
            {QV_CLIENT_JSON([]), {"none"}},
            {"", {"none"}},
            {QV_CLIENT_JSON({"errorMessage":"x"}), {"none"}},
        };
        for (const auto& row : rows) {
            FakeRestServer server;
            server.setHandler(answerAll(200, row.first));
            RestClient client;
            client.port = server.port();
            QStringList emitted;
            connect(&client, &RestClient::sigBackupsProgress, [&emitted](qlonglong t, qlonglong r) {
                emitted.append(QString("progress(%1,%2)").arg(t).arg(r));
            });
            connect(&client, &RestClient::sigNoBackupsProgress, [&emitted] { emitted.append("none"); });
            bool done = false;
            client.sltGetBackupsProgress();
            client.http()->sendGetRequest(client.constructUrl("/after"), [&done](QString) { done = true; });
            QTRY_VERIFY(done);
            QCOMPARE(server.requests[0].path, QByteArray("/rest/jobs"));
            QVERIFY2(emitted == row.second, qPrintable(row.first + " gave " + emitted.join(' ')));
        }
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
        QTRY_COMPARE(batches.size(), 1);
        QCOMPARE(batches[0], (QStringList{"a", "b", "c"}));
        server.requests.clear();
        client.port = 1; // nothing listens there: still one, empty batch
        client.sltGetEvents();
        QTRY_COMPARE(batches.size(), 2);
        QVERIFY(batches[1].isEmpty());
    }

    void autoLoginObjectKeptUnlessAnObjectArrives()
    {
        FakeRestServer server;
        QByteArray reply = QV_CLIENT_JSON({"autologinToken":{"token":"t"}});
        server.setHandler([&reply](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{200, reply}); });
        RestClient client;
        client.port = server.port();
        bool done = false;
        auto mark = [&done](QString) { done = true; };
        client.sltAutoLogin();
        client.http()->sendGetRequest(client.constructUrl("/after"), mark);
        QTRY_VERIFY(done);
        QVERIFY(client.getAutoLoginObject().contains("autologinToken"));
        reply = "not json";
        done = false;
        client.sltAutoLogin();
        client.http()->sendGetRequest(client.constructUrl("/after"), mark);
        QTRY_VERIFY(done);
        QVERIFY(client.getAutoLoginObject().contains("autologinToken"));
        QCOMPARE(server.requests[0].path, QByteArray("/rest/autologin"));
    }

    void retryPauseDoublesUpToAMinute()
    {
        const QList<QPair<int, int>> rows = {{1, 1000}, {2, 2000}, {3, 4000}, {6, 32000}, {7, 60000}, {10, 60000}};
        for (const auto& row : rows)
            QCOMPARE(RestClient::retryDelay(row.first), row.second);
        QCOMPARE(RestClient().retryBaseMs, 1000);
        QCOMPARE(RestClient::MAX_TRIES, 10);
    }

    // A device lookup that never finds this machine stops after ten requests, with a log line, and
    // never floods the queue.
    void deviceGuidRetriesAreBounded()
    {
        FakeRestServer server;
        server.setHandler(answerAll(200, QV_CLIENT_JSON({"deviceName":"Other","deviceId":5,"deviceGuid":"g"})));
        RestClient client;
        client.port = server.port();
        client.retryBaseMs = 2;
        QSignalSpy guids(&client, &RestClient::sigDeviceGuid);
        g_clientMessages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordClientMessage);
        client.requestDeviceGuid(QString::fromUtf8("My PC \xC3\xA9"));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 10, 10000);
        QTest::qWait(300);
        qInstallMessageHandler(previous);
        QCOMPARE(server.requests.size(), 10);
        QCOMPARE(server.requests[0].path, QByteArray("/backend/devices/My%20PC%20%C3%A9"));
        QCOMPARE(server.requests[9].path, server.requests[0].path);
        QCOMPARE(guids.count(), 0);
        QCOMPARE(client.getCurrentDeviceId(), qint64(0));
        QCOMPARE(g_clientMessages.filter("giving up").size(), 1);
        QVERIFY(client.http()->queueSize() <= 1);
    }

    void deviceGuidFoundAfterFailuresStopsRetrying()
    {
        FakeRestServer server;
        int calls = 0;
        server.setHandler([&calls](const FakeRequest&) {
            ++calls;
            if (calls < 3)
                return std::optional<FakeReply>(FakeReply{502, {}});
            return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON(
                {"deviceName":"PC","deviceId":42,"deviceGuid":"guid-1","runAsServiceAvailable":true})});
        });
        RestClient client;
        client.port = server.port();
        client.retryBaseMs = 2;
        QSignalSpy guids(&client, &RestClient::sigDeviceGuid);
        client.requestDeviceGuid("PC");
        QTRY_COMPARE(guids.count(), 1);
        QCOMPARE(guids[0][0].toString(), QString("PC"));
        QCOMPARE(guids[0][1].toString(), QString("guid-1"));
        QCOMPARE(guids[0][2].toBool(), true);
        QTest::qWait(200);
        QCOMPARE(server.requests.size(), 3);
        QCOMPARE(client.getCurrentDeviceId(), qint64(42));
        QCOMPARE(client.getCurrentDeviceGuid(), QString("guid-1"));
    }

    void configurationResetRetriesAreBounded()
    {
        struct Row {
            int acceptOnPass; // 0: never
            int expectedPasses;
            int finishedSignals;
        };
        for (const Row& row : {Row{0, 10, 0}, Row{2, 2, 1}}) {
            FakeRestServer server;
            int puts = 0;
            server.setHandler([&puts, row](const FakeRequest& request) {
                if (request.path.startsWith("/backend/devices/PC"))
                    return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON({"deviceName":"PC","deviceId":42,"deviceGuid":"g"})});
                if (request.method == "GET")
                    return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON({"generation":5,"drss":[{"id":1}]})});
                ++puts;
                if (puts == row.acceptOnPass)
                    return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON({"generation":6,"drss":[]})});
                return std::optional<FakeReply>(FakeReply{409, QV_CLIENT_JSON({"errorMessage":"conflict"})});
            });
            RestClient client;
            client.port = server.port();
            client.retryBaseMs = 2;
            QSignalSpy guids(&client, &RestClient::sigDeviceGuid);
            client.requestDeviceGuid("PC");
            QTRY_COMPARE(guids.count(), 1);
            QSignalSpy finished(&client, &RestClient::sigResetDeviceConfigurationFinished);
            server.requests.clear();
            client.sltResetDeviceConfiguration();
            QTRY_COMPARE_WITH_TIMEOUT(puts, row.expectedPasses, 10000);
            QTest::qWait(300);
            QCOMPARE(puts, row.expectedPasses);
            QCOMPARE(server.requests.size(), 2 * row.expectedPasses);
            QCOMPARE(finished.count(), row.finishedSignals);
            QCOMPARE(server.requests[0].method, QByteArray("GET"));
            QCOMPARE(server.requests[0].path, QByteArray("/backend/devices/deviceconfiguration/42"));
            QCOMPARE(server.requests[1].method, QByteArray("PUT"));
            const QJsonObject body = QJsonDocument::fromJson(server.requests[1].body).object();
            QCOMPARE(body.value("generation").toDouble(), 5.0);
            QVERIFY(body.value("drss").isArray() && body.value("drss").toArray().isEmpty());
        }
    }

    void resetOfAnUnknownDeviceSendsNothing()
    {
        FakeRestServer server;
        server.setHandler(answerAll(200, "{}"));
        RestClient client;
        client.port = server.port();
        client.sltResetDeviceConfiguration();
        QTest::qWait(100);
        QCOMPARE(server.requests.size(), 0);
    }

    // The status poll, then the usage query: the used size with the capacity of the status reply.
    void statusAndUsage()
    {
        FakeRestServer server;
        QByteArray info = QV_CLIENT_JSON({"appStatus":"sync","accountUsedSize":1,"capacity":1000.7,"user":"u",
                                          "devicename":"PC","version":"8","gitCommit":"c1","envTag":"prod"});
        QByteArray usage = QV_CLIENT_JSON({"activeSize":250.9});
        server.setHandler([&info, &usage](const FakeRequest& request) {
            return std::optional<FakeReply>(FakeReply{200, request.path == "/rest/info" ? info : usage});
        });
        RestClient client;
        client.port = server.port();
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
        auto run = [&client, &emitted](std::function<void()> call) {
            emitted.clear();
            bool done = false;
            call();
            client.http()->sendGetRequest(client.constructUrl("/after"), [&done](QString) { done = true; });
            if (!QTest::qWaitFor([&done] { return done; }, 5000))
                return QStringList{"no answer"};
            return emitted;
        };
        QCOMPARE(run([&client] { client.sltGetAccountUsage(); }), QStringList{"nocapacity"});
        QCOMPARE(run([&client] { client.sltGetInfo(); }),
                 (QStringList{"sync", "user:u", "device:PC", "version:8,c1", "env:prod"}));
        QCOMPARE(run([&client] { client.sltGetAccountUsage(); }), QStringList{"capacity:250/1000"});
        usage = QV_CLIENT_JSON({"activeSize":-5});
        QCOMPARE(run([&client] { client.sltGetAccountUsage(); }), QStringList{"nocapacity"});
        usage = QV_CLIENT_JSON({"other":1});
        QCOMPARE(run([&client] { client.sltGetAccountUsage(); }), QStringList{});
        info = QV_CLIENT_JSON({"appStatus":"Check"});
        QCOMPARE(run([&client] { client.sltGetInfo(); }), QStringList{"nocapacity"});
        // A capacity beyond the exact range is not taken; the one before stays.
        info = QV_CLIENT_JSON({"appStatus":"error","accountUsedSize":1,"capacity":1e300});
        QCOMPARE(run([&client] { client.sltGetInfo(); }), QStringList{"error"});
        usage = QV_CLIENT_JSON({"activeSize":1});
        QCOMPARE(run([&client] { client.sltGetAccountUsage(); }), QStringList{"capacity:1/1000"});
        QCOMPARE(server.requests[0].path, QByteArray("/backend/account/usage"));
        QCOMPARE(server.requests[2].path, QByteArray("/rest/info"));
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
        QTRY_COMPARE(offers.size(), 1);
        QCOMPARE(server.requests[0].path, QByteArray("/backend/client/upgrades/KEY/prod"));
        QVERIFY(offers[0].has_value());
        QCOMPARE(offers[0]->first, QString("9.1"));
        QCOMPARE(offers[0]->second, QString("https://example.invalid/p"));
        upgrade = QV_CLIENT_JSON({"version":"9.1"});
        client.sltGetUpgradeInfo("KEY", "prod");
        QTRY_COMPARE(offers.size(), 2);
        QVERIFY(!offers[1].has_value());

        QList<Rest::Subscription> subscriptions;
        connect(&client, &RestClient::sigSubscription,
                [&subscriptions](Rest::Subscription s) { subscriptions.append(s); });
        client.requestSubscription();
        QTRY_COMPARE(subscriptions.size(), 1);
        QCOMPARE(subscriptions[0].subscriptionName, QString("Plan"));
        QCOMPARE(subscriptions[0].subscriptionID, 3);

        QList<QList<Rest::Share>> shareLists;
        connect(&client, &RestClient::sigSyncShares, [&shareLists](QList<Rest::Share> s) { shareLists.append(s); });
        client.sltGetSyncShares();
        QTRY_COMPARE(shareLists.size(), 1);
        QCOMPARE(shareLists[0].size(), 2);
        QCOMPARE(shareLists[0][0].objectPath, QString("/a"));
        QCOMPARE(shareLists[0][0].state, 2);
        QCOMPARE(shareLists[0][1].objectPath, QString("/b"));
    }

    void syncJobOfTheJobList()
    {
        const QList<QPair<QByteArray, QString>> rows = {
            {QV_CLIENT_JSON([{"jobType":"backup"},{"jobType":"syncRestore","rule":{"drs":[{"path":"/home/u/Sync"}]}}]),
             "true:/home/u/Sync"},
            {QV_CLIENT_JSON([{"jobType":"syncRestore"}]), "true:"},
            {QV_CLIENT_JSON([{"jobType":"SyncRestore"}]), "false:"},
            {"", "false:"},
        };
        for (const auto& row : rows) {
            FakeRestServer server;
            server.setHandler(answerAll(200, row.first));
            RestClient client;
            client.port = server.port();
            QStringList results;
            connect(&client, &RestClient::sigRetrieveJobs, [&results](bool present, QString path) {
                results.append(QString(present ? "true:" : "false:") + path);
            });
            client.sltRetrieveJobs();
            QTRY_COMPARE(results.size(), 1);
            QCOMPARE(results[0], row.second);
            QCOMPARE(server.requests[0].path, QByteArray("/rest/jobs"));
        }
    }

    // The folders are made with their whole path; the signal says whether the folders and the
    // daemon's answer both worked.
    void defaultJobsReportTheirOutcome()
    {
        Partner::loadApplicationSettings();
        struct Row {
            int status;
            bool blockRoot;
            bool ok;
        };
        for (const Row& row : {Row{204, false, true}, Row{500, false, false}, Row{204, true, false}}) {
            QTemporaryDir base;
            const QString parent = base.path() + "/deep/er";
            if (row.blockRoot) { // a file where the root folder must go
                QDir().mkpath(parent);
                QFile blocker(parent + "/" + Partner::rootFolderName);
                QVERIFY(blocker.open(QIODevice::WriteOnly));
            }
            FakeRestServer server;
            server.setHandler(answerAll(row.status, {}));
            RestClient client;
            client.port = server.port();
            QSignalSpy finished(&client, &RestClient::sigCreateDefaultJobsFinished);
            client.sltCreateDefaultJobs(parent);
            QTRY_COMPARE(finished.count(), 1);
            QCOMPARE(finished[0][0].toBool(), row.ok);
            const QString root = parent + "/" + Partner::rootFolderName;
            const QString sync = root + "/" + Partner::syncFolderName;
            const QString backup = root + "/" + Partner::defaultJobName;
            QCOMPARE(QFileInfo(sync).isDir(), !row.blockRoot);
            QCOMPARE(QFileInfo(backup).isDir(), !row.blockRoot);
            QCOMPARE(server.requests[0].method, QByteArray("PUT"));
            QCOMPARE(server.requests[0].path, QByteArray("/rest/defaultjobs"));
            const QJsonObject body = QJsonDocument::fromJson(server.requests[0].body).object();
            QCOMPARE(body.value("localSyncPath").toString(), sync);
            QCOMPARE(body.value("localBackupPath").toString(), backup);
            QCOMPARE(body.value("syncFolderName").toString(), Partner::syncFolderName);
            QCOMPARE(body.value("backupJobName").toString(), Partner::defaultJobName);
            QCOMPARE(Settings::getSyncDir(), sync);
        }
    }

    // The new restore job joins the restore and sync jobs the configuration held; its folder is made
    // with its whole path; the finished signal carries its id.
    void restoreJobJoinsTheExistingJobs()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest& request) {
            if (request.path == "/backend/devices/PC")
                return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON({"deviceName":"PC","deviceId":42,"deviceGuid":"g"})});
            if (request.method == "GET")
                return std::optional<FakeReply>(FakeReply{200, QV_CLIENT_JSON(
                    {"generation":5,"drss":[{"id":"old-restore","iDirection":2},{"id":"sync-1","iDirection":3}]})});
            return std::optional<FakeReply>(FakeReply{200, request.body}); // the service stores the document
        });
        RestClient client;
        client.port = server.port();
        QSignalSpy guids(&client, &RestClient::sigDeviceGuid);
        client.requestDeviceGuid("PC");
        QTRY_COMPARE(guids.count(), 1);
        QTemporaryDir base;
        const QString target = base.path() + "/a/b/restore";
        QSignalSpy finished(&client, &RestClient::sigCreateRestoreFinished);
        client.sltCreateRestore(target, "Other PC");
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(QFileInfo(target).isDir());
        const FakeRequest& put = server.requests.last();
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
        client.sltCreateRestore(target, "Other PC");
        QTRY_COMPARE(finished.count(), 2);
        QVERIFY(finished[1][0].toString() != id);
        QCOMPARE(finished[1][0].toString().size(), 36);
    }

    void restoreFolderThatCannotBeMadeIsReported()
    {
        FakeRestServer server;
        server.setHandler(answerAll(200, QV_CLIENT_JSON({"deviceName":"PC","deviceId":42,"deviceGuid":"g"})));
        RestClient client;
        client.port = server.port();
        QSignalSpy guids(&client, &RestClient::sigDeviceGuid);
        client.requestDeviceGuid("PC");
        QTRY_COMPARE(guids.count(), 1);
        QTemporaryDir base;
        QFile blocker(base.path() + "/file");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        const int before = server.requests.size();
        QSignalSpy finished(&client, &RestClient::sigCreateRestoreFinished);
        client.sltCreateRestore(base.path() + "/file/restore", "Other");
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished[0][0].toString(), QString());
        QTest::qWait(100);
        QCOMPARE(server.requests.size(), before);
    }

    // The device list waits for this machine's name; a daemon that never tells it gets ten paced
    // status requests, then the wait is given up.
    void deviceListNameDetourIsBounded()
    {
        struct Row {
            QByteArray info;
            int infoRequests;
            int listSignals;
        };
        const QByteArray devices = QV_CLIENT_JSON([{"deviceName":"ozu-1","deviceId":7},{"deviceName":"Mine","deviceId":9,"deviceGuid":"m"},
                                                   {"deviceName":"Other","vendor":"YQ","model":"Ozu"},{"deviceName":"x"},3]);
        for (const Row& row : {Row{QV_CLIENT_JSON({"devicename":"Mine"}), 1, 1}, Row{QV_CLIENT_JSON({"appStatus":"sync"}), 10, 0}}) {
            FakeRestServer server;
            int infos = 0;
            server.setHandler([&infos, &row, &devices](const FakeRequest& request) {
                if (request.path == "/rest/info") {
                    ++infos;
                    return std::optional<FakeReply>(FakeReply{200, row.info});
                }
                return std::optional<FakeReply>(FakeReply{200, devices});
            });
            RestClient client;
            client.port = server.port();
            client.retryBaseMs = 2;
            QList<QStringList> lists;
            connect(&client, &RestClient::sigCBDevices, [&lists](QStringList l) { lists.append(l); });
            client.sltGetCBDevices();
            QTRY_COMPARE_WITH_TIMEOUT(infos, row.infoRequests, 10000);
            QTest::qWait(300);
            QCOMPARE(infos, row.infoRequests);
            QCOMPARE(lists.size(), row.listSignals);
            if (row.listSignals == 1) {
                QCOMPARE(lists[0], (QStringList{"ozu-1", "Other"}));
                QCOMPARE(client.getCurrentDeviceId(), qint64(9));
                QCOMPARE(client.getCurrentDeviceGuid(), QString("m"));
            }
        }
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
        FakeRestServer server;
        server.setHandler(answerAll(200, jobs));
        RestClient client;
        client.port = server.port();
        QStringList emitted;
        connect(&client, &RestClient::sigActiveRestores,
                [&emitted](QString id, QString path) { emitted.append(id + "|" + path); });
        bool done = false;
        client.sltGetActiveRestores();
        client.http()->sendGetRequest(client.constructUrl("/after"), [&done](QString) { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(server.requests[0].path, QByteArray("/rest/jobs"));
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
        FakeRestServer server;
        server.setHandler(answerAll(200, jobs));
        RestClient client;
        client.port = server.port();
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
        bool done = false;
        client.sltGetRestoreProgress("r1");
        client.http()->sendGetRequest(client.constructUrl("/after"), [&done](QString) { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(server.requests[0].path, QByteArray("/rest/jobs"));
        QCOMPARE(emitted, expected);
    }

    void restoreEventQuery()
    {
        FakeRestServer server;
        server.setHandler(answerAll(200, QV_CLIENT_JSON({"a":1})));
        RestClient client;
        client.port = server.port();
        client.sltGetRestoreEvent();
        QTRY_COMPARE(server.requests.size(), 1);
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
            QTRY_COMPARE(server.requests.size(), 1);
            QTRY_VERIFY(!client.getAutoLoginObject().isEmpty());
        }
        QCOMPARE(client.getAutoLoginParameters(), expected);
        Partner::baseUrl = previous;
    }
};

QV_GUI_TEST(RestClientTest)
#include "RestClientTest.moc"
