// The command runtime's path rules, console printer, completion waiter and web-link reading.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "cli/AwaitForChanges.h"
#include "cli/CliCloudfs.h"
#include "cli/CliRuntime.h"
#include "core/SettingsManager.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Time.h"

namespace qv::test {

namespace {

struct PathCase {
    std::string given;
    std::string normalised;
};

// Boost.Test prints the sample of a data-driven case through this operator, so the type needs one
// to compile, and a failure names the path.
std::ostream& operator<<(std::ostream& out, const PathCase& c)
{
    return out << c.given;
}

const PathCase PATH_CASES[] = {
    {"qvfs:///My Computers/host/", "/My Computers/host"},
    {"qvfs:///", "/"},
    {"/", "/"},
    {"a", "a"},
    {"ab/", "ab"},
    {"dir\\", "dir"},
    {"file:///home/user/x", "/home/user/x"},
    {"file://relative/x/", "relative/x"},
    {"relative/path", "relative/path"},
};

struct BatchCase {
    nlohmann::json value;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const BatchCase& c)
{
    return out << c.value.dump();
}

// An array of two whose first entry is text prints as a label and a value, the value starting
// after 25 columns: "Id:" takes 3 and is followed by 22 blanks. An object prints one such line per
// member in key order, so count comes before size although it is given second. Other arrays print
// as compact JSON, and plain text loses its quotes.
const BatchCase BATCH_CASES[] = {
    {"Pending...", "Pending...\n"},
    {nlohmann::json::array({"Cloud path", "/a b"}), "Cloud path:              /a b\n"},
    {nlohmann::json::array({"Id", 42}), "Id:                      42\n"},
    {nlohmann::json{{"size", 17}, {"count", 3}, {"taskFinished", true}},
     "count:                   3\nsize:                    17\ntaskFinished:            true\n"},
    {nlohmann::json::array({1, 2, 3}), "[1,2,3]\n"},
    {nlohmann::json::array({"name", nlohmann::json{{"k", "Ä"}}}), "name:                    {\"k\":\"Ä\"}\n"},
    {nlohmann::json(7), "7\n"},
};

// The sending side of cli::decryptAccessKey. The expiry text takes part in deriving the key and
// the iv, so both sides must use the same expiry as well as the same key text.
std::string encryptForLink(const std::string& plain, const std::string& key, const std::string& expires)
{
    const crypto::EncProps props(true, crypto::AES_256_CBC, crypto::Vstring(key), crypto::Vstring(expires));
    return crypto::base64(crypto::encrypt(crypto::Vstring(plain), props));
}

} // namespace

BOOST_AUTO_TEST_SUITE(cli_runtime)

BOOST_DATA_TEST_CASE(normalize_path_drops_prefixes_and_one_trailing_separator, PATH_CASES, c)
{
    // normalizePath works in place and the sample is constant, hence the copy.
    std::string text = c.given;
    normalizePath(text);
    BOOST_TEST(text == c.normalised);
}

BOOST_AUTO_TEST_CASE(relative_cloud_paths_are_refused)
{
    for (std::string text : {"qvfs://", "qvfs://My Computers"}) {
        try {
            normalizePath(text);
            BOOST_ERROR("accepted " << text);
        } catch (const std::runtime_error& e) {
            BOOST_TEST(std::string(e.what()) == "Relative cloud path does not allowed");
        }
    }
    BOOST_TEST(isCloudPath("qvfs:///"));
    // The prefix is compared with its case.
    BOOST_TEST(!isCloudPath("QVFS:///"));
    BOOST_TEST(isFileUrl("file:///x"));
}

BOOST_DATA_TEST_CASE(batch_print_lines, BATCH_CASES, c)
{
    BOOST_TEST(batchPrintText(c.value) == c.text);
}

BOOST_AUTO_TEST_CASE(await_for_changes_returns_after_a_listener_call_from_another_thread)
{
    AwaitForChanges await;
    auto listener = await.createListener();
    // The worker holds its own copy of the listener. The pause lets the wait begin first as a
    // rule, but the case passes in either order because an earlier change is remembered.
    std::thread worker([listener] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        listener(std::string("any"), 1);
    });
    await.wait();
    worker.join();
    // A change before the wait is not lost, and a listener outlives its waiter.
    AwaitForChanges::Listener late = [] {
        // This waiter is destroyed when the lambda returns, so the call to late below must not
        // reach into it.
        AwaitForChanges early;
        early.onChange();
        early.wait();
        return early.createListener();
    }();
    late();
    AwaitForChanges never;
    // No listener is called here, so the wait runs out after 10 ms and reports false.
    BOOST_TEST(!never.waitFor(std::chrono::milliseconds(10)));
}

