#include "utils/IostreamsFilterCrypto.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/exception/info.hpp>
#include <fmt/format.h>
#include <lzma.h>

#include "core/Log.h"
#include "utils/Error.h"

namespace qv::crypto {

namespace {

constexpr std::array<TokenMethodRow, 5> TOKEN_METHODS{{
    {0, "TokenNone", true, 0, false},
    {1, "TokenUnknown", false, 0, false},
    {2, "TokenX500KCompressed", true, TOKEN_SIZE, true},
    {3, "TokenX500K", true, TOKEN_SIZE, false},
    {4, "TokenNoneCompressed", true, 0, true},
}};

const std::array<CryptoMethodRow, 6> CRYPTO_METHODS{{
    {0, "CryptoUnknown", nullptr, std::nullopt},
    {1, "CryptoNone", nullptr, KeyPhrase::BASIC},
    {2, "CryptoUserBin3DESKey", DES_EDE3_ECB, KeyPhrase::USER_PASSWORD_HASH},
    {3, "CryptoUserBinKey", AES_256_CBC, KeyPhrase::USER_PERSONAL_KEY},
    {4, "CryptoQVV3DESKey", DES_EDE3_ECB, KeyPhrase::BASIC},
    {5, "CryptoQuovaBinKey", AES_256_CBC, KeyPhrase::BASIC},
}};

constexpr std::size_t HASH_KEY_SIZE = 16;

[[noreturn]] void throwStreamFailure(const std::string& message)
{
    QV_THROW(StreamFailure(message));
}

} // namespace

// ---- Tables and the recipe

std::span<const TokenMethodRow> tokenMethods()
{
    return TOKEN_METHODS;
}

std::span<const CryptoMethodRow> cryptoMethods()
{
    return CRYPTO_METHODS;
}

const TokenMethodRow* findTokenMethod(std::string_view wireName)
{
    const auto found = std::find_if(TOKEN_METHODS.begin(), TOKEN_METHODS.end(),
                                    [&](const TokenMethodRow& row) { return row.wireName == wireName; });
    return found == TOKEN_METHODS.end() ? nullptr : &*found;
}

const CryptoMethodRow* findCryptoMethod(std::string_view wireName)
{
    const auto found = std::find_if(CRYPTO_METHODS.begin(), CRYPTO_METHODS.end(),
                                    [&](const CryptoMethodRow& row) { return row.wireName == wireName; });
    return found == CRYPTO_METHODS.end() ? nullptr : &*found;
}

const TokenMethodRow& contentTokenMethod(std::int32_t code)
{
    if (code < 0 || std::size_t(code) >= TOKEN_METHODS.size() || !TOKEN_METHODS[std::size_t(code)].forContent)
        QV_THROW(std::runtime_error(fmt::format("Unsupported TokenMethod {}", code)));
    return TOKEN_METHODS[std::size_t(code)];
}

const CryptoMethodRow& contentCryptoMethod(std::int32_t code)
{
    if (code <= 0 || std::size_t(code) >= CRYPTO_METHODS.size())
        QV_THROW(std::runtime_error(fmt::format("Unsupported CryptoMethod {}", code)));
    return CRYPTO_METHODS[std::size_t(code)];
}

Recipe chooseRecipe(const RecipeInput& input)
{
    if (input.folder)
        return {0, 1};
    if (input.emptyFile)
        return {1, 0};
    if (!input.encrypted)
        return {input.compress ? 4 : 0, 1};
    const bool tripleDes = input.algorithm == DES_EDE3_ECB;
    Recipe recipe;
    recipe.tokenMethod = input.compress ? 2 : 3;
    if (input.encryptedFileObject)
        recipe.cryptoMethod = tripleDes || !input.hasPersonalKey ? 2 : 3;
    else
        recipe.cryptoMethod = tripleDes ? 4 : 5;
    if (contentCryptoMethod(recipe.cryptoMethod).objectCipher == std::string_view(DES_EDE3_ECB))
        QV_WARNING("Object written with triple DES ({}): {}", CRYPTO_METHODS[std::size_t(recipe.cryptoMethod)].wireName,
                   tripleDes ? "the backup's encryption algorithm is DES-EDE3" : "there is no personal key");
    return recipe;
}

// ---- The per-object key

HashKeyCipher hashKeyCipher(std::int32_t cryptoMethod, const std::string& basicPhrase, const std::string& userPhrase)
{
    const auto& row = contentCryptoMethod(cryptoMethod);
    if (basicPhrase.empty())
        QV_THROW(std::runtime_error("Empty BasicPhrase"));
    if (row.keyPhrase == KeyPhrase::BASIC)
        return {Vstring(basicPhrase), Vstring(basicPhrase)};
    if (userPhrase.empty())
        QV_THROW(std::runtime_error("Empty UserPhrase"));
    return {Vstring(userPhrase), Vstring(basicPhrase)};
}

Vstring encryptHashKey(const Vstring& hashKey, const HashKeyCipher& cipher)
{
    Vstring encrypted;
    try {
        encrypted = encrypt(hashKey, EncProps(true, AES_256_CBC, cipher.password, cipher.salt));
    } catch (const std::exception& e) {
        QV_THROW(std::runtime_error(fmt::format("HashKey encryption error: {}", e.what())));
    }
    if (encrypted.empty())
        QV_THROW(std::runtime_error("Encode key hash generation failed"));
    return encrypted;
}

Vstring decryptHashKey(const Vstring& encryptedKey, const HashKeyCipher& cipher)
{
    Vstring key;
    try {
        key = encrypt(encryptedKey, EncProps(false, AES_256_CBC, cipher.password, cipher.salt));
    } catch (const std::exception& e) {
        // The cause (a wrong phrase gives "final failed") is what tells a user's key from damage.
        QV_THROW(std::runtime_error(fmt::format("Cannot decrypt encrypted key: {}", e.what())));
    }
    if (key.size() > HASH_KEY_SIZE)
        QV_THROW(std::runtime_error(fmt::format("Cannot decrypt encrypted key: {} bytes, longer than a key", key.size())));
    return key;
}

EncProps objectCipherProps(bool encrypt, std::int32_t cryptoMethod, const Vstring& hashKey)
{
    const auto& row = contentCryptoMethod(cryptoMethod);
    if (!row.objectCipher)
        QV_THROW(std::runtime_error(fmt::format("{} stores content unencrypted", row.wireName)));
    return EncProps(encrypt, row.objectCipher, hashKey, hashKey);
}

std::string multipartETag(std::span<const Vstring> partDigests)
{
    HashInterface md5(MD5);
    for (const auto& digest : partDigests)
        md5.update(digest);
    return fmt::format("{}-{}", md5.digest().toHexString(), partDigests.size());
}

// ---- CryptoFilter

namespace {
constexpr std::size_t MIN_PULL_STEP = 16384;
} // namespace

struct CryptoFilter::Impl {
    Impl(const EncProps& p, std::size_t t)
        : props(p), cryptor(props), tokenSize(t), blockSize(props.getBlockSize()),
          pieceSize(t == 0 ? 0 : t + (props.isEncrypt() ? 0 : blockSize)), stepSize(pieceSize ? pieceSize : TOKEN_SIZE)
    {
    }

