/*
 * Checks a file against a detached signature by streaming its content through OpenSSL's
 * digest-verify interface. The key is parsed and its kind checked first, then the context is
 * started, fed block by block and finalised. A failing step ends in refuse, which throws, so a
 * normal return means that the signature matched.
 */
#include "utils/SignatureVerifier.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "utils/Error.h"

namespace qv::crypto {

namespace {

constexpr std::size_t SIGNED_FILE_BLOCK = 65536;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// OpenSSL's error queue of this thread is emptied, so that no later failure reports these errors.
[[noreturn]] void refuse(const std::string& reason)
{
    ERR_clear_error();
    QV_THROW(std::runtime_error(reason));
}

std::unique_ptr<EVP_PKEY, PkeyFree> readPublicKey(std::string_view der)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PUBKEY moves the pointer it is given, hence the separate variable; the returned key
    // belongs to the caller.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &bytes, long(der.size())));
    if (!key)
        refuse("the signing public key cannot be read");
    const int type = EVP_PKEY_get_base_id(key.get());
    // RSA keys restricted to PSS have an id of their own and are refused here too.
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC)
        refuse("the signing public key is neither RSA nor EC");
    return key;
}

} // namespace

void verifyFileSignature(const std::string& file, std::string_view signature, std::string_view publicKeyDer)
{
    const auto key = readPublicKey(publicKeyDer);
    if (signature.empty())
        refuse("the signature is empty");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        refuse("the signature check cannot start");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        refuse(fmt::format("the signed file cannot be read: {}", std::strerror(errno)));
    std::array<char, SIGNED_FILE_BLOCK> block{};
    // The last read usually comes up short and sets the fail state, so gcount decides whether
    // bytes remain: 70000 bytes arrive as 65536 and then 4464.
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        if (EVP_DigestVerifyUpdate(context.get(), block.data(), std::size_t(in.gcount())) != 1)
            refuse("the signature check failed");
    }
    // A read error ends the loop just as the end of the file does; only bad() tells them apart.
    if (in.bad())
        refuse("the signed file cannot be read");
    // Mismatch gives 0 and other failures may give a negative value, so only 1 counts as success.
    if (EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size()) != 1)
        refuse("the signature does not match");
}

} // namespace qv::crypto
