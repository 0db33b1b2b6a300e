/*
 * Runs whole uploads of single local files against the emulator and checks them from the calls it
 * logged. A case notes the log's last sequence number, uploads and waits for completion, then
 * reads the calls made after that number: a POST to /files announces the object, PUTs to the
 * bucket carry content, and a PUT to /files/{id} commits it. Where content was sent, stored bytes
 * are unpacked with the key from the announcing request and compared with the local file. The last
 * case collects console records instead of calls.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/MultipartUploadDAO.h"
#include "core/Signals.h"
#include "core/Uploader.h"
#include "integration_upload/UploadSupport.h"

using namespace qv;
using namespace qv::test;

namespace {

nlohmann::json createCalls(std::int64_t since)
{
    return callsOf(since, "POST", "/files");
}

// PUTs of parts and of single objects into the emulator's bucket.
nlohmann::json contentPuts(std::int64_t since)
{
    return callsStartingWith(since, "PUT", "/qv-emulator-objects/");
}

} // namespace

BOOST_AUTO_TEST_SUITE(single_file)

BOOST_AUTO_TEST_CASE(text_file_goes_up_compressed_and_encrypted_in_parts)
{
    const QFSObject folder = cloudFolder("/single/text");
    const auto path = makeTextFile("notes.txt", 25 * MIB);
    // Taken once the folder exists, so calls made for the folder stay out of the counts below.
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    const auto object = uploader->getObject();
    BOOST_REQUIRE(object);
    BOOST_TEST(object->getId() != 0);

    const auto creates = createCalls(since);
    BOOST_REQUIRE_EQUAL(creates.size(), 1U);
    const auto& body = creates[0].at("json");
    BOOST_TEST(body.at("recipe") == nlohmann::json({{"tokenMethod", "TokenX500KCompressed"},
                                                    {"cryptoMethod", "CryptoQuovaBinKey"},
                                                    {"compression", true}}));
    // The announced size is the plain one; encryptedSize is that of the compressed and encrypted
    // stream.
    BOOST_TEST(body.at("qfsObject").at("size") == 25 * MIB);
    const auto storedSize = body.at("encryptedSize").get<std::uint64_t>();
    // Random letters: LZMA keeps about three quarters, so the stored stream needs two parts.
    BOOST_TEST(storedSize > 10 * MIB);
    BOOST_TEST(storedSize < 25 * MIB);
    // 28 characters are a 20-byte SHA-1 digest in base64, and 32 are a 16-byte digest in hex.
    BOOST_TEST(body.at("sha1Signature").get<std::string>().size() == 28U);
    BOOST_TEST(body.at("eTag").get<std::string>().size() == 32U);
    BOOST_TEST(!body.at("encryptedHashKey").get<std::string>().empty());

    const auto puts = contentPuts(since);
    // Rounds up to whole 10 MiB parts: about 18.75 MiB stored gives two PUTs, the second one
    // shorter.
    BOOST_TEST(puts.size() == (storedSize + 10 * MIB - 1) / (10 * MIB));
    for (const auto& put : puts)
        BOOST_TEST(boost::contains(put.at("path").get<std::string>(), "partNumber="));
    const auto commits = callsOf(since, "PUT", fmt::format("/files/{}", object->getId()));
    BOOST_REQUIRE_EQUAL(commits.size(), 1U);
    // A multipart ETag ends in a dash and the number of parts, here "-2", unlike the 32 characters
    // announced before the upload.
    BOOST_TEST(boost::ends_with(commits[0].at("json").at("eTag").get<std::string>(), fmt::format("-{}", puts.size())));
    BOOST_TEST(commits[0].at("json").at("size") == storedSize);
    BOOST_TEST(commits[0].at("status") == 200);

    BOOST_TEST(unpackStored(object->getId(), body) == readLocal(path));
    // The resume record must be gone after success, or a later upload of this path could find it.
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
}

BOOST_AUTO_TEST_CASE(small_file_goes_up_in_one_put)
{
    // The SDK path sends every object as a multipart upload; the sink's own requests send one PUT.
    const SinkOwnRequests ownRequests;
    const QFSObject folder = cloudFolder("/single/small");
    // The seed differs from those of the other cases: content the cloud holds already would go up
    // without a PUT.
    const auto path = makeRandomFile("small.bin", 300000, 3);
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    const auto creates = createCalls(since);
    BOOST_REQUIRE_EQUAL(creates.size(), 1U);
    const auto& body = creates[0].at("json");
    BOOST_TEST(body.at("recipe").at("tokenMethod") == "TokenX500K");
    BOOST_TEST(body.at("recipe").at("compression") == false);

    const auto puts = contentPuts(since);
    BOOST_REQUIRE_EQUAL(puts.size(), 1U);
    BOOST_TEST(!boost::contains(puts[0].at("path").get<std::string>(), "partNumber="));
    // S3 starts and completes a multipart upload with POSTs, so having none confirms the single
    // PUT.
    BOOST_TEST(callsStartingWith(since, "POST", "/qv-emulator-objects/").empty());
    BOOST_TEST(unpackStored(uploader->getObject()->getId(), body) == readLocal(path));
}

BOOST_AUTO_TEST_CASE(unchanged_file_uploaded_again_sends_no_content)
{
    const QFSObject folder = cloudFolder("/single/again");
    const auto path = makeTextFile("again.txt", 200000, 5);
    const auto first = uploadAndWait(Uploader::create(), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(first), "");
    // Taken after the first upload, so the counts cover the second alone.
    const auto since = emulator().lastSeq();

    const auto second = uploadAndWait(Uploader::create(), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_REQUIRE_EQUAL(createCalls(since).size(), 1U);
    BOOST_TEST(contentPuts(since).empty());
    // No commit follows either: the announcement is enough when the content is already stored.
    BOOST_TEST(callsStartingWith(since, "PUT", "/files/").empty());
    // Shared content still gives each upload an object of its own.
    BOOST_TEST(second->getObject()->getId() != first->getObject()->getId());
}

BOOST_AUTO_TEST_CASE(empty_file_is_announced_without_recipe_or_content)
{
    const QFSObject folder = cloudFolder("/single/empty");
    const auto path = makeRandomFile("empty.txt", 0);
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    const auto creates = createCalls(since);
    BOOST_REQUIRE_EQUAL(creates.size(), 1U);
    const auto& body = creates[0].at("json");
    // With zero bytes there is no stream to describe, so the fields about the stored form are
    // absent, not zero.
    BOOST_TEST(!body.contains("recipe"));
    BOOST_TEST(!body.contains("encryptedSize"));
    BOOST_TEST(!body.contains("eTag"));
    BOOST_TEST(contentPuts(since).empty());
}

BOOST_AUTO_TEST_CASE(missing_file_completes_at_once_with_the_error)
{
    const QFSObject folder = cloudFolder("/single/missing");
    // Nothing creates this path. The wait still returns, because a failed upload signals
    // completion too.
    const auto uploader = uploadAndWait(Uploader::create(), scratchDir() / "local" / "nothing-here", folder);
    BOOST_TEST(errorOf(uploader) == "File is lost");
    BOOST_TEST(!uploader->getObject());
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(console)

BOOST_AUTO_TEST_CASE(console_names_the_upload_credentials_without_their_secrets)
{
    const QFSObject folder = cloudFolder("/console/secrets");
    const auto path = makeRandomFile("console.bin", 20000, 7);
    std::mutex mutex;
    std::vector<std::string> lines;
    // Declared after the mutex and the lines, so it disconnects before they are destroyed.
    boost::signals2::scoped_connection printing = batchPrint.connect([&](const nlohmann::json& record) {
        std::lock_guard lock(mutex);
        // Strings are kept raw, since dump() would add quotes and escapes and the exact
        // comparisons below would fail.
        lines.push_back(record.is_string() ? record.get<std::string>() : record.dump());
    });
    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    // The slot is still connected here, so the lock keeps a late record from changing the vector
    // during the searches.
    std::lock_guard lock(mutex);
    const auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    // Compares whole lines, so a secret printed in place of the placeholder fails; the key id
    // below may show its value.
    BOOST_TEST(has("AWS_SECRET_ACCESS_KEY=\"<hidden>\""));
    BOOST_TEST(has("AWS_SESSION_TOKEN=\"<hidden>\""));
    BOOST_TEST(std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return boost::starts_with(line, "AWS_ACCESS_KEY_ID=\"EMU"); }));
    BOOST_TEST(std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return boost::starts_with(line, "Uploaded new file "); }));
}

BOOST_AUTO_TEST_SUITE_END()
