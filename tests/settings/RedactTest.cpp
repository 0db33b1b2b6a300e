#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/Redact.h"

namespace bdata = boost::unit_test::data;

namespace {

struct Row {
    std::string key;
    std::string value;
    std::string logged;
};

std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << row.key << "=" << row.value;
}

const std::vector<Row> settingRows{
    {"Password", "hunter2", "***"},
    {"userpassword", "hunter2", "***"},
    {"HashedPassword", "abcd", "***"},
    {"HashedPersonalKey", "abcd", "***"},
    {"refresh_token", "t", "***"},
    {"WebLinkKey", "plumvex427!", "***"},
    {"weblink-key", "k", "***"},
    {"Password", "", ""},
    {"HttpProxy", "http://user:pw@proxy:3128", "http://user:***@proxy:3128"},
    {"HttpProxy", "user:pw@proxy:3128", "user:***@proxy:3128"},
    {"HttpProxy", "http://proxy:3128", "http://proxy:3128"},
    {"HttpProxy", "http://user@proxy:3128/a@b", "http://user@proxy:3128/a@b"},
    {"SocketTimeout", "30", "30"},
    {"UserName", "me@example.com", "me@example.com"},
    {"CreateHashedPassword", "yes", "yes"},
    {"CreateHashedPassword", "NO", "NO"},
    {"UseSessionToken", "true", "true"},
    {"CreateHashedPassword", "hunter2", "***"},
    {"Password", "yes", "***"},
    {"HashedPassword", "no", "***"},
};

struct TextRow {
    std::string text;
    std::string redacted;
};

std::ostream& operator<<(std::ostream& out, const TextRow& row)
{
    return out << row.text;
}

const std::vector<TextRow> textRows{
    {R"({"password": "p\"w", "user": "u"})", R"({"password": "***", "user": "u"})"},
    {R"({"HashedPassword":"abc"})", R"({"HashedPassword":"***"})"},
    {"a=1&token=xyz&b=2", "a=1&token=***&b=2"},
    {"Password: hunter2 next", "Password: *** next"},
    {"sessionId=abc;path=/", "sessionId=***;path=/"},
    {"nothing secret here", "nothing secret here"},
    {"password=", "password="},
    {"https://h/account/ozu/session?channel=c&code=abc&state=xyz",
     "https://h/account/ozu/session?channel=c&code=***&state=***"},
    {R"({"defaultKey": "k3y"})", R"({"defaultKey": "***"})"},
    {R"({"WebLinkKey": "plumvex427!"})", R"({"WebLinkKey": "***"})"},
    {"exit code=10, state=ready", "exit code=10, state=ready"},
};

const std::vector<TextRow> lineRows{
    {"Authorization: QV <token>", "Authorization: ***"},
    {"Proxy-Authorization: Basic dTpw\r\nAccept: */*\r\n", "Proxy-Authorization: ***\r\nAccept: */*\r\n"},
    {"Cookie:a=1; b=2\n", "Cookie: ***\n"},
    {"GET /a?token=x y\npassword=x y\n", "GET /a?token=*** y\npassword=*** y\n"},
    {R"({"token": "a b"})", R"({"token": "***"})"},
};

} // namespace

BOOST_DATA_TEST_CASE(setting_values_are_masked_by_key, bdata::make(settingRows), row)
{
    BOOST_TEST(qv::redact::settingValue(row.key, row.value) == row.logged);
}

BOOST_DATA_TEST_CASE(secrets_inside_text_are_masked, bdata::make(textRows), row)
{
    BOOST_TEST(qv::redact::text(row.text) == row.redacted);
}

BOOST_DATA_TEST_CASE(secret_header_lines_lose_their_whole_value, bdata::make(lineRows), row)
{
    BOOST_TEST(qv::redact::lines(row.text) == row.redacted);
}

BOOST_AUTO_TEST_CASE(secret_keys_are_case_blind)
{
    BOOST_TEST(qv::redact::isSecretKey("PASSWORD"));
    BOOST_TEST(qv::redact::isSecretKey("personal-key"));
    BOOST_TEST(!qv::redact::isSecretKey("ApiKeyAlias"));
}
