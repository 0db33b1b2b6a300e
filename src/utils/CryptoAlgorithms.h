// Byte strings, password-derived cipher properties, the restartable cipher context, one-shot
// encryption, Base64 and the stored forms of the login password and the personal key. Objects here
// are not shared between threads; each upload, download or sign-in builds its own. Nothing blocks
// but the digest-name lookup, which may pause while OpenSSL's providers come up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/exception/error_info.hpp>

#include "core/CoreModule.h"
#include "utils/Constants.h"

typedef struct evp_cipher_st EVP_CIPHER;

namespace qv::crypto {

// Every OpenSSL error text of the failing thread, attached to a thrown cipher or digest failure.
using errinfo_crypto = boost::error_info<struct tag_errinfo_crypto, std::string>;

// Owned bytes. Copies are explicit (clone) because keys and whole buffers travel in these.
class Vstring : public std::vector<std::uint8_t> {
public:
    using Base = std::vector<std::uint8_t>;

    Vstring() = default;
    explicit Vstring(std::string_view text) : Base(text.begin(), text.end()) {}
    explicit Vstring(std::size_t count) : Base(count, 0) {}
    template <typename It> Vstring(It first, It last) : Base(first, last) {}
    Vstring(const Vstring&) = delete;
    Vstring& operator=(const Vstring&) = delete;
    Vstring(Vstring&&) noexcept = default;
    Vstring& operator=(Vstring&&) noexcept = default;
    ~Vstring() = default;

    Vstring clone() const { return Vstring(begin(), end()); }
    std::string toString() const { return std::string(begin(), end()); }
    std::string toHexString() const;
    // Empty for a text of odd length; throws for a character that is not a hex digit.
    static Vstring fromHexString(std::string_view text);
};

std::string base64(std::string_view text);
std::string base64(const Vstring& data);
// Throws std::runtime_error for a character outside the standard alphabet.
Vstring unbase64(std::string_view text);
Vstring unbase64(const Vstring& text);

// Key and IV from a password and a salt: PBKDF1 with SHA-1 (100 iterations), continued past the
// first digest by numbered blocks, byte for byte as the service and the other clients derive them.
class PasswordDeriveBytes {
public:
    PasswordDeriveBytes(const Vstring& password, const Vstring& salt);
    virtual ~PasswordDeriveBytes() = default;

    Vstring getBytes(std::size_t count);

private:
    Vstring block() const;

    Vstring m_baseValue;
    Vstring m_initialValue;
    Vstring m_firstOutput;
    std::uint64_t m_blockNumber = 0;
    std::uint64_t m_served = 0;
    std::uint64_t m_position = 0;
    std::uint32_t m_iterations = 100;
};

class EncProps {
public:
    EncProps(bool encrypt, std::string cipherName, const Vstring& password, const Vstring& salt);
    EncProps(const EncProps& other);
    EncProps& operator=(const EncProps& other);
    EncProps(EncProps&&) noexcept = default;
    EncProps& operator=(EncProps&&) noexcept = default;
    ~EncProps();

    bool isEncrypt() const { return m_encrypt; }
    const std::string& cipherName() const { return m_cipherName; }
    const Vstring& key() const { return m_key; }
    const Vstring& iv() const { return m_iv; }
    const EVP_CIPHER* cipher() const { return m_cipher.get(); }
    bool isIvRequired() const;
    std::size_t getBlockSize() const;

private:
    bool m_encrypt;
    std::string m_cipherName;
    Vstring m_key;
    Vstring m_iv;
    std::shared_ptr<EVP_CIPHER> m_cipher;
};

// One cipher context that serves many messages with the same key and IV; PKCS #7 padding always.
class Cryptor {
public:
    explicit Cryptor(const EncProps& props);
    Cryptor(const Cryptor&) = delete;
    Cryptor& operator=(const Cryptor&) = delete;
    ~Cryptor();

    // `out` must have room for `length` plus one block.
    std::size_t update(std::uint8_t* out, const std::uint8_t* in, std::size_t length);
    // `out` must have room for one block.
    std::size_t final(std::uint8_t* out);
    void resetContext();
    void cleanupContext();

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

// One whole message in the direction of `props`.
Vstring encrypt(const Vstring& data, const EncProps& props);

// The login password hash: MD5 bytes as undelimited decimal numbers; empty for an empty password.
std::string getPasswordHash(const std::string& password);

std::string encryptPersonalKey(const std::string& personalKey, const std::string& password);
std::string decryptPersonalKey(const std::string& storedForm, const std::string& password);

} // namespace qv::crypto
