// The stored form of a file's content: the filters that compress (LZMA-alone), digest and encrypt
// it in tokens on the way to object storage and undo it on the way back, the token and crypto
// method tables that name each form on the wire, the writer's recipe rule and the per-object key
// (HashKey) as it travels encrypted. Filters are used by the one thread that drives their
// pipeline; the tables are constant. Nothing here blocks beyond the source or sink it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ios>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/exception/error_info.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filter/symmetric.hpp>
#include <boost/iostreams/operations.hpp>

#include "core/CoreModule.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/HashInterface.h"

namespace qv::crypto {

// A failed stream step that reads as its own message: std::ios_base::failure would append the
// text of its error category.
class StreamFailure : public std::ios_base::failure {
public:
    explicit StreamFailure(const std::string& message) : std::ios_base::failure(message), m_message(message) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// The direction of a crypto filter that failed while closing: true when it was encrypting.
using errinfo_is_encryption = boost::error_info<struct tag_errinfo_is_encryption, bool>;

// Plain bytes per encrypted token.
inline constexpr std::size_t TOKEN_SIZE = 512000;
// The buffers in which the compressed layer is written and read.
inline constexpr std::size_t LZMA_BUFFER_SIZE = 16384;
// The most memory the decoder of a stored stream may use.
inline constexpr std::uint64_t LZMA_DECODER_MEMORY_LIMIT = 104857600;

// ---- Token and crypto methods

struct TokenMethodRow {
    std::int32_t code;
    std::string_view wireName;
    // False for the code that names no content form ("TokenUnknown").
    bool forContent;
    std::size_t tokenSize;
    bool compressed;
};

// Whose secret encrypts an object's HashKey.
enum class KeyPhrase { BASIC, USER_PASSWORD_HASH, USER_PERSONAL_KEY };

struct CryptoMethodRow {
    std::int32_t code;
    std::string_view wireName;
    // Null when the stored stream is not encrypted; "CryptoUnknown" has neither cipher nor phrase.
    const char* objectCipher;
    std::optional<KeyPhrase> keyPhrase;
};

// Indexed by code.
std::span<const TokenMethodRow> tokenMethods();
std::span<const CryptoMethodRow> cryptoMethods();
// The row of a wire name; null for a name outside the table.
const TokenMethodRow* findTokenMethod(std::string_view wireName);
const CryptoMethodRow* findCryptoMethod(std::string_view wireName);
// The row of a content form; throws "Unsupported TokenMethod <code>" for codes that name none.
const TokenMethodRow& contentTokenMethod(std::int32_t code);
// Throws "Unsupported CryptoMethod <code>" for "CryptoUnknown" and codes outside the table.
const CryptoMethodRow& contentCryptoMethod(std::int32_t code);

// ---- The writer's recipe

struct RecipeInput {
    bool folder = false;
    bool emptyFile = false;
    bool encrypted = false;
    // An encrypted-file object (type 300) rather than an ordinary file.
    bool encryptedFileObject = false;
    // The backup's encryption algorithm ("AES256", "DES-EDE3", "Auto").
    std::string algorithm = {};
    bool hasPersonalKey = false;
    bool compress = false;
};

struct Recipe {
    std::int32_t tokenMethod = 0;
    std::int32_t cryptoMethod = 0;
};

// The token and crypto methods of a new object. A triple-DES choice still holds for content that
// other clients read, but it is logged as a WARNING each time it is made.
Recipe chooseRecipe(const RecipeInput& input);

// ---- The per-object key

struct HashKeyCipher {
    Vstring password;
    Vstring salt;
};

// Password and salt of the HashKey of a crypto method. `userPhrase` is the UserPhrase of the
// secret the method's KeyPhrase names (unused for BASIC). Throws "Empty BasicPhrase" or
// "Empty UserPhrase" when a phrase the method needs is empty.
HashKeyCipher hashKeyCipher(std::int32_t cryptoMethod, const std::string& basicPhrase, const std::string& userPhrase);
// 16 key bytes become 32: one AES-256 message. Throws "HashKey encryption error: <cause>" and
// "Encode key hash generation failed".
Vstring encryptHashKey(const Vstring& hashKey, const HashKeyCipher& cipher);
// Throws "Cannot decrypt encrypted key: <cause>" for anything but a key of at most 16 bytes.
Vstring decryptHashKey(const Vstring& encryptedKey, const HashKeyCipher& cipher);

// The object cipher of a crypto method with the HashKey as password and salt; throws for a
// method that does not encrypt.
EncProps objectCipherProps(bool encrypt, std::int32_t cryptoMethod, const Vstring& hashKey);

// "<hex MD5 of the part digests>-<count>": the ETag of a multipart upload, from the part digests.
std::string multipartETag(std::span<const Vstring> partDigests);

// ---- Filters

// Tokenised encryption or decryption of a stream, pulled through a source or pushed into a sink.
// Each token of `tokenSize` plain bytes is one message (PKCS #7 padding, the context restarted
// with the same key and IV); a token size of 0 makes the whole stream one message. A copy starts
// afresh with its own context; close() makes a filter ready for the next stream.
class CryptoFilter {
public:
    using char_type = char;
    struct category : boost::iostreams::dual_use,
                      boost::iostreams::filter_tag,
                      boost::iostreams::multichar_tag,
                      boost::iostreams::closable_tag,
                      boost::iostreams::optimally_buffered_tag {};

