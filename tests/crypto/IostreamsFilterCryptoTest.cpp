/*
 * Exercises the stream filters that encrypt, hash and compress stored objects, and the tables and
 * key handling that choose how an object is stored. The helpers produce repeatable input and run a
 * filter both ways, pushed by a writer and pulled by a reader, so the cases can demand the same
 * bytes from either direction. Expected results come from size arithmetic, from the in-memory
 * functions, and from OpenSSL and the xz command. The later cases stack the layers as an upload
 * and a download do: compress, hash, encrypt, then the reverse.
 */
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/Signals.h"
#include "crypto/CryptoTestTools.h"
#include "utils/IostreamsFilterCrypto.h"

namespace io = boost::iostreams;
using qv::crypto::CryptoFilter;
using qv::crypto::EncProps;
using qv::crypto::HashFilter;
using qv::crypto::Vstring;
using qv::test::thrownText;

namespace {

// The sequence of std::mt19937 is fixed by the standard for a given seed, so the same size and
// seed give the same bytes on every run. Expectations that hang on particular bytes, such as a
// padding failure after damage, therefore do not vary.
std::string filterBytes(std::size_t size, std::uint32_t seed = 7)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = char(generator());
    return bytes;
}

// Text that compresses, as file content mostly does.
std::string filterText(std::size_t size)
{
    // The random index below is taken modulo 7, which must stay equal to the number of words here;
    // a larger modulus would read past the array.
    static const std::string words[] = {"backup ", "restore ", "sync ", "folder ", "device ", "token\n", "cloud "};
    std::mt19937 generator(11);
    std::string text;
    while (text.size() < size)
        text += words[generator() % 7];
    // The loop stops at or beyond the wanted size, so the last word is usually cut to make the
    // length exact.
    text.resize(size);
    return text;
}

// The same 16 bytes (32 hex digits) serve as both key arguments, so encrypting and decrypting
// properties built here fit each other whenever the cipher is the same.
EncProps filterProps(bool encrypt, const std::string& cipher)
{
    const Vstring hashKey = Vstring::fromHexString("00112233445566778899aabbccddeeff");
    return EncProps(encrypt, cipher, hashKey, hashKey);
}

// Writes the input in slices of writeSize and returns what reached the end of the chain. The
// default of 70000 does not divide 512000: the eighth slice covers 490000 to 560000 and so crosses
// the first token boundary. A writeSize of 0 would never end the loop. Empty input writes nothing
// and only closes the chain.
std::string pushThrough(CryptoFilter filter, const std::string& input, std::size_t writeSize = 70000)
{
    std::string output;
    io::filtering_ostream out;
    out.push(filter);
    // Pushing a device completes the chain, so the sink has to come last, after the filter that
    // feeds it.
    out.push(io::back_inserter(output));
    // Only a complete chain is a good stream.
    out.exceptions(std::ios_base::badbit);
    for (std::size_t at = 0; at < input.size(); at += writeSize)
        out.write(input.data() + at, std::streamsize(std::min(writeSize, input.size() - at)));
    // Closing finishes the last message; its failures reach the caller here, not in a destructor.
    out.reset();
    return output;
}

// The reader's side of pushThrough: io::copy asks the filter for bytes until the source is
// exhausted. The array source does not own its memory, so the input must outlive the chain, which
// it does as a parameter of this call.
std::string pullThrough(CryptoFilter filter, const std::string& input)
{
    io::filtering_istream in;
    in.push(filter);
    in.push(io::array_source(input.data(), input.size()));
    std::string output;
    io::copy(in, io::back_inserter(output));
    return output;
}

// Takes half of what it is offered.
struct RefusingSink {
    using char_type = char;
    using category = io::sink_tag;
    // A count below n tells the caller that the rest was not taken: of 16 bytes offered, 8 are
    // accepted.
    std::streamsize write(const char*, std::streamsize n) { return n / 2; }
};

