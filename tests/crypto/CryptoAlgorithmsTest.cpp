/*
 * Checks key derivation, encryption, base64, hex text, the password hash and the stored personal
 * key against references made elsewhere: fixed answers, a Python script and the openssl command.
 * The first argument of EncProps sets the direction, true to encrypt and false to decrypt, and the
 * same encrypt() call then serves both. The cases that start a tool need python3 or openssl on the
 * path, and the script is found through QV_SOURCE_DIR or else the current folder.
 */
#include <algorithm>
#include <cctype>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "crypto/CryptoTestTools.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Error.h"
#include "utils/HashInterface.h"

using qv::crypto::EncProps;
using qv::crypto::Vstring;
using qv::test::opensslEncrypt;
using qv::test::thrownText;

namespace {

// Keeps empty fields, so a row that ends in a tab because its IV is empty still has its full
// number of fields: "a\t" gives "a" and "".
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (auto tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// "YYYY-MM-DDTHH:MM:SSZ"
bool isUtcTimeText(const std::string& text)
{
    // A d stands for one digit and every other character for itself; only the form is checked, so
    // month 99 would pass.
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters because isdigit is undefined for a negative char.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    }
    return true;
}

} // namespace

BOOST_AUTO_TEST_SUITE(crypto_algorithms)

// The reference rows come from tests/crypto/derive_vectors.py, a hashlib-only rendering of the
// derivation steps, run here so that its table and this check cannot drift apart.
BOOST_AUTO_TEST_CASE(derived_keys_match_independent_script)
{
    const std::string output =
        qv::test::runCommand("python3 " + qv::test::sourceDir() + "/tests/crypto/derive_vectors.py");
    std::istringstream lines(output);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
        const auto f = splitTabs(line);
        BOOST_REQUIRE_EQUAL(f.size(), 5u);
        // Columns are the cipher name, then password, salt, expected key and expected IV in hex.
        const EncProps props(true, f[0], Vstring::fromHexString(f[1]), Vstring::fromHexString(f[2]));
        BOOST_TEST_CONTEXT(line)
        {
            BOOST_TEST(props.key().toHexString() == f[3]);
            BOOST_TEST(props.iv().toHexString() == f[4]);
        }
        ++rows;
    }
    // Without a minimum, a script that printed nothing would pass with no row compared.
    BOOST_TEST(rows >= 7);
}

BOOST_AUTO_TEST_CASE(derivation_is_pbkdf1_in_its_first_block)
{
    // PBKDF1-SHA1 of "password"/"salt" with 100 iterations, a fixed vector pasted from
    // derive_vectors.py, so a broken python3 cannot hide a regression.
    const EncProps aes(true, qv::crypto::AES_256_CBC, Vstring("password"), Vstring("salt"));
    BOOST_TEST(aes.key().toHexString() == "83316c247f4447088951ecccc040381866c2cbeb8281f3813954518c624473bc");
    BOOST_TEST(aes.iv().toHexString() == "768fbcb8b81fccbdfeef448167ee04d1");
    BOOST_TEST(aes.isIvRequired());
    BOOST_TEST(aes.getBlockSize() == 16u);
    // The IV does not follow on from the end of the key: its first 8 bytes repeat key bytes 8 to
    // 15, here 768fbcb8b81fccbd.
    BOOST_TEST(Vstring(aes.iv().begin(), aes.iv().begin() + 8).toHexString() ==
               Vstring(aes.key().begin() + 8, aes.key().begin() + 16).toHexString());

    // ECB chains no blocks and so takes no IV.
    const EncProps des(true, qv::crypto::DES_EDE3_ECB, Vstring("password"), Vstring("salt"));
    BOOST_TEST(des.key().size() == 24u);
    BOOST_TEST(des.iv().empty());
    BOOST_TEST(!des.isIvRequired());
    BOOST_TEST(des.getBlockSize() == 8u);
}

// Keys and digests share the digests looked up once: made on many threads at once, each equals
// the known answer made alone.
BOOST_AUTO_TEST_CASE(keys_and_digests_made_on_many_threads_at_once_match_the_known_answers)
{
    constexpr int threads = 8;
    constexpr int rounds = 40;
    std::vector<std::future<int>> results;
    for (int t = 0; t < threads; ++t) {
        // The async policy forces real threads, where a deferred task would run one after another
        // inside get(). Workers only count matches, as Boost.Test assertions are not meant for
        // concurrent use; the main thread checks the totals.
        results.push_back(std::async(std::launch::async, [] {
            int right = 0;
            for (int i = 0; i < rounds; ++i) {
                const EncProps aes(true, qv::crypto::AES_256_CBC, Vstring("password"), Vstring("salt"));
                right += aes.key().toHexString() == "83316c247f4447088951ecccc040381866c2cbeb8281f3813954518c624473bc" &&
                         aes.iv().toHexString() == "768fbcb8b81fccbdfeef448167ee04d1";
                right += qv::crypto::HashInterface::hash(qv::crypto::SHA1, Vstring("abc")).toHexString() ==
                         "a9993e364706816aba3e25717850c26c9cd0d89d";
                right += qv::crypto::HashInterface::hash(qv::crypto::MD5, Vstring("abc")).toHexString() ==
                         "900150983cd24fb0d6963f7d28e17f72";
            }
            return right;
        }));
    }
    // Three comparisons a round over 40 rounds make 120 for each thread.
    for (auto& result : results)
        BOOST_TEST(result.get() == 3 * rounds);
}

