#include <string>
#include <type_traits>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <utf8.h>

#include "core/QFSObject.h"
#include "core/Signals.h"

using qv::QFSObject;
namespace data = boost::unit_test::data;

BOOST_AUTO_TEST_SUITE(qfs_object)

BOOST_AUTO_TEST_CASE(defaults)
{
    const QFSObject o;
    BOOST_TEST(o.getType() == QFSObject::TRUNK_ROOT);
    BOOST_TEST(o.getState() == QFSObject::INCOMPLETE);
    BOOST_TEST(o.getId() == 0);
    BOOST_TEST(o.getParentId() == 0);
    BOOST_TEST(o.getSize() == 0u);
    BOOST_TEST(o.getTrunkPath().empty());
    BOOST_TEST(o.getLocalPath().empty());
    BOOST_TEST(o.getXShareToken().empty());
    BOOST_TEST(!o.isLeaf());
    BOOST_TEST(!o.isWaitForUpload());
    BOOST_TEST(!o.isWaitForDownload());
    BOOST_TEST(!o.isShareOwner());
    BOOST_TEST(o.getUploaded().time_since_epoch().count() == 0);
    BOOST_TEST(o.getLastModified().time_since_epoch().count() == 0);
    BOOST_TEST(o.getLastChanged().time_since_epoch().count() == 0);
}

BOOST_DATA_TEST_CASE(type_texts, data::make({200, 5, 0, 800, 126}) ^
                                     data::make({"FILE(200)", "5", "TRUNK_ROOT(0)", "HOST(800)",
                                                 "SYNC_SHARER_ROOT(126)"}),
                     code, text)
{
    BOOST_TEST(QFSObject::typeToString(static_cast<QFSObject::Type>(code)) == text);
}

BOOST_DATA_TEST_CASE(state_texts, data::make({100, 175, 850, 1, -1}) ^
                                      data::make({"COMPLETE(100)", "LOCAL_DELETED(175) archived in cloud",
                                                  "LOCAL_DELETED_PURGED(850) deleted in cloud", "1", "-1"}),
                     code, text)
{
    BOOST_TEST(QFSObject::stateToString(static_cast<QFSObject::State>(code)) == text);
}

BOOST_DATA_TEST_CASE(event_names, data::make({0, 3, 12, 13, -1}) ^
                                      data::make({"ignored", "uploaded", "downloadPreparation", "unknown",
                                                  "unknown"}),
                     code, text)
{
    BOOST_TEST(std::string(QFSObject::eventToString(static_cast<QFSObject::Event>(code))) == text);
}

BOOST_AUTO_TEST_CASE(kind_and_state_predicates)
{
    QFSObject o;
    o.setType(static_cast<QFSObject::Type>(399));
    BOOST_TEST(o.isFile());
    BOOST_TEST(o.isLeaf());
    o.setType(QFSObject::TRASH_ROOT);
    BOOST_TEST(!o.isFile());
    o.setType(QFSObject::DIR);
    BOOST_TEST(!o.isLeaf());
    o.setLeaf(true);
    BOOST_TEST(o.isLeaf());
    for (auto s : {QFSObject::COMPLETE, QFSObject::SUPER_COMPLETE, QFSObject::SYNC}) {
        o.setState(s);
        BOOST_TEST(o.isActual());
    }
    for (auto s : {QFSObject::LOCAL_DELETED, QFSObject::VERSION}) {
        o.setState(s);
        BOOST_TEST(!o.isActual());
    }
    o.setState(static_cast<QFSObject::State>(799));
    BOOST_TEST(o.isActualizable());
    o.setState(QFSObject::DEL_TRASH);
    BOOST_TEST(!o.isActualizable());
    o.setState(QFSObject::SYNC);
    BOOST_TEST(o.isSync());
}

BOOST_AUTO_TEST_CASE(child_paths)
{
    QFSObject o;
    o.setTrunkPath("/My Computers/host");
    BOOST_TEST(o.getTrunkPathBased("Users").string() == "/My Computers/host/Users");
    BOOST_TEST(o.getTrunkPathBased("a\xFF" "b").string() == "/My Computers/host/a(#255)b");
    BOOST_TEST(o.getTrunkPathBased("x\xC3\x28").string() == "/My Computers/host/x(#195)(");
    BOOST_TEST(o.getTrunkPathBased("\xE2\x82\xAC").string() == "/My Computers/host/\xE2\x82\xAC");
    BOOST_CHECK_THROW(o.getTrunkPathBased("x\xC3"), utf8::not_enough_room);
    BOOST_TEST(o.getLocalPathBased("any").empty());
    o.setLocalPath("/home/u");
    BOOST_TEST(o.getLocalPathBased("a\xFF").string() == "/home/u/a\xFF");
}

BOOST_AUTO_TEST_CASE(to_string_quotes_paths)
{
    QFSObject o;
    o.setLocalPath("/l");
    o.setTrunkPath("/c");
    o.setId(7);
    o.setParentId(3);
    BOOST_TEST(o.toString() == "localPath=\"/l\" cloudPath=\"/c\" id=7 parentGuid=3");
}

BOOST_AUTO_TEST_CASE(event_is_the_signals_event_type)
{
    static_assert(std::is_same_v<QFSObject::Event, qv::QFSObjectEvent>);
    static_assert(std::is_same_v<std::underlying_type_t<QFSObject::Event>, int>);
    BOOST_TEST(std::string(QFSObject::eventToString(QFSObject::uploadQueue)) == "uploadQueue");
}

BOOST_AUTO_TEST_SUITE_END()