// One expected length: plain bytes going in and stored bytes coming out, for one cipher.
struct SizeRow {
    const char* cipher;
    std::size_t plain;
    std::size_t stored;
};

} // namespace

BOOST_AUTO_TEST_SUITE(object_format)

BOOST_AUTO_TEST_CASE(token_framing_sizes_and_round_trips)
{
    // Padding adds 1 to a full block of bytes to each token, and a full block when the token
    // already ends on a block boundary. With AES, 1200000 bytes are two tokens of 512000 and one
    // of 176000, all multiples of 16, so 1200000 + 3 * 16 = 1200048; with 8-byte blocks it is
    // 1200000 + 3 * 8 = 1200024. One byte beyond a token costs a whole extra block. Empty input
    // has no token and so no padding either.
    const std::vector<SizeRow> rows = {
        {qv::crypto::AES_256_CBC, 0, 0},
        {qv::crypto::AES_256_CBC, 512000, 512016},
        {qv::crypto::AES_256_CBC, 512001, 512016 + 16},
        {qv::crypto::AES_256_CBC, 1200000, 1200048},
        {qv::crypto::DES_EDE3_ECB, 0, 0},
        {qv::crypto::DES_EDE3_ECB, 512000, 512008},
        {qv::crypto::DES_EDE3_ECB, 512001, 512008 + 8},
        {qv::crypto::DES_EDE3_ECB, 1200000, 1200024},
    };
    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.cipher << " " << row.plain)
        {
            const std::string plain = filterBytes(row.plain);
            const CryptoFilter encrypt(filterProps(true, row.cipher), qv::crypto::TOKEN_SIZE);
            const std::string pushed = pushThrough(encrypt, plain);
            const std::string pulled = pullThrough(encrypt, plain);
            BOOST_TEST(pushed.size() == row.stored);
            // The inner parentheses reduce the comparison to a bool, so a failure does not print
            // two strings of up to a megabyte. The larger comparisons below do the same.
            BOOST_TEST((pushed == pulled));
            const CryptoFilter decrypt(filterProps(false, row.cipher), qv::crypto::TOKEN_SIZE);
            BOOST_TEST((pullThrough(decrypt, pushed) == plain));
            // 4099 is no multiple of 8 or 16, so the writes end inside cipher blocks and the
            // filter has to find the token boundaries regardless of how the input is sliced.
            BOOST_TEST((pushThrough(decrypt, pushed, 4099) == plain));
        }
    }
}

// A token size of 0 turns framing off: padding is added once at the end of the stream, not every
// 512000 bytes.
BOOST_AUTO_TEST_CASE(whole_stream_is_one_message_without_tokens)
{
    const std::string plain = filterBytes(1200000);
    const CryptoFilter encrypt(filterProps(true, qv::crypto::AES_256_CBC), 0);
    const std::string stored = pushThrough(encrypt, plain);
    // 1200000 is a multiple of 16, so a single full padding block follows: 1200000 + 16. With
    // tokens the same input takes 1200048.
    BOOST_TEST(stored.size() == 1200016u);
    BOOST_TEST((pullThrough(encrypt, plain) == stored));
    // The one-shot function has to agree with the filter, so data sealed by one can be opened by
    // the other.
    BOOST_TEST((qv::crypto::encrypt(Vstring(plain), filterProps(true, qv::crypto::AES_256_CBC)).toString() == stored));
    BOOST_TEST(pushThrough(encrypt, "").empty());
    const CryptoFilter decrypt(filterProps(false, qv::crypto::AES_256_CBC), 0);
    BOOST_TEST((pullThrough(decrypt, stored) == plain));
}

