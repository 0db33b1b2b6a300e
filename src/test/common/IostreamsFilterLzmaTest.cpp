// The LZMA-alone compressor and decompressor of the object format over a random file: packed and
// unpacked again, it must keep its digest. Files are made new (O_EXCL|O_NOFOLLOW) in the work
// folder and removed at the end.
#include <cstdint>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/test/unit_test.hpp>

#include "test/common/SelfTestSupport.h"
#include "utils/HashInterface.h"
#include "utils/IostreamsFilterCrypto.h"

namespace qv::selftest::lzma_filter {

// Packs a random file while reading it, unpacks it while writing, and compares the digests of the
// first and last file. The packed form goes through a file of its own, so its size can be checked
// too. The three files share one random base name and differ by extension.
inline constexpr std::size_t RANDOM_FILE_SIZE = 9216;
inline constexpr std::uint32_t PRESET = 3;
// Larger than the 9216 bytes of the source, so the whole source fits into one buffer.
inline constexpr std::streamsize BUFFER = 16384;
inline constexpr std::uintmax_t FREE_SPACE_NEEDED = 1024 * 1024;

} // namespace qv::selftest::lzma_filter

BOOST_AUTO_TEST_CASE(LzmaFilterTest)
{
    namespace io = boost::iostreams;
    using namespace qv::selftest::lzma_filter;
    using boost::filesystem::path;
    if (!qv::selftest::hasFreeSpace(FREE_SPACE_NEEDED))
        return;
    const path base = boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%");
    const std::string src = path(base).replace_extension("orig").string();
    const std::string dst = path(base).replace_extension("extracted").string();
    const std::string packed = path(base).replace_extension("lzma").string();
    qv::selftest::writeRandomFile(src, RANDOM_FILE_SIZE);
    const auto origCrc = qv::crypto::HashInterface::hashFile("sha1", src, 0, 0);
    {
        io::filtering_istream in;
        // The compressor sits on the reading side: the copy pulls packed bytes from it, and the
        // output chain only stores them.
        in.push(qv::crypto::LzmaAloneCompressor(PRESET, BUFFER));
        in.push(io::file_descriptor_source(qv::selftest::openPrivateFile(src), io::close_handle));
        io::filtering_ostream out;
        out.push(io::file_descriptor_sink(qv::selftest::createPrivateFile(packed), io::close_handle));
        io::copy(in, out, BUFFER);
    }
    {
        io::filtering_istream in;
        in.push(io::file_descriptor_source(qv::selftest::openPrivateFile(packed), io::close_handle));
        io::filtering_ostream out;
        // Here the filter is on the writing side, so packed bytes go in and unpacked ones reach
        // the file. The block above has closed the packed file by then.
        out.push(qv::crypto::LzmaAloneDecompressor(BUFFER));
        out.push(io::file_descriptor_sink(qv::selftest::createPrivateFile(dst), io::close_handle));
        io::copy(in, out, BUFFER);
    }
    // Random bytes hardly shrink, so this bounds the growth instead: the packed file must stay
    // below 10240 bytes.
    BOOST_CHECK_LT(boost::filesystem::file_size(packed), RANDOM_FILE_SIZE + 1024);
    const auto processedCrc = qv::crypto::HashInterface::hashFile("sha1", dst, 0, 0);
    BOOST_CHECK_EQUAL(origCrc.toHexString(), processedCrc.toHexString());
    // A failed check does not end the case, so the files are removed after a mismatch as well.
    for (const auto& file : {src, dst, packed})
        boost::filesystem::remove(file);
}
