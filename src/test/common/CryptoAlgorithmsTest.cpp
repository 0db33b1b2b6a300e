// The one-shot ciphers under both names the daemon uses: a short text whose length is a multiple
// of neither block size changes when encrypted (padded to whole blocks) and comes back whole.
#include <string>

#include <boost/test/unit_test.hpp>
#include <openssl/crypto.h>

#include "utils/CryptoAlgorithms.h"

namespace qv::selftest::cipher_strings {

// Password and salt from which the cipher properties derive key and IV, and the plain text.
inline constexpr const char* KEY_TEXT = "385710294658301729465830";
inline constexpr const char* IV_TEXT = "61840297";
inline constexpr const char* PLAIN_TEXT = "Hello World What the deuce";

// Encrypts and decrypts the plain text with `cipherName`: the padded cipher text is `paddedSize`
// bytes long and differs from the plain text, and decrypting it gives the plain text back.
inline bool roundTrip(const char* cipherName, std::size_t paddedSize)
{
    using qv::crypto::EncProps;
    using qv::crypto::Vstring;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    const Vstring key(KEY_TEXT);
    const Vstring iv(IV_TEXT);
    const Vstring plainBytes(PLAIN_TEXT);
    const Vstring encBytes = qv::crypto::encrypt(plainBytes, EncProps(true, cipherName, key, iv));
    const Vstring decodedBytes = qv::crypto::encrypt(encBytes, EncProps(false, cipherName, key, iv));
    return plainBytes != encBytes && encBytes.size() == paddedSize && decodedBytes == plainBytes;
}

} // namespace qv::selftest::cipher_strings

BOOST_AUTO_TEST_CASE(AES_String)
{
    BOOST_TEST(qv::selftest::cipher_strings::roundTrip(qv::crypto::AES_256_CBC, 32));
}

BOOST_AUTO_TEST_CASE(DES_String)
{
    BOOST_TEST(qv::selftest::cipher_strings::roundTrip(qv::crypto::DES_EDE3_ECB, 32));
}
