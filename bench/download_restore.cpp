// Restores a generated tree (about 400 MB, or the MB given as the first argument; half text, half
// random, in 4 MB files stored compressed and AES-encrypted in 512,000-byte tokens) from the local
// cloud emulator with the Downloader, and, in the same run on the same stored objects, runs
// `openssl enc -d` over each stored stream and `xz --format=lzma -dc` over each compressed stream;
// prints both throughputs (MB/s of restored bytes) and their ratio. The emulator serves from its
// own Python process over TLS, so the figure includes that; the reference has no network at all.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/core/ref.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ClientSignIn.h"
#include "common/EmulatorFixture.h"
#include "core/AccountInfo.h"
#include "core/Downloader.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/WatchDog.h"
#include "utils/Constants.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/HashInterface.h"
#include "utils/IostreamsFilterCrypto.h"

namespace io = boost::iostreams;
namespace fs = std::filesystem;

namespace qv::test {
// The fixture's helpers name the suite's emulator; this program has one of its own.
Emulator& emulator()
{
    // Built on the first call, which signIn makes, and kept until the program ends, so later calls
    // reach the same accounts and stored files.
    static Emulator instance;
    return instance;
}
} // namespace qv::test

namespace {

constexpr const char* EMAIL = "bench@example.com";
constexpr const char* PASSWORD = "bench secret";
constexpr std::size_t FILE_SIZE = 4 * 1024 * 1024;

// The same size and seed give the same bytes, so runs with the same argument restore the same
// content.
std::string generated(std::size_t size, unsigned seed, bool text)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    const char* words[] = {"the ", "cloud ", "keeps ", "a ", "copy ", "of ", "every ", "file, ", "restored\n"};
    if (!text) {
        // Keeps the low eight bits of each number drawn. Such bytes hardly compress, so these
        // files stay near their full size through transfer and decryption.
        for (auto& byte : bytes)
            byte = char(generator());
        return bytes;
    }
    std::size_t at = 0;
    while (at < size) {
        const std::string word = words[generator() % 9];
        // The last word is cut to the room left, so the string keeps its size: with 3 bytes left,
        // "cloud " writes "clo". The step below still adds the full word length, which takes the
        // position past the end and stops the loop.
        bytes.replace(at, std::min(word.size(), size - at), word, 0, std::min(word.size(), size - at));
        at += word.size();
    }
    return bytes;
}

// Runs the whole input through one filter and gathers the result in memory. Used twice per file:
// first to compress, then to encrypt the compressed bytes.
template <typename Filter> std::string pushed(Filter filter, const std::string& input)
{
    std::string output;
    io::filtering_ostream out;
    out.push(std::move(filter));
    out.push(io::back_inserter(output));
    out.write(input.data(), std::streamsize(input.size()));
    // Closes the chain, which makes the filter write what it still holds, such as the final block.
    // Returning without it could lose the end of the output.
    out.reset();
    return output;
}

void signIn(const fs::path& scratch)
{
    auto& emu = qv::test::emulator();
    // The account has to exist in the emulator before the client signs in with it.
    emu.control("POST", "/accounts", {{"email", EMAIL}, {"password", PASSWORD}});
    fs::create_directories(scratch / "var");
    qv::test::signInClient(emu, {.program = "bench_download_restore",
                                 .email = EMAIL,
                                 .password = PASSWORD,
                                 .hostName = "benchhost",
                                 .varDir = scratch / "var",
                                 .tmpDir = scratch / "tmp",
                                 .moreRunArgs = {"LogLevel=200"}});
}

double seconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t totalMb = argc > 1 ? std::stoull(argv[1]) : 400;
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the path
    // is built from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "qv-bench-restore.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const fs::path scratch(pattern);
    signIn(scratch);

    // The stored objects, and the same bytes kept locally for the reference tools.
    const std::string phrase = qv::svc<qv::AccountInfo>()->getBasicPhrase();
    // The phrase comes from the signed-in account, so this has to follow signIn. The one cipher
    // then encrypts the key of each file.
    const auto cipher = qv::crypto::hashKeyCipher(qv::rest::CryptoQuovaBinKey, phrase, {});
    // 400 MB gives 100 files and 10 MB gives 2, as the division drops the rest. The minimum of two
    // keeps one text and one random file in the smallest run.
    const std::size_t files = std::max<std::uint64_t>(2, totalMb * 1024 * 1024 / FILE_SIZE);
    std::uint64_t plainBytes = 0;
    std::vector<std::string> references;
    fs::create_directories(scratch / "stored");
    for (std::size_t i = 0; i < files; ++i) {
        const std::string plain = generated(FILE_SIZE, unsigned(i), i % 2 == 0);
        plainBytes += plain.size();
        const std::string compressed = pushed(qv::crypto::LzmaAloneCompressor(0), plain);
        // The key is the hash of the compressed bytes, so compression has to come before it and
        // encryption after it. Changing the compressor also changes each key.
        const auto key = qv::crypto::HashInterface::hash(qv::crypto::MD5, qv::crypto::Vstring(compressed));
        const auto props = qv::crypto::objectCipherProps(true, qv::rest::CryptoQuovaBinKey, key);
        const std::string stored = pushed(qv::crypto::CryptoFilter(props, qv::crypto::TOKEN_SIZE), compressed);
        // The size sent is that of the plain text, not of the stored bytes. Content and key go as
        // base64 because JSON strings cannot carry raw bytes.
        qv::test::emulator().control(
            "POST", fmt::format("/accounts/{}/files", EMAIL),
            {{"path", "/bench"}, {"name", fmt::format("file{:04}", i)}, {"content", qv::crypto::base64(stored)},
             {"size", plain.size()}, {"encryptedHashKey", qv::crypto::base64(qv::crypto::encryptHashKey(key, cipher))},
             {"tokenMethod", "TokenX500KCompressed"}, {"cryptoMethod", "CryptoQuovaBinKey"}});
        const fs::path storedFile = scratch / "stored" / fmt::format("{:04}.enc", i);
        const fs::path compressedFile = scratch / "stored" / fmt::format("{:04}.lzma", i);
        std::ofstream(storedFile, std::ios::binary) << stored;
        std::ofstream(compressedFile, std::ios::binary) << compressed;
        // The key and initial vector are the ones used to encrypt above. With -nopad openssl
        // leaves the padding in its output. xz reads the separate compressed file, so the two
        // tools run one after the other, and a failure of either fails the command.
        references.push_back(fmt::format("openssl enc -d -aes-256-cbc -nopad -K {} -iv {} -in '{}' > /dev/null && "
                                         "xz --format=lzma -dc '{}' > /dev/null",
                                         props.key().toHexString(), props.iv().toHexString(), storedFile.string(),
                                         compressedFile.string()));
    }

    const auto along = qv::rest::getFileMetadata(qv::QFSObject::Path("/bench"));
    if (along.empty())
        return 1;
    qv::QFSObject folder = along.back();
    folder.setLocalPath(scratch / "restored");
    auto downloader = qv::Downloader::create();
    std::promise<void> finished;
    // Connected before the download starts, so that even a very quick finish is not missed.
    downloader->signalFinished.connect([&finished](const qv::Downloader::Ptr&) { finished.set_value(); });
    // Generating, storing and looking up the folder are done by now and stay out of the time.
    const auto started = std::chrono::steady_clock::now();
    downloader->download(folder);
    finished.get_future().wait();
    const double oursSeconds = seconds(std::chrono::steady_clock::now() - started);
    // Checked after the clock has stopped; a failed restore ends the program here instead of
    // printing a speed for it.
    if (downloader->getError()) {
        std::rethrow_exception(downloader->getError());
    }

    const auto refStarted = std::chrono::steady_clock::now();
    // One file at a time, each with its own shell, openssl and xz, so the start of these processes
    // counts in the reference time.
    for (const auto& command : references)
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("reference pipeline failed: " + command);
    const double refSeconds = seconds(std::chrono::steady_clock::now() - refStarted);

    // MB here means a million bytes, while the argument counts 1,048,576 each: 400 gives
    // 419,430,400 bytes, printed as 419 MB. Both speeds share that byte count, so the ratio is the
    // reference time over ours: 8 s against 4 s gives 2.00.
    const double oursMbs = double(plainBytes) / 1e6 / oursSeconds;
    const double refMbs = double(plainBytes) / 1e6 / refSeconds;
    fmt::print("restore of {} files, {:.0f} MB (half text, half random)\n", files, double(plainBytes) / 1e6);
    fmt::print("  Downloader from the emulator:          {:8.1f} MB/s\n", oursMbs);
    fmt::print("  openssl enc -d + xz --format=lzma -dc: {:8.1f} MB/s\n", refMbs);
    fmt::print("  ratio (ours / reference):              {:8.2f}\n", oursMbs / refMbs);
    // The client's working folders lie inside the scratch folder, so it is shut down before they
    // are removed.
    qv::svc<qv::WatchDog>()->shutdown();
    fs::remove_all(scratch);
    return 0;
}
