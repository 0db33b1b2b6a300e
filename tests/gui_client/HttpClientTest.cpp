// The serial queue: one request on the wire at a time and in order, the Content-Type rule, replies
// that fail (no daemon, 404, time-out) still reaching the success callback, a body cut at NUL, the
// overflow at the 101st item (logged with its count) that loses no callback of a later request,
// a destroyed client calling none of its waiting callbacks, and raw replies that keep their bytes,
// their limit and their address.
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include "FakeRestServer.h"
#include "GuiTestMain.h"
#include "HttpClient.h"

namespace {

QStringList g_httpMessages;

// Installed only around the calls whose log lines matter, and taken out before the checks, so that
// test output stays visible.
void recordHttpMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_httpMessages.append(message);
}

// A port on which nothing listens: taken from a server that is closed again.
quint16 closedPort()
{
    QTcpServer server;
    // Port 0 lets the system pick a free port. It has to be read before close(), since a server
    // that no longer listens reports 0.
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

} // namespace

// Most tests pair a local FakeRestServer with a client and wait on the event loop. A fixed qWait
// is used where something must not happen; the QTRY checks are for what must happen, and return as
// soon as it does.
class HttpClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls init() before each test function and each data row, so no log line of an
    // earlier test can satisfy or spoil a filter.
    void init()
    {
        g_httpMessages.clear();
    }

    void oneRequestOnTheWireInOrder()
    {
        FakeRestServer server;
        // An empty optional leaves the request open. The test then completes it with
        // server.answer(), using the request's index, and so decides when the queue may move on.
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(); });
        HttpClient client(nullptr);
        QStringList answers;
        for (const char* path : {"/a", "/b", "/c"})
            client.sendGetRequest(server.url(path), [&answers](QString text) { answers.append(text); });
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, qvtest::CHILD_LIMIT_MS);
        QTest::qWait(100);
        QCOMPARE(server.requests.size(), 1); // the second waits for the first's completion
        QCOMPARE(server.requests[0].path, QByteArray("/a"));
        // The reply text includes its quotes, and they must still be there in the callback: the
        // client hands over the body as text and does not decode it as JSON.
        server.answer(0, {200, "\"one\""});
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 2, qvtest::CHILD_LIMIT_MS);
        // By the time the second request has arrived, the first callback has already run.
        QCOMPARE(answers, QStringList{"\"one\""});
        QCOMPARE(server.requests[1].path, QByteArray("/b"));
        server.answer(1, {200, "two"});
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 3, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(server.requests[2].path, QByteArray("/c"));
        server.answer(2, {200, "three"});
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 3, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(answers, (QStringList{"\"one\"", "two", "three"}));
        QCOMPARE(client.queueSize(), 0);
    }

    void contentTypeOnlyWithABody()
    {
        FakeRestServer server;
        // A 204 has no body, yet the callback is still expected for each of the six requests.
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{204, {}}); });
        HttpClient client(nullptr);
        int done = 0;
        auto count = [&done](QString) { ++done; };
        client.sendGetRequest(server.url("/get"), count);
        client.sendDeleteRequest(server.url("/delete"), count);
        client.sendPostRequest(server.url("/post-empty"), {}, count);
        client.sendPutRequest(server.url("/put-empty"), {}, count);
        client.sendPostRequest(server.url("/post"), "{\"a\":1}", count);
        client.sendPutRequest(server.url("/put"), "{\"b\":2}", count);
        QTRY_COMPARE_WITH_TIMEOUT(done, 6, qvtest::CHILD_LIMIT_MS);
        struct Row {
            QByteArray method, path, contentType, body;
        };
        // An absent header is read as an empty value, so the empty contentType entries mean that
        // no type was sent. A POST or PUT without a body counts as such a request, just like GET
        // and DELETE.
        const QList<Row> rows = {
            {"GET", "/get", {}, {}},           {"DELETE", "/delete", {}, {}},
            {"POST", "/post-empty", {}, {}},   {"PUT", "/put-empty", {}, {}},
            {"POST", "/post", "application/json", "{\"a\":1}"},
            {"PUT", "/put", "application/json", "{\"b\":2}"},
        };
        // The counts are compared first, so the loop cannot index past the requests that arrived.
        QCOMPARE(server.requests.size(), rows.size());
        for (int i = 0; i < rows.size(); ++i) {
            QCOMPARE(server.requests[i].method, rows[i].method);
            QCOMPARE(server.requests[i].path, rows[i].path);
            QCOMPARE(server.requests[i].headers.value("content-type"), rows[i].contentType);
            QCOMPARE(server.requests[i].body, rows[i].body);
        }
    }

    void failedRepliesReachTheSuccessCallback()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest& request) {
            if (request.path == "/missing")
                return std::optional<FakeReply>(FakeReply{404, "{\"errorMessage\":\"not found\"}"});
            // The length of 7 is given because the constructor would otherwise stop at the NUL,
            // and the server would send only "abc".
            return std::optional<FakeReply>(FakeReply{200, QByteArray("abc\0def", 7)});
        });
        HttpClient client(nullptr);
        QStringList answers;
        QList<QNetworkReply::NetworkError> errors;
        auto onError = [&errors](HttpClient::Error error) { errors.append(error.code); };
        auto onText = [&answers](QString text) { answers.append(text); };
        // The three cases go through one queue in this order, so the positions in answers and
        // errors are fixed.
        client.sendGetRequest(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort()), onText, onError);
        client.sendGetRequest(server.url("/missing"), onText, onError);
        client.sendGetRequest(server.url("/nul"), onText, onError);
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 3, qvtest::CHILD_LIMIT_MS);
        // A refused connection gives an empty text, a 404 still delivers its body, and the seven
        // bytes of the last reply end at the NUL as "abc".
        QCOMPARE(answers, (QStringList{"", "{\"errorMessage\":\"not found\"}", "abc"}));
        // Both failures call the error callback in addition to the success callback. The third
        // request succeeded and adds no error.
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0], QNetworkReply::ConnectionRefusedError);
        QCOMPARE(errors[1], QNetworkReply::ContentNotFoundError);
    }

    void timeOutCompletesAsAFailureAndTheQueueMovesOn()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest& request) {
            if (request.path == "/silent")
                return std::optional<FakeReply>();
            return std::optional<FakeReply>(FakeReply{200, "next"});
        });
        HttpClient client(nullptr);
        QCOMPARE(client.timeoutMs, 30000);
        // The limit is lowered before the first request is sent. With the default of 30 seconds,
        // the silent request would hold up the queue for that long.
        client.timeoutMs = 300;
        QStringList answers;
        int errorCalls = 0;
        client.sendGetRequest(
            server.url("/silent"), [&answers](QString text) { answers.append("silent:" + text); },
            [&errorCalls](HttpClient::Error error) {
                ++errorCalls;
                // A time-out is reported as a cancelled operation, not with a time-out code of its
                // own. Inside the lambda a failed QCOMPARE leaves only the lambda.
                QCOMPARE(error.code, QNetworkReply::OperationCanceledError);
            });
        client.sendGetRequest(server.url("/after"), [&answers](QString text) { answers.append("after:" + text); });
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, qvtest::CHILD_LIMIT_MS);
        // The silent request ends with an empty text, and only then does the next one get its
        // answer.
        QCOMPARE(answers, (QStringList{"silent:", "after:next"}));
        QCOMPARE(errorCalls, 1);
    }

    void queueSizeLineFromTheSixthItem()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(); });
        HttpClient client(nullptr);
        const QtMessageHandler previous = qInstallMessageHandler(recordHttpMessage);
        // The event loop does not run between these calls, so no request can finish and the queue
        // grows by one each time.
        for (int i = 0; i < 5; ++i)
            client.sendGetRequest(server.url("/q"), {});
        // This copy separates the first five sends from the sixth, which must log exactly one
        // line, with the size 6.
        const QStringList afterFive = g_httpMessages;
        client.sendGetRequest(server.url("/q"), {});
        qInstallMessageHandler(previous);
        QVERIFY(afterFive.filter("request queue size").isEmpty());
        QCOMPARE(g_httpMessages.filter("request queue size"), QStringList{"HttpClient: request queue size: 6"});
    }

    // 100 items wait quietly; the 101st overflows: the signal, one warning with the count, every
    // waiting item dropped uncalled. The request on the wire still completes with its own callback,
    // and a request sent after the overflow waits for it and then completes too.
    void overflowAtTheHundredAndFirstLosesNoLaterCallback()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest& request) {
            if (request.path == "/later")
                return std::optional<FakeReply>(FakeReply{200, "later"});
            return std::optional<FakeReply>();
        });
        HttpClient client(nullptr);
        QSignalSpy overflow(&client, &HttpClient::sigRequestQueueIsTooLong);
        QStringList answers;
        client.sendGetRequest(server.url("/first"), [&answers](QString text) { answers.append("first:" + text); });
        // The first request must be on the wire before the queue fills up, otherwise it would be
        // dropped with the others.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, qvtest::CHILD_LIMIT_MS);
        int dropped = 0;
        for (int i = 0; i < 99; ++i)
            client.sendGetRequest(server.url("/dropped"), [&dropped](QString) { ++dropped; });
        // queueSize() counts the request on the wire too: 1 + 99 = 100, which is still allowed.
        QCOMPARE(client.queueSize(), 100);
        QCOMPARE(overflow.count(), 0);
        const QtMessageHandler previous = qInstallMessageHandler(recordHttpMessage);
        client.sendGetRequest(server.url("/dropped"), [&dropped](QString) { ++dropped; });
        qInstallMessageHandler(previous);
        QCOMPARE(overflow.count(), 1);
        // After the overflow the size is 0, although the first request is still open at the
        // server.
        QCOMPARE(client.queueSize(), 0);
        QCOMPARE(g_httpMessages.filter("overflow").size(), 1);
        QVERIFY(g_httpMessages.filter("overflow").first().contains("101"));

        client.sendGetRequest(server.url("/later"), [&answers](QString text) { answers.append("later:" + text); });
        QTest::qWait(100);
        QCOMPARE(server.requests.size(), 1); // still one on the wire
        server.answer(0, {200, "one"});
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(answers, (QStringList{"first:one", "later:later"}));
        // Only /first and /later ever reached the server; none of the 100 dropped requests was
        // sent.
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(server.requests[1].path, QByteArray("/later"));
        QTest::qWait(100);
        // Dropped items get no callback at all, not even an empty one, so a caller cannot rely on
        // hearing back after an overflow.
        QCOMPARE(dropped, 0);
        QCOMPARE(client.queueSize(), 0);
    }

    void destroyedClientCallsNoWaitingCallback()
    {
        FakeRestServer server;
        server.setHandler([](const FakeRequest&) { return std::optional<FakeReply>(); });
        int called = 0;
        {
            HttpClient client(nullptr);
            for (int i = 0; i < 3; ++i)
                client.sendGetRequest(server.url("/w"), [&called](QString) { ++called; });
            // One request is on the wire and two are waiting when the block ends, so the
            // destructor meets both kinds.
            QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, qvtest::CHILD_LIMIT_MS);
        }
        // The answer comes after the client is gone. The wait that follows gives a late callback
        // time to show itself.
        server.answer(0, {200, "late"});
        QTest::qWait(200);
        QCOMPARE(called, 0);
    }

    // A raw reply keeps every byte (NUL included) of a successful answer; an answer beyond the byte
    // limit, a redirect (never followed) and an error status give no bytes.
    void rawRepliesKeepTheirBytesWithinTheirLimit_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("expected");
        // The length is given because of the NUL bytes inside. It counts the eleven written bytes
        // and the literal's closing NUL, so the sample also ends in a NUL.
        const QByteArray binary("\x89PNG\0\x01\x02\0end", 12);
        QTest::newRow("bytes with NUL") << 200 << binary << QByteArray() << binary;
        // The limit itself is allowed: 64 bytes come through whole, while 65 give nothing, not the
        // first 64.
        QTest::newRow("at the limit") << 200 << QByteArray(64, 'x') << QByteArray() << QByteArray(64, 'x');
        QTest::newRow("beyond the limit") << 200 << QByteArray(65, 'x') << QByteArray() << QByteArray();
        QTest::newRow("far beyond the limit") << 200 << QByteArray(4 << 20, 'x') << QByteArray() << QByteArray();
        QTest::newRow("redirect") << 302 << QByteArray("moved") << QByteArray("Location: /elsewhere\r\n")
                                  << QByteArray();
        // The body is within the limit, so only the status can be the reason for the empty result.
        QTest::newRow("error status") << 404 << binary << QByteArray() << QByteArray();
    }

    void rawRepliesKeepTheirBytesWithinTheirLimit()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, expected);
        FakeRestServer server;
        // Both requests of a row get this same reply, so /after may also meet a redirect or an
        // error. Only its completion is checked, not its text.
        server.setHandler([&](const FakeRequest&) { return std::optional<FakeReply>(FakeReply{status, body, headers}); });
        HttpClient client(nullptr);
        // The optional tells a callback that was never called from one called with no bytes, which
        // is the expected result in several rows.
        std::optional<QByteArray> received;
        client.sendGetRawRequest(server.url("/picture"), 64, [&received](QByteArray bytes) { received = bytes; });
        bool after = false;
        // Requests run one at a time, so once /after is done the raw request is done too. It also
        // shows that a refused raw reply does not block the queue.
        client.sendGetRequest(server.url("/after"), [&after](QString) { after = true; });
        QTRY_VERIFY_WITH_TIMEOUT(after, qvtest::CHILD_LIMIT_MS);
        QVERIFY(received.has_value());
        QCOMPARE(*received, expected);
        // A followed redirect would show up here as a request for /elsewhere.
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(server.requests[0].path, QByteArray("/picture"));
        QCOMPARE(server.requests[1].path, QByteArray("/after"));
    }
};

QV_GUI_TEST(HttpClientTest)
#include "HttpClientTest.moc"
