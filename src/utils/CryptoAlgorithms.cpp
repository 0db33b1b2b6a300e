/*
 * Derives keys and IVs from a password and a salt, runs OpenSSL ciphers with them, and converts
 * bytes to and from hex and base64. EncProps draws key and IV from one PasswordDeriveBytes, key
 * first, because each getBytes call continues where the last one stopped. Cryptor takes a context
 * through update calls and one final; after that, resetContext must come before further use.
 * encrypt wraps such a run and also decrypts, as the direction comes from EncProps. The personal
 * key functions build on it, with the password serving as salt too.
 */
#include "utils/CryptoAlgorithms.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <boost/assert.hpp>
#include <boost/exception/info.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "utils/Error.h"
#include "utils/HashInterface.h"
#include "utils/KeptByName.h"

namespace qv::crypto {

namespace {

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t SHA1_SIZE = 20;
// Shorter personal keys are filled up to this many bytes before encryption, so they all give a
// stored form of the same length.
constexpr std::size_t PERSONAL_KEY_PADDED_SIZE = 255;
constexpr std::uint64_t MAX_NUMBERED_BLOCK = 999;

// Every queued OpenSSL error of this thread, oldest first, at most 1,023 characters.
std::string takeOpensslErrors()
{
    std::string text;
    // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, so nothing
    // is left behind to show up in the report of a later failure.
    while (unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text += buffer.data();
    }
    if (text.size() > 1023)
        text.resize(1023);
    return text;
}

[[noreturn]] void throwCryptoError(const std::string& message)
{
    QV_THROW(boost::enable_error_info(std::runtime_error(message)) << errinfo_crypto(takeOpensslErrors()));
}

// Value of one hex digit in either case; any other character throws.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    QV_THROW(std::runtime_error("Invalid hex text"));
}

std::string base64Encode(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    // The exact final length: every started group of 3 bytes gives 4 characters.
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t count = std::min<std::size_t>(3, size - i);
        // Up to three bytes are packed into 24 bits from the top, and missing ones count as zero.
        // The bytes 4d 61 give 0x4d6100, whose 6-bit parts 19, 22 and 4 become "TWE"; the fourth
        // place lies beyond count and becomes '=', giving "TWE=".
        std::uint32_t group = std::uint32_t(data[i]) << 16;
        if (count > 1)
            group |= std::uint32_t(data[i + 1]) << 8;
        if (count > 2)
            group |= data[i + 2];
        for (std::size_t k = 0; k < 4; ++k)
            text += k <= count ? BASE64_ALPHABET[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
    return text;
}

Vstring base64Decode(std::string_view text)
{
    // The padding carries no data, so text with and without it decodes alike. A '=' in the middle,
    // a blank or a line break is not in the alphabet and throws below.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    Vstring bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (char c : text) {
        const auto pos = BASE64_ALPHABET.find(c);
        if (pos == std::string_view::npos)
            QV_THROW(std::runtime_error("Invalid base64 text"));
        bits = (bits << 6) | std::uint32_t(pos);
        bitCount += 6;
        // At most one byte becomes complete per character. Bits left at the end are dropped: "TWE"
        // brings 18 bits, which give two bytes and 2 unused bits. Older bits shifted out of the
        // top of the unsigned value have already been written.
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(std::uint8_t((bits >> bitCount) & 0xff));
        }
    }
    return bytes;
}

// Every file's key is made for a cipher looked up by name: ciphers once found are kept, as digests
// are. Never destroyed, since encryption may go on while the process exits.
std::shared_ptr<EVP_CIPHER> fetchCipher(const std::string& name)
{
    static auto* kept = new util::KeptByName<EVP_CIPHER>();
    if (auto cipher = kept->find(name))
        return cipher;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    if (!cipher) {
        // The failed lookup leaves errors in this thread's queue; without clearing them, a later
        // takeOpensslErrors would report them for an unrelated failure.
        ERR_clear_error();
        QV_THROW(std::runtime_error("Unknown cypher name " + name));
    }
    std::shared_ptr<EVP_CIPHER> found(cipher, EVP_CIPHER_free);
    kept->keep(name, found);
    return found;
}

std::string utcTimeText(std::time_t when)
{
    std::tm parts{};
    // gmtime_r fills the caller's struct, whereas gmtime returns a shared one that another thread
    // could overwrite.
    gmtime_r(&when, &parts);
    std::array<char, 32> buffer{};
    const auto size = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(buffer.data(), size);
}

