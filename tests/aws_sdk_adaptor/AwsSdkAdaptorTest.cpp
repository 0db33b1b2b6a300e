/*
 * Drives the S3 adaptor and its helper functions against a local address that refuses connections,
 * so no case needs a real store. Settings are process-wide and go in as run arguments; the suite's
 * fixture sets its log folder and endpoint before each case, and shuts the SDK down and removes
 * the folder after it. Cases that look at the log find it by listing that folder. The handle pool
 * is process-wide too, so its case empties it before counting.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "aws_sdk_adaptor/AwsSdkAdaptor.h"
#include "aws_sdk_adaptor/CurlHandles.h"
#include "core/SettingsManager.h"

namespace {

namespace fs = std::filesystem;

// The settings service answers only after its run arguments are in.
struct AdaptorSettingsReady {
    AdaptorSettingsReady()
    {
        // There is no closing null here, so the count of 2 passed with the array has to match its
        // entries.
        const char* argv[] = {"test_aws_sdk_adaptor", "ConfigDir=none"};
        qv::svc<qv::SettingsManager>()->fillRunArgs(2, argv);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(AdaptorSettingsReady);

void adaptorSetting(const std::string& key, const std::string& value)
{
    qv::svc<qv::SettingsManager>()->setRunArg(key, value);
}

// A log folder of its own, and an endpoint where nothing listens.
struct AdaptorSetup {
    AdaptorSetup()
    {
        std::string pattern = (fs::temp_directory_path() / "qvadaptor.XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, hence the writable string; the path is
        // taken from it only afterwards.
        BOOST_REQUIRE(mkdtemp(pattern.data()));
        dir = pattern;
        adaptorSetting("LogDir", dir.string());
        adaptorSetting("S3Endpoint", "http://127.0.0.1:9");
        adaptorSetting("S3Region", "us-east-1");
    }
    ~AdaptorSetup()
    {
        // The log file lies in the folder, so the SDK is shut down before the folder is removed.
        // This also runs after cases that never set the SDK up or have already shut it down, so a
        // surplus shutdown has to be harmless.
        qv::awsShutdown();
        fs::remove_all(dir);
    }

    std::vector<fs::path> logFiles() const
    {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().string().ends_with(".s3.log"))
                files.push_back(entry.path());
        }
        return files;
    }

    // Exactly one log file must exist, even at a level that writes nothing: a silent log is an
    // empty file, not an absent one.
    std::string logText() const
    {
        const auto files = logFiles();
        BOOST_REQUIRE_EQUAL(files.size(), 1u);
        std::ifstream in(files.front());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(aws_sdk_adaptor, AdaptorSetup)

// Runs first: the set-up happens once per process.
BOOST_AUTO_TEST_CASE(switched_off_sdk_is_never_set_up)
{
    adaptorSetting("UseAwsSdk", "false");
    BOOST_TEST(!qv::AwsSdkAdaptor::init());
    BOOST_TEST(!qv::AwsSdkAdaptor::create);
    BOOST_TEST(logFiles().empty());
    // Asking a second time must give the same refusal, not a late set-up.
    BOOST_TEST(!qv::AwsSdkAdaptor::init());
}

BOOST_AUTO_TEST_CASE(log_level_words_and_the_log_file)
{
    struct Row {
        const char* level;
        bool logs;
    };
    // The words are matched whatever their case, as OFF and Trace show, and a word that is no
    // level, such as loud, is as silent as OFF.
    for (const Row row : {Row{"warning", true}, Row{"OFF", false}, Row{"loud", false}, Row{"Trace", true}}) {
        BOOST_TEST_CONTEXT(row.level)
        {
            adaptorSetting("AwsSdkLogLevel", row.level);
            qv::awsInit();
            // The four rows share one folder, so each set-up must leave a single, empty log file
            // although the row before may have written to its own.
            BOOST_TEST(logText().empty());
            const auto adaptor = qv::AwsSdkAdaptorImpl::create("AKIDEXAMPLE", "the secret key", "the session token");
            const auto result = adaptor->CreateMultipartUpload("qv-emulator-objects", "some/key");
            BOOST_TEST(result.value("ExceptionName", "") == "NetworkConnection");
            // The fallback is the opposite of the expected value, so a result without this member
            // fails the check; the bucket name case below does the same with true.
            BOOST_TEST(result.value("ShouldRetry", false));
            BOOST_TEST(result.contains("ExceptionMessage"));
            BOOST_TEST(!result.contains("uploadId"));
            const std::string text = logText();
            // The negation binds first: the log has text exactly when the row expects it.
            BOOST_TEST(!text.empty() == row.logs);
            if (row.logs)
                BOOST_TEST(text.find("[WARN]") != std::string::npos);
            BOOST_TEST(text.find("the secret key") == std::string::npos);
            BOOST_TEST(text.find("the session token") == std::string::npos);
            qv::awsShutdown();
        }
    }
}

BOOST_AUTO_TEST_CASE(bad_bucket_names_never_reach_the_network)
{
    const auto adaptor = qv::AwsSdkAdaptorImpl::create("id", "secret", "");
    // The slash and the question mark would end the host part of an address that starts with the
    // bucket name, so such a name is refused, and a retry could not help.
    const auto result = adaptor->CreateMultipartUpload("evil.host/x?", "key");
    BOOST_TEST(result.value("ExceptionName", "") == "InvalidBucketName");
    BOOST_TEST(!result.value("ShouldRetry", true));
    BOOST_CHECK_THROW(qv::s3::objectUrl("Bad_Bucket", "k"), std::invalid_argument);
}

BOOST_AUTO_TEST_CASE(object_addresses)
{
    adaptorSetting("S3Endpoint", "s3.example.com");
    // The key arrives already encoded and is not encoded again: %2F stays as it is and does not
    // become %252F.
    BOOST_TEST(qv::s3::objectUrl("my-bucket", "a%2Fb") == "https://my-bucket.s3.example.com/a%2Fb");
    BOOST_TEST(qv::s3::endpointOrigin() == "https://s3.example.com");
    adaptorSetting("S3Endpoint", "https://127.0.0.1:4443/");
    // With this endpoint the bucket moves from the host name into the path, and the endpoint's
    // closing slash is not doubled.
    BOOST_TEST(qv::s3::objectUrl("my-bucket", "k") == "https://127.0.0.1:4443/my-bucket/k");
    BOOST_TEST(qv::s3::endpointOrigin() == "https://127.0.0.1:4443");
}

BOOST_AUTO_TEST_CASE(protocol_pieces)
{
    BOOST_TEST(qv::s3::uriEncode("a b/c~d.e-f_g+h") == "a%20b%2Fc~d.e-f_g%2Bh");
    // The flag keeps slashes as separators; without it they become %2F, as in the line above.
    BOOST_TEST(qv::s3::uriEncode("dir/file name", true) == "dir/file%20name");
    BOOST_TEST(qv::s3::completeMultipartUploadXml({"\"e1\"", "\"e2\"", "\"e3\""}) ==
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>"
               "<Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
               "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part>"
               "<Part><PartNumber>3</PartNumber><ETag>\"e3\"</ETag></Part></CompleteMultipartUpload>");
    BOOST_TEST(qv::s3::completeMultipartUploadXml({"<x>&"}).find("<ETag>&lt;x&gt;&amp;</ETag>") != std::string::npos);
    // The last element of that name wins; an unclosed or reversed pair gives empty text.
    BOOST_TEST(qv::s3::xmlText("<a><Code>One</Code><Code>Two</Code></a>", "Code") == "Two");
    BOOST_TEST(qv::s3::xmlText("<Code>open only", "Code").empty());
    BOOST_TEST(qv::s3::xmlText("</Code>x<Code>", "Code").empty());
    BOOST_TEST(qv::s3::bareETag(" \"ABCdef\" ") == "abcdef");
    // A completion's result document may write the quotes as entities.
    BOOST_TEST(qv::s3::bareETag("&quot;ABCdef-3&quot;") == "abcdef-3");
    BOOST_TEST(qv::s3::bareETag("&quot;").empty());
}

// A handle given back serves the next request (its connections with it); no two holders ever get
// the same one, and the pool keeps only so many.
BOOST_AUTO_TEST_CASE(handles_are_kept_between_requests_up_to_a_bound)
{
    std::vector<qv::curl::Handle> held;
    // Handles left idle by earlier cases are taken out first, so that the idle counts below start
    // from zero.
    while (qv::curl::idleHandles() > 0)
        held.push_back(qv::curl::takeHandle());
    for (std::size_t i = 0; i < 2 * qv::curl::maxIdleHandles; ++i)
        held.push_back(qv::curl::takeHandle());
    std::set<CURL*> distinct;
    for (const auto& handle : held)
        distinct.insert(handle.get());
    BOOST_TEST(distinct.size() == held.size());
    CURL* const last = held.back().get();
    held.pop_back();
    BOOST_TEST(qv::curl::idleHandles() == 1u);
    // The temporary handle goes back at the end of this statement, so one handle is idle again.
    BOOST_TEST(qv::curl::takeHandle().get() == last);
    held.clear();
    // With a bound of N, at least 2N - 1 handles come back to a pool that already holds one; the
    // surplus is not kept.
    BOOST_TEST(qv::curl::idleHandles() == qv::curl::maxIdleHandles);
}

BOOST_AUTO_TEST_SUITE_END()