// Shows that tokens are independent messages: each stored piece is handed to OpenSSL alone, with
// the same properties and nothing carried over from the piece before.
BOOST_AUTO_TEST_CASE(each_token_is_what_openssl_decrypts)
{
    for (const char* cipher : {qv::crypto::AES_256_CBC, qv::crypto::DES_EDE3_ECB}) {
        BOOST_TEST_CONTEXT(cipher)
        {
            const EncProps props = filterProps(true, cipher);
            const std::string plain = filterBytes(700000, 3);
            const std::string stored = pushThrough(CryptoFilter(props, qv::crypto::TOKEN_SIZE), plain);
            // A full token is a multiple of the block size, so its stored form is exactly one
            // block longer: 512016 bytes for AES, 512008 for DES-EDE3. The remaining 188000 plain
            // bytes make up the second piece.
            const std::size_t piece = qv::crypto::TOKEN_SIZE + props.getBlockSize();
            BOOST_TEST((qv::test::opensslEncrypt(props, stored.substr(0, piece), true) ==
                        plain.substr(0, qv::crypto::TOKEN_SIZE)));
            BOOST_TEST((qv::test::opensslEncrypt(props, stored.substr(piece), true) ==
                        plain.substr(qv::crypto::TOKEN_SIZE)));
        }
    }
}

BOOST_AUTO_TEST_CASE(damaged_stored_stream_fails_to_decrypt)
{
    // 600000 bytes make two tokens, stored as 512016 and 88016 bytes. Cutting three bytes off the
    // end leaves 88013 in the second, which is no multiple of 16, so its last block can't be
    // completed.
    const std::string plain = filterBytes(600000);
    std::string stored = pushThrough(CryptoFilter(filterProps(true, qv::crypto::AES_256_CBC), qv::crypto::TOKEN_SIZE), plain);
    const CryptoFilter decrypt(filterProps(false, qv::crypto::AES_256_CBC), qv::crypto::TOKEN_SIZE);
    // The padding of the first token is in its last byte.
    std::string flipped = stored;
    // Index 512015 is the last of the 512016 stored bytes of the first token. Changing one byte of
    // a cipher block garbles the whole block when decrypted, the padding included. Garbled padding
    // can pass as valid by chance, but key and data are fixed here, so the outcome is the same on
    // every run.
    flipped[512015] = char(flipped[512015] ^ 0x5a);
    BOOST_TEST(thrownText([&] { pullThrough(decrypt, flipped); }) == "final failed");
    BOOST_TEST(thrownText([&] { pushThrough(decrypt, flipped); }) == "final failed");
    // A stream cut inside a block.
    BOOST_TEST(thrownText([&] { pullThrough(decrypt, stored.substr(0, stored.size() - 3)); }) == "final failed");
    // A wrong key.
    const EncProps other(false, qv::crypto::AES_256_CBC, Vstring("other"), Vstring("other"));
    // Nothing in the stream names its key; a wrong one shows only when the padding of a token is
    // checked. As above, the fixed inputs make that result repeatable.
    BOOST_TEST(thrownText([&] { pullThrough(CryptoFilter(other, qv::crypto::TOKEN_SIZE), stored); }) ==
               "final failed");
}

BOOST_AUTO_TEST_CASE(closing_twice_finishes_the_message_once)
{
    std::string output;
    // The filter is called directly, without a chain, so that the test decides when and how often
    // close runs.
    CryptoFilter filter(filterProps(true, qv::crypto::AES_256_CBC), qv::crypto::TOKEN_SIZE);
    auto sink = io::back_inserter(output);
    filter.write(sink, "abc", 3);
    filter.close(sink, std::ios_base::out);
    filter.close(sink, std::ios_base::out);
    // Three bytes pad to one block of 16. A second close that finished a message again would have
    // added a further block.
    BOOST_TEST(output.size() == 16u);
    // Closed, the filter starts the next stream afresh with the same key.
    filter.write(sink, "abc", 3);
    filter.close(sink, std::ios_base::out);
    // The output now holds two streams of 16 bytes each. They are equal only if no cipher state
    // from the first stream leaks into the second.
    BOOST_TEST(output.substr(16) == output.substr(0, 16));
}

