// The update check: filled or not, the environment tag's "windows", the numeric version order, the
// API key from the settings file with its default, and the check as it runs through the client
// (the offer, or this application's own version with the web site when there is none).
#include <QSignalSpy>
#include <QtTest>

#include "FakeRestServer.h"
#include "GuiTestMain.h"
#include "Partner.h"
#include "RestClient.h"
#include "Settings.h"
#include "Update.h"

// The arguments are variadic because the preprocessor splits JSON at its commas, braces or not,
// and __VA_ARGS__ joins them again. Stringizing escapes the inner quotes, so {"version":"9.0.0"}
// can be written without backslashes. A link's double slash starts no comment because it sits
// inside a string literal.
#define QV_UPDATE_JSON(...) #__VA_ARGS__

// Qt Test runs the private slots in order of declaration and calls a test once for each row of its
// _data partner. The settings and Partner::baseUrl outlive a single test, so the tests that change
// them put them back at their end.
class UpdateTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Version and link must both be set to count as filled: the first row lacks the link, the last
    // still has the initial version.
    void filled_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("filled");
        QTest::newRow("own version, no link") << "8.4.0" << "" << false;
        QTest::newRow("newer with a link") << "8.4.1" << "https://x.example/p" << true;
        QTest::newRow("initial version with a link") << "0.0.0" << "https://x.example/p" << false;
    }

    void filled()
    {
        QFETCH(QString, version);
        QFETCH(QString, link);
        QFETCH(bool, filled);
        Update update;
        QVERIFY(!update.isFilled());
        QCOMPARE(update.version(), QString("0.0.0"));
        update.setUpgradeInfo(version, link);
        QCOMPARE(update.isFilled(), filled);
        // Both values are stored as given, even when the pair does not count as filled.
        QCOMPARE(update.version(), version);
        QCOMPARE(update.link(), link);
    }

    // The replacement is case-sensitive and covers each occurrence, also in the middle of a tag.
    void envTag_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("stored");
        QTest::newRow("windows") << "windows" << "win";
        QTest::newRow("between words") << "prod-windows-x64" << "prod-win-x64";
        QTest::newRow("twice") << "windowswindows" << "winwin";
        QTest::newRow("capitalised") << "Windows" << "Windows";
        QTest::newRow("other") << "linux" << "linux";
    }

    void envTag()
    {
        QFETCH(QString, tag);
        QFETCH(QString, stored);
        Update update;
        update.setEnvTag(tag);
        QCOMPARE(update.envTag(), stored);
    }

    // The order rests on major * 1000000 + minor * 1000 + patch. So 8.10.0 gives 8010000, one
    // above 8.9.999 with 8009999, where a text comparison would put 8.9 first. 8.1000.0 reaches
    // 9000000, the same as 9.0.0, and is therefore not greater.
    void versionOrder_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("greater");
        QTest::newRow("one patch above") << "8.4.1" << "8.4.0" << true;
        QTest::newRow("minor 10 above minor 9") << "8.10.0" << "8.9.999" << true;
        QTest::newRow("equal") << "8.4.0" << "8.4.0" << false;
        QTest::newRow("patch no number") << "8.4.x" << "8.4.0" << false;
        QTest::newRow("fourth part ignored") << "8.4.0.9" << "8.4.0" << false;
        QTest::newRow("minor 1000 carries") << "8.1000.0" << "9.0.0" << false;
        QTest::newRow("older major") << "7.99.99" << "8.0.0" << false;
        QTest::newRow("two parts") << "9.1" << "8.4.0" << true;
        QTest::newRow("huge major, no overflow") << "2147483647.0.0" << "8.4.0" << true;
    }

    void versionOrder()
    {
        QFETCH(QString, stored);
        QFETCH(QString, other);
        QFETCH(bool, greater);
        Update update;
        // The link is the same for each row, so only the version can change the result.
        update.setUpgradeInfo(stored, "https://x.example/p");
        QCOMPARE(update.versionGreaterThan(other), greater);
    }

    void comparableVersion()
    {
        QCOMPARE(Update::comparableVersion("8.4.0"), qint64(8004000));
        QCOMPARE(Update::comparableVersion("8.1000.0"), Update::comparableVersion("9.0.0"));
        QCOMPARE(Update::comparableVersion(""), qint64(0));
        // The casts make both products 64-bit; 2147483647 * 1000 would already overflow an int.
        // The sum is 2149633278130647, which a qint64 holds easily.
        QCOMPARE(Update::comparableVersion("2147483647.2147483647.2147483647"),
                 qint64(2147483647) * 1000000 + qint64(2147483647) * 1000 + 2147483647);
    }

    // Only upper-case hex groups without braces are taken over; other values give way to the
    // default. The key becomes a segment of the request path, where "../../x" would change the
    // address asked.
    void apiKeySetting_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("used");
        QTest::newRow("absent") << "" << Update::DEFAULT_API_KEY;
        QTest::newRow("configured") << "0123ABCD-4567-89EF-0123-456789ABCDEF" << "0123ABCD-4567-89EF-0123-456789ABCDEF";
        QTest::newRow("lower case") << "0123abcd-4567-89ef-0123-456789abcdef" << Update::DEFAULT_API_KEY;
        QTest::newRow("path") << "../../x" << Update::DEFAULT_API_KEY;
        QTest::newRow("braces") << "{0123ABCD-4567-89EF-0123-456789ABCDEF}" << Update::DEFAULT_API_KEY;
    }

    void apiKeySetting()
    {
        QFETCH(QString, configured);
        QFETCH(QString, used);
        // The default has to pass the same check as a configured key, or the fallback would itself
        // be an invalid key.
        QVERIFY(Update::isApiKey(Update::DEFAULT_API_KEY));
        // An empty column stands for a missing entry, so the setting is removed instead of being
        // written empty.
        if (configured.isEmpty())
            Settings::erase(Update::API_KEY_SETTING);
        else
            Settings::write(Update::API_KEY_SETTING, configured);
        QCOMPARE(Update::apiKey(), used);
        Settings::erase(Update::API_KEY_SETTING);
    }

    // The check through the client: the daemon's tag asks the service until an answer fills the
    // object; no offer (or one without an https link) stores the own version and the web site.
    void checkThroughTheClient_data()
    {
        // The 8.4.0 in these rows is the application's own version and has to follow when that
        // changes. An offer without a usable link is dropped whole: its 9.0.0 is not kept either,
        // although it is newer.
        QTest::addColumn<QByteArray>("offer");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("newer");
        QTest::newRow("newer offer") << QByteArray(QV_UPDATE_JSON({"version":"8.5.2","packageUrl":"https://dl.example/q.deb"}))
                                     << "8.5.2" << "https://dl.example/q.deb" << true;
        QTest::newRow("same version") << QByteArray(QV_UPDATE_JSON({"version":"8.4.0","packageUrl":"https://dl.example/q.deb"}))
                                      << "8.4.0" << "https://dl.example/q.deb" << false;
        QTest::newRow("no offer") << QByteArray(QV_UPDATE_JSON({"version":"9.0.0"})) << "8.4.0"
                                  << "https://site.example" << false;
        QTest::newRow("link not https") << QByteArray(QV_UPDATE_JSON({"version":"9.0.0","packageUrl":"file:///tmp/x"}))
                                        << "8.4.0" << "https://site.example" << false;
    }

    void checkThroughTheClient()
    {
        QFETCH(QByteArray, offer);
        QFETCH(QString, version);
        QFETCH(QString, link);
        QFETCH(bool, newer);
        const QString previous = Partner::baseUrl;
        Partner::baseUrl = "https://site.example";
        Settings::write(Update::API_KEY_SETTING, "0123ABCD-4567-89EF-0123-456789ABCDEF");
        FakeRestServer server;
        // One report leads to two requests: /rest/info delivers the tag, and the tag triggers the
        // upgrade query. Any other path gets the offer, so the path is checked separately below.
        server.setHandler([&offer](const FakeRequest& request) {
            if (request.path == "/rest/info")
                return std::optional<FakeReply>(FakeReply{200, QV_UPDATE_JSON({"envTag":"windows/x?y"})});
            return std::optional<FakeReply>(FakeReply{200, offer});
        });
        RestClient client;
        client.port = server.port();
        Update update;
        update.attach(&client);
        // The spy is connected before the first request, so the signal cannot be missed.
        QSignalSpy checked(&update, &Update::sigChecked);
        client.sltGetInfo();
        QTRY_COMPARE_WITH_TIMEOUT(checked.count(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(checked[0][0].toBool(), newer);
        QCOMPARE(checked[0][1].toString(), version);
        QCOMPARE(update.version(), version);
        QCOMPARE(update.link(), link);
        // The stored tag keeps its slash and question mark; they are percent-encoded only for the
        // path, where they would otherwise start a new segment and a query.
        QCOMPARE(update.envTag(), QString("win/x?y"));
        QCOMPARE(server.requests[1].path,
                 QByteArray("/backend/client/upgrades/0123ABCD-4567-89EF-0123-456789ABCDEF/win%2Fx%3Fy"));
        // Filled: later tags ask nothing more.
        client.sltGetInfo();
        // Two requests from the first check plus one more /rest/info make three.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 3, qvtest::CHILD_LIMIT_MS);
        // The count is reached as soon as /rest/info arrives, but an unwanted upgrade query would
        // follow only after its reply, so it gets time to show up.
        QTest::qWait(100);
        QCOMPARE(server.requests.size(), 3);
        QCOMPARE(checked.count(), 1);
        Settings::erase(Update::API_KEY_SETTING);
        Partner::baseUrl = previous;
    }

    // The service answers "no upgrade" with an empty object: the program is up to date and the
    // question is not asked again at the next status reports. A failed query is no answer: the
    // next report asks again.
    void emptyAnswerMeansUpToDate()
    {
        const QString previous = Partner::baseUrl;
        Partner::baseUrl = "https://site.example";
        // The handler holds this by reference, so the assignment further down turns failure into
        // success. The body stays "{}" throughout; only the status tells the two apart.
        int status = 500;
        FakeRestServer server;
        server.setHandler([&status](const FakeRequest& request) {
            if (request.path == "/rest/info")
                return std::optional<FakeReply>(FakeReply{200, QV_UPDATE_JSON({"envTag":"linux"})});
            return std::optional<FakeReply>(FakeReply{status, "{}"});
        });
        RestClient client;
        client.port = server.port();
        Update update;
        update.attach(&client);
        QSignalSpy checked(&update, &Update::sigChecked);
        // Upgrade queries are counted apart because each report also adds a /rest/info request.
        const auto upgradeQueries = [&server] {
            int count = 0;
            for (const FakeRequest& request : server.requests)
                count += request.path.startsWith("/backend/client/upgrades/") ? 1 : 0;
            return count;
        };
        client.sltGetInfo();
        QTRY_COMPARE_WITH_TIMEOUT(upgradeQueries(), 1, qvtest::CHILD_LIMIT_MS);
        client.sltGetInfo();
        QTRY_COMPARE_WITH_TIMEOUT(upgradeQueries(), 2, qvtest::CHILD_LIMIT_MS);
        // Two failed queries emit no signal and leave the object unfilled, which is what lets the
        // next report ask again.
        QCOMPARE(checked.count(), 0);
        QVERIFY(!update.isFilled());

        status = 200;
        client.sltGetInfo();
        QTRY_COMPARE_WITH_TIMEOUT(checked.count(), 1, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(checked[0][0].toBool(), false);
        QCOMPARE(checked[0][1].toString(), QString(QV_GUI_VERSION));
        QCOMPARE(update.link(), QString("https://site.example"));
        // Three reports with two requests each make six; three more that only fetch /rest/info
        // make nine, with the upgrade queries still at three.
        for (int report = 0; report < 3; ++report)
            client.sltGetInfo();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 9, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(upgradeQueries(), 3);
        QCOMPARE(checked.count(), 1);
        Partner::baseUrl = previous;
    }
};

// A Q_OBJECT class defined in a .cpp file needs its moc output included after the class.
QV_GUI_TEST(UpdateTest)
#include "UpdateTest.moc"
