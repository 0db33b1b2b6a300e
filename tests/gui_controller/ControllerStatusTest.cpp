// The small handlers that copy the daemon's status into the back ends: device name and GUID,
// versions, usage figures (shown once per change), the user name (details asked once) and the
// subscription text, and the upgrade offer; and the time the application was last seen.
#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include "ControllerFixture.h"
#include "FakeRestServer.h"
#include "GeneralTab.h"
#include "GuiTestMain.h"
#include "MainItem.h"
#include "Partner.h"
#include "Settings.h"
#include "RestClient.h"
#include "ServiceTab.h"
#include "SystemTray.h"
#include "Update.h"

using ctrltest::Harness;

namespace {

QStringList pathsOf(const FakeRestServer& server)
{
    QStringList paths;
    for (const FakeRequest& request : server.requests)
        paths << QString::fromUtf8(request.path);
    return paths;
}

} // namespace

class ControllerStatusTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ctrltest::installStubDaemon(); }
    void init() { ctrltest::resetWorld(); }

    void deviceNameAndGuid()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{200, "{}"}); });
        Harness h;
        h.controller.rest()->port = server.port();
        h.controller.rest()->retryBaseMs = 60000;
        RestClient* rest = h.controller.rest();
        MainItem::instance()->setDeviceNameProperty("old");
        Q_EMIT rest->sigDeviceName(QString());
        QCOMPARE(MainItem::instance()->property("deviceName").toString(), QString());
        Q_EMIT rest->sigDeviceName("my pc");
        QCOMPARE(MainItem::instance()->property("deviceName").toString(), QString("my pc"));
        QTRY_COMPARE_WITH_TIMEOUT(pathsOf(server), QStringList{"/backend/devices/my%20pc"},
                                  qvtest::CHILD_LIMIT_MS);

        // An empty GUID changes nothing here (RestClient asks again, paced); a GUID enables the
        // actions and tells the service tab whether service mode is offered.
        Q_EMIT rest->sigDeviceGuid("my pc", QString(), true);
        QVERIFY(!SystemTray::instance()->getActionsMenuItemEnabled());
        for (const bool available : {true, false}) {
            Q_EMIT rest->sigDeviceGuid("my pc", "{guid}", available);
            QVERIFY(SystemTray::instance()->getActionsMenuItemEnabled());
            QCOMPARE(ServiceTab::instance()->getAvailableSetting(), available ? 1 : 0);
        }
        QTest::qWait(50);
        QCOMPARE(server.requests.size(), 1);
    }

    void versionsAndSubscription()
    {
        Harness h;
        const QString own = MainItem::instance()->property("version").toString();
        // Built from a git tree: the revision is the commit's 40 hexadecimal digits.
        QVERIFY2(QRegularExpression("^[0-9a-f]{40}$").match(Controller::sourceRevision()).hasMatch(),
                 qPrintable(Controller::sourceRevision()));
        QCOMPARE(own, "8.4.0/" + Controller::sourceRevision().left(8));
        Q_EMIT h.controller.rest()->sigCoreVersion("8.4.1", "abcdef0123");
        QCOMPARE(MainItem::instance()->property("version").toString(),
                 "8.4.1 / " + own.mid(6) + " (abcdef0123)");
        Rest::Subscription subscription;
        subscription.subscriptionName = "Pro";
        subscription.subscriptionDescriptor = "1 TB";
        Q_EMIT h.controller.rest()->sigSubscription(subscription);
        QCOMPARE(GeneralTab::instance()->getSubscriptionString(), QString("Pro/1 TB Account"));
        const QList<QPair<QString, QString>> partial{{"Pro", ""}, {"", "1 TB"}, {"", ""}};
        const QStringList shown{"Pro Account", "1 TB Account", "Free Account"};
        for (int row = 0; row < partial.size(); ++row) {
            subscription.subscriptionName = partial[row].first;
            subscription.subscriptionDescriptor = partial[row].second;
            Q_EMIT h.controller.rest()->sigSubscription(subscription);
            QCOMPARE(GeneralTab::instance()->getSubscriptionString(), shown[row]);
        }
    }

    void usageFiguresShownOncePerChange()
    {
        Harness h;
        RestClient* rest = h.controller.rest();
        QSignalSpy changed(GeneralTab::instance(), &GeneralTab::dataChanged);
        const qulonglong gib = 1073741824ULL;
        Q_EMIT rest->sigCapacityInfo(5 * gib, 10 * gib);
        Q_EMIT rest->sigCapacityInfo(5 * gib, 10 * gib);
        QCOMPARE(changed.count(), 1);
        QVERIFY(GeneralTab::instance()->getUsageAvailable());
        Q_EMIT rest->sigNoCapacityInfo();
        QCOMPARE(changed.count(), 2);
        QVERIFY(!GeneralTab::instance()->getUsageAvailable());
        // The cached pair is unchanged, so the same report leaves the figures unknown.
        Q_EMIT rest->sigCapacityInfo(5 * gib, 10 * gib);
        QCOMPARE(changed.count(), 2);
        Q_EMIT rest->sigCapacityInfo(6 * gib, 10 * gib);
        QCOMPARE(changed.count(), 3);
        QVERIFY(GeneralTab::instance()->getUsageAvailable());
    }

    void userDetailsAskedOnce()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{200, "{}"}); });
        Harness h;
        h.controller.rest()->port = server.port();
        Q_EMIT h.controller.rest()->sigUserInfo("a@example.com");
        Q_EMIT h.controller.rest()->sigUserInfo("b@example.com");
        QCOMPARE(GeneralTab::instance()->getUsername(), QString("b@example.com"));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 2, qvtest::CHILD_LIMIT_MS);
        QTest::qWait(50);
        QCOMPARE(pathsOf(server), (QStringList{"/backend/account/subscription", "/backend/account/usage"}));
    }

    // The account usage is asked on the first tick and then every 20th while the window is
    // hidden, on every tick while it shows.
    void accountUsageTicks()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{200, "{}"}); });
        Harness h;
        h.controller.rest()->port = server.port();
        struct Row {
            bool visible;
            int ticks;
            int asked;
        };
        const Row rows[] = {{false, 1, 1}, {false, 19, 1}, {false, 1, 2}, {true, 5, 7}, {false, 3, 7}};
        for (const Row& row : rows) {
            MainItem::instance()->setProperty("windowVisible", row.visible);
            for (int tick = 0; tick < row.ticks; ++tick)
                QMetaObject::invokeMethod(&h.controller, "accountUsageTick");
            QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), row.asked, qvtest::CHILD_LIMIT_MS);
        }
        QTest::qWait(50);
        QCOMPARE(server.requests.size(), 7);
        MainItem::instance()->setProperty("windowVisible", false);
    }

    // The environment tag asks for the offer until an answer came; the General tab shows a newer
    // version, and its update button opens the offer's link, or the web site without an offer.
    void upgradeOffer()
    {
        struct Row {
            QByteArray answer;
            bool available;
            QString newer;
            QString opened;
        };
        const Row rows[] = {
            {"{\"version\":\"8.4.1\",\"packageUrl\":\"https://dl.example.com/q.deb\"}", true, "8.4.1",
             "https://dl.example.com/q.deb"},
            {"{\"version\":\"8.10.0\",\"packageUrl\":\"https://dl.example.com/q.deb\"}", true, "8.10.0",
             "https://dl.example.com/q.deb"},
            {"{\"version\":\"8.4.0\",\"packageUrl\":\"https://dl.example.com/q.deb\"}", false, "", "https://dl.example.com/q.deb"},
            {"{\"version\":\"8.3.9\",\"packageUrl\":\"https://dl.example.com/q.deb\"}", false, "", "https://dl.example.com/q.deb"},
            {"{\"nothing\":1}", false, "", Partner::baseUrl},
        };
        for (const Row& row : rows) {
            FakeRestServer server;
            server.setHandler([&row](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{200, row.answer}); });
            ctrltest::OpenRecorder recorder;
            Harness h;
            h.controller.rest()->port = server.port();
            GeneralTab::instance()->setNewerVersion(QString());
            Q_EMIT h.controller.rest()->sigEnvTag("windows-prod");
            QTRY_VERIFY_WITH_TIMEOUT(GeneralTab::instance()->getUpdateStatusKnown(), qvtest::CHILD_LIMIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(h.controller.updater()->isFilled(), qvtest::CHILD_LIMIT_MS);
            QCOMPARE(server.requests.size(), 1);
            QVERIFY(server.requests.first().path.endsWith("/win-prod"));
            QCOMPARE(GeneralTab::instance()->getUpdateAvailable(), row.available);
            QCOMPARE(GeneralTab::instance()->getNewerVersion(), row.newer);
            // Filled: a later tag asks nothing.
            Q_EMIT h.controller.rest()->sigEnvTag("windows-prod");
            QTest::qWait(50);
            QCOMPARE(server.requests.size(), 1);
            Q_EMIT GeneralTab::instance()->getUpdateClicked();
            QCOMPARE(recorder.lines(), QStringList{row.opened});
        }
    }

    // The running application leaves the time it was last seen in qvUILastSeen, every 8 s and
    // anew each time.
    void lastSeenIsWritten()
    {
        Harness h;
        QCOMPARE(Settings::readUILastSeen(), qint64(0));
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        // Bounds that only end a hung wait: the timer's period is 8 s.
        QTRY_VERIFY_WITH_TIMEOUT(Settings::readUILastSeen() >= start, 60000);
        const qint64 first = Settings::readUILastSeen();
        QVERIFY(first <= QDateTime::currentMSecsSinceEpoch());
        QTRY_VERIFY_WITH_TIMEOUT(Settings::readUILastSeen() > first, 60000);
    }
};

QV_GUI_TEST(ControllerStatusTest)
#include "ControllerStatusTest.moc"