    using Emit = std::function<void(const char*, std::size_t)>;

    // Passes input through the context in steps that never cross a piece boundary, finishing
    // the message at each boundary.
    void consume(const char* in, std::size_t n, const Emit& emit)
    {
        reserveWork(std::min(n, stepSize));
        while (n > 0) {
            std::size_t take = std::min(n, stepSize);
            if (pieceSize != 0)
                take = std::min(take, pieceSize - count);
            const std::size_t out =
                cryptor.update(work.data(), reinterpret_cast<const std::uint8_t*>(in), take);
            messageOpen = true;
            emit(reinterpret_cast<const char*>(work.data()), out);
            in += take;
            n -= take;
            if (pieceSize == 0)
                continue;
            count += take;
            if (count == pieceSize)
                endMessage(emit);
        }
    }

    void endMessage(const Emit& emit)
    {
        reserveWork(blockSize);
        const std::size_t out = cryptor.final(work.data());
        emit(reinterpret_cast<const char*>(work.data()), out);
        cryptor.resetContext();
        messageOpen = false;
        count = 0;
    }

    // The output room for `input` bytes. It grows with what the stream brings instead of taking
    // a whole step at once: a small file would pay for clearing and mapping a token's worth of
    // memory in every pass.
    void reserveWork(std::size_t input)
    {
        if (work.size() < input + blockSize)
            work.resize(input + blockSize);
    }

    void reset()
    {
        cryptor.resetContext();
        messageOpen = false;
        writtenTo = false;
        closed = false;
        count = 0;
        pending.clear();
        pendingAt = 0;
    }