BOOST_AUTO_TEST_CASE(web_link_keys_are_read_from_the_query)
{
    const auto web = cli::parseWebLink(
        "cloudfs://transfer?username=a%40b.c&accesskey=x%2By%3D&expires=20260102030405&objid=0&direction=0"
        "&xsharetoken=&unknown=1&direction=1");
    BOOST_TEST(web.username == "a@b.c");
    BOOST_TEST(web.accesskey == "x+y=");
    BOOST_TEST(web.direction == "1"); // a later duplicate wins
    BOOST_TEST(web.backend.empty());
    BOOST_TEST(web.carriesCredentials());
    BOOST_TEST(web.directionWord() == "Upload");
    BOOST_TEST(cli::parseWebLink("cloudfs://x?direction=0").directionWord() == "Download");
    // A user name and an expiry are not enough without the access key.
    BOOST_TEST(!cli::parseWebLink("cloudfs://x?username=u&expires=1").carriesCredentials());
}

BOOST_AUTO_TEST_CASE(web_links_live_twelve_hours_past_their_time)
{
    const std::time_t made = util::fromFormattedString("20260102030405", "%Y%m%d%H%M%S");
    // Zero stands for a text that could not be read, and the offsets below would mean nothing on
    // top of it.
    BOOST_TEST_REQUIRE(made != 0);
    BOOST_TEST(!cli::isWebLinkExpired("20260102030405", made + 11 * 3600));
    // The limit itself still counts as live: 43200 seconds after the link's time passes, 43201
    // does not.
    BOOST_TEST(!cli::isWebLinkExpired("20260102030405", made + 12 * 3600));
    BOOST_TEST(cli::isWebLinkExpired("20260102030405", made + 12 * 3600 + 1));
    // An expiry that cannot be read counts as expired, whatever the current time.
    BOOST_TEST(cli::isWebLinkExpired("not a time", made));
}

BOOST_AUTO_TEST_CASE(access_key_decrypts_with_the_web_link_key_and_the_expiry)
{
    svc<SettingsManager>()->clear();
    const char* words[] = {"quovane", nullptr};
    svc<SettingsManager>()->fillRunArgs(1, words);
    // The same derivation vector pins the emulator's minting of web links.
    const crypto::EncProps props(false, crypto::AES_256_CBC, crypto::Vstring("plumvex427!"), crypto::Vstring("20260102030405"));
    // The 64 hexadecimal digits are the 32 key bytes of AES-256, and the 32 digits below are the
    // 16 bytes of a CBC iv. If the derivation changes, links minted elsewhere can no longer be
    // read.
    BOOST_TEST(props.key().toHexString() == "fea909e129951cdf7d4d4931a48f8ecf81f4d8f58bda4589f04802d31de22fd6");
    BOOST_TEST(props.iv().toHexString() == "7d4d4931a48f8ecfd245115505f63435");
    const auto accessKey = encryptForLink("1234567890", "plumvex427!", "20260102030405");
    BOOST_TEST(cli::decryptAccessKey(accessKey, "20260102030405") == "1234567890");
    // The key text is a setting with the web site's key as its default.
    svc<SettingsManager>()->setRunArg("WebLinkKey", "another key");
    const auto otherKey = encryptForLink("1234567890", "another key", "20260102030405");
    BOOST_TEST(cli::decryptAccessKey(otherKey, "20260102030405") == "1234567890");
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
