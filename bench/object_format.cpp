// Pushes a text file and a random file (256 MiB each, or the size given as the first argument)
// through the stored form of an upload (LZMA-alone at preset 0, the MD5 of the plain stream,
// AES-256 in 512,000-byte tokens) and, on the same file in the same run, through
// `xz --format=lzma -0 -T1 | openssl enc -aes-256-cbc`; prints both throughputs (MB/s of input)
// and their ratio. Then reads the stored stream back as a restore does (decrypt, digest,
// decompress) and prints that throughput too (MB/s of restored bytes), the floor of a restore's
// CPU. Files live in a private temporary folder and are removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <boost/core/ref.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <fmt/format.h>

#include "utils/IostreamsFilterCrypto.h"

namespace io = boost::iostreams;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_SIZE = 1024 * 1024;

// Words of a few letters drawn with a skewed frequency, in lines: text that compresses about as
// well as prose and source code do.
void writeText(const fs::path& file, std::uint64_t size)
{
    std::mt19937 generator(42);
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        std::string word;
        for (std::size_t n = 2 + generator() % 9; n > 0; --n)
            word += char('a' + generator() % 26);
        words.push_back(word);
    }
    std::ofstream out(file, std::ios::binary);
    std::uint64_t written = 0;
    std::string line;
    while (written < size) {
        line.clear();
        while (line.size() < 72) {
            const double u = std::generate_canonical<double, 32>(generator);
            line += words[std::size_t(double(words.size()) * u * u * u)];
            line += generator() % 11 == 0 ? ", " : " ";
        }
        line += ".\n";
        out << line;
        written += line.size();
    }
}

void writeRandom(const fs::path& file, std::uint64_t size)
{
    std::mt19937_64 generator(7);
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(READ_SIZE / 8);
    for (std::uint64_t written = 0; written < size; written += READ_SIZE) {
        for (auto& word : block)
            word = generator();
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(READ_SIZE));
    }
}