// The prefix length of a stored personal key: the length of one time text, measured once.
std::size_t timePrefixLength()
{
    // 20 characters, as in "1970-01-01T00:00:00Z"; the length is the same for all years of four
    // digits, so the epoch can stand for them.
    static const std::size_t length = utcTimeText(0).size();
    return length;
}

// SHA-1 applied `rounds` times, in one digest context: a context made and a digest looked up
// per round cost more than the rounds themselves.
Vstring sha1Rounds(const Vstring& start, std::uint32_t rounds)
{
    Vstring value = start.clone();
    if (rounds == 0)
        return value;
    const auto md = fetchDigest(SHA1);
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    for (std::uint32_t i = 0; i < rounds; ++i) {
        unsigned int size = 0;
        // Initialising again restarts the same context, and each round hashes the digest of the
        // round before. A context that could not be allocated ends in the same exception as a
        // failed digest call.
        if (!ctx || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), value.data(), value.size()) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size == 0)
            QV_THROW(std::runtime_error("PasswordDeriveBytes failed"));
        value.assign(digest.begin(), digest.begin() + size);
    }
    return value;
}

} // namespace

std::string Vstring::toHexString() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size() * 2);
    for (std::uint8_t byte : *this) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

Vstring Vstring::fromHexString(std::string_view text)
{
    // Text of odd length gives an empty result, while a wrong character throws from hexDigit;
    // callers meet both outcomes.
    if (text.size() % 2 != 0)
        return {};
    Vstring bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(std::uint8_t(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])));
    return bytes;
}

