/*
 * Checks HashInterface on memory, files, parts of files and HMAC, against published digests and
 * the openssl command. A hasher takes data through update until digest closes it; the static hash,
 * hashFile and hmac do the whole job in one call. The pause between lookups of a digest name is a
 * static setting, so the case that shortens it sets it again at its end.
 */
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <boost/exception/errinfo_file_name.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/test/unit_test.hpp>

#include "crypto/CryptoTestTools.h"
#include "utils/Error.h"
#include "utils/HashInterface.h"

using qv::crypto::HashInterface;
using qv::crypto::Vstring;

BOOST_AUTO_TEST_SUITE(hash_interface)

struct DigestRow {
    std::string name;
    std::string data;
    // Lower case, as toHexString writes it.
    std::string hex;
};

BOOST_AUTO_TEST_CASE(digests_of_memory)
{
    const std::vector<DigestRow> rows = {
        {qv::crypto::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {qv::crypto::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {qv::crypto::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {qv::crypto::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.name << " " << row.data)
        {
            BOOST_TEST(HashInterface::hash(row.name, Vstring(row.data)).toHexString() == row.hex);
            HashInterface hasher(row.name);
            hasher.update(Vstring(row.data));
            BOOST_TEST(hasher.digest().toHexString() == row.hex);
            // The same 64 for each algorithm, though SHA-1 yields 20 bytes and MD5 16, so it does
            // not tell the length of digest().
            BOOST_TEST(hasher.digestSize() == 64u);
        }
    }
}

BOOST_AUTO_TEST_CASE(digest_is_final)
{
    HashInterface hasher(qv::crypto::SHA1);
    // Two pieces have to give the digest of "abc" in one piece.
    hasher.update("ab", 2);
    hasher.update("c", 1);
    const std::string first = hasher.digest().toHexString();
    // Asking again returns the same result; only further data is refused.
    BOOST_TEST(hasher.digest().toHexString() == first);
    BOOST_TEST(first == "a9993e364706816aba3e25717850c26c9cd0d89d");
    try {
        hasher.update("x", 1);
        BOOST_FAIL("no exception");
    } catch (const qv::AssertError& e) {
        BOOST_TEST(std::string(e.what()) == "Digest finalized");
    }
}

BOOST_AUTO_TEST_CASE(unknown_digest_name_is_retried_then_refused)
{
    // An unknown name is looked up repeatedly with a pause between tries, which would otherwise
    // slow this case.
    HashInterface::setLookupPause(std::chrono::milliseconds(1));
    try {
        HashInterface hasher("NO-SUCH-DIGEST");
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& e) {
        BOOST_TEST(std::string(e.what()) == "Unknown message digest NO-SUCH-DIGEST");
    }
    HashInterface::setLookupPause(std::chrono::milliseconds(1000));
}

BOOST_AUTO_TEST_CASE(file_digests_match_openssl_dgst)
{
    qv::test::ScratchDir dir;
    std::string content;
    // The running numbers 0,1,2, and so on make the content differ from place to place, so reading
    // from a wrong offset changes the digest.
    for (int i = 0; content.size() < 1200000; ++i)
        content += std::to_string(i) + ",";
    qv::test::writeFile(dir / "big", content);
    qv::test::writeFile(dir / "empty", "");

    const std::string big = (dir / "big").string();
    // With -r the digest comes first on the line, and SHA-1 takes 40 hex digits.
    const std::string dgst = qv::test::runCommand("openssl dgst -sha1 -r " + big);
    BOOST_TEST(HashInterface::hashFile(qv::crypto::SHA1, big).toHexString() == dgst.substr(0, 40));
    BOOST_TEST(HashInterface::hashFile(qv::crypto::SHA1, (dir / "empty").string()).toHexString() ==
               "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // A range: from an offset, a length, and a length that runs past the end.
    const auto range = [&](std::int64_t offset, std::int64_t length) {
        return HashInterface::hashFile(qv::crypto::SHA1, big, offset, length).toHexString();
    };
    // substr clamps a length that passes the end, which is the behaviour expected of hashFile.
    const auto expected = [&](std::size_t offset, std::size_t length) {
        return HashInterface::hash(qv::crypto::SHA1,
                                   Vstring(std::string_view(content).substr(offset, length)))
            .toHexString();
    };
    // Length 0 means up to the end of the file, not an empty range.
    BOOST_TEST(range(10, 0) == expected(10, std::string::npos));
    BOOST_TEST(range(700000, 5) == expected(700000, 5));
    BOOST_TEST(range(3, 600000) == expected(3, 600000));
    // The file holds about 1.2 million bytes, so this asks for far more than is left and gets the
    // digest of the remainder.
    BOOST_TEST(range(1000, 10000000) == expected(1000, std::string::npos));
}

BOOST_AUTO_TEST_CASE(missing_file_is_a_system_error_naming_the_path)
{
    qv::test::ScratchDir dir;
    const std::string path = (dir / "missing").string();
    try {
        HashInterface::hashFile(qv::crypto::SHA1, path);
        BOOST_FAIL("no exception");
    } catch (const std::system_error& e) {
        BOOST_TEST(e.code().value() == ENOENT);
        // The path is attached as error info and read from there, not searched for in the message.
        const std::string* name = boost::get_error_info<boost::errinfo_file_name>(e);
        BOOST_REQUIRE(name);
        BOOST_TEST(*name == path);
    }
    // The cast picks the overload that takes an open stream; a null one is refused with
    // AssertError and not a system error.
    BOOST_CHECK_THROW(HashInterface::hashFile(qv::crypto::SHA1, static_cast<std::FILE*>(nullptr)),
                      qv::AssertError);
}

BOOST_AUTO_TEST_CASE(hmac_known_answers)
{
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const std::vector<DigestRow> rows = {
        {"sha1", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        {"sha1", fox, "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9"},
        {qv::crypto::SHA256, fox, "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
        {qv::crypto::MD5, fox, "80070713463e7749b90c2dc24911e275"},
    };
    for (const auto& row : rows) {
        // The row without data also tests an empty key; the others use "key".
        const Vstring key(row.data.empty() ? "" : "key");
        BOOST_TEST(HashInterface::hmac(row.name, Vstring(row.data), key).toHexString() == row.hex);
    }
}

BOOST_AUTO_TEST_SUITE_END()