double mbPerSecond(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed)
{
    return double(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// Counts what reaches object storage.
struct CountingSink {
    using char_type = char;
    using category = io::sink_tag;
    std::uint64_t* bytes;
    std::streamsize write(const char*, std::streamsize n)
    {
        *bytes += std::uint64_t(n);
        return n;
    }
};

struct Figures {
    double mbPerSecond;
    std::uint64_t storedBytes;
};

// The stored stream of one pass: compress (unless `compress` is false, as for a file type that
// is stored uncompressed), digest, encrypt in tokens. With `keep`, the stored bytes are kept there.
Figures ours(const fs::path& file, const qv::crypto::EncProps& props, std::string* keep = nullptr, bool compress = true)
{
    std::vector<char> buffer(READ_SIZE);
    std::ifstream in(file, std::ios::binary);
    std::uint64_t stored = 0;
    const auto started = std::chrono::steady_clock::now();
    qv::crypto::HashFilter hashKey(qv::crypto::MD5);
    {
        io::filtering_ostream out;
        if (compress)
            out.push(qv::crypto::LzmaAloneCompressor(0));
        out.push(boost::ref(hashKey));
        out.push(qv::crypto::CryptoFilter(props, qv::crypto::TOKEN_SIZE));
        if (keep)
            out.push(io::back_inserter(*keep));
        else
            out.push(CountingSink{&stored});
        while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
            out.write(buffer.data(), in.gcount());
    }
    hashKey.digest();
    return {mbPerSecond(fs::file_size(file), std::chrono::steady_clock::now() - started), keep ? keep->size() : stored};
}

// This thread's CPU time: on a busy machine the wall clock says more about the neighbours.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The restore's pass over a stored stream: decrypt, digest, decompress, in 16 KiB steps as the
// downloader reads it. MB of restored bytes per second of this thread's CPU.
double oursDecode(const std::string& stored, const qv::crypto::EncProps& props, bool compressed)
{
    constexpr std::streamsize step = 16384;
    std::vector<char> buffer(step);
    std::uint64_t restored = 0;
    const double started = threadCpuSeconds();
    qv::crypto::HashFilter hashKey(qv::crypto::MD5);
    {
        io::filtering_istream in;
        if (compressed)
            in.push(qv::crypto::LzmaAloneDecompressor(qv::crypto::LZMA_BUFFER_SIZE), step);
        in.push(boost::ref(hashKey), step);
        in.push(qv::crypto::CryptoFilter(props, qv::crypto::TOKEN_SIZE), step);
        in.push(io::array_source(stored.data(), stored.size()), step);
        while (in.read(buffer.data(), step) || in.gcount() > 0)
            restored += std::uint64_t(in.gcount());
    }
    hashKey.digest();
    return double(restored) / 1e6 / (threadCpuSeconds() - started);
}

Figures reference(const fs::path& file, const qv::crypto::EncProps& props)
{
    const fs::path output = file.string() + ".ref";
    const std::string command = fmt::format("xz --format=lzma -0 -T1 -c '{}' | openssl enc -aes-256-cbc -K {} -iv {} > '{}'",
                                            file.string(), props.key().toHexString(), props.iv().toHexString(),
                                            output.string());
    const auto started = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("reference pipeline failed");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto stored = fs::file_size(output);
    fs::remove(output);
    return {mbPerSecond(fs::file_size(file), elapsed), stored};
}

void warm(const fs::path& file)
{
    std::vector<char> buffer(READ_SIZE);
    std::ifstream in(file, std::ios::binary);
    while (in.read(buffer.data(), std::streamsize(buffer.size())))
        ;
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t size = argc > 1 ? std::stoull(argv[1]) : 256ull * 1024 * 1024;
    std::string pattern = (fs::temp_directory_path() / "qv-bench-format.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const fs::path dir = pattern;
    const qv::crypto::Vstring hashKey = qv::crypto::Vstring::fromHexString("00112233445566778899aabbccddeeff");
    const qv::crypto::EncProps props(true, qv::crypto::AES_256_CBC, hashKey, hashKey);
    const qv::crypto::EncProps decrypt(false, qv::crypto::AES_256_CBC, hashKey, hashKey);
    std::vector<std::pair<std::string, double>> decodes;
    int status = 0;
    try {
        writeText(dir / "text", size);
        writeRandom(dir / "random", size);
        fmt::print("{:<8} {:>12} {:>12} {:>14} {:>14} {:>7}\n", "file", "ours MB/s", "xz|openssl", "ours stored",
                   "ref stored", "ratio");
        for (const char* name : {"text", "random"}) {
            const fs::path file = dir / name;
            warm(file);
            // Best of two runs each, alternating, so that neither side gets a colder machine.
            Figures best{0, 0};
            Figures bestReference{0, 0};
            for (int run = 0; run < 2; ++run) {
                const auto mine = ours(file, props);
                const auto theirs = reference(file, props);
                if (mine.mbPerSecond > best.mbPerSecond)
                    best = mine;
                if (theirs.mbPerSecond > bestReference.mbPerSecond)
                    bestReference = theirs;
            }
            fmt::print("{:<8} {:>12.1f} {:>12.1f} {:>14} {:>14} {:>7.2f}\n", name, best.mbPerSecond,
                       bestReference.mbPerSecond, best.storedBytes, bestReference.storedBytes,
                       best.mbPerSecond / bestReference.mbPerSecond);
            // Random bytes are read back as a restore meets them: stored without compression,
            // as the uploader keeps the file types that do not compress.
            const bool compress = std::string(name) == "text";
            std::string stored;
            ours(file, props, &stored, compress);
            double bestDecode = 0;
            for (int run = 0; run < 2; ++run)
                bestDecode = std::max(bestDecode, oursDecode(stored, decrypt, compress));
            decodes.emplace_back(compress ? "text" : "random (stored uncompressed)", bestDecode);
        }
        fmt::print("\n{:<30} {:>20}\n", "file", "decode MB/s of CPU");
        for (const auto& [name, mb] : decodes)
            fmt::print("{:<30} {:>20.1f}\n", name, mb);
        fmt::print("(decode: decrypt, MD5 of the stored stream, LZMA-alone decompress when compressed; MB of restored "
                   "bytes per second of one thread's CPU)\n");
    } catch (const std::exception& e) {
        std::cerr << "bench_object_format: " << e.what() << "\n";
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
