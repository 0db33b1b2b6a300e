// The stored form of a personal key: it differs from the key and gives the key back with the same
// password (the NUL padding to 255 characters and the time prefix cut off again).
#include <exception>
#include <string>

#include <boost/test/unit_test.hpp>

#include "utils/CryptoAlgorithms.h"

BOOST_AUTO_TEST_CASE(PersonalKeyEncryption)
{
    const std::string pass = "385710294658301729465830";
    const std::string encPass = qv::crypto::encryptPersonalKey(pass, qv::crypto::getPasswordHash(pass));
    BOOST_TEST(pass != encPass);
    BOOST_TEST(encPass.find(pass) == std::string::npos);
    const std::string decodedPass = qv::crypto::decryptPersonalKey(encPass, qv::crypto::getPasswordHash(pass));
    BOOST_TEST(decodedPass == pass);
    // Another password never gives the key back: the padding check refuses it, or the bytes differ.
    const auto withOtherPassword = [&] {
        try {
            return qv::crypto::decryptPersonalKey(encPass, qv::crypto::getPasswordHash(pass + "x"));
        } catch (const std::exception&) {
            return std::string();
        }
    };
    BOOST_TEST(withOtherPassword() != pass);
}
