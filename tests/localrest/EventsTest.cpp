/*
 * Checks the queue of events the web UI polls and the application status derived from the daemon's
 * signals. A signal reaches the listeners, which update the status and push events; a poll returns
 * these as one JSON object keyed by id, and `eventList` turns that into a list in order of
 * creation for comparison. Queue and status are shared by the whole process, so the fixture brings
 * both to a known state before each case, and cases that install a probe, a describer or the pause
 * flag undo it themselves.
 */
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "LocalRestTestSupport.h"
#include "core/QFSObject.h"
#include "core/Signals.h"
#include "localrest/AppStatus.h"
#include "localrest/BaseHandler.h"
#include "localrest/CoreListeners.h"
#include "localrest/JobFacts.h"
#include "localrest/UiEventsQueue.h"

using nlohmann::json;
using qv::http::UiEventsQueue;
using qv::test::roundTrip;
using qv::test::takeEvents;

namespace {

// The JSON object keeps its keys sorted as text, where "10" comes before "9". The ids are
// therefore read as numbers and sorted again before they are dropped; without this, expected
// sequences would fail whenever the ids gain a digit.
std::vector<json> eventList(const json& events)
{
    std::vector<std::pair<std::uint64_t, json>> ordered;
    for (const auto& [key, value] : events.items())
        ordered.emplace_back(std::stoull(key), value);
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json> list;
    for (auto& [id, value] : ordered)
        list.push_back(value);
    return list;
}

// Each test starts from an empty queue and a status without errors.
struct EventsFixture {
    EventsFixture()
    {
        takeEvents();
        // The status counts errors, and each clearing takes off one, so it is repeated until none
        // is left from an earlier case.
        while (qv::http::appStatusErrorCount() > 0)
            qv::http::appStatusErrorCleared();
        qv::http::setAppStatusIsLoggedIn(false);
        // Drained a second time because resetting the status can itself queue events, which would
        // otherwise show up in the case's own list.
        takeEvents();
    }
    // Puts the timeout back for the cases that follow, also when the case that shortened it ended
    // early.
    ~EventsFixture() { qv::test::setRunArg("webUIKeepEventsTimeout", "0"); }
};

json appStatusEvent(const std::string& value)
{
    return {{"type", "appStatus"}, {"value", value}};
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(ui_events, EventsFixture)

BOOST_AUTO_TEST_CASE(events_route_reads_and_empties_the_queue)
{
    const auto first = UiEventsQueue::instance().nextId();
    qv::http::BaseHandler::pushEvent(first, {{"type", "a"}});
    qv::http::BaseHandler::pushEvent(first + 1, {{"type", "b"}});
    // Only the exact text "true" deletes. "TRUE" is a plain read, so both events are still there
    // for the next two requests; the second of those empties the queue and the last one finds
    // `{}`.
    const auto kept = roundTrip("GET", "/rest/events?delete=TRUE").json();
    BOOST_TEST(kept.size() == 2u);
    BOOST_TEST(kept[std::to_string(first)]["type"] == "a");
    BOOST_TEST(roundTrip("GET", "/rest/events").json().size() == 2u);
    BOOST_TEST(roundTrip("GET", "/rest/events?delete=true").json().size() == 2u);
    BOOST_TEST(roundTrip("GET", "/rest/events").json() == json::object());
}

BOOST_AUTO_TEST_CASE(delete_route_reports_missing_ids)
{
    auto& queue = UiEventsQueue::instance();
    const auto three = queue.nextId();
    queue.push(three, {{"type", "x"}});
    // The list holds a queued id, an empty part and an unknown id. The empty part is skipped, the
    // queued event is deleted, and the 404 names just the unknown one: a partly failed request
    // still does the part it can.
    const auto reply = roundTrip("DELETE", "/rest/event/" + std::to_string(three) + ",,999999999");
    BOOST_TEST(reply.status == 404);
    BOOST_TEST(reply.json()["errorMessage"] == "Events not found: 999999999");
    BOOST_TEST(queue.size() == 0u);
    BOOST_TEST(roundTrip("DELETE", "/rest/event/").status == 404);
}

BOOST_AUTO_TEST_CASE(ids_increase_by_one)
{
    auto& queue = UiEventsQueue::instance();
    const auto a = queue.nextId();
    const auto b = queue.nextId();
    BOOST_TEST(b == a + 1);
}

BOOST_AUTO_TEST_CASE(queue_is_capped_and_drops_the_oldest)
{
    qv::test::LogCapture log;
    auto& queue = UiEventsQueue::instance();
    // The ids run from firstId to firstId + maxEvents + 4, five more than fit. The five oldest,
    // firstId to firstId + 4, have to go, so firstId + 5 is the oldest one kept.
    const auto firstId = queue.lastId() + 1;
    for (std::size_t i = 0; i < UiEventsQueue::maxEvents + 5; ++i)
        queue.push(queue.nextId(), {{"n", i}});
    BOOST_TEST(queue.size() == UiEventsQueue::maxEvents);
    const auto events = json::parse(queue.poll(true));
    BOOST_TEST(!events.contains(std::to_string(firstId + 4)));
    BOOST_TEST(events.contains(std::to_string(firstId + 5)));
    // Five events were dropped, but the warning is logged once and not for each drop.
    BOOST_TEST(log.count("UI events queue holds") == 1);
}

// The queue is bounded by bytes as well as by count, and no single event may be large: 300
// events of 1 MiB each would otherwise hold 300 MiB, copied again at each poll.
BOOST_AUTO_TEST_CASE(queue_is_capped_by_bytes_and_refuses_large_events)
{
    auto& queue = UiEventsQueue::instance();
    // The text alone is one byte over the limit, whatever the JSON around it adds. The event is
    // refused outright, and nothing is queued under its id.
    const std::string large(UiEventsQueue::maxEventBytes + 1, 'x');
    const auto largeId = queue.nextId();
    queue.push(largeId, {{"type", "custom"}, {"text", large}});
    BOOST_TEST(queue.size() == 0u);

    // The 100 bytes left free hold the JSON around the text, so each of these events is just under
    // the limit for one event and only the limit for the whole queue can act.
    const std::string piece(UiEventsQueue::maxEventBytes - 100, 'y');
    const auto firstId = queue.lastId() + 1;
    // About twice what the queue may hold, so roughly the older half has to go.
    const std::size_t count = 2 * UiEventsQueue::maxQueueBytes / piece.size();
    for (std::size_t i = 0; i < count; ++i)
        queue.push(queue.nextId(), {{"type", "custom"}, {"text", piece}});
    const auto events = json::parse(queue.poll(true));
    // The 64 bytes per event are leeway for the id, quotes and commas that the reply puts around
    // each event; the count below likewise allows two events for rounding.
    BOOST_TEST(events.dump().size() <= UiEventsQueue::maxQueueBytes + 64 * count);
    BOOST_TEST(events.size() >= count / 2 - 2);
    BOOST_TEST(!events.contains(std::to_string(firstId)));
    BOOST_TEST(events.contains(std::to_string(queue.lastId())));

    qv::http::setAppStatusIsLoggedIn(true);
    // The size limit also applies to events posted by a client, who is told with a 400. The loop
    // afterwards looks for the type instead of expecting an empty queue, since status events may
    // be there as well.
    const auto posted = roundTrip("POST", "/rest/event", json{{"type", "cloudfs"}, {"message", large}}.dump(),
                                  {"Content-Type: application/json"});
    BOOST_TEST(posted.status == 400);
    qv::http::setAppStatusIsLoggedIn(false);
    for (const auto& event : eventList(takeEvents()))
        BOOST_TEST(event.value("type", "") != "cloudfs");
}

// The second number in statm is the count of resident pages, hence the factor of the page size. If
// the file cannot be read, the result is 0.
std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

// The byte bound holds for what the queue takes in memory: events of many small values (here a
// full queue of the largest events of empty objects) cost their text, not tens of times more, and
// a poll hands back exactly what was pushed.
BOOST_AUTO_TEST_CASE(queue_holds_events_of_small_values_in_the_memory_of_their_text)
{
    auto& queue = UiEventsQueue::instance();
    json full = {{"type", "custom"}, {"items", json::array()}};
    // Each empty object adds "{}" and, after the first, a comma.
    const std::size_t items = (UiEventsQueue::maxEventBytes - full.dump().size() + 1) / 3;
    full["items"] = json::array_t(items, json::object());
    const auto text = full.dump();
    BOOST_TEST_REQUIRE(text.size() <= UiEventsQueue::maxEventBytes);
    // One more object would add 3 bytes and pass the limit, so this really is the largest such
    // event.
    BOOST_TEST_REQUIRE(text.size() + 3 > UiEventsQueue::maxEventBytes);
    // Ten more than fit by their text alone, so that the queue is certainly full and has dropped
    // some.
    const std::size_t count = UiEventsQueue::maxQueueBytes / text.size() + 10;
    const auto before = residentBytes();
    for (std::size_t i = 0; i < count; ++i)
        queue.push(queue.nextId(), full);
    const auto after = residentBytes();
    // The sizes are unsigned: had the process shrunk meanwhile, a plain subtraction would wrap to
    // a huge number, so the growth then counts as 0.
    const auto grown = after - std::min(before, after);
    BOOST_TEST(grown < 128u * 1024 * 1024, grown / (1024 * 1024) << " MiB for the queue");

    const auto kept = queue.size();
    // Some events must go, but at most 20: ten by the count above, and the rest is leeway for what
    // the queue adds to each text.
    BOOST_TEST(kept >= count - 20);
    BOOST_TEST(kept < count);
    std::string expected = "{";
    // The kept events are the newest, with consecutive ids up to lastId. With lastId 50 and 3 kept
    // they are 48, 49 and 50, and the expected text reads {"48":...,"49":...,"50":...}, with no
    // comma before the first.
    for (auto id = queue.lastId() - kept + 1; id <= queue.lastId(); ++id)
        expected += (id == queue.lastId() - kept + 1 ? "\"" : ",\"") + std::to_string(id) + "\":" + text;
    expected += '}';
    const auto polled = queue.poll(true);
    BOOST_TEST(polled.size() <= UiEventsQueue::maxQueueBytes);
    // The texts are megabytes long: a failure shows their sizes only.
    BOOST_TEST((polled == expected), polled.size() << " bytes polled, " << expected.size() << " expected");
}

BOOST_AUTO_TEST_CASE(unpolled_queue_stops_accumulating_after_the_timeout)
{
    qv::test::setRunArg("webUIKeepEventsTimeout", "1");
    auto& queue = UiEventsQueue::instance();
    // This poll starts the waiting time; the sleep of 1.1 seconds then just exceeds the timeout of
    // 1.
    queue.poll(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (std::size_t i = 0; i < UiEventsQueue::unpolledLimit + 1; ++i)
        queue.push(queue.nextId(), {{"n", i}});
    // One event more than the limit was pushed, and the last one was not taken.
    BOOST_TEST(queue.size() == UiEventsQueue::unpolledLimit);
    BOOST_TEST(!queue.accumulates());
    // Any poll shows that a client is there again, even one that deletes nothing. The old events
    // stay, and the next push brings the size to the limit plus one.
    queue.poll(false);
    BOOST_TEST(queue.accumulates());
    queue.push(queue.nextId(), {{"n", "after poll"}});
    BOOST_TEST(queue.size() == UiEventsQueue::unpolledLimit + 1);
}

BOOST_AUTO_TEST_CASE(connection_error_and_recovery)
{
    qv::lifecycleEventError("connection", "Lost network connection", "ERROR_CONNECTION");
    auto status = qv::http::getAppStatus();
    BOOST_TEST(status.appStatus == "error");
    BOOST_TEST(status.errorMessage == "Lost network connection");
    qv::lifecycleEventSuccess("connection", "");
    BOOST_TEST(qv::http::getAppStatus().appStatus == "sync");
    const auto events = eventList(takeEvents());
    // Each signal gives two events, first the signal itself and then the status it led to.
    const std::vector<json> expected = {
        {{"type", "error"}, {"sourceType", "connection"}, {"errorMessage", "Lost network connection"},
         {"errorKey", "ERROR_CONNECTION"}},
        appStatusEvent("error"),
        {{"type", "success"}, {"sourceType", "connection"}},
        appStatusEvent("sync"),
    };
    BOOST_TEST(events == expected, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(error_count_never_goes_below_zero)
{
    // Two successes with no error before them. Were the count to fall to -2, the one error that
    // follows would raise it only to -1 and the status would not show it.
    qv::lifecycleEventSuccess("cloudFreeSpace", "");
    qv::lifecycleEventSuccess("connection", "");
    BOOST_TEST(qv::http::appStatusErrorCount() == 0);
    qv::lifecycleEventError("connection", "first", "E1");
    BOOST_TEST(qv::http::getAppStatus().appStatus == "error");

    qv::lifecycleEventError("connection", "one", "E");
    // One success takes back one error, not all of its source: the count goes from 2 to 1, and the
    // message is that of the first error.
    qv::lifecycleEventSuccess("connection", "");
    BOOST_TEST(qv::http::appStatusErrorCount() == 1);
    BOOST_TEST(qv::http::getAppStatus().errorMessage == "first");
}

BOOST_AUTO_TEST_CASE(sign_in_texts)
{
    qv::lifecycleEventSuccess("login", "signed in as tester");
    auto status = qv::http::getAppStatus();
    BOOST_TEST(status.authMessage == "AUTH_SUCCESS");
    BOOST_TEST(status.authStatus == "signed in as tester");
    BOOST_TEST(status.isAuthenticated);
    BOOST_TEST(status.appStatus == "check");
    // For a failure the message is the error key, while a success sets the fixed AUTH_SUCCESS and
    // passes its text on as `authStatus`.
    qv::lifecycleEventError("login", "already", "AUTH_CODE_ALREADY_LOGGEDIN");
    BOOST_TEST(qv::http::getAppStatus().authMessage == "AUTH_CODE_ALREADY_LOGGEDIN");
    // The "already logged in" message is not replaced by a later refusal. Only after another
    // success does the same refusal get through, and even then `isAuthenticated` stays true.
    qv::lifecycleEventError("authenticate", "refused", "AUTH_REFUSED");
    BOOST_TEST(qv::http::getAppStatus().authMessage == "AUTH_CODE_ALREADY_LOGGEDIN");
    qv::lifecycleEventSuccess("authenticate", "again");
    qv::lifecycleEventError("authenticate", "refused", "AUTH_REFUSED");
    status = qv::http::getAppStatus();
    BOOST_TEST(status.authMessage == "AUTH_REFUSED");
    BOOST_TEST(status.authStatus == "refused");
    BOOST_TEST(status.isAuthenticated);
}

BOOST_AUTO_TEST_CASE(json_success_and_job_reports)
{
    qv::lifecycleEventSuccessJson("share", json{{"linkId", 7}});
    qv::report::onJobReport(json{{"jobName", "Backup"}, {"status", 5}});
    qv::lifecycleEventSuccess("other", "details");
    const auto events = eventList(takeEvents());
    const std::vector<json> expected = {
        {{"type", "success"}, {"sourceType", "share"}, {"details", {{"linkId", 7}}}},
        {{"type", "jobReport"}, {"report", {{"jobName", "Backup"}, {"status", 5}}}},
        {{"type", "success"}, {"sourceType", "other"}, {"details", "details"}},
    };
    BOOST_TEST(events == expected, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(transfers_make_one_busy_and_one_idle_event)
{
    bool active = false;
    // The probe refers to a local variable, so it has to be removed before the case returns; a
    // later signal would otherwise read a dead variable.
    qv::http::setJobActivityProbe([&active] { return active; });
    qv::http::setAppStatusIsLoggedIn(true);
    qv::signalFileUpload(true, "/a");
    active = true;
    qv::signalFileDownload(true, "/b");
    qv::signalFileUpload(false, "/a");
    active = false;
    qv::signalFileDownload(false, "/b");
    qv::http::setJobActivityProbe({});
    const auto events = eventList(takeEvents());
    // Of the four signals only the first start and the last stop count. The second start and the
    // first stop come while the probe reports activity and queue nothing.
    const std::vector<json> expected = {appStatusEvent("check"), appStatusEvent("check")};
    BOOST_TEST(events == expected, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(file_changes_become_file_changed_events)
{
    qv::QFSObject object;
    object.setLocalPath("/home/u/a.txt");
    object.setTrunkPath("/My Computers/dev/home/u/a.txt");
    object.setType(qv::QFSObject::FILE);
    qv::http::setJobDescriber([](const qv::JobSet&) { return qv::http::JobDescription{"Backup", "backup"}; });
    qv::signalQfsObjectChanged(nullptr, object, qv::QFSObject::uploaded, "");
    qv::http::setJobDescriber({});
    const auto events = eventList(takeEvents());
    // Ends the case if the list is empty, since `front()` below would then be undefined.
    BOOST_REQUIRE_EQUAL(events.size(), 1u);
    const auto& file = events.front()["file"];
    BOOST_TEST(events.front()["type"] == "fileChanged");
    BOOST_TEST(file["job"] == "<none>");
    BOOST_TEST(file["jobType"] == "<none>");
    BOOST_TEST(file["state"] == "uploaded");
    BOOST_TEST(file["isFile"] == true);
    BOOST_TEST(file["localPath"] == "/home/u/a.txt");
    BOOST_TEST(file["cloudPath"] == "/My Computers/dev/home/u/a.txt");
    BOOST_TEST(!file.contains("icon"));
}

BOOST_AUTO_TEST_CASE(pause_flag_wins)
{
    qv::lifecycleEventError("connection", "down", "ERROR_CONNECTION");
    // The error stays recorded beneath the pause and shows again once the pause ends. The flag is
    // cleared here because the fixture does not reset it.
    qv::http::setAppStatusIsPause(true);
    BOOST_TEST(qv::http::getAppStatus().appStatus == "pause");
    qv::http::setAppStatusIsPause(false);
    BOOST_TEST(qv::http::getAppStatus().appStatus == "error");
}

BOOST_AUTO_TEST_SUITE_END()