    EncProps props;
    Cryptor cryptor;
    const std::size_t tokenSize;
    const std::size_t blockSize;
    // Bytes of input that make one message (a token, plus its padding block when decrypting).
    const std::size_t pieceSize;
    const std::size_t stepSize;
    std::vector<std::uint8_t> work;
    // Output of a pull that did not fit the caller's buffer yet.
    std::vector<char> pending;
    std::size_t pendingAt = 0;
    // Left uninitialised: the source fills what it reads. The caller's room is a whole step, and
    // clearing (and mapping) that much for every stream cost a small file's restore more than
    // its decryption.
    std::unique_ptr<char[]> input;
    std::size_t inputSize = 0;
    bool writtenTo = false;
    bool closed = false;
    bool messageOpen = false;
    std::size_t count = 0;
};

CryptoFilter::CryptoFilter(const EncProps& props, std::size_t tokenSize) : m_impl(props, tokenSize) {}

CryptoFilter::CryptoFilter(const CryptoFilter& other) : m_impl(other.m_impl->props, other.m_impl->tokenSize) {}

CryptoFilter::~CryptoFilter() = default;

std::streamsize CryptoFilter::optimal_buffer_size() const
{
    return std::streamsize(m_impl->stepSize);
}

bool CryptoFilter::push(const char* data, std::size_t n, const Output& output)
{
    auto& impl = *m_impl;
    impl.writtenTo = true;
    if (impl.closed)
        return false;
    if (n == 0)
        return true;
    impl.consume(data, n, [&](const char* bytes, std::size_t count) {
        if (count != 0 && output(bytes, count) != std::streamsize(count)) {
            impl.closed = true;
            throwStreamFailure("stream closed");
        }
    });
    return true;
}

void CryptoFilter::finish(const Output& output)
{
    auto& impl = *m_impl;
    try {
        if (!impl.closed && impl.writtenTo && impl.messageOpen)
            impl.endMessage([&](const char* bytes, std::size_t count) {
                if (count != 0 && output(bytes, count) != std::streamsize(count))
                    throwStreamFailure("stream closed");
            });
    } catch (...) {
        impl.closed = true;
        const std::string cause = currentExceptionWhat();
        QV_THROW(boost::enable_error_info(StreamFailure(cause.empty() ? "close error" : cause))
                 << errinfo_is_encryption(impl.props.isEncrypt()));
    }
    impl.reset();
}

std::streamsize CryptoFilter::pull(char* buffer, std::size_t n, const Input& input)
{
    auto& impl = *m_impl;
    const auto toPending = [&impl](const char* bytes, std::size_t count) {
        impl.pending.insert(impl.pending.end(), bytes, bytes + count);
    };
    while (true) {
        if (impl.pendingAt < impl.pending.size()) {
            const std::size_t count = std::min(n, impl.pending.size() - impl.pendingAt);
            std::memcpy(buffer, impl.pending.data() + impl.pendingAt, count);
            impl.pendingAt += count;
            return std::streamsize(count);
        }
        impl.pending.clear();
        impl.pendingAt = 0;
        if (impl.closed)
            return -1;
        // Read at most a step, and no more than the caller asks for: a small stream never makes
        // the filter clear a step's worth of memory.
        const std::size_t want = std::min(impl.stepSize, std::max(n, MIN_PULL_STEP));
        if (impl.inputSize < want) {
            impl.input = std::make_unique_for_overwrite<char[]>(want);
            impl.inputSize = want;
        }
        const std::streamsize got = input(impl.input.get(), want);
        if (got == 0)
            return 0;
        if (got < 0) {
            // Only the end of the source ends the stream; a short read is just a short read.
            if (impl.messageOpen)
                impl.endMessage(toPending);
            impl.closed = true;
            continue;
        }
        impl.consume(impl.input.get(), std::size_t(got), toPending);
    }
}

// ---- HashFilter

HashFilter::HashFilter(const std::string& digestName) : m_hash(digestName) {}

// ---- LZMA-alone

namespace {

std::string lzmaErrorText(lzma_ret code)
{
    switch (code) {
    case LZMA_MEM_ERROR:
        return "LZMA: out of memory";
    case LZMA_MEMLIMIT_ERROR:
        return "LZMA: memory limit of the decoder exceeded";
    case LZMA_FORMAT_ERROR:
        return "LZMA: not a .lzma or .xz stream";
    case LZMA_OPTIONS_ERROR:
        return "LZMA: unsupported options";
    case LZMA_DATA_ERROR:
        return "LZMA: compressed data is corrupt";
    case LZMA_BUF_ERROR:
        return "LZMA: compressed data is truncated";
    default:
        return fmt::format("LZMA error {}", int(code));
    }
}

// A new encoder maps and clears a few megabytes of dictionary and match finder, which costs more
// than compressing a small file. An encoder that finished its stream waits here for the next one,
// which liblzma starts afresh in the memory it has (the output is the same as a new encoder's).
// At most a few wait; the rest are ended. Never destroyed: streams may end while the process exits.
class KeptEncoders {
public:
    static KeptEncoders& instance()
    {
        static auto* kept = new KeptEncoders;
        return *kept;
    }