// Covers both moments at which a refusal can surface: in write, when a full block is ready, and in
// close, when only the padded last block is.
BOOST_AUTO_TEST_CASE(a_sink_that_refuses_bytes_ends_the_stream)
{
    RefusingSink sink;
    CryptoFilter filter(filterProps(true, qv::crypto::AES_256_CBC), qv::crypto::TOKEN_SIZE);
    // Of the 19 bytes, 16 fill a block that can be passed on at once; the sink takes only half of
    // what it is offered, and the filter throws.
    BOOST_TEST(thrownText([&] { filter.write(sink, "0123456789abcdefXYZ", 19); }) == "stream closed");
    // Closed by the refusal, the filter takes nothing more: a writer that counts on the returned
    // count must not take the bytes for sent.
    BOOST_TEST(filter.write(sink, "0123456789abcdef", 16) == 0);
    // Here three bytes are too few for a block, so nothing has to reach the sink before close pads
    // them to 16. BOOST_FAIL throws a type of its own that the handler below does not catch, so a
    // missing exception still fails the case.
    try {
        CryptoFilter closing(filterProps(true, qv::crypto::AES_256_CBC), 0);
        closing.write(sink, "abc", 3);
        closing.close(sink, std::ios_base::out);
        BOOST_FAIL("no exception");
    } catch (const std::ios_base::failure& e) {
        // Searched rather than compared, because a standard library may add the text of the error
        // code to what() of this exception type.
        BOOST_TEST(std::string(e.what()).find("stream closed") != std::string::npos);
        // The lookup gives a null pointer when the exception carries no such detail, so it has to
        // be required before it is read. The value is true because the failing filter was
        // encrypting.
        const bool* direction = boost::get_error_info<qv::crypto::errinfo_is_encryption>(e);
        BOOST_REQUIRE(direction);
        BOOST_TEST(*direction);
    }
}

BOOST_AUTO_TEST_CASE(hash_filter_digests_what_passes)
{
    const std::string text = filterText(100000);
    HashFilter pushed(qv::crypto::MD5);
    std::string copy;
    {
        io::filtering_ostream out;
        // A chain stores its own copy of a filter pushed by value. The reference wrapper makes it
        // work on the named object, whose digest is read after the stream is gone.
        out.push(boost::ref(pushed));
        out.push(io::back_inserter(copy));
        out << text;
    }
    // The block above ends first because destroying the stream flushes and closes the chain; until
    // then buffered text may have reached neither the digest nor the copy.
    BOOST_TEST((copy == text));
    BOOST_TEST(pushed.digest().toHexString() == qv::crypto::HashInterface::hash(qv::crypto::MD5, Vstring(text)).toHexString());
    BOOST_TEST(pushed.optimal_buffer_size() == 32000);

    HashFilter pulled(qv::crypto::SHA1);
    io::filtering_istream in;
    in.push(boost::ref(pulled));
    in.push(io::array_source(text.data(), text.size()));
    std::string read;
    io::copy(in, io::back_inserter(read));
    BOOST_TEST((read == text));
    BOOST_TEST(pulled.digest().toHexString() == qv::crypto::HashInterface::hash(qv::crypto::SHA1, Vstring(text)).toHexString());
}

