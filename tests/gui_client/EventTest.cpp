// The UI event record (type words, field conversions, the reset before each read), the batch of one
// events reply in the numeric order of its ids, and EventHandler's dispatch tables, polling rhythm
// and masked log lines.
#include <QSignalSpy>
#include <QtTest>

#include "EventHandler.h"
#include "GuiTestMain.h"
#include "RestEvent.h"
#include "Partner.h"

// JSON text written as it stands (moc cannot read raw string literals).
#define QV_JSON(...) #__VA_ARGS__

namespace {

// QtMessageHandler is a plain function pointer that can carry no captured state, so the recorded
// lines live in a global. A test clears the list before it installs the recorder.
QStringList g_eventMessages;

// While this is installed it replaces the usual log output: nothing is passed on to the earlier
// handler, and the severity and source context are dropped.
void recordEventMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_eventMessages.append(message);
}

// Every dispatch signal of the handler, recorded as "name(arg,arg)".
QStringList* recordSignals(EventHandler& handler, QStringList& out)
{
// #sig turns the signal's name into text, so the recorded entry is spelt as the signal is. The
// lambda holds out by reference and the connection has no context object, so the list must be
// alive whenever the handler emits.
#define QV_RECORD0(sig) QObject::connect(&handler, &EventHandler::sig, [&out] { out.append(#sig "()"); })
// An empty argument leaves nothing between the brackets: sigError emitted with an empty text is
// recorded as "sigError()", just like a signal that takes no argument.
#define QV_RECORD1(sig, T)                                                                                      \
    QObject::connect(&handler, &EventHandler::sig, [&out](T a) { out.append(QString(#sig "(%1)").arg(a)); })
// The two-argument form of arg() fills both places in one pass, so a "%2" inside the first value
// would stay as it is instead of being replaced by the second.
#define QV_RECORD2(sig)                                                                                         \
    QObject::connect(&handler, &EventHandler::sig,                                                             \
                     [&out](QString a, QString b) { out.append(QString(#sig "(%1,%2)").arg(a, b)); })
    QV_RECORD0(sigReadyForLogin);
    QV_RECORD1(sigLoginFailed, QString);
    QV_RECORD0(sigLoginSuccess);
    QV_RECORD0(sigNewDevice);
    QV_RECORD0(sigOldDevice);
    QV_RECORD2(sigSyncShareAdded);
    QV_RECORD1(sigSyncShareAccepted, QString);
    QV_RECORD1(sigSyncShareRevoked, QString);
    QV_RECORD1(sigCreateBackupJob, QString);
    QV_RECORD1(sigCreateBackup, QString);
    QV_RECORD1(sigAddToBackup, QString);
    // Four arguments are more than the macros take, so this one is connected by hand. Empty values
    // keep their commas: a show event with only the path /c is recorded as
    // "sigShowOnSite(/c,show,,)".
    QObject::connect(&handler, &EventHandler::sigShowOnSite, [&out](QString a, QString b, QString c, QString d) {
        out.append(QString("sigShowOnSite(%1,%2,%3,%4)").arg(a, b, c, d));
    });
    QV_RECORD2(sigGetSharedLink);
    QV_RECORD2(sigCreateSyncShare);
    QV_RECORD1(sigConnectionFailed, QString);
    QV_RECORD0(sigConnectionSuccess);
    QV_RECORD1(sigRefreshToken, QString);
    QV_RECORD1(sigFirstFileDownloaded, QString);
    QV_RECORD1(sigError, QString);
    QV_RECORD0(sigAppStart);
    QV_RECORD0(sigStopCore);
    QV_RECORD1(sigCloudfsLinkArrived, QString);
    QV_RECORD1(sigCreateRestoreFinished, QString);
    QV_RECORD0(sigCreateRestoreError);
    // The signal carries a whole event, and only its sourceType goes into the record. A test that
    // cares about another field of a job report needs its own connection.
    QObject::connect(&handler, &EventHandler::sigJobReport,
                     [&out](Rest::Event e) { out.append(QString("sigJobReport(%1)").arg(e.sourceType)); });
    // The two state signals are written out as words, because a bool passed to arg() would appear
    // as 1 or 0.
    QObject::connect(&handler, &EventHandler::emitSetErrorState,
                     [&out](bool on) { out.append(on ? "emitSetErrorState(true)" : "emitSetErrorState(false)"); });
    QObject::connect(&handler, &EventHandler::emitSetSyncState,
                     [&out](bool on) { out.append(on ? "emitSetSyncState(true)" : "emitSetSyncState(false)"); });
#undef QV_RECORD0
#undef QV_RECORD1
#undef QV_RECORD2
    return &out;
}

} // namespace

// QtTest runs each private slot as one test and calls a slot ending in _data first, to fill the
// rows for the slot of the same name. The handlers live in the test's own thread, so their signals
// arrive as direct calls and the recorded list can be compared as soon as ProcessEvent() returns.
class EventTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void typeWords_data()
    {
        // The expected types are plain numbers, not enum names, so inserting or reordering an enum
        // value makes rows fail here. "Success" with a capital is read as 1, and the lower-case
        // "success" of dispatchTable reaches the success table as well. An absent type, a type
        // that is an object, an unknown word and text that is no JSON all give 14.
        const QList<QPair<QString, qint32>> rows = {
            {QV_JSON({"type":"error"}), 0},         {QV_JSON({"type":"Success"}), 1},
            {QV_JSON({"type":"show"}), 2},          {QV_JSON({"type":"showVersions"}), 3},
            {QV_JSON({"type":"share"}), 4},         {QV_JSON({"type":"syncShare"}), 5},
            {QV_JSON({"type":"backup"}), 6},        {QV_JSON({"type":"backupJob"}), 7},
            {QV_JSON({"type":"restore"}), 8},       {QV_JSON({"type":"fileChanged"}), 9},
            {QV_JSON({"type":"cloudfs"}), 10},      {QV_JSON({"type":"jobReport"}), 11},
            {QV_JSON({"type":"createBackup"}), 12}, {QV_JSON({"type":"addToBackup"}), 13},
            {QV_JSON({"report":"jobReport"}), 14},  {QV_JSON({"type":{"a":1}}), 14},
            {QV_JSON({"type":"unknown"}), 14},      {"not json", 14},
        };
        // The column names and types must match the QFETCH lines of the test slot exactly, since
        // QtTest looks them up by name at run time.
        QTest::addColumn<QString>("json");
        QTest::addColumn<qint32>("type");
        for (const auto& row : rows)
            QTest::newRow(qPrintable(row.first)) << row.first << row.second;
    }

    void typeWords()
    {
        QFETCH(QString, json);
        QFETCH(qint32, type);
        QCOMPARE(Rest::Event(json).type, type);
        // A record built from nothing must hold None. A zero left by default would read as an
        // error event, which is type 0 in the rows above.
        QCOMPARE(Rest::Event().type, qint32(Rest::Event::None));
    }

    void fieldsAndConversions()
    {
        const Rest::Event ready(QV_JSON({"type":"Success","sourceType":"readyForLogin"}));
        QCOMPARE(ready.sourceType, QString("readyForLogin"));
        // A number becomes its decimal text and a string is kept. The object {} has no text form
        // but still takes its place as an empty string, so later ids keep their positions.
        const Rest::Event share(QV_JSON({"type":"share","objectIds":[12345678,"abc",{}]}));
        QCOMPARE(share.objectIds, (QStringList{"12345678", "abc", ""}));
        // A numeric id and a quoted id give the same text, so the code behind the record needs to
        // handle only one form.
        QCOMPARE(Rest::Event(QV_JSON({"objectId":42})).objectId, QString("42"));
        QCOMPARE(Rest::Event(QV_JSON({"objectId":"42"})).objectId, QString("42"));
        // The fraction is cut towards zero: -7.9 gives -7, where rounding down would give -8.
        QCOMPARE(Rest::Event(QV_JSON({"objectId":-7.9})).objectId, QString("-7"));
        // A number beyond the exact range of a JSON number is no id.
        QCOMPARE(Rest::Event(QV_JSON({"objectId":1e300})).objectId, QString());
        // The details field comes in two shapes. An object is spread over sharerEmail and message
        // and leaves details empty; a plain string fills details and leaves the other two empty.
        const Rest::Event shareDetails(QV_JSON({"details":{"sharerEmail":"a@b.c","message":"hi"}}));
        QCOMPARE(shareDetails.sharerEmail, QString("a@b.c"));
        QCOMPARE(shareDetails.message, QString("hi"));
        QCOMPARE(shareDetails.details, QString());
        const Rest::Event pathDetails(QV_JSON({"details":"/home/u/x"}));
        QCOMPARE(pathDetails.details, QString("/home/u/x"));
        QCOMPARE(pathDetails.sharerEmail, QString());
        // Text that cannot be parsed gives an empty record and not a failure. The comparison with
        // QString() accepts a null and an empty string alike.
        const Rest::Event junk("not json");
        QCOMPARE(junk.toJsonString(), QString());
        QCOMPARE(junk.sourceType, QString());
        // toJsonString() returns compact text without the line breaks of the input. QJsonObject
        // keeps its keys sorted, so showArchived comes before type although the input has them the
        // other way round.
        const Rest::Event indented("{\n  \"type\": \"show\",\n  \"showArchived\": true\n}");
        QCOMPARE(indented.toJsonString(), QString(QV_JSON({"showArchived":true,"type":"show"})));
        QVERIFY(indented.showArchived);
        // The filled flag tells an event that brought a file object from one that did not, without
        // looking at the object's fields.
        const Rest::Event file(QV_JSON({"file":{"localPath":"/a","state":"downloaded"},"localPaths":["/p"]}));
        QVERIFY(file.file.filled);
        QCOMPARE(file.file.localPath, QString("/a"));
        QCOMPARE(file.localPaths.size(), 1);
        // A record read again keeps nothing of the earlier event.
        Rest::Event reused(QV_JSON({"type":"error","errorKey":"K","details":"d","showArchived":true,"file":{"a":1}}));
        // The second read names only the type, so every other field checked below can be empty
        // only because the record was reset first. Without that reset the error key K would show
        // up in a show event.
        reused.fromJsonObject(QJsonObject{{"type", "show"}});
        QCOMPARE(reused.type, qint32(Rest::Event::Show));
        QCOMPARE(reused.errorKey, QString());
        QCOMPARE(reused.details, QString());
        QVERIFY(!reused.showArchived);
        QVERIFY(!reused.file.filled);
    }

    void batchInNumericOrderOfIds()
    {
        // The ids are keys of a JSON object and therefore text. In text order they would come as
        // 10, 11, 2, 9; the batch must give 2, 9, 10, 11, so that events are handled in the order
        // of their numbers.
        const QVector<Rest::Event> events = Rest::eventsFromReply(
            QV_JSON({"10":{"sourceType":"ten"},"9":{"sourceType":"nine"},"11":{"sourceType":"eleven"},"2":{"sourceType":"two"}}));
        QStringList order;
        for (const Rest::Event& event : events)
            order.append(event.sourceType);
        QCOMPARE(order, (QStringList{"two", "nine", "ten", "eleven"}));
        // An empty body and a JSON array are both a batch without events, so a failed or odd reply
        // reaches the handler as an empty list.
        QVERIFY(Rest::eventsFromReply("").isEmpty());
        QVERIFY(Rest::eventsFromReply("[1,2]").isEmpty());
        // An object that holds just an errorMessage still counts as one event. It has no type word
        // and so gets type None.
        const QVector<Rest::Event> error = Rest::eventsFromReply(QV_JSON({"errorMessage":"down"}));
        // A failed QCOMPARE leaves the test function, so the size check also guards the indexing
        // in the next line.
        QCOMPARE(error.size(), 1);
        QCOMPARE(error[0].type, qint32(Rest::Event::None));
    }

    // Every row of the error, success and command tables; the first downloaded file is announced only
    // by the edition with the partner sign-in (partner id 9).
    void dispatchTable_data()
    {
        QTest::addColumn<QString>("partner");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("expected");
        // The expected lists fix the order of the signals as well as their names. Source words are
        // matched with their case: "authenticate" with key BAD gives two signals, "Authenticate"
        // gives none. The login error AUTH_CODE_OAUTH_VALIDATION_FAILED passes on errorMessage,
        // other login failures the errorKey. List fields use their first entry, so objectIds [1,2]
        // gives 1. A command whose path or list is absent sends nothing. For the configuration
        // generation only "0" means a new device; "12" and an absent value mean an old one.
        const QList<QPair<QString, QStringList>> rows = {
            {QV_JSON({"type":"error","sourceType":"authenticate","errorKey":"AUTH_WAITING_FOR_AUTHENTICATION"}), {}},
            {QV_JSON({"type":"error","sourceType":"authenticate","errorKey":"BAD"}),
             {"sigLoginFailed(BAD)", "sigError()"}},
            {QV_JSON({"type":"error","sourceType":"jobRetrieve","errorKey":"J"}), {"sigLoginFailed(J)", "sigError()"}},
            {QV_JSON({"type":"error","sourceType":"restore","errorKey":"R"}), {"sigError(R)"}},
            {QV_JSON({"type":"error","sourceType":"share","errorKey":"S"}), {"sigError(S)"}},
            {QV_JSON({"type":"error","sourceType":"showVersions","errorKey":"V"}), {"sigError(V)"}},
            {QV_JSON({"type":"error","sourceType":"connection","errorKey":"C"}),
             {"sigConnectionFailed(C)", "sigError()"}},
            {QV_JSON({"type":"error","sourceType":"cloudFreeSpace","errorKey":"F"}), {"sigError()"}},
            {QV_JSON({"type":"error","sourceType":"login","errorKey":"AUTH_CODE_OAUTH_VALIDATION_FAILED","errorMessage":"msg"}),
             {"sigLoginFailed(msg)"}},
            {QV_JSON({"type":"error","sourceType":"login","errorKey":"AUTH_CODE_ALREADY_LOGGEDIN"}), {}},
            {QV_JSON({"type":"error","sourceType":"login","errorKey":"L"}), {"sigLoginFailed(L)"}},
            {QV_JSON({"type":"error","sourceType":"appStart","errorKey":"A"}), {"sigLoginFailed(A)", "sigStopCore()"}},
            {QV_JSON({"type":"error","sourceType":"addRestoreJob","errorKey":"ERROR_JOB_CONFLICT"}),
             {"sigCreateRestoreError()"}},
            {QV_JSON({"type":"error","sourceType":"addRestoreJob","errorKey":"OTHER"}), {}},
            {QV_JSON({"type":"error","sourceType":"Authenticate","errorKey":"X"}), {}},
            {QV_JSON({"type":"success","sourceType":"authenticate"}), {"emitSetErrorState(false)"}},
            {QV_JSON({"type":"success","sourceType":"jobRetrieve"}), {"sigLoginSuccess()"}},
            {QV_JSON({"type":"success","sourceType":"appStart"}), {"sigAppStart()"}},
            {QV_JSON({"type":"success","sourceType":"connection"}), {"sigConnectionSuccess()"}},
            {QV_JSON({"type":"success","sourceType":"cloudFreeSpace"}), {}},
            {QV_JSON({"type":"success","sourceType":"login"}), {}},
            {QV_JSON({"type":"success","sourceType":"readyForLogin"}), {"sigReadyForLogin()"}},
            {QV_JSON({"type":"success","sourceType":"syncShareAdded","details":{"sharerEmail":"a@b","message":"m"}}),
             {"sigSyncShareAdded(a@b,m)"}},
            {QV_JSON({"type":"success","sourceType":"syncShareRevoked","details":"/l"}), {"sigSyncShareRevoked(/l)"}},
            {QV_JSON({"type":"success","sourceType":"syncShareAccepted","details":"/l"}), {"sigSyncShareAccepted(/l)"}},
            {QV_JSON({"type":"success","sourceType":"authRefreshToken","details":"tok"}), {"sigRefreshToken(tok)"}},
            {QV_JSON({"type":"success","sourceType":"authRefreshToken"}), {}},
            {QV_JSON({"type":"success","sourceType":"addRestoreJob","details":"77"}), {"sigCreateRestoreFinished(77)"}},
            {QV_JSON({"type":"success","sourceType":"addRestoreJob"}), {}},
            {QV_JSON({"type":"success","sourceType":"deviceCreated"}), {"sigNewDevice()"}},
            {QV_JSON({"type":"success","sourceType":"generationBackupconfiguration","details":"0"}), {"sigNewDevice()"}},
            {QV_JSON({"type":"success","sourceType":"generationBackupconfiguration","details":"12"}), {"sigOldDevice()"}},
            {QV_JSON({"type":"success","sourceType":"generationBackupconfiguration"}), {"sigOldDevice()"}},
            {QV_JSON({"type":"show","cloudPath":"/c","showArchived":true,"objectId":5,"xShareToken":"x"}),
             {"sigShowOnSite(/c,archived,5,x)"}},
            {QV_JSON({"type":"show","cloudPath":"/c"}), {"sigShowOnSite(/c,show,,)"}},
            {QV_JSON({"type":"show"}), {}},
            {QV_JSON({"type":"showVersions","cloudPath":"/c","objectId":"9"}), {"sigShowOnSite(/c,versions,9,)"}},
            {QV_JSON({"type":"showversions"}), {}},
            {QV_JSON({"type":"share","cloudPath":"/c","objectIds":[1,2]}), {"sigGetSharedLink(/c,1)"}},
            {QV_JSON({"type":"share","cloudPath":"/c"}), {}},
            {QV_JSON({"type":"syncShare","localPath":"/l","objectGuid":"g"}), {"sigCreateSyncShare(/l,g)"}},
            {QV_JSON({"type":"syncShare"}), {}},
            {QV_JSON({"type":"backup"}), {}},
            {QV_JSON({"type":"backupJob","localPaths":["/a","/b"]}), {"sigCreateBackupJob(/a)"}},
            {QV_JSON({"type":"BACKUPJOB"}), {}},
            {QV_JSON({"type":"restore"}), {}},
            {QV_JSON({"type":"fileChanged","file":{"localPath":"/f","state":"Downloaded"}}), {}},
            {QV_JSON({"type":"cloudfs","details":{"message":"cloudfs://x"}}), {"sigCloudfsLinkArrived(cloudfs://x)"}},
            {QV_JSON({"type":"jobReport","sourceType":"j"}), {"sigJobReport(j)"}},
            {QV_JSON({"type":"createBackup","localPaths":["/a","/b"]}), {"sigCreateBackup(/a)"}},
            {QV_JSON({"type":"createBackup"}), {}},
            {QV_JSON({"type":"addToBackup","localPaths":["/a"]}), {"sigAddToBackup(/a)"}},
            {QV_JSON({"type":"addToBackup"}), {}},
            {QV_JSON({"report":"jobReport"}), {}},
        };
        // The same Downloaded event stands in the list above with no signal expected, so only the
        // partner id makes the difference. Another file state, or no file object at all, announces
        // nothing here either.
        const QList<QPair<QString, QStringList>> partnerRows = {
            {QV_JSON({"type":"fileChanged","file":{"localPath":"/f","state":"Downloaded"}}), {"sigFirstFileDownloaded(/f)"}},
            {QV_JSON({"type":"fileChanged","file":{"localPath":"/f","state":"uploaded"}}), {}},
            {QV_JSON({"type":"fileChanged"}), {}},
        };
        // Partner "0" stands for an edition other than 9, and the rows expect it to stay silent on
        // fileChanged.
        for (const auto& row : rows)
            QTest::newRow(qPrintable(row.first)) << "0" << row.first << row.second;
        // The prefix keeps the row names distinct, because two of these JSON texts also appear in
        // the first list.
        for (const auto& row : partnerRows)
            QTest::newRow(qPrintable("partner " + row.first)) << "9" << row.first << row.second;
    }

    void dispatchTable()
    {
        QFETCH(QString, partner);
        QFETCH(QString, json);
        QFETCH(QStringList, expected);
        // partnerId is shared by the whole process, so the test keeps the old value and sets its
        // own before the handler is built.
        const QString previous = Partner::partnerId;
        Partner::partnerId = partner;
        EventHandler handler;
        QStringList emitted;
        recordSignals(handler, emitted);
        handler.ProcessEvent(Rest::Event(json));
        // The old id goes back before the comparison: a failing QCOMPARE returns at once and would
        // otherwise leave the row's partner set for the tests that follow.
        Partner::partnerId = previous;
        QCOMPARE(emitted, expected);
    }

    // The daemon reports a device it has just made ("deviceCreate"), then the generation of the first
    // configuration it sent for it, which the service has numbered already: still a new device,
    // whose user has chosen no folder yet. A later report of the same run is an old device's.
    void deviceMadeInThisRunIsNew()
    {
        EventHandler handler;
        QStringList emitted;
        recordSignals(handler, emitted);
        // By the table alone a generation of 1 would mean an old device. The deviceCreate before
        // it turns this one report into a new device and is used up by it, so generation 2 is old
        // again. The deviceCreate event sends no signal of its own.
        for (const QString& event : {QV_JSON({"type":"success","sourceType":"deviceCreate","details":"host"}),
                                     QV_JSON({"type":"success","sourceType":"generationBackupconfiguration","details":"1"}),
                                     QV_JSON({"type":"success","sourceType":"generationBackupconfiguration","details":"2"})})
            handler.ProcessEvent(Rest::Event(event));
        QCOMPARE(emitted, (QStringList{"sigNewDevice()", "sigOldDevice()"}));
        // A failed creation makes no new device.
        emitted.clear();
        // The mark of a created device belongs to a handler, so the failing case starts with one
        // that has seen no creation. The list can be shared, as the first handler gets no more
        // events.
        EventHandler other;
        recordSignals(other, emitted);
        other.ProcessEvent(Rest::Event(QV_JSON({"type":"error","sourceType":"deviceCreate","errorKey":"DEVICE_NOT_FOUND"})));
        other.ProcessEvent(Rest::Event(QV_JSON({"type":"success","sourceType":"generationBackupconfiguration","details":"3"})));
        QCOMPARE(emitted, (QStringList{"sigOldDevice()"}));
    }

    void signInFailuresAndStartUpErrorsStopPolling_data()
    {
        // The flag says whether polling goes on after the event. Waiting for the user to
        // authenticate is no failure and keeps it running, and so does a failed login; a refused
        // authentication, a failed job retrieval and a start-up error end it.
        const QList<QPair<QString, bool>> rows = {
            {QV_JSON({"type":"error","sourceType":"authenticate","errorKey":"BAD"}), false},
            {QV_JSON({"type":"error","sourceType":"authenticate","errorKey":"AUTH_WAITING_FOR_AUTHENTICATION"}), true},
            {QV_JSON({"type":"error","sourceType":"jobRetrieve","errorKey":"J"}), false},
            {QV_JSON({"type":"error","sourceType":"appStart","errorKey":"A"}), false},
            {QV_JSON({"type":"error","sourceType":"login","errorKey":"L"}), true},
        };
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("running");
        for (const auto& row : rows)
            QTest::newRow(qPrintable(row.first)) << row.first << row.second;
    }

    void signInFailuresAndStartUpErrorsStopPolling()
    {
        QFETCH(QString, json);
        QFETCH(bool, running);
        EventHandler handler;
        handler.start();
        // The event is given to the handler directly, without waiting for a poll, so the row tests
        // the effect of this one event on a handler that has just started.
        handler.ProcessEvent(Rest::Event(json));
        QCOMPARE(handler.isRunning(), running);
        handler.stop();
    }

    void pollingRhythm()
    {
        EventHandler handler;
        // The default of 1000 ms is checked before the test shortens it. With 100 ms, each wait of
        // 300 ms below covers about three intervals, enough for an unwanted poll to show.
        QCOMPARE(handler.pollInterval, 1000);
        handler.pollInterval = 100;
        // Polls are counted by this spy alone. recordSignals() does not connect sigRequestEvents,
        // so polls never mix into the emitted list.
        QSignalSpy polls(&handler, &EventHandler::sigRequestEvents);
        QStringList emitted;
        recordSignals(handler, emitted);
        handler.start();
        // start() sets both states before it returns, and it does not poll at once: the first
        // request comes only after an interval.
        QCOMPARE(emitted, (QStringList{"emitSetErrorState(true)", "emitSetSyncState(true)"}));
        QVERIFY(polls.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(polls.count(), 1, qvtest::CHILD_LIMIT_MS);
        QTest::qWait(300);
        QCOMPARE(polls.count(), 1); // no second poll before the answer
        emitted.clear();
        // The events of one batch: 9, 10, 11 in numeric order; an appStart error stops polling and the
        // event after it is still dispatched.
        handler.sltGetRequestFinished(Rest::eventsFromReply(
            QV_JSON({"11":{"type":"success","sourceType":"readyForLogin"},"10":{"type":"error","sourceType":"appStart","errorKey":"E"},"9":{"type":"success","sourceType":"jobRetrieve"}})));
        // Id 9 gives the login success, 10 the failed start and 11 the ready signal. The stop at
        // 10 ends later polling but does not cut the batch short.
        QCOMPARE(emitted, (QStringList{"sigLoginSuccess()", "sigLoginFailed(E)", "sigStopCore()", "sigReadyForLogin()"}));
        QTest::qWait(300);
        // An answer normally leads to the next poll. Here polling was stopped inside the batch, so
        // the count stays at 1.
        QCOMPARE(polls.count(), 1);

        // A stopped handler can be started again, and the count goes on from 1 to 2.
        handler.start();
        QTRY_COMPARE_WITH_TIMEOUT(polls.count(), 2, qvtest::CHILD_LIMIT_MS);
        // An empty batch is still an answer. If it did not lead to the next poll, polling would
        // end with the first quiet reply.
        handler.sltGetRequestFinished({});
        QTRY_COMPARE_WITH_TIMEOUT(polls.count(), 3, qvtest::CHILD_LIMIT_MS);
        handler.stop(); // a poll on the wire: its events are dispatched, and no poll follows
        emitted.clear();
        handler.sltGetRequestFinished(Rest::eventsFromReply(QV_JSON({"1":{"type":"success","sourceType":"appStart"}})));
        QCOMPARE(emitted, QStringList{"sigAppStart()"});
        QTest::qWait(300);
        QCOMPARE(polls.count(), 3);
    }

    void noTokenOrLinkInTheLog()
    {
        EventHandler handler;
        g_eventMessages.clear();
        // The list is cleared before the recorder goes in, so the checks below see only the lines
        // of these five events.
        const QtMessageHandler previous = qInstallMessageHandler(recordEventMessage);
        handler.ProcessEvent(Rest::Event(QV_JSON({"type":"success","sourceType":"authRefreshToken","details":"SECRET-1"})));
        // Each event hides its secret in a different place: the details text, the message inside
        // details, xShareToken and autologinToken. A new field that carries a token or link needs
        // an event here too.
        handler.ProcessEvent(Rest::Event(QV_JSON({"type":"cloudfs","details":{"message":"cloudfs://u:SECRET-2@h/x"}})));
        handler.ProcessEvent(Rest::Event(QV_JSON({"type":"show","cloudPath":"/c","xShareToken":"SECRET-3"})));
        handler.ProcessEvent(Rest::Event(QV_JSON({"type":"success","sourceType":"login","autologinToken":"SECRET-4"})));
        handler.ProcessEvent(Rest::Event(QV_JSON({"type":"fileChanged","file":{"localPath":"/quiet"}})));
        // The earlier handler is put back before the checks, so their own output is not swallowed
        // by the recorder.
        qInstallMessageHandler(previous);
        QVERIFY(!g_eventMessages.isEmpty());
        // Five events are processed but only four are logged with "EVENT:", as fileChanged is left
        // out. The exact count also makes sure that the search for SECRET looks at real lines and
        // does not pass on an empty log.
        QVERIFY(g_eventMessages.filter("EVENT:").size() == 4);
        QVERIFY2(g_eventMessages.filter("SECRET").isEmpty(), qPrintable(g_eventMessages.filter("SECRET").join('\n')));
        QVERIFY(g_eventMessages.filter("/quiet").isEmpty());
    }
};

QV_GUI_TEST(EventTest)
#include "EventTest.moc"
