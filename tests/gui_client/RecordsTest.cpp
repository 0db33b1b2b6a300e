// The job, file, device, share and subscription records: their conversions of hostile JSON values
// (whole numbers range-checked), the derived progress figures and the empty device configuration.
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "GuiTestMain.h"
#include "RestDevice.h"
#include "RestFile.h"
#include "RestJob.h"
#include "RestJson.h"
#include "RestShare.h"
#include "RestSubscription.h"

#define QV_RECORD_JSON(...) #__VA_ARGS__

class RecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void jobFiguresAndPercent()
    {
        const Rest::Job job(QV_RECORD_JSON(
            {"jobType":"restore","rule":{"strTargetPath":"/t"},"report":{"jobId":"j1","status":"Running",
             "remaining":2,"skipped":1,"transferred":3,"remainingSize":200,"skippedSize":100,"transferredSize":300}}));
        QCOMPARE(job.status, QString("running"));
        QCOMPARE(job.total, qint64(6));
        QCOMPARE(job.totalSize, qint64(600));
        const Rest::Job::ProgressReport report = job.progressReport();
        QCOMPARE(report.percent, qint64(66));
        QCOMPARE(report.targetPath, QString("/t"));
        QCOMPARE(report.jobId, QString("j1"));
        QCOMPARE(report.transferred, qint64(3));
        QCOMPARE(report.remaining, qint64(2));

        const Rest::Job partial(QV_RECORD_JSON(
            {"report":{"remainingSize":200,"skippedSize":100,"transferredSize":300,
             "objectReports":[{"transferredSize":50},{"transferredSize":10},{"other":1}]}}));
        QCOMPARE(partial.partiallyTransferredSize, qint64(60));
        QCOMPARE(partial.progressReport().percent, qint64(76));
        QCOMPARE(Rest::Job(QString("{}")).progressReport().percent, qint64(0));
    }

    void jobCounterConversions()
    {
        const QList<QPair<QString, qint64>> rows = {
            {"12", 12},
            {"\"12\"", 12},
            {"2.6", 3},
            {"\"abc\"", 0},
            {"true", 1},
            {"false", 0},
            {"null", 0},
            {"-5", 0},                   // a count is never negative
            {"1e300", 0},                // beyond the exact range of a JSON number
            {"\"99999999999999999999\"", 0},
            {"9007199254740992", 9007199254740992LL},
        };
        for (const auto& row : rows) {
            const Rest::Job job(QString("{\"report\":{\"remaining\":%1}}").arg(row.first));
            QVERIFY2(job.remaining == row.second, qPrintable(row.first));
        }
        // Huge sizes stay in range: the percentage does not overflow.
        const Rest::Job huge(QV_RECORD_JSON(
            {"report":{"remainingSize":9007199254740992,"skippedSize":9007199254740992,"transferredSize":9007199254740992,
             "objectReports":[{"transferredSize":9007199254740992},{"transferredSize":9007199254740992}]}}));
        QCOMPARE(huge.partiallyTransferredSize, Rest::MAX_WHOLE); // saturated
        QCOMPARE(huge.progressReport().percent, qint64(100));
    }

    void jobDebugStrings()
    {
        const Rest::Job job;
        QCOMPARE(job.getDebugString(), QString("id: status: remaining:0 skipped:0 transferred:0 remainingSize:0 "
                                               "skippedSize:0 transferredSize:0 partiallyTransferredSize: 0"));
        QCOMPARE(job.getDebugStringExtended(), QString("r+s+t: 0 total:0 rs+ss+ts:0 totalSize:0"));
    }

    void fileRecord()
    {
        Rest::File file(QString("{}"));
        QVERIFY(!file.filled);
        file.state = "kept";
        file.fromJsonObject(QJsonObject{{"localPath", "/a"}});
        QVERIFY(file.filled);
        QCOMPARE(file.localPath, QString("/a"));
        QCOMPARE(file.state, QString("kept"));
    }

    void deviceRecord()
    {
        const Rest::Device device(QV_RECORD_JSON(
            {"deviceId":123456.9,"generation":4,"deviceName":"PC","runAsServiceAvailable":"yes"}));
        QCOMPARE(device.deviceId, qint64(123456));
        QCOMPARE(device.generation, quint32(4));
        QCOMPARE(device.deviceName, QString("PC"));
        QVERIFY(!device.runAsServiceAvailable);
        QCOMPARE(device.drss, QString("[]"));
        QCOMPARE(Rest::Device(QString(QV_RECORD_JSON({"generation":4.5}))).generation, quint32(0));
        QCOMPARE(Rest::Device(QString(QV_RECORD_JSON({"generation":-1}))).generation, quint32(0));
        QCOMPARE(Rest::Device(QString(QV_RECORD_JSON({"generation":4294967296}))).generation, quint32(0));
        QCOMPARE(Rest::Device(QString(QV_RECORD_JSON({"deviceId":1e300}))).deviceId, qint64(0));
        // A device configuration document updates the generation and leaves the identity alone.
        Rest::Device current = device;
        current.fromJsonString(QV_RECORD_JSON({"generation":7,"drss":[{"a":1}]}));
        QCOMPARE(current.generation, quint32(7));
        QCOMPARE(current.deviceName, QString("PC"));
        QCOMPARE(current.drss, QString());
        const QJsonObject empty = QJsonDocument::fromJson(device.getEmptyDeviceConfiguration().toUtf8()).object();
        QCOMPARE(empty.keys(), (QStringList{"drss", "generation"}));
        QCOMPARE(empty.value("drss").toArray().size(), 0);
        QVERIFY(empty.value("drss").isArray());
        QCOMPARE(empty.value("generation").toDouble(), 4.0);
    }

    void shareRecord()
    {
        const Rest::Share share(QString(QV_RECORD_JSON({"objectPath":"/s","isOwner":true})));
        QCOMPARE(share.objectPath, QString("/s"));
        QCOMPARE(share.sharerEmail, QString());
        QVERIFY(share.isOwner);
        QCOMPARE(share.state, 0);
        Rest::Share reread = share;
        reread.sharerEmail = "a@b";
        reread.fromJsonObject(QJsonObject{{"state", 3}});
        QCOMPARE(reread.objectPath, QString());
        QCOMPARE(reread.sharerEmail, QString());
        QVERIFY(!reread.isOwner);
        QCOMPARE(reread.state, 3);
        Rest::Share kept = share;
        kept.fromJsonObject(QJsonObject());
        QCOMPARE(kept.objectPath, QString("/s"));
        QVERIFY(kept.isOwner);
        const QList<QPair<QString, qint32>> states = {
            {"\"3\"", 0}, {"3.5", 0}, {"2147483647", 2147483647}, {"2147483648", 0}, {"-2147483648", -2147483647 - 1},
        };
        for (const auto& row : states)
            QVERIFY2(Rest::Share(QString("{\"state\":%1}").arg(row.first)).state == row.second, qPrintable(row.first));
        QVERIFY(!Rest::Share(QString(QV_RECORD_JSON({"isOwner":1}))).isOwner);
    }

    void subscriptionRecord()
    {
        Rest::Subscription subscription(
            QString(QV_RECORD_JSON({"subscriptionStateID":1,"subscriptionID":2,"subscriptionCategoryID":3})));
        subscription.fromJsonObject(QJsonObject{{"subscriptionName", "Plan"}});
        QCOMPARE(subscription.subscriptionStateID, 1);
        QCOMPARE(subscription.subscriptionID, 2);
        QCOMPARE(subscription.subscriptionCategoryID, 3);
        QCOMPARE(subscription.subscriptionName, QString("Plan"));
        const Rest::Subscription junk(QString("not json"));
        QCOMPARE(junk.subscriptionID, 0);
        QCOMPARE(junk.subscriptionName, QString());
        QCOMPARE(Rest::Subscription(QString(QV_RECORD_JSON({"subscriptionID":1e12}))).subscriptionID, 0);
    }
};

QV_GUI_TEST(RecordsTest)
#include "RecordsTest.moc"
