/*
 * Checks the value behaviour of qv::LogEntry and the path from a log macro to the receivers. A
 * macro formats its text, fills an entry with level and call site, and emits it through the
 * process-wide signal addDefaultLog, where Capture or a slot of the test collects it. Since the
 * cases share that signal, each one disconnects what it connected.
 */
#include <string>
#include <thread>
#include <vector>

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "core/Signals.h"

namespace {

// Collects every entry emitted while it lives.
class Capture {
public:
    // The slot holds this, so a Capture has to stay where it was built while it is connected.
    Capture()
        : m_connection(qv::logs::addDefaultLog.connect(
              [this](qv::LogEntry entry) { entries.push_back(std::move(entry)); }))
    {
    }
    // A plain signals2 connection does not disconnect when destroyed; without this call a later
    // emission would write into a dead vector.
    ~Capture() { m_connection.disconnect(); }

    std::vector<qv::LogEntry> entries;

private:
    boost::signals2::connection m_connection;
};

} // namespace

BOOST_AUTO_TEST_SUITE(log_entries)

BOOST_AUTO_TEST_CASE(empty_entry)
{
    const qv::LogEntry entry;
    BOOST_TEST(int(entry.logLevel()) == 0);
    BOOST_TEST(entry.message().empty());
    BOOST_TEST(!entry.extraFiller());
    BOOST_TEST(entry.sourceLocation().file_name() == nullptr);
    BOOST_TEST(entry.sourceLocation().function_name() == nullptr);
    BOOST_TEST(entry.sourceLocation().line() == 0u);
}

BOOST_AUTO_TEST_CASE(one_expression_builds_an_entry)
{
    // Named pointers, because the checks below compare addresses and not characters.
    static const char* file = "src/x.cpp";
    static const char* function = "void f()";
    const auto entry =
        qv::LogEntry()
            .logLevel(qv::logs::WARNING)
            .message("disk low")
            .sourceLocation(qv::source_location().file_name(file).line(42).function_name(function))
            .extraFiller([](nlohmann::json& j) { j["size"] = 7; });
    BOOST_TEST(entry.logLevel() == qv::logs::WARNING);
    BOOST_TEST(entry.message() == "disk low");
    BOOST_TEST(entry.sourceLocation().file_name() == file); // the pointer itself, never a copy
    BOOST_TEST(entry.sourceLocation().function_name() == function);
    BOOST_TEST(entry.sourceLocation().line() == 42u);
    nlohmann::json fields;
    entry.extraFiller()(fields);
    BOOST_TEST(fields["size"] == 7);
}

BOOST_AUTO_TEST_CASE(copies_share_the_filler_and_moves_empty_the_source)
{
    int calls = 0;
    // The filler captures the counter by reference, so a call through the copy and one through the
    // original both count, giving 2.
    auto entry = qv::LogEntry().message("m").extraFiller([&](nlohmann::json&) { ++calls; });
    const qv::LogEntry copy = entry;
    nlohmann::json j;
    copy.extraFiller()(j);
    entry.extraFiller()(j);
    BOOST_TEST(calls == 2);
    BOOST_TEST(copy.message() == "m");

    qv::LogEntry moved = std::move(entry);
    BOOST_TEST(moved.message() == "m");
    BOOST_TEST(bool(moved.extraFiller()));
    BOOST_TEST(entry.message().empty()); // the moved-from state is what is checked
    BOOST_TEST(!entry.extraFiller());

    qv::LogEntry assigned;
    assigned = std::move(moved);
    BOOST_TEST(assigned.message() == "m");
    BOOST_TEST(moved.message().empty());
}

BOOST_AUTO_TEST_CASE(emitting_without_receivers_is_harmless)
{
    // Holds only if the cases run before this one have removed their slots.
    BOOST_TEST(qv::logs::addDefaultLog.empty());
    BOOST_CHECK_NO_THROW(QV_ERROR("nobody listens {}", 1));
}

BOOST_AUTO_TEST_CASE(log_macros_format_first_and_record_the_call_site)
{
    Capture capture;
    // Has to stay directly above the QV_INFO call, whose line number it predicts.
    const unsigned line = __LINE__ + 1;
    QV_INFO("copied {} of {} files", 3, 5);
    QV_LOG(qv::logs::NETLOG_CLIENT, "GET {}", "/rest/files");
    QV_FATAL("end");
    QV_ERROR("e");
    QV_WARNING("w");
    QV_TRACE("t");
    // Stops the case here on a wrong count, before the indexing below could run past the end.
    BOOST_REQUIRE(capture.entries.size() == 6u);
    const auto& first = capture.entries[0];
    BOOST_TEST(first.logLevel() == qv::logs::INFO);
    BOOST_TEST(first.message() == "copied 3 of 5 files");
    BOOST_TEST(std::string(first.sourceLocation().file_name()) == __FILE__);
    BOOST_TEST(first.sourceLocation().line() == line);
    BOOST_TEST(std::string(first.sourceLocation().function_name()).find("log_macros_format_first") !=
               std::string::npos);
    BOOST_TEST(int(capture.entries[1].logLevel()) == 1);
    BOOST_TEST(capture.entries[1].message() == "GET /rest/files");
    // In order of emission: FATAL 100, ERROR 200, WARNING 300, TRACE 500.
    const std::vector<int> levels = {capture.entries[2].logLevel(), capture.entries[3].logLevel(),
                                     capture.entries[4].logLevel(), capture.entries[5].logLevel()};
    BOOST_TEST(levels == (std::vector<int>{100, 200, 300, 500}), boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(receivers_run_on_the_emitting_thread_in_group_order)
{
    std::vector<std::string> order;
    std::thread::id receiverThread;
    // The later group connects first, so the expected order can come from the group numbers alone
    // and not from the order of connecting.
    auto late = qv::logs::addDefaultLog.connect(100, [&](qv::LogEntry) { order.push_back("late"); });
    auto early = qv::logs::addDefaultLog.connect(0, [&](qv::LogEntry) {
        order.push_back("early");
        receiverThread = std::this_thread::get_id();
    });
    // The join makes the worker's writes to order and receiverThread visible to the checks below.
    std::thread([] { QV_INFO("from a worker"); }).join();
    late.disconnect();
    early.disconnect();
    BOOST_TEST(order == (std::vector<std::string>{"early", "late"}), boost::test_tools::per_element());
    BOOST_TEST((receiverThread != std::this_thread::get_id()));
}

BOOST_AUTO_TEST_SUITE_END()