BOOST_AUTO_TEST_CASE(lzma_alone_layer_is_what_xz_reads_and_writes)
{
    qv::test::ScratchDir dir;
    const std::string text = filterText(300000);
    std::string compressed;
    {
        io::filtering_ostream out;
        out.push(qv::crypto::LzmaAloneCompressor(0));
        out.push(io::back_inserter(compressed));
        out << text;
    }
    // Properties byte of preset 0, then an unknown size.
    BOOST_REQUIRE(compressed.size() > 13u);
    // Going through an unsigned byte keeps values above 0x7f from turning negative. LZMA packs its
    // parameters as (pb * 5 + lp) * 9 + lc, and pb 2, lp 0, lc 3 give 93, which is 0x5d.
    BOOST_TEST(int(std::uint8_t(compressed[0])) == 0x5d);
    // The 13-byte header is one properties byte, four bytes of dictionary size and, from offset 5,
    // eight bytes of plain size. All ones mean the size is unknown and the stream carries an end
    // marker, as it must when the encoder can't know the length in advance.
    BOOST_TEST(compressed.substr(5, 8) == std::string(8, '\xff'));
    qv::test::writeFile(dir / "ours.lzma", compressed);
    BOOST_TEST((qv::test::runCommand("xz --format=lzma -dc " + (dir / "ours.lzma").string()) == text));
    // The encoder is deterministic: every pass of one upload writes the same bytes.
    std::string again;
    {
        io::filtering_ostream out;
        out.push(qv::crypto::LzmaAloneCompressor(0));
        out.push(io::back_inserter(again));
        out << text;
    }
    // The stored form depends on this: the key is the digest of one compression pass, while the
    // data encrypted with it comes from another.
    BOOST_TEST((again == compressed));

    qv::test::writeFile(dir / "plain", text);
    // Uses preset 6 where the filter's own output uses 0, so the decoder has to follow the
    // settings in the header. The -k option keeps the plain file and -c writes to standard output,
    // which the shell redirects.
    qv::test::runCommand("xz --format=lzma -6 -kc " + (dir / "plain").string() + " > " + (dir / "theirs.lzma").string());
    const std::string theirs = qv::test::readFile(dir / "theirs.lzma");
    io::filtering_istream in;
    in.push(qv::crypto::LzmaAloneDecompressor());
    in.push(io::array_source(theirs.data(), theirs.size()));
    std::string decoded;
    io::copy(in, io::back_inserter(decoded));
    BOOST_TEST((decoded == text));
}

// Encoders are used again for later streams, on any thread, also after a stream was given up
// half-way: each stream is the same bytes as the first encoding of its text and decodes to it.
BOOST_AUTO_TEST_CASE(lzma_encoders_used_again_write_what_a_new_one_writes)
{
    const auto compress = [](const std::string& text, bool finish) {
        std::string compressed;
        io::filtering_ostream out;
        out.push(qv::crypto::LzmaAloneCompressor(0));
        out.push(io::back_inserter(compressed));
        out << text;
        // Without auto-close the chain is destroyed unclosed, which leaves the encoder in the
        // middle of a stream. The bytes returned in this case are incomplete and not meant for
        // comparison.
        if (!finish)
            out.set_auto_close(false);
        return compressed;
    };
    std::vector<std::string> texts;
    std::vector<std::string> first;
    for (std::size_t i = 0; i < 5; ++i) {
        // Mixes text that compresses, 71000 and 211000 bytes, with noise that does not, 1, 6001
        // and 12001 bytes, so that consecutive uses of an encoder differ in size and kind.
        texts.push_back(i % 2 ? filterText(1000 + 70000 * i) : filterBytes(3000 * i + 1, std::uint32_t(i)));
        first.push_back(compress(texts.back(), true));
    }
    constexpr int threads = 6;
    constexpr int rounds = 15;
    // Each thread writes only its own element, and the texts are only read, so no lock is needed.
    // Boost.Test assertions are not thread-safe, so the workers count and the main thread checks
    // after joining them.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // The offset by thread number makes neighbouring threads work on different texts
                // in the same round. In rounds 3, 7 and 11 a stream of the next text is abandoned
                // first: thread 0 in round 3 gives up text 4, then has to encode text 3 correctly.
                const std::size_t k = std::size_t(t + round) % texts.size();
                if (round % 4 == 3)
                    compress(texts[(k + 1) % texts.size()], false);
                mismatches[std::size_t(t)] += compress(texts[k], true) != first[k];
            }
        });
    for (auto& worker : workers)
        worker.join();
    BOOST_TEST(mismatches == std::vector<int>(threads, 0), boost::test_tools::per_element());
    for (std::size_t k = 0; k < texts.size(); ++k) {
        io::filtering_istream in;
        in.push(qv::crypto::LzmaAloneDecompressor());
        in.push(io::array_source(first[k].data(), first[k].size()));
        std::string decoded;
        io::copy(in, io::back_inserter(decoded));
        BOOST_TEST((decoded == texts[k]), k);
    }
}

