/*
 * Checks the one-line text and the error code that S3Error takes from a failed storage call. One
 * test feeds it HTTP replies with XML and other bodies from a table, the other the JSON results of
 * the storage library.
 */
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "core/AmazonS3Client.h"

using namespace qv;
namespace bdata = boost::unit_test::data;

namespace {

struct S3ReplyRow {
    int status;
    std::string body;
    std::string what;
    std::string code;
};

// Cut to 40 characters because one row has a body of more than 2000.
std::ostream& operator<<(std::ostream& out, const S3ReplyRow& row)
{
    return out << row.status << " " << row.body.substr(0, 40);
}

// The last Code and Message win over earlier ones. Status 200 is left out of the text, since S3
// can report an error in a successful reply. CR and LF each become a space, hence the two in "We
// encountered". A code without a message is kept but not shown, and a long message is cut to 512
// characters.
const std::vector<S3ReplyRow> s3ReplyRows{
    {403,
     "<Error><Code>First</Code><Message>m1</Message><Code>AccessDenied</Code><Message>Access "
     "Denied</Message></Error>",
     "Put part. HTTP status 403. (AccessDenied) Access Denied", "AccessDenied"},
    {500, R"({"errorMessage": "not XML"})", "Put part. HTTP status 500", ""},
    {200, "<Error><Code>InternalError</Code><Message>We\r\nencountered</Message></Error>",
     "Put part. (InternalError) We  encountered", "InternalError"},
    {400, "<Code>NoMessage</Code>", "Put part. HTTP status 400", "NoMessage"},
    {502, "<Message>" + std::string(2000, 'x') + "</Message>",
     "Put part. HTTP status 502. () " + std::string(512, 'x'), ""},
};

} // namespace

BOOST_AUTO_TEST_SUITE(s3_error)

BOOST_DATA_TEST_CASE(reply_errors_name_the_storage_reason_on_one_short_line, bdata::make(s3ReplyRows), row)
{
    http::reply reply;
    reply.status = http::reply::status_type(row.status);
    reply.content = row.body;
    const amazons3client::S3Error error(reply, "Put part");
    BOOST_TEST(error.what() == row.what);
    BOOST_TEST(error.s3code() == row.code);
    BOOST_TEST(int(error.reply().status) == row.status);
}

BOOST_AUTO_TEST_CASE(library_results_give_name_and_message)
{
    const amazons3client::S3Error error(
        nlohmann::json{{"ExceptionName", "NoSuchUpload"}, {"ExceptionMessage", "The upload does not exist"}},
        "Complete multi-part upload");
    BOOST_TEST(error.what() ==
               std::string("Complete multi-part upload: (NoSuchUpload) The upload does not exist"));
    BOOST_TEST(error.s3message() == "The upload does not exist");
    // A result without the two members still gives a text, with both parts empty.
    const amazons3client::S3Error empty(nlohmann::json::array(), "Init");
    BOOST_TEST(empty.what() == std::string("Init: () "));
}

BOOST_AUTO_TEST_SUITE_END()
