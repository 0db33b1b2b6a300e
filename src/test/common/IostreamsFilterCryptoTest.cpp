// The token-wise crypto filter over zero-filled files of 18 sizes around the token and block
// boundaries, with the whole file as one token and with tokens of 512000 bytes: each file is
// encrypted while read, decrypted while written, and must come back with the same digest. Every
// file is made new (O_EXCL|O_NOFOLLOW) in the work folder and removed when its call ends.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string>
#include <system_error>

#include <boost/asio/ssl/detail/openssl_init.hpp>
#include <boost/core/ref.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"
#include "utils/HashInterface.h"
#include "utils/IostreamsFilterCrypto.h"

namespace qv::selftest::crypto_filter {

namespace io = boost::iostreams;
using Path = boost::filesystem::path;

// Sends zero-filled files through the encrypting and decrypting sides of CryptoFilter and compares
// digests. The case at the end picks token and file sizes; for each pair cryptoTest makes the
// source, sets guards on all three file names and takes the source's digest. inputOutputFilterTest
// then pulls the source through an encrypting read chain into a second file, and pushes that
// through a decrypting write chain into a third, hashing on the way. Both directions must use the
// same algorithm, secret and token size. The object declared here has asio set up OpenSSL.
inline const boost::asio::ssl::detail::openssl_init<> init_;

struct Algo {
    std::string name;
    // Used only to choose file sizes around a block edge; the filter is given the name alone.
    std::uint64_t blockSize;
};

inline const Algo algo_{qv::crypto::AES_256_CBC, 16};

// 512000 bytes are 32000 AES blocks of 16 bytes, so a full token ends on a block edge. They are
// 31.25 copy buffers of 16384 bytes, so buffers and tokens do not line up.
inline constexpr std::uint64_t TokenX500K = 512000;
inline constexpr std::streamsize COPY_BUFFER = 16384;
// The largest call holds its source, cipher text and decrypted copy at once (3 x 51200003 bytes
// and the padding), with some room to spare.
inline constexpr std::uintmax_t FREE_SPACE_NEEDED = 160ull * 1024 * 1024;

// Removes its file when the call that made it ends, however it ends.
class RemovalGuard {
public:
    explicit RemovalGuard(Path path) : m_path(std::move(path)) {}
    // A copy would remove the file when it ended, while the original still guarded it.
    RemovalGuard(const RemovalGuard&) = delete;
    RemovalGuard& operator=(const RemovalGuard&) = delete;
    ~RemovalGuard()
    {
        // The error is swallowed because the file may never have been made, and because a throw
        // from a destructor would end the process.
        boost::system::error_code ignored;
        boost::filesystem::remove(m_path, ignored);
    }

private:
    Path m_path;
};

inline qv::crypto::Vstring inputOutputFilterTest(const Path& src, const Path& enc, const Path& dst,
                                                 const qv::crypto::EncProps& encProps,
                                                 const qv::crypto::EncProps& decProps, std::uint64_t token)
{
    qv::crypto::HashFilter hash("sha1");
    {
        io::filtering_istream in;
        // In a reading chain the device is pushed last and data runs backwards through the pushes:
        // from the file, through the cipher, to the copy. The block's end closes everything, so
        // the cipher text is complete before it is opened again below.
        in.push(qv::crypto::CryptoFilter(encProps, token));
        in.push(io::file_descriptor_source(openPrivateFile(src.string()), io::close_handle));
        io::file_descriptor_sink encrypted(createPrivateFile(enc.string()), io::close_handle);
        io::copy(in, encrypted, COPY_BUFFER);
    }
    {
        io::file_descriptor_source encrypted(openPrivateFile(enc.string()), io::close_handle);
        io::filtering_ostream out;
        out.push(qv::crypto::CryptoFilter(decProps, token));
        // In a writing chain data runs in push order, so the hash sees the decrypted bytes just
        // before they reach the file. Passed by reference, because push copies a filter and the
        // digest is read from this object.
        out.push(boost::ref(hash));
        out.push(io::file_descriptor_sink(createPrivateFile(dst.string()), io::close_handle));
        io::copy(encrypted, out, COPY_BUFFER);
        // Closes and empties the chain, so the hash has received its last bytes before the digest
        // is taken.
        out.reset();
    }
    return hash.digest().clone();
}

inline void cryptoTest(const qv::crypto::EncProps& encProps, const qv::crypto::EncProps& decProps,
                       std::uint64_t token, std::uint64_t size)
{
    try {
        const Path base = boost::filesystem::current_path() / boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%");
        // replace_extension changes the path it is called on, hence a fresh copy of base for each
        // name.
        const Path src = Path(base).replace_extension("orig");
        const Path dst = Path(base).replace_extension("processed");
        const Path enc = Path(base).replace_extension("encrypted");
        // Set before any file exists, so a failure at any later step still removes whatever was
        // made by then.
        const RemovalGuard srcGuard(src);
        const RemovalGuard dstGuard(dst);
        const RemovalGuard encGuard(enc);
        {
            const int fd = createPrivateFile(src.string());
            // Growing the empty file fills it with zeros without writing them out.
            const int result = ::ftruncate(fd, off_t(size));
            // Saved at once, since close may change errno.
            const int error = errno;
            ::close(fd);
            if (result != 0)
                throw std::system_error(error, std::generic_category(), "Create random file failed");
        }
        const auto origCrc = qv::crypto::HashInterface::hashFile(qv::crypto::SHA1, src.string(), 0, 0);
        const auto processedInputOutputCrc = inputOutputFilterTest(src, enc, dst, encProps, decProps, token);
        BOOST_CHECK_EQUAL(origCrc.toHexString(), processedInputOutputCrc.toHexString());
    } catch (const boost::exception& e) {
        // This handler has to come first: an exception can derive from both boost::exception and
        // std::exception, and the first match wins. Both handlers rethrow, so the check in the
        // case still sees the failure.
        std::cout << boost::diagnostic_information(e) << std::endl;
        throw;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        throw;
    }
}

} // namespace qv::selftest::crypto_filter

BOOST_AUTO_TEST_CASE(CryptoTest)
{
    using namespace qv::selftest::crypto_filter;
    if (!qv::selftest::hasFreeSpace(FREE_SPACE_NEEDED))
        return;
    const Algo algo = algo_;
    const qv::crypto::Vstring secret("1");
    const qv::crypto::EncProps encProps(true, algo.name, secret, secret);
    // Differs from encProps only in the direction flag.
    const qv::crypto::EncProps decProps(false, algo.name, secret, secret);
    for (const std::uint64_t token : {std::uint64_t(0), TokenX500K}) {
        BOOST_TEST_CONTEXT("token " << token)
        {
            // Less than one cipher block.
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K - 1));
            // With tokens of 512000 this leaves a second token of a single byte; one byte less, as
            // in the call above, leaves the only token short of full.
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K + 1));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K - 2));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K + 2));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K - algo.blockSize));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K + algo.blockSize));
            // 511982 bytes: neither a full token nor a whole number of blocks.
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K - algo.blockSize - 2));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K + algo.blockSize + 2));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K - 2));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K + 2));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K - algo.blockSize));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K + algo.blockSize));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K - algo.blockSize - 2));
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K + algo.blockSize + 2));
            // 51200003 bytes: a hundred full tokens and a last one of 3 bytes.
            BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 100 * TokenX500K + 3));
        }
    }
}