BOOST_AUTO_TEST_CASE(lzma_decoder_refuses_damage_and_large_dictionaries)
{
    qv::test::ScratchDir dir;
    qv::test::writeFile(dir / "plain", filterText(200000));
    const auto decode = [](const std::string& data) {
        io::filtering_istream in;
        in.push(qv::crypto::LzmaAloneDecompressor());
        in.push(io::array_source(data.data(), data.size()));
        in.exceptions(std::ios_base::badbit);
        std::string decoded;
        io::copy(in, io::back_inserter(decoded));
        return decoded;
    };
    const std::string whole =
        qv::test::runCommand("xz --format=lzma -0 -kc " + (dir / "plain").string());
    // Half a stream still begins with a valid header, so the damage appears only when the input
    // ends before the end of the data.
    BOOST_TEST(thrownText([&] { decode(whole.substr(0, whole.size() / 2)); }).find("truncated") != std::string::npos);
    // The text has just 200000 bytes; the refusal comes from the dictionary size declared in the
    // header, not from what the data would need.
    const std::string huge = qv::test::runCommand("xz --format=lzma --lzma1=preset=0,dict=512MiB -kc " +
                                                  (dir / "plain").string());
    BOOST_TEST(thrownText([&] { decode(huge); }).find("memory limit") != std::string::npos);
    BOOST_TEST(thrownText([&] { decode("not compressed at all"); }).find("LZMA") != std::string::npos);
}

// Joins all layers for the crypto methods 3, 4 and 5. The key is derived from the compressed
// stream itself, so writing takes two passes, and a reader can check the decrypted stream against
// the key.
BOOST_AUTO_TEST_CASE(stored_stream_written_and_read_back)
{
    const std::string text = filterText(1500000);
    for (const std::int32_t cryptoMethod : {3, 4, 5}) {
        BOOST_TEST_CONTEXT("crypto method " << cryptoMethod)
        {
            // Pass one: the HashKey over the plain (compressed) stream.
            HashFilter keyHash(qv::crypto::MD5);
            {
                io::filtering_ostream out;
                out.push(qv::crypto::LzmaAloneCompressor(0));
                out.push(boost::ref(keyHash));
                out.push(io::null_sink());
                out << text;
            }
            const Vstring hashKey = keyHash.digest().clone();
            // Pass two: the stored stream.
            std::string stored;
            {
                io::filtering_ostream out;
                out.push(qv::crypto::LzmaAloneCompressor(0));
                out.push(CryptoFilter(qv::crypto::objectCipherProps(true, cryptoMethod, hashKey), qv::crypto::TOKEN_SIZE));
                out.push(io::back_inserter(stored));
                out << text;
            }
            HashFilter check(qv::crypto::MD5);
            io::filtering_istream in;
            // A reading chain is listed from the reader outwards, so the bytes run the other way:
            // from the array through decryption, then the check digest, then decompression. The
            // digest thus sees the compressed stream, the same one that gave the key.
            in.push(qv::crypto::LzmaAloneDecompressor());
            in.push(boost::ref(check));
            in.push(CryptoFilter(qv::crypto::objectCipherProps(false, cryptoMethod, hashKey), qv::crypto::TOKEN_SIZE));
            in.push(io::array_source(stored.data(), stored.size()));
            std::string restored;
            io::copy(in, io::back_inserter(restored));
            BOOST_TEST((restored == text));
            BOOST_TEST(check.digest().toHexString() == hashKey.toHexString());
        }
    }
}

