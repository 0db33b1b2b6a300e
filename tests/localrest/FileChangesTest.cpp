// The log of file-state changes that the file managers read instead of asking about every shown
// path again: what each place in it answers, what the history's writes put into it, its route,
// and writers and a reader at once.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "LocalRestTestSupport.h"
#include "core/DAOService.h"
#include "core/MiscDAO.h"
#include "core/QFSDAO.h"
#include "core/Signals.h"
#include "localrest/FileAccessHistoryDAO.h"
#include "localrest/FileStateChanges.h"
#include "utils/SQLiteHelper.h"

using nlohmann::json;
using qv::QFSObject;
using qv::svc;
using qv::db::FileStateChanges;

namespace {

// The place an answer ends at.
std::string logNextOf(const json& answer)
{
    return answer.at("next").get<std::string>();
}

json logSince(const std::string& place)
{
    std::string body;
    svc<qv::db::FileAccessHistoryDAO>()->getChangesSince(body, place);
    return json::parse(body);
}

// The place after every change so far.
std::string logPlaceNow()
{
    return logNextOf(logSince({}));
}

QFSObject logObject(const std::string& localPath)
{
    QFSObject it;
    it.setLocalPath(localPath);
    it.setTrunkPath("/My Computers/dev" + localPath);
    it.setType(QFSObject::FILE);
    return it;
}

void logRecord(const std::string& localPath, QFSObject::Event event)
{
    svc<qv::db::FileAccessHistoryDAO>()->store(nullptr, logObject(localPath), event, "");
}

// The changes after the place, without the place they end at.
json logChangedSince(const std::string& place)
{
    auto answer = logSince(place);
    answer.erase("next");
    return answer;
}

struct LogFixture {
    LogFixture() { svc<qv::db::DAOService>()->internalReset(); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(file_state_changes)

BOOST_AUTO_TEST_CASE(each_place_answers_the_changes_after_it_or_all)
{
    FileStateChanges log;
    const auto start = logNextOf(log.since({}));
    log.changed("/home/u/a.txt");
    log.changed("/home/u/b.txt");
    log.changed("/home/u/a.txt");
    log.changedBelow("/home/u/Photos");
    const auto afterFour = logNextOf(log.since({}));
    log.changed("/home/u/c.txt");
    const std::string run = start.substr(0, start.find('.'));
    struct Row {
        std::string name;
        std::string place;
        json answer;
    };
    const std::vector<Row> rows = {
        {"the start",
         start,
         {{"localPath", {"/home/u/a.txt", "/home/u/b.txt", "/home/u/c.txt"}}, {"below", {"/home/u/Photos"}}}},
        {"after four changes", afterFour, {{"localPath", {"/home/u/c.txt"}}, {"below", json::array()}}},
        {"the last place",
         logNextOf(log.since({})),
         {{"localPath", json::array()}, {"below", json::array()}}},
        {"no place", "", {{"all", true}}},
        {"another run", "0123456789abcdef.0", {{"all", true}}},
        {"a place not reached yet", run + ".99", {{"all", true}}},
        {"no number", run + ".", {{"all", true}}},
        {"a number with more", run + ".1x", {{"all", true}}},
        {"a negative number", run + ".-1", {{"all", true}}},
        {"a number past 64 bits", run + ".99999999999999999999999", {{"all", true}}},
        {"the run alone", run, {{"all", true}}},
    };
    for (const Row& row : rows) {
        auto answer = log.since(row.place);
        BOOST_TEST(answer.at("next") == run + ".5", row.name);
        answer.erase("next");
        BOOST_TEST(answer == row.answer, row.name << ": " << answer.dump());
    }
    // Two logs are two runs: a place of one means nothing to the other.
    BOOST_TEST(FileStateChanges().since(start).at("all") == true);
}

BOOST_AUTO_TEST_CASE(everything_changes_after_a_reset_and_past_the_bounds)
{
    FileStateChanges log;
    const auto start = logNextOf(log.since({}));
    log.changed("/a");
    log.changedAll();
    log.changed("/b");
    BOOST_TEST(log.since(start).at("all") == true);

    // More paths than one answer holds.
    const auto beforeMany = logNextOf(log.since({}));
    for (std::size_t i = 0; i <= FileStateChanges::maxAnswered; ++i)
        log.changed("/many/" + std::to_string(i));
    BOOST_TEST(log.since(beforeMany).at("all") == true);
    // The same path again and again is one path.
    const auto beforeSame = logNextOf(log.since({}));
    for (std::size_t i = 0; i <= 2 * FileStateChanges::maxAnswered; ++i)
        log.changed("/same");
    BOOST_TEST(log.since(beforeSame).at("localPath") == json({"/same"}));

    // Past the log's bound its oldest places are gone; the newer still answer.
    const auto oldest = logNextOf(log.since({}));
    const std::string longPath(4000, 'x');
    for (std::size_t i = 0; i <= FileStateChanges::maxBytes / longPath.size(); ++i)
        log.changed(longPath);
    const auto recent = logNextOf(log.since({}));
    log.changed("/recent");
    BOOST_TEST(log.since(oldest).at("all") == true);
    BOOST_TEST(log.since(recent).at("localPath") == json({"/recent"}));
}

// Writers on several threads while a reader follows the log: every change reaches the reader. All
// of them fit in one answer, so that a reader that only gets its turn at the end sees them too.
BOOST_AUTO_TEST_CASE(a_reader_misses_no_change_of_writers_at_once)
{
    constexpr int WRITERS = 4;
    constexpr int CHANGES = 2000;
    static_assert(WRITERS * CHANGES <= static_cast<int>(FileStateChanges::maxAnswered));
    FileStateChanges log;
    std::string place = logNextOf(log.since({}));
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < WRITERS; ++writer)
        writers.emplace_back([&, writer] {
            for (int i = 0; i < CHANGES; ++i)
                log.changed("/w" + std::to_string(writer) + "/" + std::to_string(i));
            ++done;
        });
    std::set<std::string> seen;
    bool all = false;
    for (bool last = false; !last;) {
        last = done == WRITERS;
        const auto answer = log.since(place);
        all = all || answer.contains("all");
        for (const auto& path : answer.value("localPath", json::array()))
            seen.insert(path.get<std::string>());
        place = logNextOf(answer);
    }
    for (auto& writer : writers)
        writer.join();
    BOOST_TEST(!all);
    BOOST_TEST(seen.size() == static_cast<std::size_t>(WRITERS * CHANGES));
}

BOOST_FIXTURE_TEST_CASE(the_historys_writes_are_changes, LogFixture)
{
    auto& history = *svc<qv::db::FileAccessHistoryDAO>();
    auto& db = *svc<qv::db::DAOService>()->getConnection();

    auto place = logPlaceNow();
    qv::signalQfsObjectChanged(nullptr, logObject("/home/u/a.txt"), QFSObject::uploading, "");
    logRecord("/home/u/b.txt", QFSObject::uploadQueue);
    BOOST_TEST(logChangedSince(place) ==
               json({{"localPath", {"/home/u/a.txt", "/home/u/b.txt"}}, {"below", json::array()}}));

    place = logPlaceNow();
    qv::signalDirectoryRemoved(nullptr, logObject("/home/u/Photos"), false);
    BOOST_TEST(logChangedSince(place) == json({{"localPath", json::array()}, {"below", {"/home/u/Photos"}}}));

    // The trim: each row that goes is a change, the rows kept are not.
    for (int i = 0; i < 103; ++i)
        logRecord("/home/u/f" + std::to_string(i), QFSObject::uploaded);
    db.exec("UPDATE FileAccessHistory SET time = 1 WHERE localPath IN ('/home/u/f7', '/home/u/f8', "
            "'/home/u/a.txt', "
            "'/home/u/b.txt', '/home/u/f9')");
    place = logPlaceNow();
    history.clearOld();
    BOOST_TEST(logChangedSince(place).at("localPath").size() == 5u);

    // Unfinished transfers forgotten at a start.
    logRecord("/home/u/queued.txt", QFSObject::uploadQueue);
    place = logPlaceNow();
    history.cleanUnfinished();
    BOOST_TEST(logChangedSince(place).at("localPath") == json({"/home/u/queued.txt"}));

    place = logPlaceNow();
    svc<qv::db::DAOService>()->internalReset();
    BOOST_TEST(logChangedSince(place) == json({{"all", true}}));
    qv::test::takeEvents();
}

// A folder that becomes or ceases to be a backup's, and the sync root once found, take other icons:
// the log names the folders whose icons may differ.
BOOST_FIXTURE_TEST_CASE(the_facts_of_the_icons_are_changes, LogFixture)
{
    auto& history = *svc<qv::db::FileAccessHistoryDAO>();
    auto& misc = *qv::shadow<qv::db::MiscDAO>();
    const auto ask = [&] {
        std::string body;
        history.getInfoFor(body, json{{"localPath", {"/home/u/Root/Backup"}}}.dump());
    };
    misc.setValue("BackupIncludePaths", json::array({"/home/u/Root/Backup/", "/home/u/Root/Old/"}));
    ask();
    auto place = logPlaceNow();
    ask();
    BOOST_TEST(logChangedSince(place).at("localPath") == json::array());

    misc.setValue("BackupIncludePaths", json::array({"/home/u/Root/Backup/", "/home/u/Root/New/"}));
    ask();
    BOOST_TEST(logChangedSince(place).at("localPath") == json({"/home/u/Root/New", "/home/u/Root/Old"}));

    place = logPlaceNow();
    QFSObject root = logObject("/home/u/Root/Zevuvivazo");
    root.setId(7);
    root.setParentId(1);
    root.setType(QFSObject::SYNC_ROOT);
    root.setState(QFSObject::SYNC);
    svc<qv::db::QFSDAO>()->store(root);
    ask();
    BOOST_TEST(logChangedSince(place).at("localPath") ==
               json({"/home/u/Root", "/home/u/Root/Backup", "/home/u/Root/New"}));
    place = logPlaceNow();
    ask();
    BOOST_TEST(logChangedSince(place).at("localPath") == json::array());
    misc.setValue("BackupIncludePaths", json());
}

BOOST_FIXTURE_TEST_CASE(the_route_answers_from_the_place_given, LogFixture)
{
    const auto first = qv::test::roundTrip("GET", "/rest/filechanges");
    BOOST_TEST(first.status == 200);
    BOOST_TEST(first.json().at("all") == true);
    const auto place = first.json().at("next").get<std::string>();
    logRecord("/home/u/with blank & more.txt", QFSObject::uploadingError);
    const auto next = qv::test::roundTrip("GET", "/rest/filechanges?since=" + place);
    BOOST_TEST(next.status == 200);
    BOOST_TEST(next.json().at("localPath") == json({"/home/u/with blank & more.txt"}));
    BOOST_TEST(next.json().at("next") != place);
    const auto garbage = qv::test::roundTrip("GET", "/rest/filechanges?since=%00%ff");
    BOOST_TEST(garbage.status == 200);
    BOOST_TEST(garbage.json().at("all") == true);
}

BOOST_AUTO_TEST_SUITE_END()