std::string base64(std::string_view text)
{
    return base64Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string base64(const Vstring& data)
{
    return base64Encode(data.data(), data.size());
}

Vstring unbase64(std::string_view text)
{
    return base64Decode(text);
}

Vstring unbase64(const Vstring& text)
{
    return base64Decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

PasswordDeriveBytes::PasswordDeriveBytes(const Vstring& password, const Vstring& salt)
{
    // Only the digest of password followed by salt is kept. The repeated hashing waits for the
    // first getBytes call, which is when m_iterations is read.
    HashInterface initial(SHA1);
    initial.update(password);
    initial.update(salt);
    m_initialValue = initial.digest().clone();
}

// Computes the current 20-byte block without moving on: block 0 is the hash of the base value,
// block n the hash of n in decimal digits followed by the base value. A request that starts inside
// a block computes that block again.
Vstring PasswordDeriveBytes::block() const
{
    if (m_blockNumber == 0)
        return HashInterface::hash(SHA1, m_baseValue);
    BOOST_ASSERT_MSG(m_blockNumber <= MAX_NUMBERED_BLOCK, "PasswordDeriveBytes block limit");
    HashInterface numbered(SHA1);
    const std::string prefix = std::to_string(m_blockNumber);
    numbered.update(prefix.data(), prefix.size());
    numbered.update(m_baseValue);
    return numbered.digest().clone();
}

Vstring PasswordDeriveBytes::getBytes(std::size_t count)
{
    // An empty base value marks the first call. The constructor's hash and the one in block()
    // count as iterations too, hence the minus 2: with 100 iterations, 98 rounds run here.
    if (m_baseValue.empty())
        m_baseValue = sha1Rounds(m_initialValue, m_iterations > 2 ? m_iterations - 2 : 0);
    Vstring output(count);
    std::size_t filled = 0;
    while (filled < count) {
        const Vstring current = block();
        if (current.size() != SHA1_SIZE)
            QV_THROW(std::runtime_error("PasswordDeriveBytes failed"));
        const std::size_t remaining = SHA1_SIZE - m_position;
        // For a 32-byte key, the first call takes 20 bytes of block 0 and 12 of block 1, leaving
        // m_position at 12. A 16-byte IV then starts with the 8 bytes left in block 1, which are
        // replaced below by bytes 8 to 15 of the first output, and ends with 8 bytes of block 2.
        const std::size_t take = std::min(remaining, count - filled);
        std::copy_n(current.begin() + std::ptrdiff_t(m_position), take,
                    output.begin() + std::ptrdiff_t(filled));
        if (m_blockNumber == 0)
            m_firstOutput = output.clone();
        // A round that starts inside a block takes its head from the first output; the
        // service derives keys this way, so it stays.
        if (remaining != SHA1_SIZE && take != 0) {
            // The bytes copied end at byte 16 of the first output, so a larger take would start
            // before its beginning, and a shorter first output would be read past its end.
            BOOST_ASSERT_MSG(take <= 16 && m_firstOutput.size() >= 16,
                             "PasswordDeriveBytes request too long");
            std::copy_n(m_firstOutput.begin() + std::ptrdiff_t(16 - take), take, output.begin());
        }
        filled += take;
        m_position += take;
        m_served += take;
        if (m_position == SHA1_SIZE) {
            m_position = 0;
            ++m_blockNumber;
        }
    }
    return output;
}

// fetchCipher reads the m_cipherName member, as the parameter has been moved from by then. Members
// are initialised in the order of their declaration, not of this list, so the name has to be
// declared before the cipher.
EncProps::EncProps(bool encrypt, std::string cipherName, const Vstring& password, const Vstring& salt)
    : m_encrypt(encrypt), m_cipherName(std::move(cipherName)), m_cipher(fetchCipher(m_cipherName))
{
    PasswordDeriveBytes derive(password, salt);
    // The key has to be drawn before the IV: both come from one running sequence, so swapping the
    // calls would change both values.
    m_key = derive.getBytes(std::size_t(EVP_CIPHER_get_key_length(m_cipher.get())));
    if (m_key.empty())
        QV_THROW(std::runtime_error("create key failed"));
    const int ivLength = EVP_CIPHER_get_iv_length(m_cipher.get());
    if (ivLength > 0) {
        m_iv = derive.getBytes(std::size_t(ivLength));
        if (m_iv.empty())
            QV_THROW(std::runtime_error("create IV failed"));
    }
}

// Key and IV are cloned, so each object has its own bytes; the cipher is shared through its
// reference count.
EncProps::EncProps(const EncProps& other)
    : m_encrypt(other.m_encrypt), m_cipherName(other.m_cipherName), m_key(other.m_key.clone()),
      m_iv(other.m_iv.clone()), m_cipher(other.m_cipher)
{
}

EncProps& EncProps::operator=(const EncProps& other)
{
    if (this == &other)
        return *this;
    m_encrypt = other.m_encrypt;
    m_cipherName = other.m_cipherName;
    m_key = other.m_key.clone();
    m_iv = other.m_iv.clone();
    m_cipher = other.m_cipher;
    return *this;
}

EncProps::~EncProps() = default;

bool EncProps::isIvRequired() const
{
    return EVP_CIPHER_get_iv_length(m_cipher.get()) != 0;
}

std::size_t EncProps::getBlockSize() const
{
    return std::size_t(EVP_CIPHER_get_block_size(m_cipher.get()));
}

// The OpenSSL context and its state. alive is true from resetContext until cleanup, finished is
// set by cleanup, and updated records that update has run since the last reset.
struct Cryptor::Impl {
    explicit Impl(const EncProps& p) : props(p) {}
    ~Impl()
    {
        if (ctx)
            EVP_CIPHER_CTX_free(ctx);
    }

    void checkUsable() const
    {
        BOOST_ASSERT_MSG(alive, "Using cleaned up context");
        BOOST_ASSERT_MSG(!finished, "Using finished context");
    }

    void cleanup()
    {
        // Makes repeated calls harmless, as when the destructor follows final, and also covers the
        // time before a context exists.
        if (!alive)
            return;
        // Clears the context's contents but keeps its allocation, which resetContext can reuse;
        // only the destructor frees it.
        EVP_CIPHER_CTX_reset(ctx);
        alive = false;
        finished = true;
    }

    [[noreturn]] void fail(const std::string& message)
    {
        // Cleaning up first leaves the object marked as finished, so checkUsable catches any use
        // after the exception until resetContext runs.
        cleanup();
        throwCryptoError(message);
    }

    EVP_CIPHER_CTX* ctx = nullptr;
    // A reference, not a copy: the EncProps must outlive the Cryptor, and resetContext reads it
    // again.
    const EncProps& props;
    bool finished = false;
    bool updated = false;
    bool alive = false;
};

Cryptor::Cryptor(const EncProps& props) : m_impl(props)
{
    resetContext();
}

Cryptor::~Cryptor()
{
    cleanupContext();
}

void Cryptor::resetContext()
{
    if (!m_impl->ctx) {
        m_impl->ctx = EVP_CIPHER_CTX_new();
        if (!m_impl->ctx)
            throwCryptoError("init failed");
    } else {
        EVP_CIPHER_CTX_reset(m_impl->ctx);
    }
    // Set before the initialisation below, because cleanup, called by fail, returns at once while
    // alive is false.
    m_impl->alive = true;
    m_impl->finished = false;
    m_impl->updated = false;
    const EncProps& props = m_impl->props;
    const std::uint8_t* iv = props.isIvRequired() ? props.iv().data() : nullptr;
    if (EVP_CipherInit_ex2(m_impl->ctx, props.cipher(), props.key().data(), iv, props.isEncrypt() ? 1 : 0,
                           nullptr) != 1)
        m_impl->fail("init failed");
}

// Returns the number of bytes written, which can differ from length because the cipher holds back
// incomplete blocks. The output needs room for length plus one block.
std::size_t Cryptor::update(std::uint8_t* out, const std::uint8_t* in, std::size_t length)
{
    m_impl->checkUsable();
    m_impl->updated = true;
    // OpenSSL counts in int, so a larger buffer goes through in slices.
    constexpr std::size_t slice = std::size_t(1) << 30;
    std::size_t total = 0;
    // The body runs at least once, so empty input still makes one valid call with length 0.
    do {
        const std::size_t part = std::min(length, slice);
        int written = 0;
        if (EVP_CipherUpdate(m_impl->ctx, out + total, &written, in, int(part)) != 1)
            m_impl->fail("update failed");
        total += std::size_t(written);
        in += part;
        length -= part;
    } while (length > 0);
    return total;
}

// Writes what the cipher still holds, up to one block, and ends the run. When decrypting with a
// padded cipher, wrong padding makes this step fail.
std::size_t Cryptor::final(std::uint8_t* out)
{
    m_impl->checkUsable();
    BOOST_ASSERT_MSG(m_impl->updated, "Finalizing not updated context");
    int written = 0;
    if (EVP_CipherFinal_ex(m_impl->ctx, out, &written) != 1)
        m_impl->fail("final failed");
    m_impl->cleanup();
    return std::size_t(written);
}

void Cryptor::cleanupContext()
{
    m_impl->cleanup();
}

Vstring encrypt(const Vstring& data, const EncProps& props)
{
    Cryptor cryptor(props);
    // Block padding adds between 1 byte and a whole block: with AES, 32 bytes become 48. The
    // resize below cuts the buffer to what was really written, which is less than the input when
    // decrypting.
    Vstring output(data.size() + props.getBlockSize());
    std::size_t written = cryptor.update(output.data(), data.data(), data.size());
    written += cryptor.final(output.data() + written);
    output.resize(written);
    return output;
}

std::string getPasswordHash(const std::string& password)
{
    if (password.empty())
        return {};
    std::string text;
    // Each byte is written in decimal without leading zeros or separators, so the bytes 01 0a ff
    // would read "110255". The length of the text therefore varies with the digest.
    for (std::uint8_t byte : HashInterface::hash(MD5, Vstring(password)))
        text += std::to_string(unsigned(byte));
    return text;
}

std::string encryptPersonalKey(const std::string& personalKey, const std::string& password)
{
    std::string plain = personalKey;
    if (plain.size() < PERSONAL_KEY_PADDED_SIZE)
        plain.resize(PERSONAL_KEY_PADDED_SIZE, '\0');
    // The time text goes in front of the padded key: 20 + 255 = 275 bytes, which AES padding
    // brings to 288, or 576 hex characters. A key longer than 255 bytes is not cut and gives a
    // longer result.
    plain = utcTimeText(std::time(nullptr)) + plain;
    const EncProps props(true, AES_256_CBC, Vstring(password), Vstring(password));
    return encrypt(Vstring(plain), props).toHexString();
}

std::string decryptPersonalKey(const std::string& storedForm, const std::string& password)
{
    const EncProps props(false, AES_256_CBC, Vstring(password), Vstring(password));
    const std::string plain = encrypt(Vstring::fromHexString(storedForm), props).toString();
    // Skips the time text; substr throws std::out_of_range when the decrypted text is shorter than
    // that.
    const std::string key = plain.substr(timePrefixLength());
    // The key ends at the first zero byte, where the padding starts. Without one, as for a key of
    // 255 bytes or more, find returns npos and the whole rest is the key.
    return key.substr(0, key.find('\0'));
}

} // namespace qv::crypto
