/*
 * Checks how the REST client turns service JSON into its own records and back: objects, sync
 * events, shares, creation replies, range headers, download information and announcement bodies.
 * Small builders make a well-formed JSON value or RestReply in memory, and a test then changes one
 * member or passes it on unchanged, so a failure points at that member. Data-driven suites run the
 * same check over a table of rows, each printed through its own stream operator. No test sends a
 * request; replies go straight to the reading functions.
 */
#include <ostream>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "CloudTestSupport.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "utils/Error.h"

using namespace qv;
using namespace qv::rest;
using namespace qv::test;
using nlohmann::json;

namespace {

// Builds a complete object as the service would list it. The three timestamps differ by one second
// each, so a reader that mixes them up gives a wrong number. The default type 200 is the one
// members_and_defaults expects to read as FILE; the root tests pass 0 instead.
json objectJson(std::int64_t id, std::int64_t parentId, const std::string& name, int type = 200)
{
    return {{"objectId", id},
            {"parentId", parentId},
            {"type", type},
            {"state", 110},
            {"name", name},
            {"size", 12},
            {"lastModified", "2021-03-04T05:06:07Z"},
            {"lastChanged", "2021-03-04T05:06:08Z"},
            {"uploaded", "2021-03-04T05:06:09Z"}};
}

// Whole seconds since the epoch, so that a time point can be compared with a plain number.
std::int64_t epochSeconds(QFSObject::TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// One name and parent with the two paths the mapping must build from them. An empty localPath
// means that no local path is expected.
struct PathRow {
    std::string name;
    QFSObject parent;
    std::string cloudPath;
    std::string localPath;
};

// Boost.Test prints the row of a data-driven case with this operator, and the case would not
// compile without it.
std::ostream& operator<<(std::ostream& out, const PathRow& row)
{
    return out << row.name << " under " << row.parent.getTrunkPath();
}

// The first three rows differ only in the parent: "/a" gives "/a/n", a default object gives "/n",
// and an empty cloud path gives the bare "n". A local path appears only when the parent has one.
// In the last row the byte 0xFF is not valid UTF-8 and is written as its decimal value, "(#255)",
// in both paths.
const std::vector<PathRow> pathRows{
    {"n", folderAt("/a"), "/a/n", ""},
    {"n", QFSObject(), "/n", ""},
    {"n", folderAt(""), "n", ""},
    {"n", folderAt("/a", "/home/u/a"), "/a/n", "/home/u/a/n"},
    {"x\xFFy", folderAt("/a", "/home/u/a"), "/a/x(#255)y", "/home/u/a/x(#255)y"},
};

// A null body stands for a reply without content, which the readers treat differently from an
// empty object. Headers are an array of objects, one header in each, so a name can occur twice.
RestReply replyWith(int status, json body, json headers = json::array())
{
    RestReply reply;
    reply.status = status;
    reply.json = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

// A member of a service reply set to a number the client cannot take as it is.
struct HostileNumber {
    std::string member;
    // Kept as JSON rather than as a C++ number, so that a row can hold an unsigned, fractional or
    // boolean value unconverted.
    json value;
};

std::ostream& operator<<(std::ostream& out, const HostileNumber& row)
{
    return out << row.member << " " << row.value.dump();
}

// Each row must be refused, not rounded, wrapped or cut. 9223372036854775808 is 2^63, one more
// than a signed 64-bit id holds. 4294967296 is 2^32, which would become 0 if cut to 32 bits, and
// -2147483649 is one below the smallest signed 32-bit number.
const std::vector<HostileNumber> hostileObjectNumbers{
    {"size", -1},
    {"size", 1e30},
    {"size", 1.5},
    {"size", true},
    {"objectId", 9223372036854775808ull},
    {"parentId", -1e30},
    {"type", 4294967296LL},
    {"state", -2147483649LL},
};

// Leaves out the share token on purpose: the sync_events test relies on its absence to see the
// empty default.
json syncEventJson()
{
    return {{"id", 3}, {"objectId", 4}, {"parentId", 5}, {"type", 99}};
}

// Holds every key that jsonToSyncShare needs, so a test can erase or replace one and know that
// this alone caused the exception.
json shareJson()
{
    return {{"id", 1},
            {"sharedObjectId", 2},
            {"permissions", 3},
            {"state", 4},
            {"shareeEmail", "a@b"},
            {"message", "m"},
            {"xShareToken", "t"},
            {"objectName", "o"},
            {"updated", "2021-03-04T05:06:07Z"},
            {"isOwner", true}};
}

// 2147483648 is 2^31, one past the largest signed 32-bit number, so the type must be checked
// against a narrower range than the ids.
const std::vector<HostileNumber> hostileEventNumbers{
    {"id", 9223372036854775808ull}, {"objectId", 1e30}, {"parentId", 2.5}, {"type", 2147483648LL}};

// 18446744073709551615 is 2^64 - 1, which would turn into -1 if it were simply reinterpreted as a
// signed 64-bit id.
const std::vector<HostileNumber> hostileShareNumbers{{"id", -1e30},
                                                     {"sharedObjectId", 18446744073709551615ull},
                                                     {"permissions", 4294967296LL},
                                                     {"state", 0.5}};

// The key is passed as JSON, not as bytes, so that the hostile rows can put values into it that no
// byte can hold.
json storedContentJson(json key)
{
    return {{"url", "https://store/x"},
            {"decryptionKey", std::move(key)},
            {"recipe", {{"cryptoMethod", "CryptoUserBinKey"}, {"tokenMethod", "TokenX500K"}}}};
}

} // namespace

BOOST_AUTO_TEST_SUITE(object_json)

BOOST_DATA_TEST_CASE(numbers_out_of_range_are_refused, boost::unit_test::data::make(hostileObjectNumbers),
                     row)
{
    // Starts from an object that is otherwise accepted, so the one replaced member is the reason
    // for the exception. The check takes any std::exception because the kind of error is not part
    // of the rule here.
    json object = objectJson(5, 4, "f");
    object[row.member] = row.value;
    BOOST_CHECK_THROW(jsonToQFSObject(object, QFSObject()), std::exception);
}

BOOST_DATA_TEST_CASE(sync_event_numbers_out_of_range_are_refused,
                     boost::unit_test::data::make(hostileEventNumbers), row)
{
    json event = syncEventJson();
    event[row.member] = row.value;
    BOOST_CHECK_THROW(jsonToSyncEvent(event), std::exception);
}

BOOST_DATA_TEST_CASE(share_numbers_out_of_range_are_refused,
                     boost::unit_test::data::make(hostileShareNumbers), row)
{
    json share = shareJson();
    share[row.member] = row.value;
    BOOST_CHECK_THROW(jsonToSyncShare(share), std::exception);
}

// The empty name is missing here, unlike in unsafeNames below, because a root may have one:
// own_parent_is_the_root reads it without an error. The length 3 keeps the zero byte, at which a
// plain literal would end.
const std::vector<std::string> unsafeRootNames{".", "..", "a/b", std::string("a\0b", 3)};

// A root is its own parent; its name still becomes a component of its local path.
BOOST_DATA_TEST_CASE(unsafe_names_are_refused_for_roots_too, boost::unit_test::data::make(unsafeRootNames),
                     name)
{
    // Object id and parent id are both 7, which is what makes this object a root.
    BOOST_CHECK_THROW(jsonToQFSObject(objectJson(7, 7, name, 0), folderAt("/a", "/home/u/a")),
                      UnsafeNameError);
}

BOOST_DATA_TEST_CASE(paths_come_from_the_parent, pathRows, row)
{
    // The parent id comes from the JSON, the paths from the parent object passed in.
    const QFSObject object = jsonToQFSObject(objectJson(5, 4, row.name), row.parent);
    BOOST_TEST(object.getTrunkPath().string() == row.cloudPath);
    BOOST_TEST(object.getLocalPath().string() == row.localPath);
    BOOST_TEST(object.getParentId() == 4);
}

BOOST_AUTO_TEST_CASE(own_parent_is_the_root)
{
    // A root ignores the parent it is given: the path is "/" and not something under "/a". Its own
    // id 7, repeated as parent id in the JSON, is reported as parent 0.
    const QFSObject root = jsonToQFSObject(objectJson(7, 7, "", 0), folderAt("/a"));
    BOOST_TEST(root.getTrunkPath().string() == "/");
    BOOST_TEST(root.getParentId() == 0);
    BOOST_TEST(root.getId() == 7);
}

BOOST_AUTO_TEST_CASE(members_and_defaults)
{
    const QFSObject object = jsonToQFSObject(objectJson(5, 4, "f.txt"), QFSObject());
    BOOST_TEST(object.getSize() == 12u);
    BOOST_TEST(object.getType() == QFSObject::FILE);
    BOOST_TEST(object.getState() == QFSObject::SUPER_COMPLETE);
    // 1614834367 is 2021-03-04T05:06:07Z in seconds; the upload time is two seconds later. Both
    // strings end in Z, so the result must not depend on the machine's time zone.
    BOOST_TEST(epochSeconds(object.getLastModified()) == 1614834367);
    BOOST_TEST(epochSeconds(object.getUploaded()) == 1614834369);
    // The JSON has neither share member up to here: absent ones must read as an empty token and
    // false, not as an error.
    BOOST_TEST(object.getXShareToken().empty());
    BOOST_TEST(!object.isShareOwner());

    json shared = objectJson(5, 4, "f.txt");
    shared["xShareToken"] = "tok";
    shared["shareOwner"] = true;
    const QFSObject sharedObject = jsonToQFSObject(shared, QFSObject());
    BOOST_TEST(sharedObject.getXShareToken() == "tok");
    BOOST_TEST(sharedObject.isShareOwner());
}

BOOST_AUTO_TEST_CASE(missing_size_fails)
{
    // Size has no default, in contrast to the share members, so a missing one must throw.
    json broken = objectJson(5, 4, "f");
    broken.erase("size");
    BOOST_CHECK_THROW(jsonToQFSObject(broken, QFSObject()), json::exception);
}

const std::vector<std::string> unsafeNames{std::string(), ".", "..", "a/b", std::string("a\0b", 3)};

BOOST_DATA_TEST_CASE(unsafe_names_are_refused, boost::unit_test::data::make(unsafeNames), name)
{
    // Checks the predicate and the mapping together, so that the two cannot come to disagree about
    // a name.
    BOOST_TEST(!isSafeObjectName(name));
    BOOST_CHECK_THROW(jsonToQFSObject(objectJson(5, 4, name), folderAt("/a", "/home/u/a")), UnsafeNameError);
}

BOOST_AUTO_TEST_CASE(raw_json_entry_is_unchanged)
{
    const json element = objectJson(5, 4, "f");
    // With json as the entry type the element comes back as it was, without any paths from the
    // parent.
    BOOST_TEST(jsonToQfsObjectEntry<json>(element, QFSObject()) == element);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(creation_replies)

BOOST_AUTO_TEST_CASE(location_headers_give_the_id)
{
    // The id is the number after the last slash. With a null body there is no commit.
    const auto one = readCreateResponse(replyWith(201, nullptr, {{{"Location", "/files/12345"}}}));
    BOOST_TEST(one.objectId == 12345);
    BOOST_TEST(!one.commit);
    // Header names match in any case, and a later location replaces an earlier one: 77 wins over
    // 1. A bare number without a path is accepted too.
    const auto two = readCreateResponse(replyWith(
        201, nullptr, {{{"Location", "/files/1"}}, {{"X-Share-Token", "s1"}}, {{"location", "77"}}}));
    BOOST_TEST(two.objectId == 77);
    BOOST_TEST(two.xShareToken == "s1");
}

BOOST_AUTO_TEST_CASE(body_object_is_a_commit)
{
    // An object as body means that the creation is already committed, even when it is empty.
    // Without an upload time the commit carries the epoch, 0 seconds.
    const auto response = readCreateResponse(replyWith(201, {{"uploaded", "2021-03-04T05:06:07Z"}}));
    // REQUIRE ends the test here if there is no commit, before the next line dereferences it.
    BOOST_REQUIRE(response.commit);
    BOOST_TEST(epochSeconds(response.commit->uploaded) == 1614834367);
    const auto withoutTime = readCreateResponse(replyWith(201, json::object()));
    BOOST_REQUIRE(withoutTime.commit);
    BOOST_TEST(epochSeconds(withoutTime.commit->uploaded) == 0);
}

BOOST_AUTO_TEST_CASE(non_numeric_location_fails)
{
    BOOST_CHECK_THROW(readCreateResponse(replyWith(201, nullptr, {{{"Location", "/files/abc"}}})),
                      std::invalid_argument);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(content_range)

struct RangeRow {
    // The header value, the start of the next page (0 when there is none to ask for), and how many
    // warnings the parser must log.
    std::string value;
    std::uint64_t next;
    int warnings;
};

std::ostream& operator<<(std::ostream& out, const RangeRow& row)
{
    return out << "'" << row.value << "'";
}

// An open total "*" means more may follow, so the next start is the last index plus one: 0-999
// gives 1000. A known total, as in 1000-1499/1500, ends the listing with 0. A value without a
// total also gives 0 but logs a warning, while an empty one gives 0 silently. Extra spaces do not
// matter.
const std::vector<RangeRow> rangeRows{{"objects 0-999/*", 1000, 0},      {"objects 1000-1999/*", 2000, 0},
                                      {"objects 1000-1499/1500", 0, 0}, {"objects 0-999", 0, 1},
                                      {"", 0, 0},                       {"objects  0 - 999 / *", 1000, 0}};

BOOST_DATA_TEST_CASE(next_start, boost::unit_test::data::make(rangeRows), row)
{
    // Must exist before the call below, so that it sees the warning.
    LogCapture log;
    BOOST_TEST(nextRangeStart(row.value, "Get Files") == row.next);
    BOOST_TEST(log.count(logs::WARNING, "Get Files unsupported Content-Range format: '") == row.warnings);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(content_tables)

BOOST_AUTO_TEST_CASE(method_names_round_trip)
{
    // Runs over each code that has a name, so a code added to only one of the two tables is
    // noticed once the limit here is raised.
    for (int code = 0; code <= 4; ++code)
        BOOST_TEST(stringToTokenMethod(tokenMethodToString(TokenMethod(code))) == code);
    for (int code = 0; code <= 5; ++code)
        BOOST_TEST(stringToCryptoMethod(cryptoMethodToString(CryptoMethod(code))) == code);
    // A round trip would still pass if both tables held the same wrong name, so two names are
    // fixed literally.
    BOOST_TEST(stringToCryptoMethod("CryptoNone") == CryptoNone);
    BOOST_TEST(tokenMethodToString(TokenX500KCompressed) == "TokenX500KCompressed");
}

BOOST_AUTO_TEST_CASE(unknown_names_and_codes_fail)
{
    // Names are matched with their case: "cryptonone" is not "CryptoNone".
    BOOST_CHECK_EXCEPTION(stringToCryptoMethod("cryptonone"), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "Unknown CryptoMethod"; });
    BOOST_CHECK_EXCEPTION(stringToTokenMethod("TokenAll"), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "Unknown TokenMethod"; });
    // A bad name is input and gives a runtime_error, whereas a bad code is a programming error and
    // gives an AssertError. 6 is the first code after the crypto methods tested above.
    BOOST_CHECK_THROW(tokenMethodToString(TokenMethod(9)), AssertError);
    BOOST_CHECK_THROW(cryptoMethodToString(CryptoMethod(6)), AssertError);
}

BOOST_AUTO_TEST_CASE(token_sizes)
{
    BOOST_TEST(getTokenSize(TokenNone) == 0u);
    // 512000 is 500 * 1024. Compression does not change the token size.
    BOOST_TEST(getTokenSize(TokenX500K) == 512000u);
    BOOST_TEST(getTokenSize(TokenX500KCompressed) == 512000u);
    BOOST_CHECK_EXCEPTION(getTokenSize(TokenUnknown), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "Unsupported TokenMethod 1"; });
    BOOST_CHECK_THROW(getTokenSize(TokenMethod(7)), std::runtime_error);
}

BOOST_AUTO_TEST_CASE(download_predicates)
{
    // Only the two methods are set, since the predicates are worked out from them. The compressed
    // flag follows the token method and the others follow the crypto method.
    FileDownloadInfo info;
    info.cryptoMethod = CryptoUserBinKey;
    info.tokenMethod = TokenNoneCompressed;
    BOOST_TEST(info.isPersonalKey());
    BOOST_TEST(info.isNeedPlainPassword());
    BOOST_TEST(!info.is3Des());
    BOOST_TEST(!info.isPlain());
    BOOST_TEST(info.isCompressed());
    info.cryptoMethod = CryptoQVV3DESKey;
    BOOST_TEST(info.is3Des());
    BOOST_TEST(!info.isPersonalKey());
}

BOOST_AUTO_TEST_CASE(folder_announcement_has_no_recipe)
{
    // The body's name is the last component of the cloud path, here "new". A folder has no
    // content, so size, encryptedSize and recipe must be left out rather than sent as 0.
    QFSObject folder = folderAt("/d/new");
    folder.setParentId(3);
    const json body = createInfoBody(CreateInfo(folder));
    BOOST_TEST(!body.contains("encryptedSize"));
    BOOST_TEST(!body.contains("recipe"));
    BOOST_TEST(!body.at("qfsObject").contains("size"));
    BOOST_TEST(body.at("qfsObject").at("name") == "new");
    BOOST_TEST(body.at("qfsObject").at("cloudPath") == "/d/new");
    BOOST_TEST(body.at("qfsObject").at("parentId") == 3);
}

BOOST_AUTO_TEST_CASE(file_announcement_recipe)
{
    QFSObject file = folderAt("/d/f.bin", "/home/u/f.bin", QFSObject::FILE);
    file.setSize(42);
    CreateInfo info(file);
    info.encryptedSize = 64;
    info.tokenMethod = TokenNoneCompressed;
    info.cryptoMethod = CryptoNone;
    // These bytes are "abc", whose Base64 form is the "YWJj" expected below.
    info.sha1Signature = {0x61, 0x62, 0x63};
    json body = createInfoBody(info);
    BOOST_TEST(body.at("qfsObject").at("size") == 42);
    BOOST_TEST(body.at("encryptedSize") == 64);
    BOOST_TEST(body.at("recipe").at("compression") == true);
    BOOST_TEST(body.at("recipe").at("tokenMethod") == "TokenNoneCompressed");
    BOOST_TEST(body.at("sha1Signature") == "YWJj");
    BOOST_TEST(!body.contains("eTag"));
    // The compression flag is derived from the token method, so changing that alone turns it from
    // true to false.
    info.tokenMethod = TokenX500K;
    BOOST_TEST(createInfoBody(info).at("recipe").at("compression") == false);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(download_information)

BOOST_AUTO_TEST_CASE(frozen_with_delay)
{
    // Status 202 means the content is frozen, and the delay counts minutes.
    const auto info = readFileDownloadInfo(replyWith(202, {{"delay", 30}}), 9);
    BOOST_TEST(info.frozen);
    BOOST_REQUIRE(info.delay);
    BOOST_TEST(std::chrono::duration_cast<std::chrono::minutes>(*info.delay).count() == 30);
}

BOOST_AUTO_TEST_CASE(frozen_without_delay)
{
    LogCapture log;
    const auto info = readFileDownloadInfo(replyWith(202, json::object()), 9);
    BOOST_TEST(info.frozen);
    BOOST_TEST(!info.delay);
    BOOST_TEST(log.count(logs::TRACE, "GET /files/downloadinfo/9 response") == 1);
    // An empty object is a valid frozen reply without a delay, but a null body is an error.
    BOOST_CHECK_THROW(readFileDownloadInfo(replyWith(202, nullptr), 9), json::exception);
}

// The first value fits a 64-bit integer, but as minutes it is 6e23 nanoseconds, which does not.
// The last is a string and must not be converted to 30.
const std::vector<json> hostileDelays{10000000000000LL, -5, 1.5, 1e30, "30"};

BOOST_DATA_TEST_CASE(frozen_delay_out_of_range_is_refused, boost::unit_test::data::make(hostileDelays), delay)
{
    BOOST_CHECK_THROW(readFileDownloadInfo(replyWith(202, {{"delay", delay}}), 9), std::exception);
}

// A key byte must be an integer from 0 to 255: 256 is the first value above, -1 the first below.
const std::vector<json> hostileKeys{json::array({1, 256}), json::array({-1}), json::array({1.5}),
                                    json::array({"1"}), json::array({true})};

BOOST_DATA_TEST_CASE(key_bytes_out_of_range_are_refused, boost::unit_test::data::make(hostileKeys), key)
{
    BOOST_CHECK_THROW(readFileDownloadInfo(replyWith(200, storedContentJson(key)), 9), std::exception);
}

BOOST_AUTO_TEST_CASE(stored_content)
{
    // The array holds one number for each byte, so 1, 255, 16 becomes 01 FF 10.
    const auto info = readFileDownloadInfo(replyWith(200, storedContentJson({1, 255, 16})), 9);
    BOOST_TEST(!info.frozen);
    BOOST_TEST(info.url == "https://store/x");
    BOOST_TEST((info.decryptionKey == ByteString{0x01, 0xFF, 0x10}));
    BOOST_TEST(info.cryptoMethod == CryptoUserBinKey);
    BOOST_TEST(info.tokenMethod == TokenX500K);
    // With status 200 a missing body gets an error text of its own, unlike the JSON exception for
    // 202.
    BOOST_CHECK_EXCEPTION(
        readFileDownloadInfo(replyWith(200, nullptr), 9), std::runtime_error,
        [](const auto& e) { return std::string(e.what()) == "Object metadata unavailable"; });
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(device_records)

BOOST_AUTO_TEST_CASE(action_names)
{
    BOOST_TEST(DeviceActionTypes::toString(1) == "StartBackup");
    BOOST_TEST(DeviceActionTypes::toString(1100) == "Invoke");
    // A code without a name gives "Unknown" instead of throwing.
    BOOST_TEST(DeviceActionTypes::toString(2) == "Unknown");
}

BOOST_AUTO_TEST_CASE(sync_events)
{
    const SyncEvent event = jsonToSyncEvent(syncEventJson());
    BOOST_TEST(event.xShareToken.empty());
    BOOST_TEST(event.parentId == 5);
    BOOST_TEST(int(event.type) == 99);
    // Only the parent id is missing here, so it is required while the share token is optional.
    BOOST_CHECK_THROW(jsonToSyncEvent({{"id", 3}, {"objectId", 4}, {"type", 1}}), json::exception);
}

BOOST_AUTO_TEST_CASE(shares_need_every_key)
{
    json share = shareJson();
    const SyncShare read = jsonToSyncShare(share);
    BOOST_TEST(read.sharedObjectId == 2);
    BOOST_TEST(int(read.state) == 4);
    // The update time of a share stays the text that was received; it is not parsed into a time
    // point.
    BOOST_TEST(read.updated == "2021-03-04T05:06:07Z");
    share.erase("objectName");
    BOOST_CHECK_THROW(jsonToSyncShare(share), json::exception);
}

BOOST_AUTO_TEST_SUITE_END()
