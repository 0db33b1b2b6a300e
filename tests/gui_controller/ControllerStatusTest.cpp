// The small handlers that copy the daemon's status into the back ends: device name and GUID,
// versions, usage figures (shown once per change), the user name (details asked once) and the
// subscription text.
#include <QSignalSpy>
#include <QtTest>

#include "ControllerFixture.h"
#include "FakeRestServer.h"
#include "GeneralTab.h"
#include "GuiTestMain.h"
#include "MainItem.h"
#include "RestClient.h"
#include "ServiceTab.h"
#include "SystemTray.h"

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
        QTRY_COMPARE(pathsOf(server), QStringList{"/backend/devices/my%20pc"});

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
        QVERIFY2(own.startsWith("8.4.0/"), qPrintable(own));
        Q_EMIT h.controller.rest()->sigCoreVersion("8.4.1", "abcdef0123");
        QCOMPARE(MainItem::instance()->property("version").toString(),
                 "8.4.1 / " + own.mid(6) + " (abcdef0123)");
        Rest::Subscription subscription;
        subscription.subscriptionName = "Pro";
        subscription.subscriptionDescriptor = "1 TB";
        Q_EMIT h.controller.rest()->sigSubscription(subscription);
        QCOMPARE(GeneralTab::instance()->getSubscriptionString(), QString("Pro/1 TB Account"));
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
        QTRY_COMPARE(server.requests.size(), 2);
        QTest::qWait(50);
        QCOMPARE(pathsOf(server), (QStringList{"/backend/account/subscription", "/backend/account/usage"}));
    }
};

QV_GUI_TEST(ControllerStatusTest)
#include "ControllerStatusTest.moc"