BOOST_AUTO_TEST_CASE(unknown_cipher_fails_at_once)
{
    BOOST_TEST(thrownText([] { EncProps(true, "NO-SUCH-CIPHER", Vstring("a"), Vstring("b")); }) ==
               "Unknown cypher name NO-SUCH-CIPHER");
}

// Chosen for their lengths: nothing, less than a block, exactly one AES block, and 1004 bytes
// whose leading NULs would cut short any handling as a C string.
const std::vector<std::string> plainTexts{std::string(), std::string("x"), std::string(16, 'a'),
                                          std::string(1000, '\0') + "tail"};
const std::vector<const char*> cipherNames{qv::crypto::AES_256_CBC, qv::crypto::DES_EDE3_ECB};

// The product of both lists gives 4 x 2 = 8 cases.
BOOST_DATA_TEST_CASE(encryption_matches_openssl_enc,
                     boost::unit_test::data::make(plainTexts) * boost::unit_test::data::make(cipherNames),
                     plain, cipher)
{
    const EncProps enc(true, cipher, Vstring("pw"), Vstring("salt"));
    const Vstring sealed = qv::crypto::encrypt(Vstring(plain), enc);
    BOOST_TEST(sealed.toString() == opensslEncrypt(enc, plain));
    BOOST_TEST(sealed.size() % enc.getBlockSize() == 0u);
    // Padding adds at least one byte, and a whole block when the text already fills its last one:
    // with AES, 0 bytes become 16, 16 become 32 and 1004 become 1008.
    BOOST_TEST(sealed.size() > plain.size());

    const EncProps dec(false, cipher, Vstring("pw"), Vstring("salt"));
    BOOST_TEST(qv::crypto::encrypt(sealed, dec).toString() == plain);
}

BOOST_AUTO_TEST_CASE(decrypting_nothing_fails_with_openssl_text)
{
    const EncProps dec(false, qv::crypto::AES_256_CBC, Vstring("pw"), Vstring("salt"));
    try {
        // Even an empty message encrypts to one block of padding, so decrypting zero bytes leaves
        // the final step without a block to check.
        qv::crypto::encrypt(Vstring(), dec);
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& e) {
        BOOST_TEST(std::string(e.what()) == "final failed");
        // The OpenSSL text travels as error info attached to the exception, while what() names
        // only the step that failed.
        const std::string* detail = boost::get_error_info<qv::crypto::errinfo_crypto>(e);
        BOOST_REQUIRE(detail);
        BOOST_TEST(!detail->empty());
        BOOST_TEST(detail->size() <= 1023u);
    }
}

BOOST_AUTO_TEST_CASE(cryptor_serves_several_messages_and_guards_its_states)
{
    const EncProps enc(true, qv::crypto::AES_256_CBC, Vstring("pw"), Vstring("salt"));
    qv::crypto::Cryptor cryptor(enc);
    const Vstring expected = qv::crypto::encrypt(Vstring("message"), enc);
    for (int round = 0; round < 2; ++round) {
        // Room for the input plus one block of padding. The 7 bytes end as a single block, so n is
        // 16 after final and the resize drops the rest.
        Vstring out(7 + 16);
        const std::uint8_t* in = reinterpret_cast<const std::uint8_t*>("message");
        std::size_t n = cryptor.update(out.data(), in, 7);
        n += cryptor.final(out.data() + n);
        out.resize(n);
        BOOST_TEST(out.toHexString() == expected.toHexString());
        std::uint8_t tail[16];
        // After final the context accepts no second final until resetContext, which also readies
        // it for the next round with the same key.
        BOOST_TEST(thrownText([&] { cryptor.final(tail); }) == "Using cleaned up context");
        cryptor.resetContext();
    }
    std::uint8_t tail[16];
    // The last reset left the context fresh, so the refusal now has another text: final needs an
    // update before it. The refused call changes nothing, and the next one fails too.
    BOOST_TEST(thrownText([&] { cryptor.final(tail); }) == "Finalizing not updated context");
    BOOST_CHECK_THROW(cryptor.final(tail), qv::AssertError);
}

struct Base64Row {
    std::string bytes;
    std::string text;
};