    CryptoFilter(const EncProps& props, std::size_t tokenSize);
    CryptoFilter(const CryptoFilter& other);
    CryptoFilter& operator=(const CryptoFilter&) = delete;
    ~CryptoFilter();

    template <typename Source> std::streamsize read(Source& source, char* buffer, std::streamsize n)
    {
        return pull(buffer, std::size_t(n), [&source](char* into, std::size_t count) {
            return boost::iostreams::read(source, into, std::streamsize(count));
        });
    }

    // 0 once a refused write closed the filter: no byte of it goes anywhere.
    template <typename Sink> std::streamsize write(Sink& sink, const char* data, std::streamsize n)
    {
        return push(data, std::size_t(n), sinkOf(sink)) ? n : 0;
    }

    template <typename Device> void close(Device& device, std::ios_base::openmode)
    {
        finish(sinkOf(device));
    }

    std::streamsize optimal_buffer_size() const;

private:
    // Hands bytes on; returns how many the sink took.
    using Output = std::function<std::streamsize(const char*, std::size_t)>;
    // Fills up to `count` bytes; returns how many came, -1 at the end.
    using Input = std::function<std::streamsize(char*, std::size_t)>;

    template <typename Sink> static Output sinkOf(Sink& sink)
    {
        return [&sink](const char* data, std::size_t count) {
            return boost::iostreams::write(sink, data, std::streamsize(count));
        };
    }

    // False when the filter is closed and took nothing.
    bool push(const char* data, std::size_t n, const Output& output);
    void finish(const Output& output);
    std::streamsize pull(char* buffer, std::size_t n, const Input& input);

    struct Impl;
    PImpl<Impl> m_impl;
};

// Passes bytes through unchanged and digests exactly those that passed. Held by reference in a
// pipeline (boost::ref), so that the digest can be read once the pipeline has run.
class HashFilter {
public:
    using char_type = char;
    struct category : boost::iostreams::dual_use,
                      boost::iostreams::filter_tag,
                      boost::iostreams::multichar_tag,
                      boost::iostreams::optimally_buffered_tag {};

    explicit HashFilter(const std::string& digestName);
    HashFilter(const HashFilter&) = delete;
    HashFilter& operator=(const HashFilter&) = delete;

    template <typename Source> std::streamsize read(Source& source, char* buffer, std::streamsize n)
    {
        const std::streamsize got = boost::iostreams::read(source, buffer, n);
        if (got > 0)
            m_hash.update(buffer, std::size_t(got));
        return got;
    }

    template <typename Sink> std::streamsize write(Sink& sink, const char* data, std::streamsize n)
    {
        const std::streamsize taken = boost::iostreams::write(sink, data, n);
        if (taken > 0)
            m_hash.update(data, std::size_t(taken));
        return taken;
    }

    // Finishes the digest on the first call.
    const Vstring& digest() { return m_hash.digest(); }
    std::streamsize optimal_buffer_size() const { return std::streamsize(500 * m_hash.digestSize()); }

private:
    HashInterface m_hash;
};

// The legacy .lzma (LZMA-alone) layer over liblzma: the state of one direction.
class LzmaAloneCodec {
public:
    using char_type = char;
    enum class Mode { ENCODE, DECODE };

    // An encoder at an LZMA preset (0 to 9), or a decoder of .lzma and .xz under
    // LZMA_DECODER_MEMORY_LIMIT (the preset unused).
    LzmaAloneCodec(Mode mode, std::uint32_t preset);
    LzmaAloneCodec(const LzmaAloneCodec&) = delete;
    LzmaAloneCodec& operator=(const LzmaAloneCodec&) = delete;
    ~LzmaAloneCodec();

    // The symmetric-filter step: false once the stream has ended.
    bool filter(const char*& sourceBegin, const char* sourceEnd, char*& destBegin, char* destEnd, bool flush);
    // Ready for the next stream.
    void close();

private:
    struct State;
    PImpl<State> m_state;
};

// Compresses into the 13-byte-header .lzma form with the end marker.
class LzmaAloneCompressor : public boost::iostreams::symmetric_filter<LzmaAloneCodec> {
public:
    explicit LzmaAloneCompressor(std::uint32_t preset, std::streamsize bufferSize = LZMA_BUFFER_SIZE);
};

class LzmaAloneDecompressor : public boost::iostreams::symmetric_filter<LzmaAloneCodec> {
public:
    explicit LzmaAloneDecompressor(std::streamsize bufferSize = LZMA_BUFFER_SIZE);
};

} // namespace qv::crypto