BOOST_AUTO_TEST_CASE(method_tables_and_their_wire_names)
{
    const std::vector<std::string> tokenNames = {"TokenNone", "TokenUnknown", "TokenX500KCompressed", "TokenX500K",
                                                 "TokenNoneCompressed"};
    const std::vector<std::string> cryptoNames = {"CryptoUnknown",    "CryptoNone",       "CryptoUserBin3DESKey",
                                                  "CryptoUserBinKey", "CryptoQVV3DESKey", "CryptoQuovaBinKey"};
    // The sizes are required first because the loops index the tables. A method's number is its
    // position, so inserting or reordering entries would change the meaning of numbers already
    // stored.
    BOOST_REQUIRE(qv::crypto::tokenMethods().size() == tokenNames.size());
    for (std::size_t i = 0; i < tokenNames.size(); ++i)
        BOOST_TEST(qv::crypto::tokenMethods()[i].wireName == tokenNames[i]);
    BOOST_REQUIRE(qv::crypto::cryptoMethods().size() == cryptoNames.size());
    for (std::size_t i = 0; i < cryptoNames.size(); ++i)
        BOOST_TEST(qv::crypto::cryptoMethods()[i].wireName == cryptoNames[i]);
    BOOST_TEST(qv::crypto::contentTokenMethod(2).tokenSize == 512000u);
    BOOST_TEST(qv::crypto::contentTokenMethod(4).compressed);
    BOOST_TEST(qv::crypto::contentTokenMethod(0).tokenSize == 0u);
    // Number 1 is in the table but can't describe content, while 5 lies just past the five
    // entries; both are refused with the same message.
    BOOST_TEST(thrownText([] { qv::crypto::contentTokenMethod(1); }) == "Unsupported TokenMethod 1");
    BOOST_TEST(thrownText([] { qv::crypto::contentTokenMethod(5); }) == "Unsupported TokenMethod 5");
    BOOST_TEST(thrownText([] { qv::crypto::contentCryptoMethod(0); }) == "Unsupported CryptoMethod 0");
    BOOST_TEST(qv::crypto::contentCryptoMethod(1).objectCipher == nullptr);
}