    // A kept encoder, or an empty stream.
    lzma_stream take()
    {
        std::lock_guard lock(m_mutex);
        lzma_stream stream = LZMA_STREAM_INIT;
        if (!m_streams.empty()) {
            stream = m_streams.back();
            m_streams.pop_back();
        }
        return stream;
    }

    // Takes the stream over; leaves it empty.
    void give(lzma_stream& stream)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_streams.size() < maxKept) {
                m_streams.push_back(stream);
                stream = LZMA_STREAM_INIT;
                return;
            }
        }
        lzma_end(&stream);
        stream = LZMA_STREAM_INIT;
    }

private:
    static constexpr std::size_t maxKept = 8;
    std::mutex m_mutex;
    std::vector<lzma_stream> m_streams;
};

} // namespace

struct LzmaAloneCodec::State {
    State(Mode m, std::uint32_t p) : mode(m), preset(p)
    {
        if (mode == Mode::ENCODE && preset > 9)
            QV_THROW(std::invalid_argument(fmt::format("LZMA preset {} is outside 0 to 9", preset)));
    }
    ~State() { lzma_end(&stream); }

    void start()
    {
        lzma_ret result;
        if (mode == Mode::ENCODE) {
            lzma_options_lzma options{};
            if (lzma_lzma_preset(&options, preset))
                QV_THROW(std::invalid_argument(fmt::format("LZMA preset {} is not supported", preset)));
            lzma_end(&stream);
            stream = KeptEncoders::instance().take();
            result = lzma_alone_encoder(&stream, &options);
        } else {
            result = lzma_auto_decoder(&stream, LZMA_DECODER_MEMORY_LIMIT, 0);
        }
        if (result != LZMA_OK)
            throwStreamFailure(lzmaErrorText(result));
        started = true;
    }

    void stop()
    {
        if (mode == Mode::ENCODE && ended)
            KeptEncoders::instance().give(stream);
        lzma_end(&stream);
        stream = LZMA_STREAM_INIT;
        started = false;
        ended = false;
    }

    Mode mode;
    std::uint32_t preset;
    lzma_stream stream = LZMA_STREAM_INIT;
    bool started = false;
    // The stream came to its end: only such an encoder is kept for another stream.
    bool ended = false;
};

LzmaAloneCodec::LzmaAloneCodec(Mode mode, std::uint32_t preset) : m_state(mode, preset) {}

LzmaAloneCodec::~LzmaAloneCodec() = default;

bool LzmaAloneCodec::filter(const char*& sourceBegin, const char* sourceEnd, char*& destBegin, char* destEnd,
                            bool flush)
{
    auto& state = *m_state;
    if (!state.started)
        state.start();
    auto& stream = state.stream;
    stream.next_in = reinterpret_cast<const std::uint8_t*>(sourceBegin);
    stream.avail_in = std::size_t(sourceEnd - sourceBegin);
    stream.next_out = reinterpret_cast<std::uint8_t*>(destBegin);
    stream.avail_out = std::size_t(destEnd - destBegin);
    const lzma_ret result = lzma_code(&stream, flush ? LZMA_FINISH : LZMA_RUN);
    sourceBegin = reinterpret_cast<const char*>(stream.next_in);
    destBegin = reinterpret_cast<char*>(stream.next_out);
    if (result == LZMA_STREAM_END) {
        state.ended = true;
        return false;
    }
    // Without more input and without progress, a stream that has not ended never will.
    if (result == LZMA_OK || (result == LZMA_BUF_ERROR && !(flush && stream.avail_in == 0)))
        return true;
    throwStreamFailure(lzmaErrorText(result));
}

void LzmaAloneCodec::close()
{
    m_state->stop();
}

LzmaAloneCompressor::LzmaAloneCompressor(std::uint32_t preset, std::streamsize bufferSize)
    : boost::iostreams::symmetric_filter<LzmaAloneCodec>(bufferSize, LzmaAloneCodec::Mode::ENCODE, preset)
{
}

LzmaAloneDecompressor::LzmaAloneDecompressor(std::streamsize bufferSize)
    : boost::iostreams::symmetric_filter<LzmaAloneCodec>(bufferSize, LzmaAloneCodec::Mode::DECODE, 0u)
{
}

} // namespace qv::crypto