BOOST_AUTO_TEST_CASE(base64_known_answers)
{
    // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63 and so cover + and /. Rows
    // with a NUL give their length, since a bare literal would end there.
    const std::vector<Base64Row> rows = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("ab\0", 3), "YWIA"},
        {std::string("a\0", 2), "YQA="},
    };
    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.text)
        {
            BOOST_TEST(qv::crypto::base64(row.bytes) == row.text);
            BOOST_TEST(qv::crypto::base64(Vstring(row.bytes)) == row.text);
            BOOST_TEST(qv::crypto::unbase64(row.text).toString() == row.bytes);
            BOOST_TEST(qv::crypto::unbase64(Vstring(row.text)).toString() == row.bytes);
        }
    }
    // Missing = signs are accepted, but a line break or the URL-safe character - is an error.
    BOOST_TEST(qv::crypto::unbase64(std::string_view("Zm9vYg")).toString() == "foob");
    BOOST_TEST(qv::crypto::unbase64(std::string_view("YQA")).toString() == std::string("a\0", 2));
    BOOST_CHECK_THROW(qv::crypto::unbase64(std::string_view("Zm9v\nYg==")), std::runtime_error);
    BOOST_CHECK_THROW(qv::crypto::unbase64(std::string_view("Zm-v")), std::runtime_error);
}

BOOST_AUTO_TEST_CASE(hex_text_forms)
{
    BOOST_TEST(Vstring(std::string("\x00\x0f\xa0\xff", 4)).toHexString() == "000fa0ff");
    BOOST_TEST(Vstring::fromHexString("aBcD").toHexString() == "abcd");
    // An odd number of digits gives an empty result, whereas a wrong digit in text of even length
    // throws.
    BOOST_TEST(Vstring::fromHexString("abc").empty());
    BOOST_TEST(Vstring::fromHexString("").empty());
    BOOST_CHECK_THROW(Vstring::fromHexString("zz"), std::runtime_error);
    const Vstring original("abc");
    const Vstring copy = original.clone();
    BOOST_TEST(copy.toString() == "abc");
    BOOST_TEST(Vstring(std::size_t(3)).toHexString() == "000000");
}

BOOST_AUTO_TEST_CASE(password_hash_known_answers)
{
    // MD5 bytes as decimals, computed with Python's hashlib.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"password", "957720459901671012142913139222184130207153"},
        {"a", "12193117185192241182168491951532261051193897"},
        {"\xc3\xa4", "13225183281351623716219911807211119022969"},
    };
    for (const auto& [password, hash] : rows)
        BOOST_TEST(qv::crypto::getPasswordHash(password) == hash);
}

BOOST_AUTO_TEST_CASE(personal_key_round_trip_and_stored_layout)
{
    const std::string password = qv::crypto::getPasswordHash("secret");
    const std::string stored = qv::crypto::encryptPersonalKey("my personal key", password);
    // 20 characters of time and 255 of key make 275 bytes, padded to 18 blocks or 288 bytes, which
    // is 576 hex digits.
    BOOST_TEST(stored.size() == 576u);
    BOOST_TEST(std::all_of(stored.begin(), stored.end(),
                           [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    BOOST_TEST(qv::crypto::decryptPersonalKey(stored, password) == "my personal key");

    // openssl reads the stored form back: a UTC time, then the key padded with NULs to 255 bytes.
    const EncProps props(false, qv::crypto::AES_256_CBC, Vstring(password), Vstring(password));
    const std::string plain = opensslEncrypt(props, Vstring::fromHexString(stored).toString(), true);
    BOOST_REQUIRE_EQUAL(plain.size(), 275u);
    BOOST_TEST(isUtcTimeText(plain.substr(0, 20)));
    // The key has 15 characters, so 240 NULs fill the field of 255.
    BOOST_TEST(plain.substr(20) == "my personal key" + std::string(240, '\0'));
}

BOOST_AUTO_TEST_CASE(personal_key_edges)
{
    const std::string password = qv::crypto::getPasswordHash("secret");
    // The longest key that fits, leaving no NUL to mark its end; the different first letter would
    // reveal a shifted result.
    std::string longKey(255, 'k');
    longKey[0] = 'L';
    BOOST_TEST(qv::crypto::decryptPersonalKey(qv::crypto::encryptPersonalKey(longKey, password), password) ==
               longKey);
    // NUL is the filler, so reading back stops at the first one and the rest of such a key is
    // lost.
    const std::string withNul("ab\0cd", 5);
    BOOST_TEST(qv::crypto::decryptPersonalKey(qv::crypto::encryptPersonalKey(withNul, password), password) ==
               "ab");
    const std::string stored = qv::crypto::encryptPersonalKey("key", password);
    BOOST_CHECK_THROW(qv::crypto::decryptPersonalKey("not hex at all!", password), std::runtime_error);
    // One digit less leaves 575, an odd count, and the error is the same as for decrypting an
    // empty message.
    BOOST_TEST(thrownText([&] { qv::crypto::decryptPersonalKey(stored.substr(1), password); }) ==
               "final failed");
}

BOOST_AUTO_TEST_SUITE_END()
