// Key derivation from a password and a salt: the first 20 bytes are PBKDF1 with SHA-1 and 100
// iterations, SHA-1 applied 100 times to the password followed by the salt (computed once with
// Python's hashlib for this case).
#include <boost/test/unit_test.hpp>

#include "utils/CryptoAlgorithms.h"

BOOST_AUTO_TEST_CASE(PasswordDeriveBytesTest0)
{
    using qv::crypto::Vstring;
    qv::crypto::PasswordDeriveBytes derive(Vstring("password"), Vstring("salt"));
    BOOST_CHECK_EQUAL(derive.getBytes(20).toHexString(), "8333f080d0f0bf68768fbcb8b81fccbdb745ec6c");
}
