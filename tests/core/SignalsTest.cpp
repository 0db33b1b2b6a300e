/*
 * Checks the process-wide signals, the shared io_context heartbeat and the text constants. These
 * objects outlive a test case, so slots are disconnected or tied to an owner before the case ends.
 */
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/test/unit_test.hpp>

#include "core/Signals.h"
#include "utils/Constants.h"

BOOST_AUTO_TEST_SUITE(process_signals)

BOOST_AUTO_TEST_CASE(logger_group_runs_after_every_default_slot)
{
    std::vector<std::string> order;
    // Connected first yet expected last, which shows that the group decides; a and b share a group
    // and run in the order they were connected.
    auto logger =
        qv::applicationShutdown.connect(qv::SHUTDOWN_GROUP_LOGGER, [&](bool) { order.push_back("logger"); });
    auto first =
        qv::applicationShutdown.connect(qv::SHUTDOWN_GROUP_DEFAULT, [&](bool) { order.push_back("a"); });
    auto second =
        qv::applicationShutdown.connect(qv::SHUTDOWN_GROUP_DEFAULT, [&](bool) { order.push_back("b"); });
    qv::applicationShutdown(false);
    logger.disconnect();
    first.disconnect();
    second.disconnect();
    BOOST_TEST(order == (std::vector<std::string>{"a", "b", "logger"}), boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(tracked_slot_leaves_with_its_owner)
{
    int calls = 0;
    {
        auto owner = std::make_shared<int>(0);
        using Slot = decltype(qv::lifecycleEventSuccess)::slot_type;
        // The slot keeps only a weak reference to owner, so it does not prolong its life. The
        // emission inside the block counts 1; the one after it finds owner gone and skips the
        // slot.
        qv::lifecycleEventSuccess.connect(
            Slot([&](const std::string&, const std::string&) { ++calls; }).track_foreign(owner));
        qv::lifecycleEventSuccess("connection", "");
    }
    qv::lifecycleEventSuccess("connection", "");
    BOOST_TEST(calls == 1);
    BOOST_TEST(qv::lifecycleEventSuccess.num_slots() == 0u);
}

BOOST_AUTO_TEST_CASE(heartbeat_runs_posted_work)
{
    int runs = 0;
    boost::asio::post(qv::heartbeat, [&] { ++runs; });
    // An io_context that has run out of work stays stopped, and poll would then return without
    // running the handler.
    qv::heartbeat.restart();
    qv::heartbeat.poll();
    BOOST_TEST(runs == 1);
}

BOOST_AUTO_TEST_CASE(sql_fragments_are_built_in_order)
{
    BOOST_TEST(qv::SELECT_FROM_QFSDATA == qv::SELECT_QFSDATA_FIELDS + "FROM QFSDATA A ");
    BOOST_TEST(qv::CREATE_QFSDATA_FIELDS.find("type\tINTEGER") != std::string::npos);
    BOOST_TEST(qv::SELECT_QFSDATA_FIELDS.find("A.state,A.type") != std::string::npos);
    BOOST_TEST(std::string(qv::http::status_strings::not_found) == "HTTP/1.1 404 Not Found\r\n");
}

BOOST_AUTO_TEST_SUITE_END()