BOOST_AUTO_TEST_CASE(recipe_of_new_objects)
{
    struct Row {
        qv::crypto::RecipeInput input;
        std::int32_t token;
        std::int32_t crypto;
        bool warns;
    };
    using Input = qv::crypto::RecipeInput;
    // The columns after the input are token method, crypto method and whether a triple DES warning
    // is expected. Compression alone moves an encrypted object from token method 3 to 2. An
    // encrypted file object gets crypto method 3 only with AES256 and a personal key; if either is
    // lacking, it falls to 2 and warns.
    const std::vector<Row> rows = {
        {Input{.folder = true}, 0, 1, false},
        {Input{.emptyFile = true}, 1, 0, false},
        {Input{.compress = true}, 4, 1, false},
        {Input{}, 0, 1, false},
        {Input{.encrypted = true, .algorithm = "Auto", .compress = true}, 2, 5, false},
        {Input{.encrypted = true, .algorithm = "AES256"}, 3, 5, false},
        {Input{.encrypted = true, .algorithm = "DES-EDE3"}, 3, 4, true},
        {Input{.encrypted = true, .encryptedFileObject = true, .algorithm = "AES256", .hasPersonalKey = true}, 3, 3, false},
        {Input{.encrypted = true, .encryptedFileObject = true, .algorithm = "AES256"}, 3, 2, true},
        {Input{.encrypted = true, .encryptedFileObject = true, .algorithm = "DES-EDE3", .hasPersonalKey = true, .compress = true},
         2, 2, true},
    };
    int warnings = 0;
    // Counts only warnings that mention triple DES, so other log output can't disturb the result.
    // The handler holds a reference to the local counter and is therefore disconnected before the
    // case ends.
    const auto connection = qv::logs::addDefaultLog.connect([&](const qv::LogEntry& entry) {
        if (entry.logLevel() == qv::logs::WARNING && entry.message().find("triple DES") != std::string::npos)
            ++warnings;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        BOOST_TEST_CONTEXT("row " << i)
        {
            warnings = 0;
            const auto recipe = qv::crypto::chooseRecipe(rows[i].input);
            BOOST_TEST(recipe.tokenMethod == rows[i].token);
            BOOST_TEST(recipe.cryptoMethod == rows[i].crypto);
            BOOST_TEST(warnings == (rows[i].warns ? 1 : 0));
        }
    }
    connection.disconnect();
}

BOOST_AUTO_TEST_CASE(hash_key_travels_encrypted_with_the_account_phrases)
{
    const Vstring hashKey = Vstring::fromHexString("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const std::string basic = "basic phrase";
    const std::string user = "pkpk";
    for (std::int32_t method = 1; method <= 5; ++method) {
        BOOST_TEST_CONTEXT("crypto method " << method)
        {
            const auto cipher = qv::crypto::hashKeyCipher(method, basic, user);
            // Methods 2 and 3 take the user phrase as password, the others the basic phrase. The
            // salt is the basic phrase in every case.
            const bool usesUser = method == 2 || method == 3;
            BOOST_TEST(cipher.password.toString() == (usesUser ? user : basic));
            BOOST_TEST(cipher.salt.toString() == basic);
            const Vstring sealed = qv::crypto::encryptHashKey(hashKey, cipher);
            // The key fills 16 bytes exactly, so a whole padding block follows: 16 + 16 = 32.
            BOOST_TEST(sealed.size() == 32u);
            BOOST_TEST(qv::crypto::decryptHashKey(sealed, cipher).toHexString() == hashKey.toHexString());
        }
    }
    // Only a phrase the method depends on must be present. Method 4 takes its password from the
    // basic phrase and so accepts an empty user phrase.
    BOOST_TEST(thrownText([&] { qv::crypto::hashKeyCipher(5, "", user); }) == "Empty BasicPhrase");
    BOOST_TEST(thrownText([&] { qv::crypto::hashKeyCipher(3, basic, ""); }) == "Empty UserPhrase");
    BOOST_TEST(qv::crypto::hashKeyCipher(4, basic, "").password.toString() == basic);
    const auto cipher = qv::crypto::hashKeyCipher(5, basic, "");
    const Vstring sealed = qv::crypto::encryptHashKey(hashKey, cipher);
    const auto wrong = qv::crypto::hashKeyCipher(5, "another phrase", "");
    // The cause stays with the error: a wrong phrase reads as a failed final block.
    BOOST_TEST(thrownText([&] { qv::crypto::decryptHashKey(sealed, wrong); }) ==
               "Cannot decrypt encrypted key: final failed");
    // Anything longer than a key is refused even when it decrypts.
    const Vstring tooLong = qv::crypto::encryptHashKey(Vstring(std::string(17, 'k')), cipher);
    // 17 bytes also pad to 32, the length of a properly sealed key, so the excess can be noticed
    // only after decryption.
    BOOST_TEST(thrownText([&] { qv::crypto::decryptHashKey(tooLong, cipher); }) ==
               "Cannot decrypt encrypted key: 17 bytes, longer than a key");
}

BOOST_AUTO_TEST_CASE(multipart_etag_of_part_digests)
{
    const Vstring d1 = qv::crypto::HashInterface::hash(qv::crypto::MD5, Vstring("part one"));
    const Vstring d2 = qv::crypto::HashInterface::hash(qv::crypto::MD5, Vstring("part two"));
    Vstring joined = d1.clone();
    joined.insert(joined.end(), d2.begin(), d2.end());
    const std::vector<Vstring> parts = [&] {
        std::vector<Vstring> list;
        list.push_back(d1.clone());
        list.push_back(d2.clone());
        return list;
    }();
    // The hash runs over the 32 raw digest bytes in part order, not over their hex text, and the
    // number of parts follows after a dash.
    BOOST_TEST(qv::crypto::multipartETag(parts) ==
               qv::crypto::HashInterface::hash(qv::crypto::MD5, joined).toHexString() + "-2");
}

BOOST_AUTO_TEST_SUITE_END()
