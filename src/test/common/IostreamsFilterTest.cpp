// The upload order of filters (compress, then encrypt in tokens) and the download order (decrypt,
// then decompress) in one copy over a random file of just over 1 MiB, with a digest between every
// two stages: each stage's output on the way in must equal the matching stage's input on the way
// out, and the copy must equal the source. Files are made new (O_EXCL|O_NOFOLLOW) in the work
// folder and removed at the end.
#include <cstdint>
#include <string>

#include <boost/asio/ssl/detail/openssl_init.hpp>
#include <boost/core/ref.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"
#include "utils/HashInterface.h"
#include "utils/IostreamsFilterCrypto.h"

namespace qv::selftest::complex_filter {

inline const boost::asio::ssl::detail::openssl_init<> init_;

inline constexpr std::size_t RANDOM_FILE_SIZE = 1054720;
inline constexpr std::uint32_t PRESET = 3;
inline constexpr std::streamsize BUFFER = 16384;
inline constexpr std::uintmax_t FREE_SPACE_NEEDED = 4 * 1024 * 1024;

} // namespace qv::selftest::complex_filter

BOOST_AUTO_TEST_CASE(ComplexFilterTest)
{
    namespace io = boost::iostreams;
    using namespace qv::selftest::complex_filter;
    using qv::crypto::HashFilter;
    if (!qv::selftest::hasFreeSpace(FREE_SPACE_NEEDED))
        return;
    const auto cwd = boost::filesystem::current_path();
    const std::string src = (cwd / boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%")).string();
    const std::string dst = (cwd / boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%")).string();
    qv::selftest::writeRandomFile(src, RANDOM_FILE_SIZE);
    const auto origCrc = qv::crypto::HashInterface::hashFile("sha1", src, 0, 0);
    HashFilter hashInEncrypted("sha1");
    HashFilter hashInCompressed("sha1");
    HashFilter hashIn("sha1");
    HashFilter hashOutEncrypted("sha1");
    HashFilter hashOutCompressed("sha1");
    HashFilter hashOut("sha1");
    const qv::crypto::Vstring secret("1");
    {
        io::filtering_istream in;
        in.push(boost::ref(hashInEncrypted));
        in.push(qv::crypto::CryptoFilter(qv::crypto::EncProps(true, qv::crypto::AES_256_CBC, secret, secret),
                                         qv::crypto::TOKEN_SIZE));
        in.push(boost::ref(hashInCompressed));
        in.push(qv::crypto::LzmaAloneCompressor(PRESET, BUFFER));
        in.push(boost::ref(hashIn));
        in.push(io::file_descriptor_source(qv::selftest::openPrivateFile(src), io::close_handle));
        io::filtering_ostream out;
        out.push(boost::ref(hashOutEncrypted));
        out.push(qv::crypto::CryptoFilter(qv::crypto::EncProps(false, qv::crypto::AES_256_CBC, secret, secret),
                                          qv::crypto::TOKEN_SIZE));
        out.push(boost::ref(hashOutCompressed));
        out.push(qv::crypto::LzmaAloneDecompressor(BUFFER));
        out.push(boost::ref(hashOut));
        out.push(io::file_descriptor_sink(qv::selftest::createPrivateFile(dst), io::close_handle));
        io::copy(in, out, BUFFER);
    }
    BOOST_CHECK_EQUAL(hashInCompressed.digest().toHexString(), hashOutCompressed.digest().toHexString());
    BOOST_CHECK_EQUAL(hashInEncrypted.digest().toHexString(), hashOutEncrypted.digest().toHexString());
    BOOST_CHECK_EQUAL(origCrc.toHexString(), hashIn.digest().toHexString());
    BOOST_CHECK_EQUAL(origCrc.toHexString(), hashOut.digest().toHexString());
    const auto processedCrc = qv::crypto::HashInterface::hashFile("sha1", dst, 0, 0);
    BOOST_CHECK_EQUAL(origCrc.toHexString(), processedCrc.toHexString());
    boost::filesystem::remove(src);
    boost::filesystem::remove(dst);
}
